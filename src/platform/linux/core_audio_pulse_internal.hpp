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

// The registered IOProc of an aggregate device.
struct IOProcRecord {
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProc proc = nullptr;
  void* client_data = nullptr;
};

// What the IO thread touches of one path: its two streams and the IOProc
// that turns each recorded block into the output's. The stream callbacks
// run on the IO thread with the loop locked; the record never moves while
// its streams exist.
struct RouteIO {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  uint32_t sink = PA_INVALID_INDEX;  // the null sink, suspended while the path rests
  pa_stream* in = nullptr;
  pa_stream* out = nullptr;
  const IOProcRecord* proc = nullptr;
  uint32_t in_channels = 0;
  uint32_t out_channels = 0;
  std::size_t target_bytes = 0;  // the most kept queued for the output
  std::size_t written = 0;       // bytes written since the last uncork
  pa_usec_t most_queued = 0;     // the delay past which a block is dropped
  double frames = 0;             // frames played since the start
  bool dry = false;              // the output ran dry and waits for its start fill
  pa_operation* timing = nullptr;  // a delay reading asked for and not answered yet
  // No stream left on the path: it rests once what it still carries has
  // played, writing nothing to the output while what it records is silent.
  bool rest_when_silent = false;
  bool resting = false;
  std::size_t silent_bytes = 0;  // recorded in a row in silent blocks
};

// One output of a started aggregate device: the null sink its streams are
// moved to, its monitor recorded and played on the output.
struct PulseCoreAudio::Route {
  std::string output;  // the output sink's name
  std::string sink_name;
  uint32_t module = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  std::string monitor;
  std::unique_ptr<RouteIO> io = std::make_unique<RouteIO>();
};

struct PulseCoreAudio::Aggregate {
  std::string name;
  std::string uid;
  std::string master;  // the output sink of streams that follow the default one
  AudioObjectID tap = kAudioObjectUnknown;
  std::unique_ptr<IOProcRecord> proc;
  bool started = false;
  std::map<std::string, std::unique_ptr<Route>> routes;  // by output
  uint32_t next_route = 2;
  // Streams on the tap: where each belongs without the tap ("" the default
  // output) and the sink it was sent to (and, until the server has it
  // there, the one it came from).
  struct Placed {
    std::string origin;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t from = PA_INVALID_INDEX;
  };
  std::map<uint32_t, Placed> placed;
};

// One call: the operations' lock, then the main loop's.
class PulseCoreAudio::Locked {
 public:
  explicit Locked(PulseCoreAudio& self) : ops_(self.ops_mutex_), loop_(self.loop_) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::lock_guard<std::mutex> ops_;
  pa_threaded_mainloop* loop_;
};

}  // namespace tunewell::core_audio
