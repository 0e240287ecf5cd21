// Waiting for something a test expects to happen on another thread or in
// another process. Limits are generous: a loaded machine is slow, and a
// condition that holds returns at once.
#pragma once

#include <chrono>
#include <functional>

namespace tw::test {

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tw::test
