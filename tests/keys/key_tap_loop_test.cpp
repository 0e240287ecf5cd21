/*
 * Drives a run loop with a source fed by a pipe, to pin down when the loop calls serve, when it
 * lets a source go and how it stops. Each source carries its own descriptor, context and two
 * callbacks; the loop asks for a timeout, then serves on input or on expiry. The served counter is
 * atomic because the loop's thread raises it while another thread polls it before calling
 * run_loop_stop.
 */
#include "platform/linux/key_tap_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tw::platform {
namespace {

struct PipeSource {
  int fds[2];
  std::atomic<int> served{0};
  int timeouts_left = 0;  // how many timer turns the source still asks for
  int finish_after = -1;  // report finished after this many serves
  RunLoopSource source;

  PipeSource() {
    EXPECT_EQ(pipe(fds), 0);
    source.fd = fds[0];
    source.context = this;
    // A timer turn leaves the pipe alone, so a byte that arrives meanwhile stays there for a later
    // turn. Without that split, read would block whenever the pipe is empty.
    source.serve = [](void* context) {
      auto* self = static_cast<PipeSource*>(context);
      char byte;
      if (self->timeouts_left > 0) {
        --self->timeouts_left;
      } else {
        EXPECT_EQ(read(self->fds[0], &byte, 1), 1);
      }
      ++self->served;
      return self->served != self->finish_after;
    };
    // One millisecond while timer turns remain; -1 after that means no timeout, so only a byte
    // wakes the loop.
    source.timeout_ms = [](void* context) {
      return static_cast<PipeSource*>(context)->timeouts_left > 0 ? 1 : -1;
    };
  }
  ~PipeSource() {
    close(fds[0]);
    close(fds[1]);
  }
  void poke() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

TEST(RunLoop, OnePerThread) {
  RunLoop* here = current_run_loop();
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(current_run_loop(), here);
  RunLoop* there = nullptr;
  std::thread([&] { there = current_run_loop(); }).join();
  EXPECT_NE(there, here);
}

TEST(RunLoop, ServesInputAndTimersUntilStopped) {
  PipeSource input;
  input.timeouts_left = 3;
  std::atomic<RunLoop*> loop{nullptr};
  std::thread runner([&] {
    loop = current_run_loop();
    run_loop_add_source(loop, &input.source);
    run_loop_run(loop);
  });
  while (!loop) std::this_thread::yield();
  input.poke();
  input.poke();
  while (input.served < 5) std::this_thread::yield();
  run_loop_stop(loop);
  runner.join();
  EXPECT_EQ(input.served, 5);  // three timer turns, two bytes
}

TEST(RunLoop, DropsAFinishedSourceAndStopsAtOnceWhenStoppedBeforeRunning) {
  PipeSource input;
  input.finish_after = 1;
  RunLoop* loop = current_run_loop();
  run_loop_add_source(loop, &input.source);
  input.poke();
  input.poke();
  std::thread stopper([&] {
    while (input.served < 1) std::this_thread::yield();
    // Leaves the loop time to serve the second byte, which would show up in the count if the
    // source were still registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_loop_stop(loop);
  });
  run_loop_run(loop);
  stopper.join();
  EXPECT_EQ(input.served, 1) << "the second byte is not served: the source was dropped";
  run_loop_run(loop);  // stopped for good: returns at once
}

}  // namespace
}  // namespace tw::platform
