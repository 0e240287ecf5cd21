// Process taps: what each covers, and the moves of streams between sinks.
#include <unistd.h>

#include <vector>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/log.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

// PipeWire's quirk: a quoted argument ends at the next quote mark, escaped
// or not.
std::string without_quote_marks(const std::string& text) {
  std::string out;
  // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal an
  // ASCII quote mark.
  for (char c : text) {
    if (c == '\'') {
      out += "\u2019";
    } else if (c == '"') {
      out += "\u201d";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string null_sink_arguments(const std::string& sink_name, const std::string& description,
                                const pa_sample_spec& spec, const pa_channel_map& map,
                                bool pipewire) {
  // The property list reads a double-quoted value with backslash escapes;
  // the module arguments read a single-quoted one where only \' is special.
  std::string property = "device.description=\"";
  for (char c : pipewire ? without_quote_marks(description) : description) {
    if (!pipewire && (c == '"' || c == '\\')) property += '\\';
    // The cast matters: where char is signed, the bytes of non-ASCII letters are negative and
    // would all turn into spaces. Real control characters, such as a line break, do become spaces.
    property += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  property += '"';
  std::string quoted;
  for (char c : property) {
    // The second layer of quoting. On PulseAudio the description Bob's "A" first becomes Bob's
    // \"A\" and here Bob\'s \"A\". On PipeWire both marks were replaced above, so nothing is
    // escaped.
    if (c == '\'' && !pipewire) quoted += '\\';
    quoted += c;
  }
  char channels[PA_CHANNEL_MAP_SNPRINT_MAX];
  pa_channel_map_snprint(channels, sizeof channels, &map);
  // No rewinds: a stream that joins the tap starts at the next block
  // rather than having blocks already recorded rendered again, which the
  // recording cannot take back (a gap in what the tap plays).
  return fmt::format(
      "sink_name={} sink_properties='{}' format=float32le rate={} channels={} "
      "channel_map={} norewinds=1",
      sink_name, quoted, spec.rate, static_cast<unsigned>(spec.channels), channels);
}

bool PulseCoreAudio::covers(const Tap& tap, const Stream& stream) {
  // A process matches by identity, a bundle id also takes in streams that other processes of the
  // app open later. Streams without a bundle id match by identity only.
  return tap.processes.count(stream.process) != 0 ||
         (!stream.bundle_id.empty() && tap.bundle_ids.count(stream.bundle_id) != 0);
}

namespace {

// The identities of the process objects in `ids` that exist; false when
// one of them is no process object.
template <class Lookup>
bool identities(const std::vector<AudioObjectID>& ids, Lookup lookup, std::set<std::string>& out) {
  bool all = true;
  // Ids that resolve are collected even if others do not. Both callers go by the collected set, so
  // a process that has just ended is left out without failing the call.
  for (AudioObjectID id : ids) {
    if (const std::string* identity = lookup(id)) {
      out.insert(*identity);
    } else {
      all = false;
    }
  }
  return all;
}

}  // namespace

OSStatus PulseCoreAudio::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                       AudioObjectID* tap_id) {
  if (tap_id == nullptr) return kAudioHardwareIllegalOperationError;
  // Without a stereo mixdown the tap has to name its device; with one the device may stay empty.
  if (description.mute_behavior != CATapMuted ||
      (!description.stereo_mixdown && description.device_uid.empty())) {
    return kAudioHardwareUnsupportedOperationError;
  }
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  if (OSStatus status = connect_locked(); status != 0) return status;
  // end_all has already removed the taps by then, and a tap made later would outlast that cleanup.
  if (ended_) return kAudioHardwareNotRunningError;

  Tap tap;
  tap.name = description.name;
  tap.stereo = description.stereo_mixdown;
  tap.device_uid = description.device_uid;
  tap.bundle_ids.insert(description.bundle_ids.begin(), description.bundle_ids.end());
  // Accepts only process objects of the last snapshot; ids of devices, taps and ended processes
  // give null.
  auto lookup = [&](AudioObjectID id) -> const std::string* {
    auto it = objects_.find(id);
    return it != objects_.end() && it->second[0] == 'p' && process_locked(id) != nullptr
               ? &it->second
               : nullptr;
  };
  std::set<std::string> keys;
  identities(description.processes, lookup, keys);
  // Drops the "p" of the key, leaving the identity that Stream::process holds: "ppid 4242" becomes
  // "pid 4242".
  for (const std::string& key : keys) tap.processes.insert(key.substr(1));
  // Bundle ids alone are enough, even if no such app is running. With neither, the tap could never
  // cover a stream.
  if (tap.processes.empty() && tap.bundle_ids.empty()) return kAudioHardwareBadObjectError;
  tap.uid = fmt::format("{}{}.{}", kTapSinkPrefix, getpid(), next_tap_++);
  const AudioObjectID id = next_id_++;
  // Only the record is made: this call loads no sink and moves no stream.
  taps_[id] = std::move(tap);
  *tap_id = id;
  return 0;
}

OSStatus PulseCoreAudio::AudioObjectSetPropertyData(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    uint32_t size, const void* data) {
  if (data == nullptr || size != sizeof(const CATapDescription*)) {
    return kAudioHardwareBadPropertySizeError;
  }
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  auto it = taps_.find(object);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  if (address.selector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
  // The data is the address of a pointer to the description, hence the size check against a
  // pointer and the two dereferences.
  const CATapDescription& description = **static_cast<const CATapDescription* const*>(data);
  Tap& tap = it->second;
  // Mixdown and device are fixed when the tap is created; an update can change only the name and
  // what is covered.
  if (description.mute_behavior != CATapMuted || description.stereo_mixdown != tap.stereo ||
      description.device_uid != tap.device_uid) {
    return kAudioHardwareUnsupportedOperationError;
  }
  if (OSStatus status = connect_locked(); status != 0) return status;
  // The reference above points into taps_, so it may be used again only once the entry is known to
  // be there still.
  if (taps_.count(object) == 0) return kAudioHardwareBadObjectError;  // the connection broke
  auto lookup = [&](AudioObjectID id) -> const std::string* {
    auto known = objects_.find(id);
    return known != objects_.end() && known->second[0] == 'p' ? &known->second : nullptr;
  };
  std::set<std::string> keys;
  identities(description.processes, lookup, keys);
  // The new description replaces the old coverage and does not add to it. Unlike at creation an
  // empty result is accepted, and the tap then covers no stream.
  tap.processes.clear();
  for (const std::string& key : keys) tap.processes.insert(key.substr(1));
  tap.bundle_ids = {description.bundle_ids.begin(), description.bundle_ids.end()};
  tap.name = description.name;
  if (tap.aggregate != kAudioObjectUnknown) {
    auto aggregate = aggregates_.find(tap.aggregate);
    // A running aggregate has to follow the new coverage at once, and the refresh lets it work
    // from the current streams. Otherwise storing the coverage is all there is to do.
    if (aggregate != aggregates_.end() && aggregate->second->started) {
      if (OSStatus status = refresh_locked(); status != 0) return status;
      place_locked(*aggregate->second, tap);
    }
  }
  return 0;
}

OSStatus PulseCoreAudio::AudioHardwareDestroyProcessTap(AudioObjectID tap_id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  auto it = taps_.find(tap_id);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  // The aggregate is stopped while its tap is still in taps_; the entry goes last.
  if (auto aggregate = aggregates_.find(it->second.aggregate); aggregate != aggregates_.end()) {
    stop_locked(*aggregate->second);
  }
  taps_.erase(it);
  return 0;
}

void PulseCoreAudio::unload_locked(uint32_t module) {
  if (context_ == nullptr || module == PA_INVALID_INDEX) return;
  Outcome outcome;
  Requests requests(loop_);
  requests.add(pa_context_unload_module(context_, module, success_cb, &outcome));
  (void)finish_locked(requests, outcome);
}

void PulseCoreAudio::move_locked(const std::vector<std::pair<uint32_t, std::string>>& streams) {
  if (streams.empty() || context_ == nullptr) return;
  {
    Outcome outcome;
    Requests requests(loop_);
    for (const auto& [index, sink] : streams) {
      requests.add(
          pa_context_move_sink_input_by_name(context_, index, sink.c_str(), success_cb, &outcome));
    }
    // Other failures do not end the call: one stream that ended before its move must not keep the
    // rest from being waited for.
    if (finish_locked(requests, outcome) == kAudioHardwareNotRunningError) return;
  }
  // PipeWire's server answers before its session manager has linked the
  // stream anew: the move is done once the stream is listed there.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  for (;;) {
    if (refresh_locked() != 0) return;
    // A stream whose sink is not listed counts as done too, as there is no name to compare. Each
    // pass replaces snapshot_, so callers must not hold pointers or iterators into it.
    const bool done = std::all_of(streams.begin(), streams.end(), [&](const auto& entry) {
      auto stream = snapshot_.streams.find(entry.first);
      if (stream == snapshot_.streams.end()) return true;  // it ended
      auto sink = snapshot_.sink_names.find(stream->second.sink);
      return sink == snapshot_.sink_names.end() || sink->second == entry.second;
    });
    // The deadline is tested after the check, so the streams are looked at least once however
    // short the timeout is. Running out of time is not reported.
    if (done || std::chrono::steady_clock::now() > deadline) return;
    pause_locked(std::chrono::milliseconds(5));
  }
}

void PulseCoreAudio::release_sink_locked(const std::string& sink_name, uint32_t module) {
  if (context_ == nullptr || stalled_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
  if (refresh_locked() != 0) return;
  std::string target = snapshot_.default_sink;
  // Tap sinks are not devices, so a default that is itself a tap is passed over for the first real
  // device. With no device at all the target stays empty and no stream is moved.
  if (device_named_locked(target) == nullptr) {
    target = snapshot_.devices.empty() ? "" : snapshot_.devices.begin()->second.name;
  }
  // Collected first and moved afterwards, because move_locked refreshes and so replaces the map
  // this loop walks.
  std::vector<std::pair<uint32_t, std::string>> moves;
  for (const auto& [index, stream] : snapshot_.streams) {
    auto sink = snapshot_.sink_names.find(stream.sink);
    if (sink != snapshot_.sink_names.end() && sink->second == sink_name && !target.empty()) {
      moves.emplace_back(index, target);
    }
  }
  move_locked(moves);
  // Last, since unloading the module earlier would take the sink away from streams still playing
  // into it.
  unload_locked(module);
}

}  // namespace tunewell::core_audio
