/*
 * Keeps one bounded queue per debug client and copies each text into all of them under one mutex,
 * removing clients whose queue refuses it.
 */
#include "debug_hub.hpp"

#include <fmt/format.h>

#include "relay_log.hpp"

namespace tabrelay {

TextChannel::Receiver DebugHub::register_client(std::function<void()> drop) {
  auto [tx, rx] = TextChannel::make(0, kDebugClientBytes);
  std::lock_guard lock(mutex_);
  clients_.push_back(Client{std::move(tx), std::move(drop)});
  return std::move(rx);
}

void DebugHub::broadcast(const std::string& text) {
  std::vector<std::function<void()>> behind;
  {
    std::lock_guard lock(mutex_);
    if (clients_.empty()) return;
    std::erase_if(clients_, [&](Client& client) {
      if (client.sender.try_send(text)) return false;
      // Gone, or still there with its queue full: the latter is dropped.
      if (client.drop && !client.sender.closed()) behind.push_back(std::move(client.drop));
      return true;
    });
  }
  // Run after the mutex is released, so a callback cannot hold up or deadlock other users of the
  // hub.
  for (auto& drop : behind) drop();
}

}  // namespace tabrelay
