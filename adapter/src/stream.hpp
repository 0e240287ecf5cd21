// The pieces of stream: the trailing-edge debouncer and the diffing of
// consecutive payloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "kestrine.hpp"
#include "stream_diff.hpp"

namespace kestrine {

// Runs the last block passed to call() on the queue, `delay` after the last
// call; earlier blocks are dropped.
class Debounce {
 public:
  Debounce(std::chrono::milliseconds delay, SerialQueue* queue);
  void call(std::function<void()> block);
  void cancel();
  void set_delay(std::chrono::milliseconds delay);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds delay_;  // guarded by mutex_
  SerialQueue* queue_;
  std::function<void()> pending_block_;        // guarded by mutex_
  std::chrono::steady_clock::time_point due_;  // guarded by mutex_
};

}  // namespace kestrine
