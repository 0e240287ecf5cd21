// Aggregate devices: the tap's monitor recorded and played on the output
// sink through the IOProc.
#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/json.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

// Blocks of 10 ms from the tap; about 60 ms of latency asked for the output
// (less is heard as dropouts when the machine is busy).
constexpr uint32_t kRecordBlockMs = 10;
constexpr uint32_t kPlaybackTargetMs = 60;
constexpr pa_usec_t kMaxQueuedUs = 200 * PA_USEC_PER_MSEC;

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
}  // namespace tunewell::core_audio
