// The connection to the server and the wait for its answers.
#include <functional>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/log.hpp"
#include "support/product.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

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
}  // namespace tunewell::core_audio
