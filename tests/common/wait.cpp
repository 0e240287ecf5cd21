/*
 * Checks the condition before the clock, so one that already holds succeeds even when the limit is
 * zero.
 */
#include "common/wait.hpp"

#include <thread>

namespace tw::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tw::test
