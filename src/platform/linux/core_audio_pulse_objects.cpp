// The snapshot of the server's sinks and streams, the ids given to them and
// the property interface that reads them.
#include <charconv>
#include <cstring>
#include <set>

#include "platform/linux/core_audio_pulse_internal.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

// How long a paused stream still counts as playing: longer than the pause
// of a move, shorter than the mixer's poll.
constexpr auto kPausedStillPlaying = std::chrono::milliseconds(1000);

// Zero stands for "no pid". The whole text has to be a number: "4242" gives 4242, while "42x", an
// empty text, a missing property or a number too large for 32 bits gives 0.
int32_t parse_pid(const char* text) {
  if (text == nullptr) return 0;
  int32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  return ec == std::errc() && ptr == end ? pid : 0;
}

// The identifier of a stream's app: what it calls itself as an application
// id, else its name, else its program.
std::string bundle_id_of(pa_proplist* props) {
  // An empty value counts as missing, so a stream with a blank application id and the name
  // "Player" is known as "Player". With none of the three set the result is empty, which covers()
  // matches with no tap.
  for (const char* key :
       {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_BINARY}) {
    const char* value = pa_proplist_gets(props, key);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

template <class T>
OSStatus write_value(const T& value, uint32_t* io_size, void* data) {
  // The size is the room on entry and the bytes written on success. A larger buffer is accepted
  // and its size lowered to sizeof(T); on a short one neither the data nor the size is touched.
  if (io_size == nullptr || data == nullptr || *io_size < sizeof(T)) {
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(data, &value, sizeof(T));
  *io_size = sizeof(T);
  return kAudioHardwareNoError;
}

OSStatus write_string(const std::string& text, uint32_t* io_size, void* data) {
  // Checked before the string is made, so that a short buffer costs no allocation. Nothing here
  // keeps the pointer: the new string passes to the caller.
  if (io_size == nullptr || data == nullptr || *io_size < sizeof(CFStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  CFStringRef string = new CFString{text};
  return write_value(string, io_size, data);
}

}  // namespace

PulseCoreAudio::Stream PulseCoreAudio::stream_of(const pa_sink_input_info& info) {
  Stream stream;
  stream.index = info.index;
  stream.pid = parse_pid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
  // This text is what groups streams into processes: two streams of pid 4242 both get "pid 4242"
  // and become one process. Without a usable pid the server's client index takes its place, as in
  // "client 17".
  stream.process = stream.pid > 0 ? "pid " + std::to_string(stream.pid)
                                  : "client " + std::to_string(info.client);
  stream.bundle_id = bundle_id_of(info.proplist);
  stream.corked = info.corked != 0;
  stream.sink = info.sink;
  return stream;
}

AudioObjectID PulseCoreAudio::object_id(const std::string& key) {
  // An existing key keeps its id, so callers can hold ids across refreshes. Taps draw from the
  // same counter, which keeps an id from naming both a tap and a device or process.
  auto [it, added] = ids_.try_emplace(key, next_id_);
  if (added) {
    objects_[next_id_] = key;
    ++next_id_;
  }
  return it->second;
}

namespace {

std::string device_key(uint32_t sink) {
  return "d" + std::to_string(sink);
}
std::string process_key(const std::string& identity) {
  return "p" + identity;
}

}  // namespace

OSStatus PulseCoreAudio::refresh_locked() {
  // The answers are gathered here and not in snapshot_, so a failed request leaves the old
  // snapshot and ids as they were. The callbacks capture nothing and reach this struct through
  // their data pointer, so it has to outlive the requests; being declared first, it is destroyed
  // after them.
  struct Fetch {
    Snapshot snapshot;
    Outcome outcome;
  } fetch;
  Requests requests(loop_);
  requests.add(pa_context_get_server_info(
      context_,
      [](pa_context* c, const pa_server_info* info, void* data) {
        auto& f = *static_cast<Fetch*>(data);
        if (info == nullptr) return f.outcome.failed(c);
        if (info->default_sink_name != nullptr) f.snapshot.default_sink = info->default_sink_name;
        f.snapshot.pipewire =
            info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
      },
      &fetch));
  requests.add(pa_context_get_sink_info_list(
      context_,
      [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
        auto& f = *static_cast<Fetch*>(data);
        if (eol < 0) return f.outcome.failed(c);
        if (eol > 0 || info == nullptr || info->name == nullptr) return;
        // Every named sink is kept here, taps included, because move_locked and
        // release_sink_locked look up the name of a sink that may be a tap. Only the others become
        // devices, so a tap never shows up as an output device.
        f.snapshot.sink_names[info->index] = info->name;
        if (!is_tap_sink(info->name)) {
          f.snapshot.devices[info->index] =
              Device{info->index, info->name, info->sample_spec, info->channel_map};
        }
      },
      &fetch));
  requests.add(pa_context_get_sink_input_info_list(
      context_,
      [](pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
        auto& f = *static_cast<Fetch*>(data);
        if (eol < 0) return f.outcome.failed(c);
        if (eol > 0 || info == nullptr) return;
        f.snapshot.streams[info->index] = stream_of(*info);
      },
      &fetch));
  if (OSStatus status = finish_locked(requests, fetch.outcome); status != 0) return status;

  // Our own paths are no processes of anybody's.
  std::set<uint32_t> ours;
  for (const auto& [id, aggregate] : aggregates_) {
    for (const auto& [output, route] : aggregate->routes) {
      if (route->io->out != nullptr) ours.insert(pa_stream_get_index(route->io->out));
    }
  }
  // This comes before the processes are built from the streams, otherwise our own playback would
  // be listed as an app.
  for (auto it = fetch.snapshot.streams.begin(); it != fetch.snapshot.streams.end();) {
    it = ours.count(it->first) ? fetch.snapshot.streams.erase(it) : std::next(it);
  }
  const auto now = std::chrono::steady_clock::now();
  // Forgets ended streams, so that the map does not grow with every stream ever seen.
  std::erase_if(played_at_, [&](const auto& entry) {
    return fetch.snapshot.streams.count(entry.first) == 0;
  });
  for (const auto& [index, stream] : fetch.snapshot.streams) {
    // Pid and bundle id come from the first stream met of a process; later ones only add to its
    // running state, so one playing stream is enough.
    auto [process, added] = fetch.snapshot.processes.try_emplace(stream.process);
    if (added) {
      process->second.pid = stream.pid;
      process->second.bundle_id = stream.bundle_id;
    }
    // A stream seen uncorked at 0 ms and corked at 400 ms still counts as running, as 400 is below
    // 1000; at 1200 ms it no longer does. One that was corked at every refresh has no entry and is
    // not running.
    if (!stream.corked) played_at_[index] = now;
    auto played = played_at_.find(index);
    process->second.running |=
        played != played_at_.end() && now - played->second < kPausedStillPlaying;
  }

  // Ids live as long as their server object.
  for (auto it = ids_.begin(); it != ids_.end();) {
    const std::string& key = it->first;
    // The first letter tells the kind and the rest is the key in the snapshot: "d3" is sink 3,
    // "ppid 4242" the process "pid 4242". Both maps lose the entry together, and the counter never
    // goes back, so a returning process gets a new id.
    const bool alive =
        key[0] == 'd'
            ? fetch.snapshot.devices.count(static_cast<uint32_t>(std::stoul(key.substr(1))))
            : fetch.snapshot.processes.count(key.substr(1)) != 0;
    if (alive) {
      ++it;
    } else {
      objects_.erase(it->second);
      it = ids_.erase(it);
    }
  }
  // Gives ids to the newcomers and leaves known ones alone. After this each device and process of
  // the new snapshot has an id, which the ids_.at() lookups in AudioObjectGetPropertyData rely on.
  for (const auto& [index, device] : fetch.snapshot.devices) object_id(device_key(index));
  for (const auto& [identity, process] : fetch.snapshot.processes) {
    object_id(process_key(identity));
  }
  snapshot_ = std::move(fetch.snapshot);
  return 0;
}

// The pointer leads into snapshot_ and is good only until the next refresh_locked replaces it. The
// same holds for the two device lookups below.
const PulseCoreAudio::Process* PulseCoreAudio::process_locked(AudioObjectID object) const {
  auto it = objects_.find(object);
  if (it == objects_.end() || it->second[0] != 'p') return nullptr;
  auto process = snapshot_.processes.find(it->second.substr(1));
  return process == snapshot_.processes.end() ? nullptr : &process->second;
}

const PulseCoreAudio::Device* PulseCoreAudio::device_locked(AudioObjectID object) const {
  auto it = objects_.find(object);
  if (it == objects_.end() || it->second[0] != 'd') return nullptr;
  auto device = snapshot_.devices.find(static_cast<uint32_t>(std::stoul(it->second.substr(1))));
  return device == snapshot_.devices.end() ? nullptr : &device->second;
}

const PulseCoreAudio::Device* PulseCoreAudio::device_named_locked(const std::string& name) const {
  for (const auto& [index, device] : snapshot_.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

OSStatus PulseCoreAudio::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        uint32_t* size) {
  if (size == nullptr) return kAudioHardwareBadPropertySizeError;
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  // Only the process list has a size that depends on the server. The sizes below follow from the
  // selector alone, and the object is not checked until its data is read.
  if (object == kAudioObjectSystemObject &&
      address.selector == kAudioHardwarePropertyProcessObjectList) {
    if (OSStatus status = connect_locked(); status != 0) return status;
    if (OSStatus status = refresh_locked(); status != 0) return status;
    // Lets the data call that follows use this same snapshot, so that the list matches the size
    // just given.
    listed_ = true;
    *size = static_cast<uint32_t>(snapshot_.processes.size() * sizeof(AudioObjectID));
    return 0;
  }
  switch (address.selector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioProcessPropertyPID:
    case kAudioProcessPropertyIsRunningOutput:
      *size = 4;
      return 0;
    case kAudioProcessPropertyBundleID:
    case kAudioDevicePropertyDeviceUID:
    case kAudioTapPropertyUID:
      *size = sizeof(CFStringRef);
      return 0;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus PulseCoreAudio::AudioObjectGetPropertyData(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    uint32_t* io_size, void* data) {
  if (io_size == nullptr || data == nullptr) return kAudioHardwareBadPropertySizeError;
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  if (object == kAudioObjectSystemObject) {
    if (address.selector == kAudioHardwarePropertyProcessObjectList) {
      // Taken when no size call came before. The flag is cleared after one use, so a second read
      // without a size call asks the server again.
      if (!listed_) {
        if (OSStatus status = connect_locked(); status != 0) return status;
        if (OSStatus status = refresh_locked(); status != 0) return status;
      }
      listed_ = false;
      // A short buffer gets as many ids as fit and no error: with ids of 4 bytes, 10 bytes hold 2,
      // and the size comes back as 8.
      const std::size_t room = *io_size / sizeof(AudioObjectID);
      std::size_t count = 0;
      auto* ids = static_cast<AudioObjectID*>(data);
      for (const auto& [identity, process] : snapshot_.processes) {
        if (count == room) break;
        ids[count++] = ids_.at(process_key(identity));
      }
      *io_size = static_cast<uint32_t>(count * sizeof(AudioObjectID));
      return 0;
    }
    if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (OSStatus status = connect_locked(); status != 0) return status;
      if (OSStatus status = refresh_locked(); status != 0) return status;
      // Null when the default sink is a tap or is not listed; the caller then reads
      // kAudioObjectUnknown with a success status.
      const Device* device = device_named_locked(snapshot_.default_sink);
      return write_value<AudioObjectID>(
          device != nullptr ? ids_.at(device_key(device->sink)) : kAudioObjectUnknown, io_size,
          data);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  // From here on the answers come from the last snapshot without asking the server, so running
  // states are as old as the last refresh.
  if (const Process* process = process_locked(object)) {
    switch (address.selector) {
      case kAudioProcessPropertyPID:
        // A process known only by its client index has no pid to report.
        if (process->pid <= 0) return kAudioHardwareUnknownPropertyError;
        return write_value<int32_t>(process->pid, io_size, data);
      case kAudioProcessPropertyBundleID:
        return write_string(process->bundle_id, io_size, data);
      case kAudioProcessPropertyIsRunningOutput:
        return write_value<uint32_t>(process->running ? 1 : 0, io_size, data);
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  if (const Device* device = device_locked(object)) {
    if (address.selector != kAudioDevicePropertyDeviceUID)
      return kAudioHardwareUnknownPropertyError;
    return write_string(device->name, io_size, data);
  }
  if (auto tap = taps_.find(object); tap != taps_.end()) {
    if (address.selector != kAudioTapPropertyUID) return kAudioHardwareUnknownPropertyError;
    return write_string(tap->second.uid, io_size, data);
  }
  return kAudioHardwareBadObjectError;
}
}  // namespace tunewell::core_audio
