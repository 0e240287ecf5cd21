#include "platform/linux/core_audio_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/product.hpp"
#include "support/thread.hpp"

namespace tunewell::core_audio {

// One registered IOProc of an aggregate device and, while started, its two
// streams. The stream callbacks run on the IO thread with the loop locked.
struct IOProcRecord {
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProc proc = nullptr;
  void* client_data = nullptr;
  pa_stream* in = nullptr;
  pa_stream* out = nullptr;
  uint32_t in_channels = 0;
  uint32_t out_channels = 0;
  std::size_t target_bytes = 0;  // the playback buffer we aim at
  double frames = 0;             // frames played since the start
};

struct PulseCoreAudio::Aggregate {
  std::string name;
  std::string uid;
  std::string master;  // the output sink
  AudioObjectID tap = kAudioObjectUnknown;
  std::unique_ptr<IOProcRecord> proc;
  bool started = false;
};

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::linux::audio";
constexpr int kDeviceKind = 0;
constexpr int kProcessKind = 1;

// Blocks of 10 ms from the tap; about 60 ms of latency asked for the output
// (less is heard as dropouts when the machine is busy).
constexpr uint32_t kRecordBlockMs = 10;
constexpr uint32_t kPlaybackTargetMs = 60;
constexpr pa_usec_t kMaxQueuedUs = 200 * PA_USEC_PER_MSEC;

void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

namespace pulse_detail {

// Requests in flight: waits until every one has ended, cancels the rest when
// the wait gave up (so no callback touches the caller's stack afterwards).
class Requests {
 public:
  explicit Requests(pa_threaded_mainloop* loop) : loop_(loop) {}
  ~Requests() {
    for (pa_operation* op : ops_) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // A null operation is a request that could not be sent.
  void add(pa_operation* op) {
    if (op == nullptr) {
      unsent_ = true;
      return;
    }
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* loop) { signal_loop(loop); }, loop_);
    ops_.push_back(op);
  }
  bool unsent() const { return unsent_; }
  bool done() const {
    return std::all_of(ops_.begin(), ops_.end(), [](pa_operation* op) {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
  }

 private:
  pa_threaded_mainloop* loop_;
  std::vector<pa_operation*> ops_;
  bool unsent_ = false;
};

// The first failure of a batch of requests.
struct Outcome {
  int error = 0;
  void failed(pa_context* context) {
    if (error == 0) error = std::max(1, pa_context_errno(context));
  }
};

}  // namespace pulse_detail

namespace {

using pulse_detail::Outcome;
using pulse_detail::Requests;

void success_cb(pa_context* context, int success, void* data) {
  if (!success) static_cast<Outcome*>(data)->failed(context);
}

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
  for (const char* key :
       {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_BINARY}) {
    const char* value = pa_proplist_gets(props, key);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool is_tap_sink(const std::string& name) {
  return name.rfind(kTapSinkPrefix, 0) == 0;
}

std::string own_tap_prefix() {
  return fmt::format("{}{}.", kTapSinkPrefix, getpid());
}

// The process that made a tap, from its module's arguments
// ("sink_name=tunewell_volume.{pid}.{n} ..."); nothing for other modules.
std::optional<int32_t> tap_owner(std::string_view argument) {
  static const std::string prefix = std::string("sink_name=") + kTapSinkPrefix;
  if (argument.rfind(prefix, 0) != 0) return std::nullopt;
  argument.remove_prefix(prefix.size());
  const char* end = argument.data() + argument.size();
  int32_t pid = 0;
  auto [ptr, ec] = std::from_chars(argument.data(), end, pid);
  if (ec != std::errc() || pid <= 0 || ptr == end || *ptr != '.') return std::nullopt;
  return pid;
}

// The process no longer exists. A zombie, or a new process that got the
// same number, keeps its taps.
bool owner_gone(int32_t owner) {
  return kill(owner, 0) != 0 && errno == ESRCH;
}

// On a new connection: this process's taps that a broken connection left,
// and those of ended processes.
bool left_behind(int32_t owner) {
  return owner == getpid() || owner_gone(owner);
}

template <class T>
OSStatus write_value(const T& value, uint32_t* io_size, void* data) {
  if (io_size == nullptr || data == nullptr || *io_size < sizeof(T)) {
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(data, &value, sizeof(T));
  *io_size = sizeof(T);
  return kAudioHardwareNoError;
}

OSStatus write_string(const std::string& text, uint32_t* io_size, void* data) {
  if (io_size == nullptr || data == nullptr || *io_size < sizeof(CFStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  CFStringRef string = new CFString{text};
  return write_value(string, io_size, data);
}

std::size_t bytes_for(const pa_sample_spec& spec, uint32_t ms) {
  return pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC, &spec);
}

// Plays one recorded block through the IOProc, in pieces as large as the
// output stream's buffers allow.
void play_block(IOProcRecord& r, const float* data, std::size_t bytes) {
  if (pa_stream_get_state(r.out) != PA_STREAM_READY) return;
  const std::size_t in_frame = 4 * r.in_channels;
  const std::size_t out_frame = 4 * r.out_channels;
  const std::size_t frames = bytes / in_frame;
  // The output clock may run slower than the tap's: drop a block rather
  // than let the delay grow without bound.
  pa_usec_t queued = 0;
  int negative = 0;
  if (pa_stream_get_latency(r.out, &queued, &negative) == 0 && !negative && queued > kMaxQueuedUs) {
    return;
  }
  std::size_t done = 0;
  while (done < frames) {
    void* buffer = nullptr;
    std::size_t room = (frames - done) * out_frame;
    if (pa_stream_begin_write(r.out, &buffer, &room) < 0 || buffer == nullptr) return;
    const std::size_t count = std::min(frames - done, room / out_frame);
    if (count == 0) {
      pa_stream_cancel_write(r.out);
      return;
    }
    AudioBuffer input{r.in_channels, static_cast<uint32_t>(count * in_frame),
                      data != nullptr ? const_cast<float*>(data + done * r.in_channels) : nullptr};
    AudioBuffer output{r.out_channels, static_cast<uint32_t>(count * out_frame), buffer};
    AudioBufferList input_list{1, &input};
    AudioBufferList output_list{1, &output};
    const AudioTimeStamp now{r.frames};
    r.proc(r.device, &now, &input_list, &now, &output_list, &now, r.client_data);
    pa_stream_write(r.out, buffer, count * out_frame, nullptr, 0, PA_SEEK_RELATIVE);
    done += count;
    r.frames += static_cast<double>(count);
  }
}

void on_readable(pa_stream* in, std::size_t, void* data) {
  auto& r = *static_cast<IOProcRecord*>(data);
  while (pa_stream_readable_size(in) > 0) {
    const void* block = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(in, &block, &bytes) < 0 || bytes == 0) return;
    play_block(r, static_cast<const float*>(block), bytes);  // a hole comes as null data
    pa_stream_drop(in);
  }
}

}  // namespace

std::string null_sink_arguments(const std::string& sink_name, const std::string& description,
                                const pa_sample_spec& spec) {
  // The property list reads a double-quoted value with backslash escapes;
  // the module arguments read a single-quoted one where only \' is special.
  std::string property = "device.description=\"";
  for (char c : description) {
    if (c == '"' || c == '\\') property += '\\';
    property += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  property += '"';
  std::string quoted;
  for (char c : property) {
    if (c == '\'') quoted += '\\';
    quoted += c;
  }
  return fmt::format(
      "sink_name={} sink_properties='{}' format=float32le rate={} channels={} "
      "channel_map=front-left,front-right",
      sink_name, quoted, spec.rate, static_cast<unsigned>(spec.channels));
}

// The main loop's lock for one call.
class PulseCoreAudio::Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

PulseCoreAudio::PulseCoreAudio(PulseOptions options) : options_(std::move(options)) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "audio-io");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    TW_WARN(kTarget, "the audio thread could not be started");
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseCoreAudio::~PulseCoreAudio() {
  if (loop_ == nullptr) return;
  end_all();
  {
    Locked lock(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseCoreAudio::wait_locked(const std::function<bool()>& done) {
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop_};
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(options_.timeout.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* t = static_cast<Timer*>(data);
        t->expired = true;
        signal_loop(t->loop);
      },
      &timer);
  bool ok = true;
  while (!done()) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(state) || timer.expired) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  if (!ok && timer.expired && !stalled_) {
    TW_WARN(kTarget, "the sound server did not answer within {} ms", options_.timeout.count());
    stalled_ = true;
  }
  return ok;
}

OSStatus PulseCoreAudio::finish_locked(Requests& requests, const Outcome& outcome) {
  if (stalled_) return kAudioHardwareNotRunningError;
  if (requests.unsent()) return std::max(1, pa_context_errno(context_));
  if (!wait_locked([&] { return requests.done(); })) return kAudioHardwareNotRunningError;
  return outcome.error;
}

void PulseCoreAudio::drop_context_locked() {
  for (auto& [id, aggregate] : aggregates_) stop_locked(*aggregate);
  aggregates_.clear();
  taps_.clear();
  ids_.clear();
  objects_.clear();
  snapshot_ = {};
  listed_ = false;
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

OSStatus PulseCoreAudio::connect_locked() {
  if (loop_ == nullptr || ended_) return kAudioHardwareNotRunningError;
  if (context_ != nullptr && !stalled_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    return 0;
  }
  drop_context_locked();
  stalled_ = false;

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, tw::kProductName);
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, tw::kAppIdentifier);
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), tw::kProductName, props);
  pa_proplist_free(props);
  if (context_ == nullptr) return kAudioHardwareNotRunningError;
  pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { signal_loop(loop); }, loop_);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !wait_locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
    drop_context_locked();
    return kAudioHardwareNotRunningError;
  }
  sweep_locked(left_behind);
  return 0;
}

AudioObjectID PulseCoreAudio::object_id(int kind, uint32_t index) {
  auto [it, added] = ids_.try_emplace({kind, index}, next_id_);
  if (added) {
    objects_[next_id_] = {kind, index};
    ++next_id_;
  }
  return it->second;
}

OSStatus PulseCoreAudio::refresh_locked() {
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
      },
      &fetch));
  requests.add(pa_context_get_sink_info_list(
      context_,
      [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
        auto& f = *static_cast<Fetch*>(data);
        if (eol < 0) return f.outcome.failed(c);
        if (eol > 0 || info == nullptr || info->name == nullptr) return;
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
        Process process;
        process.input = info->index;
        process.pid = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
        process.bundle_id = bundle_id_of(info->proplist);
        process.running = info->corked == 0;
        process.sink = info->sink;
        f.snapshot.processes[info->index] = std::move(process);
      },
      &fetch));
  if (OSStatus status = finish_locked(requests, fetch.outcome); status != 0) return status;

  // Ids live as long as their server object.
  for (auto it = ids_.begin(); it != ids_.end();) {
    const auto [kind, index] = it->first;
    const bool alive = kind == kDeviceKind ? fetch.snapshot.devices.count(index) != 0
                                           : fetch.snapshot.processes.count(index) != 0;
    if (alive) {
      ++it;
    } else {
      objects_.erase(it->second);
      it = ids_.erase(it);
    }
  }
  for (const auto& [index, device] : fetch.snapshot.devices) object_id(kDeviceKind, index);
  for (const auto& [index, process] : fetch.snapshot.processes) object_id(kProcessKind, index);
  snapshot_ = std::move(fetch.snapshot);
  return 0;
}

const PulseCoreAudio::Process* PulseCoreAudio::process_locked(AudioObjectID object) const {
  auto it = objects_.find(object);
  if (it == objects_.end() || it->second.first != kProcessKind) return nullptr;
  auto process = snapshot_.processes.find(it->second.second);
  return process == snapshot_.processes.end() ? nullptr : &process->second;
}

const PulseCoreAudio::Device* PulseCoreAudio::device_locked(AudioObjectID object) const {
  auto it = objects_.find(object);
  if (it == objects_.end() || it->second.first != kDeviceKind) return nullptr;
  auto device = snapshot_.devices.find(it->second.second);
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
  Locked lock(loop_);
  if (object == kAudioObjectSystemObject &&
      address.selector == kAudioHardwarePropertyProcessObjectList) {
    if (OSStatus status = connect_locked(); status != 0) return status;
    if (OSStatus status = refresh_locked(); status != 0) return status;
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
  Locked lock(loop_);
  if (object == kAudioObjectSystemObject) {
    if (address.selector == kAudioHardwarePropertyProcessObjectList) {
      if (!listed_) {
        if (OSStatus status = connect_locked(); status != 0) return status;
        if (OSStatus status = refresh_locked(); status != 0) return status;
      }
      listed_ = false;
      const std::size_t room = *io_size / sizeof(AudioObjectID);
      std::size_t count = 0;
      auto* ids = static_cast<AudioObjectID*>(data);
      for (const auto& [index, process] : snapshot_.processes) {
        if (count == room) break;
        ids[count++] = ids_.at({kProcessKind, index});
      }
      *io_size = static_cast<uint32_t>(count * sizeof(AudioObjectID));
      return 0;
    }
    if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (OSStatus status = connect_locked(); status != 0) return status;
      if (OSStatus status = refresh_locked(); status != 0) return status;
      const Device* device = device_named_locked(snapshot_.default_sink);
      return write_value<AudioObjectID>(
          device != nullptr ? ids_.at({kDeviceKind, device->sink}) : kAudioObjectUnknown, io_size,
          data);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const Process* process = process_locked(object)) {
    switch (address.selector) {
      case kAudioProcessPropertyPID:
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
    return write_string(tap->second.sink_name, io_size, data);
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PulseCoreAudio::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                       AudioObjectID* tap_id) {
  if (tap_id == nullptr) return kAudioHardwareIllegalOperationError;
  if (description.mute_behavior != CATapMuted || !description.stereo_mixdown) {
    return kAudioHardwareUnsupportedOperationError;
  }
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  if (OSStatus status = connect_locked(); status != 0) return status;

  std::vector<const Process*> covered;
  for (AudioObjectID id : description.processes) {
    if (const Process* process = process_locked(id)) covered.push_back(process);
  }
  if (covered.empty()) return kAudioHardwareBadObjectError;

  Tap tap;
  tap.spec = {PA_SAMPLE_FLOAT32NE, 48000, 2};
  if (const Device* output = device_named_locked(snapshot_.default_sink)) {
    tap.spec.rate = output->spec.rate;
  }
  pa_channel_map_init_stereo(&tap.map);
  tap.sink_name = fmt::format("{}{}", own_tap_prefix(), next_tap_++);

  struct Loaded {
    Outcome outcome;
    uint32_t module = PA_INVALID_INDEX;
  } loaded;
  {
    Requests requests(loop_);
    const std::string args = null_sink_arguments(tap.sink_name, description.name, tap.spec);
    requests.add(pa_context_load_module(
        context_, "module-null-sink", args.c_str(),
        [](pa_context* c, uint32_t index, void* data) {
          auto& l = *static_cast<Loaded*>(data);
          if (index == PA_INVALID_INDEX) return l.outcome.failed(c);
          l.module = index;
        },
        &loaded));
    if (OSStatus status = finish_locked(requests, loaded.outcome); status != 0) return status;
  }
  tap.module = loaded.module;

  struct Found {
    Outcome outcome;
    uint32_t sink = PA_INVALID_INDEX;
    std::string monitor;
  } found;
  std::vector<Outcome> moved(covered.size());
  const std::size_t tried = covered.size();
  OSStatus status = 0;
  {
    Requests requests(loop_);
    requests.add(pa_context_get_sink_info_by_name(
        context_, tap.sink_name.c_str(),
        [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
          auto& f = *static_cast<Found*>(data);
          if (eol < 0) return f.outcome.failed(c);
          if (eol > 0 || info == nullptr) return;
          f.sink = info->index;
          if (info->monitor_source_name != nullptr) f.monitor = info->monitor_source_name;
        },
        &found));
    status = finish_locked(requests, found.outcome);
  }
  if (status == 0 && found.sink == PA_INVALID_INDEX) status = kAudioHardwareUnspecifiedError;
  if (status == 0) {
    Requests requests(loop_);
    for (std::size_t i = 0; i < tried; ++i) {
      requests.add(pa_context_move_sink_input_by_index(context_, covered[i]->input, found.sink,
                                                       success_cb, &moved[i]));
    }
    status = finish_locked(requests, Outcome{});
  }
  if (status == 0) {
    OSStatus first_error = 0;
    for (std::size_t i = 0; i < tried; ++i) {
      if (moved[i].error != 0) {
        if (first_error == 0) first_error = moved[i].error;
        continue;
      }
      auto origin = snapshot_.sink_names.find(covered[i]->sink);
      tap.origins[covered[i]->input] =
          origin != snapshot_.sink_names.end() ? origin->second : std::string();
    }
    if (tap.origins.empty())
      status = first_error != 0 ? first_error : kAudioHardwareUnspecifiedError;
  }
  if (status != 0) {
    unload_locked(tap.module);
    return status;
  }
  tap.monitor = found.monitor;
  if (ended_) {  // ended while this call waited for the server
    (void)destroy_tap_locked(tap);
    return kAudioHardwareNotRunningError;
  }
  start_reaper_locked();
  const AudioObjectID id = next_id_++;
  taps_[id] = std::move(tap);
  *tap_id = id;
  return 0;
}

void PulseCoreAudio::unload_locked(uint32_t module) {
  if (context_ == nullptr || module == PA_INVALID_INDEX) return;
  Outcome outcome;
  Requests requests(loop_);
  requests.add(pa_context_unload_module(context_, module, success_cb, &outcome));
  (void)finish_locked(requests, outcome);
}

// Moves every stream on the tap's sink (those that arrived later too) back
// to the sink it came from, else to the default output, then removes the
// sink.
OSStatus PulseCoreAudio::destroy_tap_locked(const Tap& tap) {
  if (context_ == nullptr || stalled_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return kAudioHardwareNotRunningError;
  }
  if (OSStatus status = refresh_locked(); status != 0) return status;
  uint32_t sink = PA_INVALID_INDEX;
  for (const auto& [index, name] : snapshot_.sink_names) {
    if (name == tap.sink_name) sink = index;
  }
  auto usable = [&](const std::string& name) {
    return !name.empty() && name != tap.sink_name && device_named_locked(name) != nullptr;
  };
  std::string fallback = snapshot_.default_sink;
  if (!usable(fallback))
    fallback = snapshot_.devices.empty() ? "" : snapshot_.devices.begin()->second.name;
  {
    Outcome outcome;
    Requests requests(loop_);
    for (const auto& [index, process] : snapshot_.processes) {
      if (sink == PA_INVALID_INDEX || process.sink != sink) continue;
      auto origin = tap.origins.find(index);
      const std::string& target =
          origin != tap.origins.end() && usable(origin->second) ? origin->second : fallback;
      if (target.empty()) continue;  // the server moves them when the sink goes
      requests.add(pa_context_move_sink_input_by_name(context_, index, target.c_str(), success_cb,
                                                      &outcome));
    }
    (void)finish_locked(requests, outcome);
  }
  unload_locked(tap.module);
  return 0;
}

OSStatus PulseCoreAudio::AudioHardwareDestroyProcessTap(AudioObjectID tap_id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  auto it = taps_.find(tap_id);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  const Tap tap = std::move(it->second);
  taps_.erase(it);
  return destroy_tap_locked(tap);
}

OSStatus PulseCoreAudio::AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                            AudioObjectID* device) {
  if (device == nullptr) return kAudioHardwareIllegalOperationError;
  auto text = [](const tw::json::Value* value) {
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  };
  auto aggregate = std::make_unique<Aggregate>();
  aggregate->name = text(description.find("name"));
  aggregate->uid = text(description.find("uid"));
  aggregate->master = text(description.find("master"));
  std::string tap_uid;
  if (const tw::json::Value* taps = description.find("taps");
      taps != nullptr && taps->is_array() && !taps->as_array().empty()) {
    tap_uid = text(taps->as_array().front().find("uid"));
  }
  if (aggregate->uid.empty() || aggregate->master.empty() || tap_uid.empty()) {
    return kAudioHardwareIllegalOperationError;
  }
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  if (OSStatus status = connect_locked(); status != 0) return status;
  for (const auto& [id, tap] : taps_) {
    if (tap.sink_name == tap_uid) aggregate->tap = id;
  }
  if (aggregate->tap == kAudioObjectUnknown) return kAudioHardwareBadObjectError;
  if (OSStatus status = refresh_locked(); status != 0) return status;
  if (device_named_locked(aggregate->master) == nullptr) return kAudioHardwareBadDeviceError;
  const AudioObjectID id = next_id_++;
  aggregates_[id] = std::move(aggregate);
  *device = id;
  return 0;
}

OSStatus PulseCoreAudio::AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
  stop_locked(*it->second);
  aggregates_.erase(it);
  return 0;
}

OSStatus PulseCoreAudio::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                   void* client_data, AudioDeviceIOProcID* id) {
  if (id == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kAudioHardwareBadDeviceError;
  Aggregate& aggregate = *it->second;
  if (aggregate.proc) return kAudioHardwareIllegalOperationError;  // one per device
  aggregate.proc = std::make_unique<IOProcRecord>();
  aggregate.proc->device = device;
  aggregate.proc->proc = proc;
  aggregate.proc->client_data = client_data;
  *id = aggregate.proc.get();
  return 0;
}

OSStatus PulseCoreAudio::registered_locked(AudioObjectID device, AudioDeviceIOProcID id,
                                           Aggregate*& aggregate) {
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kAudioHardwareBadDeviceError;
  if (!it->second->proc || it->second->proc.get() != id) return kAudioHardwareIllegalOperationError;
  aggregate = it->second.get();
  return 0;
}

OSStatus PulseCoreAudio::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  Aggregate* aggregate = nullptr;
  if (OSStatus status = registered_locked(device, id, aggregate); status != 0) return status;
  stop_locked(*aggregate);
  aggregate->proc.reset();
  return 0;
}

void PulseCoreAudio::stop_locked(Aggregate& aggregate) {
  aggregate.started = false;
  if (!aggregate.proc) return;
  for (pa_stream** stream : {&aggregate.proc->in, &aggregate.proc->out}) {
    if (*stream == nullptr) continue;
    pa_stream_set_read_callback(*stream, nullptr, nullptr);
    pa_stream_set_state_callback(*stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(*stream))) pa_stream_disconnect(*stream);
    pa_stream_unref(*stream);
    *stream = nullptr;
  }
}

OSStatus PulseCoreAudio::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  if (OSStatus status = connect_locked(); status != 0) return status;
  Aggregate* registered = nullptr;
  if (OSStatus status = registered_locked(device, id, registered); status != 0) return status;
  Aggregate& aggregate = *registered;
  if (aggregate.started) return 0;
  auto tap = taps_.find(aggregate.tap);
  if (tap == taps_.end()) return kAudioHardwareBadObjectError;
  if (OSStatus status = refresh_locked(); status != 0) return status;
  const Device* output = device_named_locked(aggregate.master);
  if (output == nullptr) return kAudioHardwareBadDeviceError;

  IOProcRecord& r = *aggregate.proc;
  const pa_sample_spec in_spec = tap->second.spec;
  const pa_sample_spec out_spec{PA_SAMPLE_FLOAT32NE, in_spec.rate, output->spec.channels};
  r.in_channels = in_spec.channels;
  r.out_channels = out_spec.channels;
  r.target_bytes = bytes_for(out_spec, kPlaybackTargetMs);
  r.frames = 0;

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, aggregate.name.c_str());
  r.in = pa_stream_new_with_proplist(context_, aggregate.name.c_str(), &in_spec, &tap->second.map,
                                     props);
  r.out =
      pa_stream_new_with_proplist(context_, aggregate.name.c_str(), &out_spec, &output->map, props);
  pa_proplist_free(props);
  if (r.in == nullptr || r.out == nullptr) {
    const OSStatus status = std::max(1, pa_context_errno(context_));
    stop_locked(aggregate);
    return status;
  }
  for (pa_stream* stream : {r.in, r.out}) {
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { signal_loop(loop); }, loop_);
  }
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  pa_buffer_attr record{};
  record.maxlength = static_cast<uint32_t>(-1);
  record.fragsize = static_cast<uint32_t>(bytes_for(in_spec, kRecordBlockMs));
  pa_buffer_attr playback{};
  playback.maxlength = static_cast<uint32_t>(-1);
  playback.tlength = static_cast<uint32_t>(r.target_bytes);
  playback.prebuf = static_cast<uint32_t>(-1);
  playback.minreq = static_cast<uint32_t>(-1);
  pa_cvolume unity;
  pa_cvolume_set(&unity, out_spec.channels, PA_VOLUME_NORM);
  int failed = pa_stream_connect_record(r.in, tap->second.monitor.c_str(), &record, flags);
  if (failed == 0) {
    failed = pa_stream_connect_playback(
        r.out, aggregate.master.c_str(), &playback,
        static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_UNMUTED |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING),
        &unity, nullptr);
  }
  auto settled = [&] {
    const pa_stream_state_t a = pa_stream_get_state(r.in), b = pa_stream_get_state(r.out);
    return !PA_STREAM_IS_GOOD(a) || !PA_STREAM_IS_GOOD(b) ||
           (a == PA_STREAM_READY && b == PA_STREAM_READY);
  };
  if (failed != 0 || !wait_locked(settled) || pa_stream_get_state(r.in) != PA_STREAM_READY ||
      pa_stream_get_state(r.out) != PA_STREAM_READY) {
    const OSStatus status = context_ != nullptr ? std::max(1, pa_context_errno(context_))
                                                : kAudioHardwareNotRunningError;
    stop_locked(aggregate);
    return status;
  }
  if (ended_) {
    stop_locked(aggregate);
    return kAudioHardwareNotRunningError;
  }
  pa_stream_set_read_callback(r.in, on_readable, &r);
  aggregate.started = true;
  return 0;
}

OSStatus PulseCoreAudio::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(loop_);
  Aggregate* aggregate = nullptr;
  if (OSStatus status = registered_locked(device, id, aggregate); status != 0) return status;
  stop_locked(*aggregate);
  return 0;
}

void PulseCoreAudio::end_all() {
  if (loop_ == nullptr) return;
  std::unique_ptr<tw::Child> reaper;
  {
    Locked lock(loop_);
    ended_ = true;
    for (auto& [id, aggregate] : aggregates_) stop_locked(*aggregate);
    aggregates_.clear();
    std::map<AudioObjectID, Tap> taps;
    taps.swap(taps_);
    for (const auto& [id, tap] : taps) (void)destroy_tap_locked(tap);
    if (reaper_fd_ >= 0) close(reaper_fd_);
    reaper_fd_ = -1;
    reaper = std::move(reaper_);
  }
  // The reaper finds nothing left and ends; it is stopped if it does not.
  if (reaper) (void)reaper->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Taps that a broken connection or an ended process left behind: their
// streams go back to the default output and the sinks are removed.
void PulseCoreAudio::sweep_locked(const std::function<bool(int32_t owner)>& wanted) {
  struct Modules {
    Outcome outcome;
    std::vector<Tap> left;
    const std::function<bool(int32_t)>* chosen;
  } modules;
  modules.chosen = &wanted;
  {
    Requests requests(loop_);
    requests.add(pa_context_get_module_info_list(
        context_,
        [](pa_context* c, const pa_module_info* info, int eol, void* data) {
          auto& m = *static_cast<Modules*>(data);
          if (eol < 0) return m.outcome.failed(c);
          if (eol > 0 || info == nullptr || info->argument == nullptr) return;
          const std::string_view argument = info->argument;
          const auto owner = tap_owner(argument);
          if (!owner || !(*m.chosen)(*owner)) return;
          Tap tap;
          tap.module = info->index;
          const std::size_t name = std::string_view("sink_name=").size();
          tap.sink_name = std::string(argument.substr(name, argument.find(' ') - name));
          m.left.push_back(std::move(tap));
        },
        &modules));
    if (finish_locked(requests, modules.outcome) != 0) return;
  }
  for (const Tap& tap : modules.left) {
    TW_INFO(kTarget, "removing the volume tap {} that was left behind", tap.sink_name);
    (void)destroy_tap_locked(tap);
  }
}

void PulseCoreAudio::remove_taps_of(int32_t pid) {
  if (loop_ == nullptr) return;
  Locked lock(loop_);
  if (connect_locked() == 0) sweep_locked([pid](int32_t owner) { return owner == pid; });
}

void PulseCoreAudio::remove_left_taps() {
  if (loop_ == nullptr) return;
  Locked lock(loop_);
  const bool connected = context_ != nullptr;
  if (connect_locked() != 0) return;
  if (connected) {
    sweep_locked(owner_gone);
    return;
  }
  // A new connection has swept already. Made only for this, it is not kept:
  // the first use of the mixer makes its own.
  drop_context_locked();
}

void PulseCoreAudio::start_reaper_locked() {
  if (options_.reaper.empty() || reaper_) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  tw::ProcessOptions process;
  process.parent_death_signal = 0;  // it must outlive this process
  process.keep_fds = {fds[0]};
  auto started = tw::Child::start({options_.reaper, kReaperCommand, std::to_string(getpid()),
                                   std::to_string(fds[0]), options_.server},
                                  process);
  close(fds[0]);
  if (!started) {
    close(fds[1]);
    TW_WARN(kTarget, "the volume tap reaper could not be started: {}", started.error());
    return;
  }
  reaper_ = std::move(*started);
  reaper_fd_ = fds[1];
}

namespace {
std::string reaper_program;  // set by use_tap_reaper before the first use
}  // namespace

void use_tap_reaper(std::string program) {
  reaper_program = std::move(program);
}

std::shared_ptr<PulseCoreAudio> process_core_audio() {
  static std::shared_ptr<PulseCoreAudio> audio;
  static std::once_flag once;
  std::call_once(once, [] {
    PulseOptions options;
    options.reaper = reaper_program;
    audio = std::make_shared<PulseCoreAudio>(std::move(options));
    std::atexit([] { audio->end_all(); });
  });
  return audio;
}

void remove_left_volume_taps_in_background() {
  auto started = tw::spawn_thread("volume-sweep", [] { process_core_audio()->remove_left_taps(); });
  if (!started) TW_WARN(kTarget, "removing left volume taps: {}", started.error());
}

int run_tap_reaper(int32_t pid, int fd, const std::string& server) {
  // Whoever reads our output may be gone by now.
  signal(SIGPIPE, SIG_IGN);
  char buffer[64];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  if (pid <= 0) return 1;
  PulseOptions options;
  options.server = server;
  PulseCoreAudio audio(std::move(options));
  audio.remove_taps_of(pid);
  return 0;
}

}  // namespace tunewell::core_audio
