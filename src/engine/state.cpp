/*
 * Reads time and settings for the engine, falling back to system clocks and default settings on
 * null pointers.
 */
#include "engine/state.hpp"

namespace tunewell {

Instant SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

int64_t SystemClock::wall_ms() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The cast truncates toward zero: -0.5 ms is already 0 here, while -3 ms needs the clamp.
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

Instant EngineState::now() const {
  return sources.clock ? sources.clock->now() : std::chrono::steady_clock::now();
}

int64_t EngineState::wall_ms() const {
  // SystemClock holds no state, so a temporary one suffices.
  return sources.clock ? sources.clock->wall_ms() : SystemClock().wall_ms();
}

Settings EngineState::settings() const {
  return live_settings ? live_settings->get() : Settings{};
}

}  // namespace tunewell
