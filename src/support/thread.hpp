// Named threads, the one way the program starts its own. Every thread has an
// owner that joins it: one Thread, or a ThreadGroup for threads that come
// and go; a StopSignal asks a thread to end. Linux keeps 15 bytes of a
// thread's name; the full name is kept for logs. A thread that cannot be
// started is an error text, never an exception.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "support/result.hpp"

namespace tw {

// A named thread that its owner joins: by join(), or at the latest when the
// Thread is destroyed or assigned to. Move-only; owner's thread only.
class Thread {
 public:
  Thread() = default;
  // Starts a thread running `body`. `stack_bytes` 0 keeps the system's
  // default stack size. Fails with the system's error text.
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

// Asks a thread to end: the thread sleeps on it, or polls its descriptor,
// and returns once it is stopped. Stopping is for good. Any thread.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void stop();
  bool stopped() const;
  // Sleeps up to `period`; false, at once, once stopped.
  bool sleep_for(std::chrono::milliseconds period) const;
  // Readable once stopped, for poll(); -1 when none could be made (then
  // sleep_for and stopped still tell).
  int fd() const { return fd_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  int fd_ = -1;           // an eventfd, written once by stop()
};

// Threads that end on their own (a helper that waits for a program, one
// connection), owned together: each is joined once it has ended, at the
// latest by stop_and_join. Any thread.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();  // stop_and_join
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `body`, which is given the group's stop signal and should return
  // soon once it is stopped. Joins the members that have ended. Fails with
  // the system's text, or "stopping" once the group is stopped.
  Result<void> start(std::string name, std::function<void(const StopSignal& stop)> body);
  // Waits until every member started so far has ended on its own, and
  // joins it; the group goes on.
  void join_all();
  // Stops the group for good and joins every member.
  void stop_and_join();
  // Members that have not ended yet.
  std::size_t running() const;

 private:
  struct Member {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended();  // requires mutex_

  mutable std::mutex mutex_;
  std::list<Member> members_;  // guarded by mutex_
  bool stopped_ = false;       // guarded by mutex_
  StopSignal stop_;
};

// The app's helper threads (prompts, settings openers, clean-ups), joined
// when the app ends. Made once, never freed.
ThreadGroup& helper_threads();

// The full name given to Thread::start or Thread::start, or "" on other
// threads.
const std::string& current_thread_name();
// The same as a C string, "" on other threads; async-signal-safe.
const char* current_thread_name_for_signals();

}  // namespace tw
