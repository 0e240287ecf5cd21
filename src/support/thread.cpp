/*
 * Runs named pthreads and joins them through their owners. A start passes name and body in a heap
 * block to the entry function, which records the name in thread-local storage before calling the
 * body. A group wraps each body so that it receives the shared stop signal and raises an ended
 * flag on return; later starts use those flags to join finished members. Stopping first bars new
 * members, then raises the signal, then joins.
 */
#include "support/thread.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace tw {
namespace {

thread_local std::string t_name;
// The same name for a signal handler: a plain array needs no initialisation
// on first use.
thread_local char t_signal_name[64];

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = start->name;
  // The array holds at most 63 bytes plus the terminator, so a 70-byte name loses its last 7.
  std::size_t length = std::min(start->name.size(), sizeof t_signal_name - 1);
  std::memcpy(t_signal_name, start->name.data(), length);
  t_signal_name[length] = '\0';
  // pthread_setname_np rejects a name over 15 bytes outright, so a longer one is cut rather than
  // left unset.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(std::string name, std::function<void()> body,
                               std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes != 0) {
    if (int err = pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
      pthread_attr_destroy(&attr);
      return Error{os_error_text(err)};
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t id;
  int err = pthread_create(&id, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return Error{os_error_text(err)};
  // Once the create succeeds the new thread owns the block and may already have freed it; on
  // failure the unique_ptr still frees it here.
  start.release();
  return id;
}

}  // namespace

Result<Thread> Thread::start(std::string name, std::function<void()> body,
                             std::size_t stack_bytes) {
  auto started = start_thread(std::move(name), std::move(body), stack_bytes);
  if (!started) return std::move(started).take_error();
  Thread thread;
  thread.id_ = *started;
  thread.running_ = true;
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Joining first keeps a thread this object already holds from being lost when its id is
    // overwritten.
    join();
    id_ = other.id_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Thread::~Thread() {
  join();
}

void Thread::join() {
  if (!running_) return;
  running_ = false;
  pthread_join(id_, nullptr);
}

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake_.notify_all();
  // The counter is not read back here, so one write keeps the descriptor readable for later polls
  // as well.
  if (fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;  // only a full counter refuses it, and that is readable too
  }
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds period) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a stop that came before the sleep, which then
  // returns at once.
  wake_.wait_for(lock, period, [&] { return stopped_; });
  return !stopped_;
}

ThreadGroup::~ThreadGroup() {
  stop_and_join();
}

Result<void> ThreadGroup::start(std::string name,
                                std::function<void(const StopSignal& stop)> body) {
  std::lock_guard lock(mutex_);
  join_ended();
  if (stopped_) return Error{"stopping"};
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = Thread::start(std::move(name), [body = std::move(body), ended, this] {
    body(stop_);
    ended->store(true, std::memory_order_release);
  });
  if (!thread) return std::move(thread).take_error();
  members_.push_back(Member{std::move(*thread), std::move(ended)});
  return {};
}

void ThreadGroup::join_ended() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->ended->load(std::memory_order_acquire)) {
      it->thread.join();  // it has returned: this does not wait
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::join_all() {
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    members = std::move(members_);
  }
  // Joining happens outside the lock, so a member that is still finishing can call running() or
  // start() without deadlock.
  for (Member& member : members) member.thread.join();
}

void ThreadGroup::stop_and_join() {
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that takes the list, so a concurrent start either has its member in
    // that list or is refused.
    stopped_ = true;
    members = std::move(members_);
  }
  stop_.stop();
  for (Member& member : members) member.thread.join();
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Member& member : members_) {
    if (!member.ended->load(std::memory_order_acquire)) ++count;
  }
  return count;
}

ThreadGroup& helper_threads() {
  static auto* group = new ThreadGroup;
  return *group;
}

const std::string& current_thread_name() {
  return t_name;
}

const char* current_thread_name_for_signals() {
  return t_signal_name;
}

}  // namespace tw
