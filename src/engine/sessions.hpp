// The session lists: which sessions exist, in which order, and which one the
// media keys act on. Built fresh on each request from the system now-playing
// reader, the adapter clients and the browser tabs. Engine thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.hpp"
#include "engine/state.hpp"

namespace tunewell {

// --- The now-playing sources as sessions ---

// Where a reader state stands at wall-clock `wall_ms`: the reported elapsed
// time, plus the time since it was true times the rate while it plays,
// capped at the duration. Requires `elapsed_seconds`.
double position_now(const ReaderState& state, int64_t wall_ms);

// The system's current now-playing app as a session at wall-clock
// `wall_ms`; none without a state or a bundle identifier.
std::optional<Session> system_session(const std::optional<ReaderState>& state, int64_t wall_ms);

// One record per kept adapter client, in order. Clients of the excluded
// bundle (the system's current app) are left out; names and icons are looked
// up once per app key. The override bundles are those of these clients (the
// excluded one under its own bundle), replacing the earlier ones.
std::vector<NowPlaying> client_sessions(EngineState& state,
                                        const std::optional<std::string>& excluded_bundle,
                                        std::vector<Client> clients);

// How a macOS session is driven: none for the system now-playing reader
// (only when it knows that this session is the current app), a bundle for
// the adapter's override, or the refusal.
tw::Result<std::optional<std::string>> check_current_app(const EngineState& state,
                                                         const std::string& session_id);

// The "mac:" art id of a reader state.
std::string client_key(const ReaderState& state);

// Position of a tab at wall-clock `wall_ms`, extrapolated while it plays;
// none without a duration.
std::optional<uint64_t> tab_position(const MediaTab& tab, int64_t wall_ms);

// --- The lists ---

std::vector<Session> sessions_snapshot(EngineState& state);
// Unordered; back/forward seconds and the key target not set yet.
std::vector<NowPlaying> collect_sessions(EngineState& state);
// The answer of GetNowPlaying; updates the play history, the pin and the
// dismissed sessions on the way.
std::vector<NowPlaying> build_now_playing_reply(EngineState& state, Instant now);

// How long ago the entry last played; smaller is more recent.
std::optional<std::chrono::nanoseconds> session_recency(const EngineState& state,
                                                        const NowPlaying& entry, Instant now);

// --- The key target ---

std::vector<Session> key_candidates(EngineState& state, Instant now);
std::optional<Session> pinned_or_last_playing(const EngineState& state,
                                              const std::vector<Session>& candidates);
std::optional<Session> pick_key_target(EngineState& state, const std::vector<Session>& candidates,
                                       Instant now);
std::optional<Session> pick_key_target_for_play_pause(EngineState& state, Instant now);
bool is_frontmost_app(const EngineState& state, std::string_view app_id);

// --- Play history ---

// Records which of the listed sessions play, replaces the history whole and
// lets a pin that has not been seen playing for 600 s expire.
void update_play_history(EngineState& state, const std::vector<Session>& sessions, Instant now);
void update_play_history(EngineState& state, const std::vector<NowPlaying>& sessions, Instant now);

}  // namespace tunewell
