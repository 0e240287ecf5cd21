// What the engine does with the hub: list every reported tab, pick one, and
// send one control request to a tab and wait for its answer. Engine thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_tabs/hub.hpp"
#include "engine/sources.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tunewell {

// How long a tab request waits for the extension's answer.
inline constexpr std::chrono::milliseconds kTabRequestWait{2500};

// "browser" for an unnamed connection, "msedge" for "edge", else the label.
std::string browser_key(const std::string& browser_label);

// Every reported tab with its session id "{browser key}!tab{tab id}",
// sorted by id in byte order (stable). Built outside the hub lock at most
// once per change and shared until the next one.
TabSnapshot shared_tab_snapshot(TabHub& hub);

// A copy of shared_tab_snapshot, made outside the hub lock.
std::vector<TabSession> tab_snapshot(TabHub& hub);

// The "media.control" envelope: compact, keys of every object in byte order.
std::string media_control_text(const std::string& request_id, tw::json::Value payload);

// Sends one "media.control" request with `payload` (a JSON object, or null)
// to the tab and waits up to `wait` for the answer.
tw::Result<void> tab_request(TabHub& hub, const std::string& session_id, tw::json::Value payload,
                             std::chrono::milliseconds wait = kTabRequestWait);

// The payload of an engine action: {"action", "positionMs"?, "rate"?}.
tw::json::Value tab_action_payload(const TabAction& action);

// The engine's tab source backed by the hub.
class HubTabSource final : public TabSource {
 public:
  explicit HubTabSource(std::shared_ptr<TabHub> hub) : hub_(std::move(hub)) {}
  std::vector<TabSession> tab_snapshot() override;
  tw::Result<void> tab_request(const std::string& session_id, const TabAction& action) override;

 private:
  std::shared_ptr<TabHub> hub_;
};

}  // namespace tunewell
