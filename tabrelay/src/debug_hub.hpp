// Mirrors tabrelay's traffic to the connected debug clients.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel.hpp"

namespace tabrelay {

using TextChannel = Channel<std::string>;

// What may wait for one debug client, in bytes; a client that falls further
// behind is dropped.
inline constexpr std::size_t kDebugClientBytes = 16 * 1024 * 1024;

class DebugHub {
 public:
  // A new client's queue; its sender joins the hub's list. `drop` ends the
  // client (any thread) when it falls behind by more than kDebugClientBytes.
  TextChannel::Receiver register_client(std::function<void()> drop = {});

  // Sends a copy of `text` to every client in registration order and drops
  // the clients that are gone or too far behind. Never waits and never fails.
  void broadcast(const std::string& text);

 private:
  struct Client {
    TextChannel::Sender sender;
    std::function<void()> drop;
  };
  std::mutex mutex_;  // guards clients_
  std::vector<Client> clients_;
};

}  // namespace tabrelay
