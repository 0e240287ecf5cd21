// A bound on a warning that a peer can repeat at will: a few lines per
// period get through, the rest are counted and the count goes out with the
// next line that does. Not thread-safe: the owner guards it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tw {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(std::size_t burst = 5, std::chrono::seconds period = std::chrono::seconds(60))
      : burst_(burst), period_(period) {}

  // The tail of a line written after `held_back` were dropped.
  static std::string note(std::size_t held_back) {
    return held_back ? fmt::format(" ({} more since the last report)", held_back) : std::string();
  }

  // True when a line may be written now; `held_back` is then the number of
  // lines dropped since the last one written.
  bool allow(std::size_t& held_back, Clock::time_point now = Clock::now()) {
    if (written_ == 0 || now - window_start_ >= period_) {
      window_start_ = now;
      written_ = 0;
    }
    if (written_ >= burst_) {
      ++held_back_;
      return false;
    }
    ++written_;
    held_back = held_back_;
    held_back_ = 0;
    return true;
  }

 private:
  std::size_t burst_;
  Clock::duration period_;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace tw
