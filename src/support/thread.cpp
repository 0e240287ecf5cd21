#include "support/thread.hpp"

#include <algorithm>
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
  std::size_t length = std::min(start->name.size(), sizeof t_signal_name - 1);
  std::memcpy(t_signal_name, start->name.data(), length);
  t_signal_name[length] = '\0';
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(std::string name, std::function<void()> body,
                               std::size_t stack_bytes, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
  start.release();
  return id;
}

}  // namespace

Result<void> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  auto started = start_thread(std::move(name), std::move(body), stack_bytes, true);
  if (!started) return std::move(started).take_error();
  return {};
}

Result<Thread> Thread::start(std::string name, std::function<void()> body,
                             std::size_t stack_bytes) {
  auto started = start_thread(std::move(name), std::move(body), stack_bytes, false);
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

const std::string& current_thread_name() {
  return t_name;
}

const char* current_thread_name_for_signals() {
  return t_signal_name;
}

}  // namespace tw
