// The system now-playing reader and the adapter clients as sessions, and
// which of the two paths drives a given app. Engine thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.hpp"
#include "engine/state.hpp"

namespace tunewell {

// The answer when neither path can reach an app.
inline constexpr char kNotCurrentApp[] =
    "macOS only lets OVN control the app that's currently playing";

// Long-form media, which the keys jump in instead of skipping: no artist, or
// at least 20 minutes long.
bool is_episode(std::string_view artist, std::optional<uint64_t> duration_ms);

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

}  // namespace tunewell
