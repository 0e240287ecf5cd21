/*
 * Turns the hub's tab lists into sessions with text ids and sends control requests back to the tab
 * such an id names. A request finds a connection holding the tab, queues a message on its outbox,
 * registers a pending entry under the message's id and blocks until take_answer replies or the
 * wait ends. Both directions use browser_key, so their ids agree.
 */
#include "browser_tabs/requests.hpp"

#include <algorithm>

#include "engine/names.hpp"

namespace tunewell {

using tw::json::Value;

std::string browser_key(const std::string& browser_label) {
  if (browser_label.empty()) return "browser";
  if (browser_label == "edge") return "msedge";
  return browser_label;
}

TabSnapshot shared_tab_snapshot(TabHub& hub) {
  std::vector<std::pair<std::string, TabList>> lists;
  uint64_t changes = 0;
  {
    std::lock_guard lock(hub.mutex);
    if (hub.snapshot) return hub.snapshot;
    changes = hub.changes;
    for (const auto& [id, connection] : hub.connections) {
      lists.emplace_back(browser_key(connection.browser_label), connection.tabs);
    }
  }
  // Built without the lock: the copied list pointers keep each list alive even if its connection
  // is removed meanwhile.
  std::vector<TabSession> entries;
  for (const auto& [key, tabs] : lists) {
    for (const MediaTab& tab : *tabs) {
      entries.push_back(TabSession{fmt::format("{}!tab{}", key, tab.tab_id), tab});
    }
  }
  // Ids compare as text, so "msedge!tab10" comes before "msedge!tab2". Equal ids from two
  // connections stay in connection order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TabSession& a, const TabSession& b) { return a.id < b.id; });
  auto built = std::make_shared<const std::vector<TabSession>>(std::move(entries));
  std::lock_guard lock(hub.mutex);
  // If `changes` was 5 at the copy and is 6 now, the result is returned but not cached, since it
  // is already outdated.
  if (hub.changes == changes) hub.snapshot = built;
  return built;
}

std::vector<TabSession> tab_snapshot(TabHub& hub) {
  return *shared_tab_snapshot(hub);
}

std::string media_control_text(const std::string& request_id, Value payload) {
  Value envelope = Value::object();
  envelope.set("v", 1);
  envelope.set("id", request_id);
  envelope.set("type", "media.control");
  envelope.set("payload", std::move(payload));
  return tw::json::write(tw::json::sorted(std::move(envelope)));
}

tw::Result<void> tab_request(TabHub& hub, const std::string& session_id, Value payload,
                             std::chrono::milliseconds wait) {
  auto target = parse_tab_session_id(session_id);
  if (!target) return tw::fail("{} has no media session anymore", session_id);
  auto [reply_tx, reply_rx] = tw::oneshot<TabReply>();
  std::string request_id;
  {
    std::lock_guard lock(hub.mutex);
    request_id = fmt::format("media-{}", hub.draw_id());
    auto holds_tab = [&](const Connection& c) {
      if (browser_key(c.browser_label) != target->browser_key) return false;
      return std::any_of(c.tabs->begin(), c.tabs->end(), [&](const MediaTab& tab) {
        // An id above INT64_MAX would turn negative in the cast and could match the wrong target.
        return tab.tab_id <= static_cast<uint64_t>(INT64_MAX) &&
               static_cast<int64_t>(tab.tab_id) == target->tab_id;
      });
    };
    auto it = std::find_if(hub.connections.begin(), hub.connections.end(),
                           [&](const auto& entry) { return holds_tab(entry.second); });
    if (it == hub.connections.end()) return tw::fail("{} has no media session anymore", session_id);
    if (!payload.is_object()) payload = Value::object();
    payload.set("tabId", Value(static_cast<long long>(target->tab_id)));
    if (!it->second.outgoing->push(media_control_text(request_id, std::move(payload)))) {
      return tw::fail("{} has no media session anymore", session_id);
    }
    // The hub lock is still held from the push, so take_answer cannot look for this entry before
    // it exists.
    hub.pending.emplace(request_id, PendingRequest{it->first, std::move(reply_tx)});
  }
  // Waits without the hub lock, which take_answer needs to deliver the reply.
  auto answer = reply_rx.recv_until(std::chrono::steady_clock::now() + wait);
  {
    std::lock_guard lock(hub.mutex);
    // After a timeout this makes a late answer find nothing; after a reply the entry is already
    // gone.
    hub.pending.erase(request_id);
  }
  if (!answer.ok()) return tw::fail("the tab didn't answer");
  return std::move(*answer.value);
}

Value tab_action_payload(const TabAction& action) {
  Value payload = Value::object();
  payload.set("action", action.action);
  // Absent values leave their key out instead of sending null.
  if (action.position_ms) payload.set("positionMs", Value(*action.position_ms));
  if (action.rate) payload.set("rate", Value(*action.rate));
  return payload;
}

std::vector<TabSession> HubTabSource::tab_snapshot() {
  return tunewell::tab_snapshot(*hub_);
}

tw::Result<void> HubTabSource::tab_request(const std::string& session_id, const TabAction& action) {
  return tunewell::tab_request(*hub_, session_id, tab_action_payload(action));
}

}  // namespace tunewell
