// The JSON forms the engine's records take towards the front end.
#pragma once

#include <vector>

#include "engine/session.hpp"
#include "engine/state.hpp"
#include "support/json.hpp"

namespace tunewell {

tw::json::Value to_json(const Session& session);
tw::json::Value to_json(const NowPlaying& entry);
tw::json::Value to_json(const std::vector<Session>& sessions);
tw::json::Value to_json(const std::vector<NowPlaying>& entries);
// The payload of "media-action": appId, title, summary.
tw::json::Value to_json(const ActionReport& report);

}  // namespace tunewell
