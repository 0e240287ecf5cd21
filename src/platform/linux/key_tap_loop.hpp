// A run loop serves event sources on one thread: it waits on their file
// descriptors and timers and calls them back on that thread. Each thread has at
// most one, made on first use.
#pragma once

namespace tw::platform {

struct RunLoopSource {
  int fd = -1;
  // Called when `fd` is readable or closed, or when the source's timeout has
  // passed. Returns false when the source is finished; the loop then drops it.
  bool (*serve)(void* context) = nullptr;
  // Milliseconds until the source wants to be served without input; -1: never.
  int (*timeout_ms)(void* context) = nullptr;
  void* context = nullptr;
};

class RunLoop;

// The calling thread's run loop, made on first use; nullptr when it cannot be made.
RunLoop* current_run_loop();

// Adds a source; the source must outlive the loop's use of it. Loop thread only.
void run_loop_add_source(RunLoop* loop, RunLoopSource* source);

// Serves the sources until `run_loop_stop`. Loop thread only.
void run_loop_run(RunLoop* loop);

// Makes `run_loop_run` return; it returns at once when called again. Any thread,
// while the loop's thread lives.
void run_loop_stop(RunLoop* loop);

}  // namespace tw::platform
