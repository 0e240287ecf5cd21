// Aggregate devices: per output, a null sink whose monitor is recorded and
// played on the output through the IOProc; the covered streams are moved
// onto it once that path plays, and back before it ends.
#include <set>
#include <utility>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

// Blocks of 10 ms from the tap; room for 60 ms queued for the output, which
// starts playing from 20 ms (less is heard as dropouts when the machine is
// busy). A path that starts to play keeps no more than 25 ms queued before
// streams are moved onto it (what it holds then is the delay the tap adds,
// and the gap a move leaves); later up to 200 ms, past which the output
// clock runs slower than the tap's and blocks are dropped.
constexpr uint32_t kRecordBlockMs = 10;
constexpr uint32_t kPlaybackTargetMs = 60;
constexpr uint32_t kPlaybackStartMs = 20;
constexpr pa_usec_t kStartQueuedUs = 25 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxQueuedUs = 200 * PA_USEC_PER_MSEC;
// How long a path may take to start playing before streams are moved onto
// it anyway.
constexpr auto kWarmUpLimit = std::chrono::milliseconds(1000);

std::size_t bytes_for(const pa_sample_spec& spec, uint32_t ms) {
  return pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC, &spec);
}

// Plays one recorded block through the IOProc, in pieces as large as the
// output stream's buffers allow. IO thread.
void play_block(RouteIO& r, const float* data, std::size_t bytes) {
  if (pa_stream_get_state(r.out) != PA_STREAM_READY) return;
  const std::size_t in_frame = 4 * r.in_channels;
  const std::size_t out_frame = 4 * r.out_channels;
  const std::size_t frames = bytes / in_frame;
  // The output clock may run slower than the tap's: drop a block rather
  // than let the delay grow without bound. An output that ran dry plays
  // nothing until it has its start fill, and its delay reads as it was when
  // it stopped: every block goes out until it plays again.
  pa_usec_t queued = 0;
  int negative = 0;
  if (!r.dry && pa_stream_get_latency(r.out, &queued, &negative) == 0 && !negative &&
      queued > r.most_queued) {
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
    r.proc->proc(r.proc->device, &now, &input_list, &now, &output_list, &now, r.proc->client_data);
    pa_stream_write(r.out, buffer, count * out_frame, nullptr, 0, PA_SEEK_RELATIVE);
    done += count;
    r.frames += static_cast<double>(count);
    r.written += count * out_frame;
  }
}

bool silent(const float* data, std::size_t bytes) {
  if (data == nullptr) return true;
  for (std::size_t i = 0; i < bytes / 4; ++i) {
    if (data[i] != 0.0f) return false;
  }
  return true;
}

void on_readable(pa_stream* in, std::size_t, void* data) {
  auto& r = *static_cast<RouteIO*>(data);
  while (pa_stream_readable_size(in) > 0) {
    const void* block = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(in, &block, &bytes) < 0 || bytes == 0) return;
    const auto* samples = static_cast<const float*>(block);  // a hole comes as null data
    if (r.rest_when_silent || r.resting) {
      const bool quiet = silent(samples, bytes);
      r.silent_bytes = quiet ? r.silent_bytes + bytes : 0;
      // Once more silence has gone out than the output keeps queued, the
      // last sound has played: the output is left to run dry.
      if (r.rest_when_silent &&
          r.silent_bytes / r.in_channels > 2 * r.target_bytes / r.out_channels) {
        r.rest_when_silent = false;
        r.resting = true;
      }
      if (!quiet) r.resting = false;
    }
    if (!r.resting) play_block(r, samples, bytes);
    pa_stream_drop(in);
  }
}

// A delay reading still on its way is cancelled: its answer never reaches
// a path that has ended, nor one that started again since.
void drop_timing(RouteIO& io) {
  if (io.timing == nullptr) return;
  pa_operation_cancel(io.timing);
  pa_operation_unref(std::exchange(io.timing, nullptr));
}

// The output ran dry. Once it starts again its delay is asked for anew,
// and read again from the first answer that finds it playing: until then
// the reading is the one from when it stopped.
void on_dry(pa_stream*, void* data) {
  static_cast<RouteIO*>(data)->dry = true;
}
void on_timed(pa_stream* out, int success, void* data) {
  auto& io = *static_cast<RouteIO*>(data);
  if (pa_operation* answered = std::exchange(io.timing, nullptr)) pa_operation_unref(answered);
  const pa_timing_info* timing = success ? pa_stream_get_timing_info(out) : nullptr;
  if (timing != nullptr && timing->playing) io.dry = false;
}
void on_started(pa_stream* out, void* data) {
  auto& io = *static_cast<RouteIO*>(data);
  drop_timing(io);
  io.timing = pa_stream_update_timing_info(out, on_timed, data);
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
  Locked lock(*this);
  if (OSStatus status = connect_locked(); status != 0) return status;
  for (const auto& [id, tap] : taps_) {
    if (tap.uid == tap_uid) aggregate->tap = id;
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
  Locked lock(*this);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
  stop_locked(*it->second);
  if (auto tap = taps_.find(it->second->tap);
      tap != taps_.end() && tap->second.aggregate == device) {
    tap->second.aggregate = kAudioObjectUnknown;
  }
  aggregates_.erase(it);
  return 0;
}

OSStatus PulseCoreAudio::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                   void* client_data, AudioDeviceIOProcID* id) {
  if (id == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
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
  Locked lock(*this);
  Aggregate* aggregate = nullptr;
  if (OSStatus status = registered_locked(device, id, aggregate); status != 0) return status;
  stop_locked(*aggregate);
  aggregate->proc.reset();
  return 0;
}

OSStatus PulseCoreAudio::route_locked(Aggregate& aggregate, const Tap& tap,
                                      const std::string& output, Route*& made) {
  made = nullptr;
  if (auto it = aggregate.routes.find(output); it != aggregate.routes.end()) {
    made = it->second.get();
    return 0;
  }
  const Device* device = device_named_locked(output);
  if (device == nullptr) return kAudioHardwareBadDeviceError;
  if (!aggregate.proc) return kAudioHardwareIllegalOperationError;
  auto route = std::make_unique<Route>();
  route->output = output;
  const bool first_free =
      std::none_of(aggregate.routes.begin(), aggregate.routes.end(),
                   [&](const auto& r) { return r.second->sink_name == tap.uid; });
  route->sink_name = first_free ? tap.uid : fmt::format("{}.{}", tap.uid, aggregate.next_route++);
  // The tap keeps the output's channels and their positions.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, device->spec.rate, device->spec.channels};
  pa_channel_map map = device->map;
  if (tap.stereo) {
    spec.channels = 2;
    pa_channel_map_init_stereo(&map);
  }
  const pa_sample_spec out_spec{PA_SAMPLE_FLOAT32NE, device->spec.rate, device->spec.channels};
  const pa_channel_map out_map = device->map;

  struct Loaded {
    Outcome outcome;
    uint32_t module = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    std::string monitor;
  } loaded;
  {
    Requests requests(loop_);
    const std::string args =
        null_sink_arguments(route->sink_name, tap.name, spec, map, snapshot_.pipewire);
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
  route->module = loaded.module;
  start_guard_locked();
  OSStatus status = 0;
  {
    Requests requests(loop_);
    requests.add(pa_context_get_sink_info_by_name(
        context_, route->sink_name.c_str(),
        [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
          auto& l = *static_cast<Loaded*>(data);
          if (eol < 0) return l.outcome.failed(c);
          if (eol > 0 || info == nullptr) return;
          l.sink = info->index;
          if (info->monitor_source_name != nullptr) l.monitor = info->monitor_source_name;
        },
        &loaded));
    status = finish_locked(requests, loaded.outcome);
  }
  if (status == 0 && (loaded.sink == PA_INVALID_INDEX || loaded.monitor.empty())) {
    status = kAudioHardwareUnspecifiedError;
  }
  route->sink = loaded.sink;
  route->monitor = loaded.monitor;
  // A new null sink with nobody listening renders far ahead, and what it
  // rendered ahead would delay the tap: it waits, suspended, for its
  // recording, and renders from then on.
  auto suspend = [&](int suspended) {
    Outcome ignored;
    Requests requests(loop_);
    requests.add(
        pa_context_suspend_sink_by_index(context_, loaded.sink, suspended, success_cb, &ignored));
    (void)finish_locked(requests, ignored);
  };
  if (status == 0) suspend(1);

  RouteIO& io = *route->io;
  io.loop = loop_;
  io.context = context_;
  io.sink = loaded.sink;
  io.most_queued = kMaxQueuedUs;
  io.proc = aggregate.proc.get();
  io.in_channels = spec.channels;
  io.out_channels = out_spec.channels;
  io.target_bytes = bytes_for(out_spec, kPlaybackTargetMs);
  if (status == 0) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, aggregate.name.c_str());
    io.in = pa_stream_new_with_proplist(context_, aggregate.name.c_str(), &spec, &map, props);
    io.out =
        pa_stream_new_with_proplist(context_, aggregate.name.c_str(), &out_spec, &out_map, props);
    pa_proplist_free(props);
    if (io.in == nullptr || io.out == nullptr) status = std::max(1, pa_context_errno(context_));
  }
  if (status == 0) {
    for (pa_stream* stream : {io.in, io.out}) {
      pa_stream_set_state_callback(
          stream, [](pa_stream*, void* loop) { signal_loop(loop); }, loop_);
    }
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    pa_buffer_attr record{};
    record.maxlength = static_cast<uint32_t>(-1);
    record.fragsize = static_cast<uint32_t>(bytes_for(spec, kRecordBlockMs));
    pa_buffer_attr playback{};
    playback.maxlength = static_cast<uint32_t>(-1);
    playback.tlength = static_cast<uint32_t>(io.target_bytes);
    playback.prebuf = static_cast<uint32_t>(bytes_for(out_spec, kPlaybackStartMs));
    playback.minreq = static_cast<uint32_t>(-1);
    pa_cvolume unity;
    pa_cvolume_set(&unity, out_spec.channels, PA_VOLUME_NORM);
    int failed = pa_stream_connect_record(io.in, route->monitor.c_str(), &record, flags);
    if (failed == 0) {
      failed = pa_stream_connect_playback(
          io.out, output.c_str(), &playback,
          static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_UNMUTED |
                                         PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_INTERPOLATE_TIMING),
          &unity, nullptr);
    }
    auto settled = [&] {
      const pa_stream_state_t a = pa_stream_get_state(io.in), b = pa_stream_get_state(io.out);
      return !PA_STREAM_IS_GOOD(a) || !PA_STREAM_IS_GOOD(b) ||
             (a == PA_STREAM_READY && b == PA_STREAM_READY);
    };
    if (failed != 0 || !wait_locked(settled) || pa_stream_get_state(io.in) != PA_STREAM_READY ||
        pa_stream_get_state(io.out) != PA_STREAM_READY) {
      status = context_ != nullptr ? std::max(1, pa_context_errno(context_))
                                   : kAudioHardwareNotRunningError;
    }
  }
  if (status != 0) {
    end_route_locked(*route);
    return status;
  }
  pa_stream_set_underflow_callback(io.out, on_dry, &io);
  pa_stream_set_started_callback(io.out, on_started, &io);
  pa_stream_set_read_callback(io.in, on_readable, &io);
  suspend(0);
  made = route.get();
  aggregate.routes[output] = std::move(route);
  return 0;
}

void PulseCoreAudio::set_running_locked(Route& route, bool running) {
  RouteIO& io = *route.io;
  if (!running) {
    if (!io.resting) io.rest_when_silent = true;
    return;
  }
  if (io.resting) io.written = 0;  // it starts to play again
  io.rest_when_silent = false;
  io.resting = false;
  io.silent_bytes = 0;
}

void PulseCoreAudio::end_route_locked(Route& route) {
  RouteIO& io = *route.io;
  drop_timing(io);
  for (pa_stream** stream : {&io.in, &io.out}) {
    if (*stream == nullptr) continue;
    pa_stream_set_read_callback(*stream, nullptr, nullptr);
    pa_stream_set_state_callback(*stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(*stream, nullptr, nullptr);
    pa_stream_set_started_callback(*stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(*stream))) pa_stream_disconnect(*stream);
    pa_stream_unref(*stream);
    *stream = nullptr;
  }
  if (route.module != PA_INVALID_INDEX) release_sink_locked(route.sink_name, route.module);
  route.module = PA_INVALID_INDEX;
}

void PulseCoreAudio::place_locked(Aggregate& aggregate, const Tap& tap) {
  auto sink_name = [&](uint32_t sink) {
    auto it = snapshot_.sink_names.find(sink);
    return it != snapshot_.sink_names.end() ? it->second : std::string();
  };
  auto default_output = [&] {
    if (device_named_locked(snapshot_.default_sink) != nullptr) return snapshot_.default_sink;
    return snapshot_.devices.empty() ? std::string() : snapshot_.devices.begin()->second.name;
  };
  std::erase_if(aggregate.placed,
                [&](const auto& entry) { return snapshot_.streams.count(entry.first) == 0; });

  std::vector<std::pair<uint32_t, std::string>> moves;
  std::set<Route*> filled;
  // Onto the path of the output it would play on (a stream on the default
  // output follows the tap's own).
  auto send = [&](uint32_t index, const std::string& on, uint32_t from) {
    const std::string origin = on == snapshot_.default_sink ? "" : on;
    Route* route = nullptr;
    if (route_locked(aggregate, tap, origin.empty() ? aggregate.master : origin, route) != 0) {
      return false;
    }
    aggregate.placed[index] = Aggregate::Placed{origin, route->sink, from};
    moves.emplace_back(index, route->sink_name);
    filled.insert(route);
    return true;
  };
  for (const auto& [index, stream] : snapshot_.streams) {
    const bool covered = covers(tap, stream);
    const std::string on = sink_name(stream.sink);
    auto placed = aggregate.placed.find(index);
    if (placed == aggregate.placed.end()) {
      // Streams on anything but an output (another tap's sink) are left.
      if (covered && device_named_locked(on) != nullptr) send(index, on, stream.sink);
      continue;
    }
    Aggregate::Placed& p = placed->second;
    if (!covered) {
      const std::string back = !p.origin.empty() && device_named_locked(p.origin) != nullptr
                                   ? p.origin
                                   : default_output();
      if (!back.empty()) moves.emplace_back(index, back);
      aggregate.placed.erase(placed);
    } else if (stream.sink == p.sink) {
      p.from = PA_INVALID_INDEX;
    } else if (stream.sink != p.from) {
      // Moved by someone else: the tap follows it to that output.
      aggregate.placed.erase(placed);
      if (device_named_locked(on) != nullptr) send(index, on, stream.sink);
    }
  }
  for (Route* route : filled) set_running_locked(*route, true);
  move_locked(moves);
  for (auto& [output, route] : aggregate.routes) {
    const bool used =
        std::any_of(aggregate.placed.begin(), aggregate.placed.end(),
                    [&](const auto& entry) { return entry.second.sink == route->sink; });
    if (!used) set_running_locked(*route, false);
  }
}

void PulseCoreAudio::take_new_stream_locked(const Stream& stream) {
  // PipeWire's server announces a stream before it is linked to a sink: it
  // goes where the default output would take it.
  auto on = snapshot_.sink_names.find(stream.sink);
  const std::string sink = stream.sink == PA_INVALID_INDEX    ? snapshot_.default_sink
                           : on != snapshot_.sink_names.end() ? on->second
                                                              : std::string();
  if (sink.empty() || is_tap_sink(sink)) return;
  for (auto& [id, aggregate] : aggregates_) {
    auto tap = taps_.find(aggregate->tap);
    if (!aggregate->started || tap == taps_.end() || !covers(tap->second, stream) ||
        aggregate->placed.count(stream.index) != 0) {
      continue;
    }
    const std::string origin = sink == snapshot_.default_sink ? "" : sink;
    auto route = aggregate->routes.find(origin.empty() ? aggregate->master : origin);
    if (route == aggregate->routes.end()) return;  // a path to make: the events thread's work
    set_running_locked(*route->second, true);
    aggregate->placed[stream.index] = Aggregate::Placed{origin, route->second->sink, stream.sink};
    if (pa_operation* op = pa_context_move_sink_input_by_index(
            context_, stream.index, route->second->sink, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    return;
  }
}

OSStatus PulseCoreAudio::start_locked(Aggregate& aggregate, const Tap& tap) {
  Route* master = nullptr;
  if (OSStatus status = route_locked(aggregate, tap, aggregate.master, master); status != 0) {
    return status;
  }
  // The paths of the streams that are playing now run before the streams
  // leave their output: the new path in place before the old one goes.
  std::set<Route*> needed;
  for (const auto& [index, stream] : snapshot_.streams) {
    auto sink = snapshot_.sink_names.find(stream.sink);
    if (!covers(tap, stream) || sink == snapshot_.sink_names.end() ||
        device_named_locked(sink->second) == nullptr) {
      continue;
    }
    const std::string& on = sink->second;
    Route* route = nullptr;
    if (route_locked(aggregate, tap, on == snapshot_.default_sink ? aggregate.master : on, route) ==
        0) {
      needed.insert(route);
    }
  }
  for (Route* route : needed) {
    set_running_locked(*route, true);
    route->io->most_queued = kStartQueuedUs;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWarmUpLimit;
  auto playing = [&] {
    return std::all_of(needed.begin(), needed.end(), [](Route* route) {
      const pa_buffer_attr* attr = pa_stream_get_buffer_attr(route->io->out);
      pa_usec_t queued = 0;
      int negative = 0;
      return attr != nullptr && route->io->written >= attr->prebuf &&
             pa_stream_get_latency(route->io->out, &queued, &negative) == 0 &&
             (negative || queued <= kStartQueuedUs);
    });
  };
  while (!playing() && std::chrono::steady_clock::now() < deadline && context_ != nullptr &&
         pa_context_get_state(context_) == PA_CONTEXT_READY) {
    pause_locked(std::chrono::milliseconds(5));
  }
  aggregate.started = true;
  place_locked(aggregate, tap);
  for (Route* route : needed) route->io->most_queued = kMaxQueuedUs;
  return 0;
}

void PulseCoreAudio::stop_locked(Aggregate& aggregate) {
  const bool was_started = std::exchange(aggregate.started, false);
  if (was_started && context_ != nullptr && !stalled_ &&
      pa_context_get_state(context_) == PA_CONTEXT_READY && refresh_locked() == 0) {
    std::string fallback = snapshot_.default_sink;
    if (device_named_locked(fallback) == nullptr) {
      fallback = snapshot_.devices.empty() ? "" : snapshot_.devices.begin()->second.name;
    }
    std::vector<std::pair<uint32_t, std::string>> moves;
    for (const auto& [index, p] : aggregate.placed) {
      if (snapshot_.streams.count(index) == 0) continue;
      const std::string& back =
          !p.origin.empty() && device_named_locked(p.origin) != nullptr ? p.origin : fallback;
      if (!back.empty()) moves.emplace_back(index, back);
    }
    // Back on their outputs before the paths end, so that the paths play
    // until then.
    move_locked(moves);
  }
  aggregate.placed.clear();
  for (auto& [output, route] : aggregate.routes) end_route_locked(*route);
  aggregate.routes.clear();
}

OSStatus PulseCoreAudio::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  if (OSStatus status = connect_locked(); status != 0) return status;
  Aggregate* registered = nullptr;
  if (OSStatus status = registered_locked(device, id, registered); status != 0) return status;
  Aggregate& aggregate = *registered;
  if (aggregate.started) return 0;
  auto tap = taps_.find(aggregate.tap);
  if (tap == taps_.end()) return kAudioHardwareBadObjectError;
  if (ended_) return kAudioHardwareNotRunningError;
  if (OSStatus status = refresh_locked(); status != 0) return status;
  if (device_named_locked(aggregate.master) == nullptr) return kAudioHardwareBadDeviceError;
  if (OSStatus status = start_locked(aggregate, tap->second); status != 0) {
    stop_locked(aggregate);
    return status;
  }
  tap->second.aggregate = device;
  return 0;
}

OSStatus PulseCoreAudio::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  if (loop_ == nullptr) return kAudioHardwareNotRunningError;
  Locked lock(*this);
  Aggregate* aggregate = nullptr;
  if (OSStatus status = registered_locked(device, id, aggregate); status != 0) return status;
  stop_locked(*aggregate);
  return 0;
}

}  // namespace tunewell::core_audio
