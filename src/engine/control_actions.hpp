// Carrying out one media action on one session and reporting it: the
// front end's controls, the play/pause key and the next/previous key
// gestures. Engine thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/control.hpp"
#include "engine/session.hpp"
#include "engine/state.hpp"
#include "settings.hpp"

namespace tunewell {

// Jump lengths and key mode of one app, from the first rule that matches.
struct SeekSteps {
  uint32_t back = 0;
  uint32_t forward = 0;
  RuleMode mode = RuleMode::Seek;
};
SeekSteps seek_steps_for_app(const Settings& settings, std::string_view app_id);

// Nothing on success, else the error text for the front end.
std::optional<std::string> handle_control(EngineState& state, const std::string& app_id,
                                          const Control& control, Instant now);
// The same on a session already found in a list taken now.
std::optional<std::string> control_session(EngineState& state, const Session& session,
                                           const Control& control, Instant now);

// A tap or hold of next/previous on the session the keys act on.
void handle_skip_key(EngineState& state, Gesture gesture, SkipDirection direction, Instant now);

// No session for the play/pause key: re-posts it and reports that.
void pass_play_pause_through(EngineState& state);

// Logs "{app id}: {summary}" and hands the report to `on_action`.
void report_action(EngineState& state, const std::string& app_id, const std::string& title,
                   const std::string& summary);

tw::Result<void> play_pause_client(EngineState& state, const std::string& app_id);
tw::Result<void> skip_track(EngineState& state, const Session& session, SkipDirection direction);
// Nullopt when the session cannot seek (the caller decides what follows).
std::optional<tw::Result<void>> seek_relative(EngineState& state, const Session& session,
                                              bool forwards, uint32_t seconds, Instant now);
tw::Result<void> seek_to(EngineState& state, const Session& session,
                         std::chrono::nanoseconds target, Instant now, const std::string& summary);

}  // namespace tunewell
