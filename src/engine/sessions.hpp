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

// --- Tabs ---

// Position of a tab at wall-clock `wall_ms`, extrapolated while it plays;
// none without a duration.
std::optional<uint64_t> tab_position(const MediaTab& tab, int64_t wall_ms);

// The tab with exactly this session id.
std::optional<TabSession> find_tab(const std::vector<TabSession>& tabs,
                                   std::string_view session_id);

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
// The pinned session when it is the system's current app or a tab and plays:
// the keys act on it whatever the adapter's clients are, so it is found
// without reading them (and without a play history update). None otherwise.
std::optional<Session> live_pinned_target(EngineState& state);
std::optional<Session> pinned_or_last_playing(const EngineState& state,
                                              const std::vector<Session>& candidates);
// The most recently active candidate, else the current one, else the first.
// `listed` gives the candidates' recency; null: read afresh.
std::optional<Session> pick_key_target(EngineState& state, const std::vector<Session>& candidates,
                                       Instant now,
                                       const std::vector<NowPlaying>* listed = nullptr);
// The session the next and previous keys act on and the one the panel
// marks, one rule for both: pinned_or_last_playing, else pick_key_target.
// None only without candidates.
std::optional<Session> media_key_target(EngineState& state, const std::vector<Session>& candidates,
                                        Instant now,
                                        const std::vector<NowPlaying>* listed = nullptr);
// The target of the next and previous keys now: live_pinned_target, else
// media_key_target of the key candidates.
std::optional<Session> skip_key_target(EngineState& state, Instant now);
std::optional<Session> pick_key_target_for_play_pause(EngineState& state, Instant now);
bool is_frontmost_app(const EngineState& state, std::string_view app_id);

// --- Play history ---

// Records which of the listed sessions play, replaces the history whole and
// lets a pin that has not been seen playing for 600 s expire.
void update_play_history(EngineState& state, const std::vector<Session>& sessions, Instant now);
void update_play_history(EngineState& state, const std::vector<NowPlaying>& sessions, Instant now);

}  // namespace tunewell
