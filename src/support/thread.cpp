#include "support/thread.hpp"

#include <pthread.h>

#include <memory>

namespace tw {
namespace {

thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = start->name;
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<void> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
  return {};
}

const std::string& current_thread_name() {
  return t_name;
}

}  // namespace tw
