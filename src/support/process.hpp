// Child processes: the one way the app and tabrelay start a program.
//
// Every child is started from an argument vector (no shell), with standard
// input on the null device and no descriptor of ours beyond standard output
// and error and the ones asked for. It gets a process group of its own, so
// that stopping it also stops what it started, and a parent-death signal:
// when the thread that started it ends (the whole app included, also by
// SIGKILL), the kernel sends it that signal. A short-lived child therefore
// belongs to the thread that waits for it, and a long-lived one to a thread
// that lives as long as it does.
//
// Two forms: `run_process` waits for the child with a deadline and captures
// its output with a byte bound (both pipes are read together, so a child
// that fills one while we wait on the other cannot stall); `Child` keeps a
// child whose standard output is read line by line and that is stopped,
// killed and reaped on request.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tw {

using namespace std::chrono_literals;

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

struct ProcessOptions {
  // run_process only: after this long the child and its group are stopped
  // and the run fails.
  std::chrono::milliseconds deadline = 10s;
  // run_process only: once this descriptor is readable (a StopSignal's) the
  // child and its group are stopped and the run fails with "stopped".
  int stop_fd = -1;
  // Between SIGTERM and SIGKILL when a child is stopped.
  std::chrono::milliseconds grace = 500ms;
  // Sent to the child when the thread that started it ends.
  int parent_death_signal = SIGKILL;
  // run_process: the most either output stream may hold; more stops the
  // child and fails the run. Child: the longest line kept.
  std::size_t max_output_bytes = 16u << 20;
  // Descriptors the child inherits under the same numbers.
  std::vector<int> keep_fds;
  // Child only: standard output goes to the null device as well (a child
  // that is kept but not listened to).
  bool discard_output = false;
  // "NAME=value" entries set in the child's environment over this process's
  // own.
  std::vector<std::string> environment;
};

// What a child that ran to its end left.
struct Finished {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts argv (argv[0] a path, or a name looked up in PATH) and waits for it
// with the options' deadline. Fails with the system's text when it cannot
// start, with "it did not end within {} and was stopped" at the deadline and
// with "it wrote more than {} bytes and was stopped" past the byte bound.
// Any thread; blocks the caller.
Result<Finished> run_process(const std::vector<std::string>& argv,
                             const ProcessOptions& options = {});

// A long-lived child whose standard output is read line by line; its
// standard error goes to the null device. Stopped (and reaped) at the
// latest when the object is destroyed.
class Child {
 public:
  enum class Read { Line, Timeout, End };

  // Fails with the system's text when it cannot start.
  static Result<std::unique_ptr<Child>> start(const std::vector<std::string>& argv,
                                              const ProcessOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // The next line of standard output without its line feed. End when the
  // output has ended; Timeout when no whole line came before `deadline`.
  // Lines longer than the byte bound are dropped whole. One reading thread
  // at a time.
  Read read_line(std::string& line, std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());

  // Sends a signal to the child and its group, unless it has been reaped.
  // Any thread.
  void signal(int signal_number);
  // SIGTERM, up to the grace period, then SIGKILL; reaps it. Any thread;
  // later calls answer the same status.
  ExitStatus stop();
  // Waits for the end (reaping it) until `deadline`; none when it still runs.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  Child(int pid, int pidfd, int out, std::chrono::milliseconds grace, std::size_t max_line);
  bool try_reap();  // requires mutex_

  const int pid_;
  const int pidfd_;
  const int out_;
  const std::chrono::milliseconds grace_;
  const std::size_t max_line_;

  // Reading thread only.
  std::string buffer_;
  bool skipping_ = false;  // inside a line that passed the bound

  std::mutex mutex_;
  bool reaped_ = false;  // guarded by mutex_
  ExitStatus status_;    // guarded by mutex_
};

}  // namespace tw
