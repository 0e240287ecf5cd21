/*
 * Waits in poll() on an eventfd and one descriptor per source, then calls back the sources that
 * have input, or every source when the timeout ran out. The source list has no lock and belongs to
 * the loop's thread. Stopping is what crosses threads, through an atomic flag and a write to the
 * eventfd.
 */
#include "platform/linux/key_tap_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace tw::platform {

class RunLoop {
 public:
  explicit RunLoop(int wake_fd) : wake_fd_(wake_fd) {}
  ~RunLoop() { close(wake_fd_); }

  void add(RunLoopSource* source) { sources_.push_back(source); }

  void run() {
    std::vector<pollfd> fds;
    while (!stopped_.load(std::memory_order_acquire)) {
      int timeout = -1;
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (RunLoopSource* source : sources_) {
        fds.push_back(pollfd{source->fd, POLLIN, 0});
        int wanted = source->timeout_ms ? source->timeout_ms(source->context) : -1;
        // The nearest deadline wins: wishes of -1, 200 and 50 give 50. If no source wants a timer,
        // -1 lets poll() block until a descriptor is ready.
        if (wanted >= 0 && (timeout < 0 || wanted < timeout)) timeout = wanted;
      }
      int ready = poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) drain_wake();
      // Serve sources with input, and all of them when a timer ran out: each
      // source checks its own timer.
      std::vector<RunLoopSource*> finished;
      for (size_t i = 0; i < sources_.size(); ++i) {
        if (ready == 0 || fds[i + 1].revents != 0) {
          if (!sources_[i]->serve(sources_[i]->context)) finished.push_back(sources_[i]);
        }
      }
      // Finished sources go only after the pass, because erasing inside it would shift the later
      // ones away from their slots, i + 1 in fds.
      std::erase_if(sources_, [&](RunLoopSource* s) {
        return std::find(finished.begin(), finished.end(), s) != finished.end();
      });
    }
  }

  void stop() {
    // Set before the write, so that the woken loop finds the flag when it tests its condition.
    stopped_.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof one);
    (void)written;  // a full counter already wakes the loop
  }

 private:
  void drain_wake() {
    uint64_t count;
    ssize_t got = read(wake_fd_, &count, sizeof count);
    (void)got;
  }

  int wake_fd_;
  std::vector<RunLoopSource*> sources_;
  std::atomic<bool> stopped_{false};
};

RunLoop* current_run_loop() {
  thread_local std::unique_ptr<RunLoop> loop;
  if (!loop) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    loop = std::make_unique<RunLoop>(fd);
  }
  return loop.get();
}

void run_loop_add_source(RunLoop* loop, RunLoopSource* source) {
  loop->add(source);
}

void run_loop_run(RunLoop* loop) {
  loop->run();
}

void run_loop_stop(RunLoop* loop) {
  loop->stop();
}

}  // namespace tw::platform
