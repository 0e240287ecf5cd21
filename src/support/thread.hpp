// Named threads, the one way the program starts its own: detached ones with
// spawn_thread, joined ones with Thread. Linux keeps 15 bytes of a thread's
// name; the full name is kept for logs. A thread that cannot be started is an
// error text, never an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace tw {

// Starts a detached thread running `body`. `stack_bytes` 0 keeps the
// system's default stack size. Fails with the system's error text.
Result<void> spawn_thread(std::string name, std::function<void()> body,
                          std::size_t stack_bytes = 0);

// A named thread that its owner joins: by join(), or at the latest when the
// Thread is destroyed or assigned to. Move-only; owner's thread only.
class Thread {
 public:
  Thread() = default;
  // Starts `body` as spawn_thread does, but joinable.
  static Result<Thread> start(std::string name, std::function<void()> body,
                              std::size_t stack_bytes = 0);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const { return running_; }
  // Waits for the body to return; nothing when not joinable.
  void join();

 private:
  pthread_t id_{};
  bool running_ = false;
};

// The full name given to spawn_thread or Thread::start, or "" on other
// threads.
const std::string& current_thread_name();
// The same as a C string, "" on other threads; async-signal-safe.
const char* current_thread_name_for_signals();

}  // namespace tw
