// What the files of the PulseAudio audio layer share: the request plumbing,
// the main loop's lock and the aggregate device's record. Not for other code.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/core_audio_pulse.hpp"

namespace tunewell::core_audio {

namespace pulse_detail {

inline constexpr const char* kTarget = "tunewell_lib::platform::linux::audio";
inline constexpr int kDeviceKind = 0;
inline constexpr int kProcessKind = 1;

inline void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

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

inline void success_cb(pa_context* context, int success, void* data) {
  if (!success) static_cast<Outcome*>(data)->failed(context);
}

inline bool is_tap_sink(const std::string& name) {
  return name.rfind(kTapSinkPrefix, 0) == 0;
}

// Whether a tap left on the server by `owner` is removed when a connection
// is made: this process's own (a broken connection left them) and those of
// ended processes.
bool left_behind(int32_t owner);
// The process no longer exists. A zombie, or a new process that got the
// same number, keeps its taps.
bool owner_gone(int32_t owner);

}  // namespace pulse_detail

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

}  // namespace tunewell::core_audio
