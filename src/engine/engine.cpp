#include "engine/engine.hpp"

#include <algorithm>
#include <memory>

#include "engine/artwork.hpp"
#include "engine/control_actions.hpp"
#include "engine/session_json.hpp"
#include "engine/sessions.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell {

namespace {

constexpr auto kRefreshPeriod = std::chrono::seconds(30);
constexpr auto kAutoRepeat = std::chrono::milliseconds(1500);

void on_skip_key(EngineState& state, const EngineCommand::SkipKey& key) {
  std::optional<SkipPress>& press = state.skip_press;
  if (!key.released) {
    if (press && press->direction == key.direction) {
      const auto gap =
          key.at > press->last_event_at ? key.at - press->last_event_at : Instant::duration(0);
      if (gap < kAutoRepeat) {
        press->last_event_at = key.at;
        return;
      }
    }
    press = SkipPress{key.at, key.at, key.direction, false};
    // Whichever gesture it becomes, its key target needs every app's
    // session unless a live session is pinned: the read runs while the key
    // is still down.
    if (state.sources.adapter && !live_pinned_target(state)) {
      state.sources.adapter->prefetch_all_clients();
    }
    return;
  }
  if (!press || press->direction != key.direction) return;
  const SkipPress done = *press;
  press.reset();
  if (done.hold_fired) return;
  // Decided by the key's own times, however late the loop gets to them: a
  // press held past the hold length while the loop was busy is a hold.
  const auto held = key.at > done.pressed_at ? key.at - done.pressed_at : Instant::duration(0);
  const Gesture gesture =
      held >= std::chrono::milliseconds(state.settings().hold_ms) ? Gesture::Hold : Gesture::Tap;
  handle_skip_key(state, gesture, key.direction, state.now());
}

template <class T>
void reply(ReplySender<T>& sender, T value) {
  // A receiver that has gone (the command timed out) is not an error.
  (void)sender.send(std::move(value));
}

}  // namespace

EngineState make_engine_state(EngineSources sources, std::shared_ptr<LiveSettings> settings) {
  EngineState state;
  state.sources = std::move(sources);
  state.live_settings = std::move(settings);
  state.next_refresh = state.now();
  std::shared_ptr<EventEmitter> events = state.sources.events;
  state.on_action = [events](const ActionReport& report) {
    emit_media_action(events.get(), report);
  };
  return state;
}

void emit_media_action(EventEmitter* events, const ActionReport& report) {
  if (events) events->emit("media-action", tw::json::write(to_json(report)));
}

Instant loop_deadline(const EngineState& state, uint32_t hold_ms) {
  if (state.skip_press && !state.skip_press->hold_fired) {
    return std::min(state.next_refresh,
                    state.skip_press->pressed_at + std::chrono::milliseconds(hold_ms));
  }
  return state.next_refresh;
}

void dismiss(EngineState& state, const std::string& app_id) {
  if (state.pinned == app_id) state.pinned.reset();
  bool seen_paused = true;
  for (const Session& s : sessions_snapshot(state)) {
    if (s.app_id == app_id) {
      seen_paused = !s.playing;
      break;
    }
  }
  state.dismissed.insert_or_assign(app_id, seen_paused);
  TW_INFO("tunewell_lib::engine", "{}: hidden until it plays again{}", app_id,
          seen_paused ? "" : " (after a pause)");
}

void handle_command(EngineState& state, EngineCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EngineCommand::SkipKey>) {
          on_skip_key(state, c);
        } else if constexpr (std::is_same_v<C, EngineCommand::PlayPauseKey>) {
          const Instant now = state.now();
          if (auto target = pick_key_target_for_play_pause(state, now)) {
            (void)control_session(state, *target, control::PlayPause{}, now);
          } else {
            pass_play_pause_through(state);
          }
        } else if constexpr (std::is_same_v<C, EngineCommand::GetSessions>) {
          reply(c.reply, sessions_snapshot(state));
        } else if constexpr (std::is_same_v<C, EngineCommand::GetNowPlaying>) {
          reply(c.reply, build_now_playing_reply(state, state.now()));
        } else if constexpr (std::is_same_v<C, EngineCommand::Control>) {
          reply(c.reply, handle_control(state, c.app_id, c.control, state.now()));
        } else if constexpr (std::is_same_v<C, EngineCommand::GetMediaArt>) {
          reply(c.reply, media_art(state, c.art_id));
        } else if constexpr (std::is_same_v<C, EngineCommand::Dismiss>) {
          dismiss(state, c.app_id);
        } else {
          static_assert(std::is_same_v<C, EngineCommand::Stop>);  // engine_loop's business
        }
      },
      command.message);
}

void run_timers(EngineState& state, uint32_t hold_ms, bool commands_waiting) {
  Instant now = state.now();
  // With commands waiting, the key-up may be among them: they go first.
  if (!commands_waiting && state.skip_press && !state.skip_press->hold_fired &&
      now >= state.skip_press->pressed_at + std::chrono::milliseconds(hold_ms)) {
    state.skip_press->hold_fired = true;
    handle_skip_key(state, Gesture::Hold, state.skip_press->direction, now);
  }
  now = state.now();
  if (now >= state.next_refresh) {
    update_play_history(state, sessions_snapshot(state), now);
    state.next_refresh = now + kRefreshPeriod;
  }
}

void engine_loop(EngineState& state, CommandReceiver& commands) {
  for (;;) {
    const uint32_t hold_ms = state.settings().hold_ms;
    tw::Recv<EngineCommand> next = commands.recv_until(loop_deadline(state, hold_ms));
    if (next.status == tw::RecvStatus::Disconnected) return;
    if (next.status == tw::RecvStatus::Value) {
      if (std::holds_alternative<EngineCommand::Stop>(next.value->message)) return;
      handle_command(state, std::move(*next.value));
    }
    run_timers(state, hold_ms, commands.waiting());
  }
}

void engine_thread_main(EngineStart start) {
  EngineSources sources = std::move(start.sources);
  if (start.open_sources) {
    if (auto opened = start.open_sources(sources); !opened) {
      start.started.send(std::move(opened));
      return;
    }
  }
  start.started.send(StartResult{});
  EngineState state = make_engine_state(std::move(sources), std::move(start.settings));
  engine_loop(state, start.commands);
}

tw::Result<tw::Thread> start_engine_thread(EngineStart start) {
  // The thread body must be copyable; the start values are not.
  auto shared = std::make_shared<EngineStart>(std::move(start));
  return tw::Thread::start("media-engine", [shared] { engine_thread_main(std::move(*shared)); });
}

void stop_engine(tw::Thread& engine, const CommandSender& commands) {
  // A loop that has ended already has dropped its receiver: the send fails.
  (void)commands.send(EngineCommand::Stop{});
  engine.join();
}

}  // namespace tunewell
