// A point on the monotonic clock: what key events, timers and play history
// are stamped with.
#pragma once

#include <chrono>

namespace tw {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace tw
