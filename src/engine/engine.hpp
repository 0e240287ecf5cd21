// The `media-engine` command loop: one command at a time, with the hold
// timer of the next/previous keys and a periodic refresh of the play
// history as its only other wake-ups. Engine thread only.
#pragma once

#include <string>

#include "engine/command.hpp"
#include "engine/state.hpp"

namespace tunewell {

// A fresh state over these sources: nothing pinned, dismissed or pending,
// the first refresh due at once, actions emitted as "media-action".
EngineState make_engine_state(EngineSources sources, std::shared_ptr<LiveSettings> settings);

// Emits the "media-action" event for one report (the `on_action` callback).
void emit_media_action(EventEmitter* events, const ActionReport& report);

// When the loop must wake up next: the periodic refresh or a pending hold.
Instant loop_deadline(const EngineState& state, uint32_t hold_ms);

// Handles one command; replies go to the command's reply sender.
void handle_command(EngineState& state, EngineCommand command);

// The timer work of a turn: fires a due hold, runs a due refresh. A hold is
// not fired while commands are waiting (`commands_waiting`): the press may
// have ended among them, before its hold length.
void run_timers(EngineState& state, uint32_t hold_ms, bool commands_waiting = false);

// Hides a session until it plays again (or, dismissed while playing, until it
// has been seen paused and then playing).
void dismiss(EngineState& state, const std::string& app_id);

// Runs until every sender of the command channel is gone.
void engine_loop(EngineState& state, CommandReceiver& commands);

}  // namespace tunewell
