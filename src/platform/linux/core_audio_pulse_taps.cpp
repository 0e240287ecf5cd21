// Process taps: null sinks that the covered streams are moved to and back from.
#include <unistd.h>

#include <vector>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/log.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

std::string own_tap_prefix() {
  return fmt::format("{}{}.", kTapSinkPrefix, getpid());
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
}  // namespace tunewell::core_audio
