/*
 * Queues texts for each connection and keeps the hub's totals in step when a connection goes. A
 * push wakes the receiver, which drains the whole queue with take_all. A new connection has no
 * tabs, so adding one leaves totals and snapshot alone, while removing one updates both.
 */
#include "browser_tabs/hub.hpp"

#include "browser_tabs/log_target.hpp"
#include "support/log.hpp"

namespace tunewell {

bool Outbox::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  texts_.push_back(std::move(text));
  if (wake_) wake_();
  return true;
}

std::deque<std::string> Outbox::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

// Texts queued earlier trigger no wake-up, so a receiver must call take_all once after installing
// it.
void Outbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  texts_.clear();
  wake_ = nullptr;
}

uint64_t add_connection(TabHub& hub, std::shared_ptr<Outbox> outgoing) {
  std::lock_guard lock(hub.mutex);
  uint64_t id = hub.draw_id();
  Connection connection;
  connection.outgoing = std::move(outgoing);
  hub.connections.emplace(id, std::move(connection));
  return id;
}

void remove_connection(TabHub& hub, uint64_t id, std::string_view failure) {
  std::lock_guard lock(hub.mutex);
  auto it = hub.connections.find(id);
  if (it == hub.connections.end()) return;
  const std::string& label = it->second.browser_label;
  if (std::size_t held_back = 0; hub.lines.endings.allow(held_back)) {
    if (!failure.empty()) {
      TW_INFO(kBrowserTabsTarget, "browser tabs connection closed: {}", failure);
    }
    TW_INFO(kBrowserTabsTarget, "{} disconnected{}", label.empty() ? "a browser" : label,
            LogLimit::note(held_back));
  }
  // The entry's share must leave the totals before the erase, which also ends the life of `label`.
  hub.tab_count -= it->second.tabs->size();
  hub.tab_bytes -= it->second.tab_bytes;
  hub.connections.erase(it);
  hub.changed();
}

}  // namespace tunewell
