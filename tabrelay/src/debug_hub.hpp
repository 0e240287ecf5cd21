// Mirrors tabrelay's traffic to the connected debug clients.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "channel.hpp"

namespace tabrelay {

using TextChannel = Channel<std::string>;

class DebugHub {
 public:
  // A new client's queue (unbounded); its sender joins the hub's list.
  TextChannel::Receiver register_client();

  // Sends a copy of `text` to every client in registration order and drops
  // the clients that are gone. Never waits and never fails.
  void broadcast(const std::string& text);

 private:
  std::mutex mutex_;  // guards clients_
  std::vector<TextChannel::Sender> clients_;
};

}  // namespace tabrelay
