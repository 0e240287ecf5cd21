// The engine messages the key tap sends. Until the engine's own declarations
// are in the tree, a stand-in with the same names and fields keeps the tap
// building on its own.
#pragma once

#if __has_include("engine/command.hpp")
#include "engine/command.hpp"
#else
#include <chrono>
#include <utility>
#include <variant>

#include "support/channel.hpp"

namespace tunewell {

using Instant = std::chrono::steady_clock::time_point;
enum class SkipDirection { Next, Prev };

struct EngineCommand {
  struct SkipKey {
    Instant at;
    SkipDirection direction = SkipDirection::Next;
    bool released = false;
  };
  struct PlayPauseKey {};
  using Message = std::variant<SkipKey, PlayPauseKey>;

  template <class M>
  EngineCommand(M message) : message(std::move(message)) {}

  Message message;
};

using CommandSender = tw::Sender<EngineCommand>;

}  // namespace tunewell
#endif
