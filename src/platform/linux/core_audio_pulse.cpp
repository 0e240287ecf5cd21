// The connection to the server, the wait for its answers and the
// announcements it sends.
#include <functional>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/log.hpp"
#include "support/product.hpp"
#include "support/thread.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

// Runs the link to the sound server: one libpulse main loop thread carries the requests and their
// answers, and a second thread acts on what the server announces. connect_locked builds the
// context on first use or after a break; callers then send requests and wait in finish_locked with
// the loop locked. Subscription callbacks only fill lists and flags under the loop's lock and set
// a signal under events_mutex_. The events thread drains these in handle_events, places streams
// for started aggregates and calls the listeners once the loop is unlocked.
PulseCoreAudio::PulseCoreAudio(PulseOptions options) : options_(std::move(options)) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "audio-io");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    TW_WARN(kTarget, "the audio thread could not be started");
    pa_threaded_mainloop_free(loop_);
    // A null loop_ marks the layer as unusable; connect_locked answers
    // kAudioHardwareNotRunningError on it and the destructor returns early.
    loop_ = nullptr;
    return;
  }
  auto started = tw::Thread::start("audio-events", [this] { events_thread(); });
  if (started) {
    events_ = std::move(*started);
  } else {
    TW_WARN(kTarget, "the audio events thread could not be started: {}", started.error());
  }
}

// The order matters: the events thread is joined without the loop's lock, because handle_events
// may still need that lock to finish, and the loop must be unlocked again before it is stopped.
PulseCoreAudio::~PulseCoreAudio() {
  if (loop_ == nullptr) return;
  end_all();
  {
    std::lock_guard lock(events_mutex_);
    events_stop_ = true;
  }
  events_wake_.notify_all();
  events_.join();
  {
    Locked lock(*this);
    drop_context_locked();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Sleeps on the loop until done() holds, the context breaks or the timeout passes. The wait
// releases the loop's lock, so callbacks can run and signal. Any signal may wake it, hence the
// loop; done() is tested first, so an answer that arrives together with the timeout still counts.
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
  // The event holds a pointer to the timer on this stack frame, so it is freed before returning.
  if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  // Only a timeout sets stalled_; a broken context shows in its own state. From then on
  // finish_locked fails at once instead of waiting out each request, until connect_locked starts
  // afresh.
  if (!ok && timer.expired && !stalled_) {
    TW_WARN(kTarget, "the sound server did not answer within {} ms", options_.timeout.count());
    stalled_ = true;
  }
  return ok;
}

void PulseCoreAudio::pause_locked(std::chrono::milliseconds time) {
  if (context_ == nullptr) return;
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop_};
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(time.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* t = static_cast<Timer*>(data);
        t->expired = true;
        signal_loop(t->loop);
      },
      &timer);
  // Without a timer nothing would ever set expired, so the pause is skipped.
  if (event == nullptr) return;
  while (!timer.expired) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_get_api(loop_)->time_free(event);
}

OSStatus PulseCoreAudio::finish_locked(Requests& requests, const Outcome& outcome) {
  if (stalled_) return kAudioHardwareNotRunningError;
  // A request that could not be sent must not read as success, so an error number of 0 is raised
  // to 1.
  if (requests.unsent()) return std::max(1, pa_context_errno(context_));
  if (!wait_locked([&] { return requests.done(); })) return kAudioHardwareNotRunningError;
  return outcome.error;
}

// Routes end first, while the context their streams belong to still exists. Ids handed out before
// are forgotten but next_id_ keeps counting, so an old aggregate id finds nothing rather than a
// newer device.
void PulseCoreAudio::drop_context_locked() {
  for (auto& [id, aggregate] : aggregates_) {
    for (auto& [output, route] : aggregate->routes) end_route_locked(*route);
    aggregate->routes.clear();
    aggregate->placed.clear();
    aggregate->started = false;
  }
  aggregates_.clear();
  taps_.clear();
  ids_.clear();
  objects_.clear();
  snapshot_ = {};
  listed_ = false;
  new_streams_.clear();
  changed_streams_.clear();
  if (context_ != nullptr) {
    // Callbacks are taken off first, as disconnecting changes the state and would otherwise call
    // back in.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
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
  // Read before the drop, which sets context_ to null; a first connection has nothing to announce
  // as lost.
  const bool had_context = context_ != nullptr;
  drop_context_locked();
  stalled_ = false;
  if (had_context) {
    // What was listed and made went with the connection.
    events_pending_ = true;
    output_changed_ = true;
  }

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
  // With NOAUTOSPAWN libpulse does not start a server of its own, so a missing one makes the
  // connection fail.
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !wait_locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
    drop_context_locked();
    return kAudioHardwareNotRunningError;
  }
  start_events_locked();
  swept_on_connect_ = sweep_locked(left_behind);
  return 0;
}

// IO thread: notes what the server announces and wakes the events thread.
void PulseCoreAudio::start_events_locked() {
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* data) {
        auto& self = *static_cast<PulseCoreAudio*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
          if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            // Noted as well as asked about: if the quick move finds no path, the events thread
            // still places the stream.
            self.new_streams_.push_back(index);
            self.ask_new_stream_locked(index);
          }
          if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) self.changed_streams_.push_back(index);
          // New and removed streams can alter the process list; a mere change cannot, so it wakes
          // the thread without notifying that list's listeners.
          if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) self.events_pending_ = true;
        } else {
          self.output_changed_ = true;
        }
        {
          std::lock_guard lock(self.events_mutex_);
          self.events_signalled_ = true;
        }
        self.events_wake_.notify_one();
      },
      this);
  pa_operation* op = pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

// Runs inside a callback on the IO thread, which must not wait for an answer, so the reply is
// handled in a callback of its own. With no started aggregate there is no path to move a stream
// onto.
void PulseCoreAudio::ask_new_stream_locked(uint32_t index) {
  const bool started = std::any_of(aggregates_.begin(), aggregates_.end(),
                                   [](const auto& entry) { return entry.second->started; });
  if (!started) return;
  pa_operation* op = pa_context_get_sink_input_info(
      context_, index,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        // A nonzero eol is the end of the list or an error, such as a stream that is already gone.
        if (eol != 0 || info == nullptr) return;
        static_cast<PulseCoreAudio*>(data)->take_new_stream_locked(stream_of(*info));
      },
      this);
  if (op != nullptr) pa_operation_unref(op);
}

void PulseCoreAudio::events_thread() {
  for (;;) {
    {
      std::unique_lock lock(events_mutex_);
      events_wake_.wait(lock, [&] { return events_stop_ || events_signalled_; });
      if (events_stop_) return;
      // Cleared before the work, so an announcement during handle_events brings another round;
      // several before it share one.
      events_signalled_ = false;
    }
    handle_events();
  }
}

void PulseCoreAudio::handle_events() {
  bool processes = false, output = false;
  {
    Locked lock(*this);
    std::vector<uint32_t> born, changed;
    born.swap(new_streams_);
    changed.swap(changed_streams_);
    processes = std::exchange(events_pending_, false);
    output = std::exchange(output_changed_, false);
    // A changed stream may have been moved by hand, or (PipeWire) linked to
    // its sink only now.
    const bool started = std::any_of(aggregates_.begin(), aggregates_.end(),
                                     [](const auto& entry) { return entry.second->started; });
    // The state is checked here rather than through connect_locked, which would drop every
    // aggregate on a broken connection. The lists only tell whether to look: place_locked goes
    // through the whole fresh snapshot.
    if (started && (!born.empty() || !changed.empty() || output) && context_ != nullptr &&
        !stalled_ && pa_context_get_state(context_) == PA_CONTEXT_READY && refresh_locked() == 0) {
      for (auto& [id, aggregate] : aggregates_) {
        auto tap = taps_.find(aggregate->tap);
        if (aggregate->started && tap != taps_.end()) place_locked(*aggregate, tap->second);
      }
    }
  }
  // Called after the lock's scope ends, so a listener can call back into the layer.
  if (processes) notify(kAudioHardwarePropertyProcessObjectList);
  if (output) notify(kAudioHardwarePropertyDefaultOutputDevice);
}

// Works on a copy, so listeners may add or remove entries meanwhile; one removed during a round
// can still be called by it.
void PulseCoreAudio::notify(uint32_t selector) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(events_mutex_);
    listeners = listeners_;
  }
  for (const Listener& listener : listeners) {
    if (listener.address.selector == selector) {
      listener.proc(kAudioObjectSystemObject, 1, &listener.address, listener.client_data);
    }
  }
}

OSStatus PulseCoreAudio::AudioObjectAddPropertyListener(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        AudioObjectPropertyListenerProc listener,
                                                        void* client_data) {
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;
  if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  if (address.selector != kAudioHardwarePropertyProcessObjectList &&
      address.selector != kAudioHardwarePropertyDefaultOutputDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  std::lock_guard lock(events_mutex_);
  // Duplicates are kept: the same listener added twice is called twice per change.
  listeners_.push_back(Listener{address, listener, client_data});
  return 0;
}

OSStatus PulseCoreAudio::AudioObjectRemovePropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    AudioObjectPropertyListenerProc listener, void* client_data) {
  if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  std::lock_guard lock(events_mutex_);
  const auto before = listeners_.size();
  // Removes all matching entries at once, so one call undoes a double registration; only selector,
  // function and client data are compared.
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.address.selector == address.selector && l.proc == listener &&
           l.client_data == client_data;
  });
  return listeners_.size() != before ? 0 : kAudioHardwareIllegalOperationError;
}

}  // namespace tunewell::core_audio
