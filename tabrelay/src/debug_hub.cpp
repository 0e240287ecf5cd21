#include "debug_hub.hpp"

#include <algorithm>

namespace tabrelay {

TextChannel::Receiver DebugHub::register_client() {
  auto [tx, rx] = TextChannel::make(0);
  std::lock_guard lock(mutex_);
  clients_.push_back(std::move(tx));
  return std::move(rx);
}

void DebugHub::broadcast(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (clients_.empty()) return;
  auto gone = std::remove_if(clients_.begin(), clients_.end(),
                             [&](TextChannel::Sender& client) { return !client.try_send(text); });
  clients_.erase(gone, clients_.end());
}

}  // namespace tabrelay
