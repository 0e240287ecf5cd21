/*
 * Runs real shell commands to pin down how a child process is started, read, bounded and ended.
 * The run_process tests cover whole runs: output, status, environment, inherited descriptors, and
 * the deadline, stop and byte limits that cut a run short. The Child tests read line by line and
 * stop from another thread. Where a process is not a direct child of the test, its end is seen
 * through /proc, since waitpid cannot be used on it. Long sleeps stand for children that would
 * outlast the test unless they are killed.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/thread.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// mkstemp fills in the X characters and creates the file with mode 0600, so it exists, is empty
// and cannot be executed. The caller removes it.
std::string temp_file() {
  char pattern[] = "/tmp/tw-process-XXXXXX";
  int fd = mkstemp(pattern);
  close(fd);
  return pattern;
}

// True once `pid` is gone or a zombie, within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Once the process is gone the file cannot be opened, and the text stays empty.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one counts. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12.
    const auto close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Tries for about two seconds (200 times 10 ms), because the file may still be empty while the
// shell starts. Returns 0 if no pid turns up, which callers must check.
pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());

  // The shell kills itself, so there is a signal and no exit code; the two are kept apart.
  auto killed = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status.signal, SIGTERM);
  EXPECT_FALSE(killed->status.code);
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  // cat runs until its input ends, so it would hang here if it inherited a terminal.
  auto r = run_process({"cat"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "");
}

TEST(RunProcess, SetsTheEnvironmentGivenOverItsOwn) {
  setenv("TW_PROCESS_TEST_KEPT", "kept", 1);
  setenv("TW_PROCESS_TEST_SET", "old", 1);
  ProcessOptions options;
  // The first '=' ends the name, so the value of the first entry is "new=1". The second is set but
  // empty, which the script tells from unset: ${NAME-unset} prints "unset" only for a variable
  // that does not exist.
  options.environment = {"TW_PROCESS_TEST_SET=new=1", "TW_PROCESS_TEST_ADDED="};
  auto r = run_process(
      {"sh", "-c",
       "env | grep '^TW_PROCESS_TEST_' | sort; echo \"${TW_PROCESS_TEST_ADDED-unset}\""},
      options);
  // Removed before the first ASSERT, which would leave the function and let the variables reach
  // later tests.
  unsetenv("TW_PROCESS_TEST_KEPT");
  unsetenv("TW_PROCESS_TEST_SET");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out,
            "TW_PROCESS_TEST_ADDED=\nTW_PROCESS_TEST_KEPT=kept\nTW_PROCESS_TEST_SET=new=1\n\n");
}

// A child that fills its error pipe before it writes anything else stalls
// a reader that waits for standard output first.
TEST(RunProcess, ReadsBothPipesTogether) {
  auto r = run_process(
      {"sh", "-c", "head -c 600000 /dev/zero >&2; head -c 600000 /dev/zero; echo done >&2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 600000u);
  // 600000 zero bytes and the five of "done" with its newline.
  EXPECT_EQ(r->err.size(), 600005u);
}

TEST(RunProcess, FailsClearlyWhenTheProgramCannotStart) {
  // One program is given by path and the other is looked up in PATH; both must come back as an
  // error of the start, not as an exit status.
  for (const std::string program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    auto r = run_process({program});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << program;
  }
  const std::string plain_file = temp_file();
  auto r = run_process({plain_file});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  unlink(plain_file.c_str());
}

TEST(RunProcess, StopsAChildAndItsGroupAtTheDeadline) {
  const std::string pid_file = temp_file();
  ProcessOptions options;
  // Long enough for a loaded machine to start the shell's background sleep
  // and write its pid.
  options.deadline = 2s;
  options.grace = 100ms;
  // The shell ignores SIGTERM, so only SIGKILL ends it; its background
  // sleep must go too.
  auto r = run_process({"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + pid_file + "; wait"},
                       options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "it did not end within 2 s and was stopped");
  // The shell wrote the pid of its background sleep here. That sleep is a grandchild, so its end
  // shows that the whole group was killed.
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  unlink(pid_file.c_str());
}

// The app quitting while a helper runs: the run ends at once, the child
// with it, whether it still writes or has closed its pipes.
TEST(RunProcess, AStopEndsTheRunAndTheChild) {
  // The second script closes both pipes first, so the reader sees their end while the child still
  // runs, and the stop must also reach the wait for its exit.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    StopSignal stop;
    ProcessOptions options;
    options.stop_fd = stop.fd();
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", script}, options);
    // Joined before any ASSERT can return, since destroying a std::thread that is still joinable
    // ends the process.
    stopper.join();
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error(), "stopped") << script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
  }
}

TEST(RunProcess, StopsAChildThatClosedItsPipesButRunsOn) {
  ProcessOptions options;
  options.deadline = 1s;
  // The end of both pipes is not the end of the child, so the deadline has to cover the wait for
  // its exit too.
  auto r = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "it did not end within 1 s and was stopped");
}

TEST(RunProcess, StopsAChildPastTheByteBound) {
  ProcessOptions options;
  options.max_output_bytes = 1000;
  for (const std::string stream : {"", ">&2"}) {
    // The sleep keeps the child alive after its 5000 bytes, so the run can end early only through
    // the bound of 1000.
    auto r = run_process({"sh", "-c", "head -c 5000 /dev/zero " + stream + "; sleep 30"}, options);
    ASSERT_FALSE(r) << stream;
    EXPECT_EQ(r.error(), "it wrote more than 1000 bytes and was stopped");
  }
}

TEST(RunProcess, PassesOnlyTheDescriptorsAskedFor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec: a careless start would pass them on
  // $$ is the shell's own pid, so the probe looks for this descriptor number among the shell's
  // open files: exit status 0 if it is there, 1 if not.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fds[0]);
  auto plain = run_process({"sh", "-c", probe});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status.code, 1);
  ProcessOptions options;
  // The descriptor must keep its number in the child, because the probe looks it up by number.
  options.keep_fds = {fds[0]};
  auto kept = run_process({"sh", "-c", probe}, options);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status.code, 0);
  close(fds[0]);
  close(fds[1]);
}

// The starting process dies without a word (as under SIGKILL): its child
// gets the parent-death signal.
TEST(RunProcess, ChildEndsWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t starter = fork();
  if (starter == 0) {
    close(report[0]);
    auto child = Child::start({"sleep", "30"});
    const pid_t pid = child ? (*child)->pid() : -1;
    (void)!write(report[1], &pid, sizeof pid);
    _exit(0);  // no destructor stops it, as under SIGKILL
  }
  // With our copy of the write end closed, a starter that dies without reporting gives end of file
  // instead of a read that blocks.
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  waitpid(starter, nullptr, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_within(child, 5s));
}

TEST(Child, ReadsLinesAndDropsOnesPastTheBound) {
  ProcessOptions options;
  // The bound applies to a single line here: the 300 characters of x are dropped whole and reading
  // goes on with "two".
  options.max_output_bytes = 100;
  auto child = Child::start(
      {"sh", "-c", "echo one; head -c 300 /dev/zero | tr '\\0' x; echo; printf 'two\\nlast'"},
      options);
  ASSERT_TRUE(child) << child.error();
  std::string line;
  const auto deadline = Clock::now() + 10s;
  ASSERT_EQ((*child)->read_line(line, deadline), Child::Read::Line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ((*child)->read_line(line, deadline), Child::Read::Line);
  EXPECT_EQ(line, "two");
  // "last" has no newline, so it is not handed out as a line.
  EXPECT_EQ((*child)->read_line(line, deadline), Child::Read::End);
  auto status = (*child)->wait_until(deadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Child, StopEndsAReadOnAnotherThreadAndKillsWhatIgnoresTerm) {
  ProcessOptions options;
  options.grace = 200ms;
  auto started =
      Child::start({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, options);
  ASSERT_TRUE(started) << started.error();
  Child& child = **started;
  std::string line;
  // Seeing "ready" proves that the trap is in place. A stop sent earlier could end the shell by
  // SIGTERM and fail the checks for SIGKILL.
  ASSERT_EQ(child.read_line(line, Clock::now() + 10s), Child::Read::Line);
  EXPECT_EQ(child.read_line(line, Clock::now() + 50ms), Child::Read::Timeout);

  std::thread stopper([&] { EXPECT_EQ(child.stop().signal, SIGKILL); });
  // This read has no deadline, so only the stop on the other thread can end it.
  EXPECT_EQ(child.read_line(line), Child::Read::End);
  stopper.join();
  EXPECT_EQ(child.stop().signal, SIGKILL);  // later calls answer the same
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so a failure
  // shows that the child was reaped as well.
  EXPECT_NE(kill(child.pid(), 0), 0);
}

}  // namespace
}  // namespace tw
