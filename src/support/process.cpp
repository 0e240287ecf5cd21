#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// argv[0] itself when it holds a slash, else the first executable file of
// that name in PATH.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Marks every descriptor from 3 up as close-on-exec, except `keep` (sorted).
// Runs in the forked child: system calls only.
void close_others_on_exec(const std::vector<int>& keep) {
  unsigned from = 3;
  bool ranged = true;
  for (int fd : keep) {
    if (fd < 3 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) {
      ranged = ranged && syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1,
                                 CLOSE_RANGE_CLOEXEC) == 0;
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  ranged = ranged && syscall(SYS_close_range, from, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0;
  if (ranged) return;
  // Kernels before 5.11: every possible descriptor, one by one.
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    if (!std::binary_search(keep.begin(), keep.end(), fd)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

// Forks and execs argv with standard input on the null device and the given
// output descriptors. The exec's failure comes back through a pipe, so a
// program that cannot start is an error here, not an exit code.
Result<Spawned> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd,
                      const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return Error{"no program to run"};
  const std::optional<std::string> path = resolve_program(argv[0]);
  if (!path) return Error{os_error_text(ENOENT)};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<int> keep = options.keep_fds;
  std::sort(keep.begin(), keep.end());
  // Built before the fork: the child may not allocate.
  std::vector<char*> env;
  for (const std::string& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto set_here = [&](const std::string& own) {
      const auto eq = own.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(own).substr(0, eq);
    };
    if (std::none_of(options.environment.begin(), options.environment.end(), set_here)) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);

  Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return Error{os_error_text(errno)};
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd status_read(status_pipe[0]), status_write(status_pipe[1]);

  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = getpid();
  // vfork: the child borrows this process's memory until its exec instead
  // of copying its page tables, which for an app with a web view costs more
  // than the program it starts. The child below only makes system calls on
  // its own stack frame, and this thread waits until it has exec'd.
  const pid_t pid = vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
    if (getppid() != parent) _exit(127);  // the parent ended before the line above
    if (dup2(null_in.fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
      int error = errno;
      (void)!write(status_write.fd, &error, sizeof error);
      _exit(127);
    }
    for (int fd : keep) {
      if (fd >= 3) fcntl(fd, F_SETFD, 0);
    }
    close_others_on_exec(keep);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path->c_str(), args.data(), env.data());
    int error = errno;
    (void)!write(status_write.fd, &error, sizeof error);
    _exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error{os_error_text(fork_error)};
  status_write.reset();

  int exec_error = 0;
  ssize_t n;
  while ((n = read(status_read.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{os_error_text(exec_error)};
  }
  Spawned spawned;
  spawned.pid = pid;
  spawned.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return spawned;
}

// Sends a signal to a child that has not been reaped yet and to its group
// (the child alone when it has not made its group yet).
void signal_group(pid_t pid, int sig) {
  if (kill(-pid, sig) != 0) kill(pid, sig);
}

// After the child was reaped: whatever it left in its group ends too. Only
// the group: the child's own number may already belong to another process.
void kill_leftovers(pid_t pid) {
  kill(-pid, SIGKILL);
}

// Waits until the child may have ended (its pidfd is readable; without one,
// a short nap) or `deadline` passed; false once it has passed.
// Whether `fd` (-1: none) is readable now.
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Waits a while for the child's end; false once `deadline` has passed or
// `stop_fd` is readable.
bool wait_for_exit(int pidfd, Clock::time_point deadline, int stop_fd) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0 || readable(stop_fd)) return false;
  const int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
  if (pidfd >= 0) {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    poll(p, stop_fd >= 0 ? 2 : 1, wait_ms);
  } else {
    usleep(static_cast<useconds_t>(std::min(wait_ms, 10)) * 1000);
  }
  return true;
}

// Waits for the child to end until `deadline` or until `stop_fd` is
// readable; true once reaped.
bool reap_until(pid_t pid, int pidfd, Clock::time_point deadline, ExitStatus& out,
                int stop_fd = -1) {
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      out = decode(status);
      return true;
    }
    if (done < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (!wait_for_exit(pidfd, deadline, stop_fd)) return false;
  }
}

// SIGTERM to the group, the grace period, SIGKILL; then reaps.
ExitStatus stop_child(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
  ExitStatus status;
  signal_group(pid, SIGTERM);
  if (!reap_until(pid, pidfd, Clock::now() + grace, status)) {
    signal_group(pid, SIGKILL);
    reap_until(pid, pidfd, Clock::time_point::max(), status);
  }
  kill_leftovers(pid);
  return status;
}

}  // namespace

Result<Finished> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  const Clock::time_point deadline = Clock::now() + options.deadline;

  auto spawned = spawn(argv, out_write.fd, err_write.fd, options);
  if (!spawned) return std::move(spawned).take_error();
  out_write.reset();
  err_write.reset();
  const pid_t pid = spawned->pid;
  Fd pidfd(spawned->pidfd);

  Finished finished;
  std::optional<std::string> failure;
  pollfd fds[3] = {
      {out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open_pipes = 2;
  while (open_pipes > 0 && !failure) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure =
          fmt::format("it did not end within {} and was stopped", duration_text(options.deadline));
      break;
    }
    const int ready = poll(fds, options.stop_fd >= 0 ? 3 : 2,
                           static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      failure = os_error_text(errno);
      break;
    }
    if (ready > 0 && fds[2].revents != 0) {
      failure = "stopped";
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      if (sinks[i]->size() + static_cast<size_t>(n) > options.max_output_bytes) {
        failure =
            fmt::format("it wrote more than {} bytes and was stopped", options.max_output_bytes);
        break;
      }
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  if (!failure) {
    if (reap_until(pid, pidfd.fd, deadline, finished.status, options.stop_fd)) {
      kill_leftovers(pid);  // nothing it started outlives it
      return finished;
    }
    failure = readable(options.stop_fd) ? std::string("stopped")
                                        : fmt::format("it did not end within {} and was stopped",
                                                      duration_text(options.deadline));
  }
  stop_child(pid, pidfd.fd, options.grace);
  return Error{*failure};
}

Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv,
                                            const ProcessOptions& options) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  Fd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_out.fd < 0) return Error{os_error_text(errno)};
  auto spawned =
      spawn(argv, options.discard_output ? null_out.fd : out_write.fd, null_out.fd, options);
  if (!spawned) return std::move(spawned).take_error();
  return std::unique_ptr<Child>(new Child(spawned->pid, spawned->pidfd, out_read.release(),
                                          options.grace, options.max_output_bytes));
}

Child::Child(int pid, int pidfd, int out, std::chrono::milliseconds grace, std::size_t max_line)
    : pid_(pid), pidfd_(pidfd), out_(out), grace_(grace), max_line_(max_line) {}

Child::~Child() {
  stop();
  close(out_);
  if (pidfd_ >= 0) close(pidfd_);
}

Child::Read Child::read_line(std::string& line, Clock::time_point deadline) {
  std::size_t scanned = 0;
  for (;;) {
    const auto at = buffer_.find('\n', scanned);
    if (at != std::string::npos) {
      const bool dropped = skipping_ || at > max_line_;
      skipping_ = false;
      if (!dropped) line.assign(buffer_, 0, at);
      buffer_.erase(0, at + 1);
      scanned = 0;
      if (!dropped) return Read::Line;
      continue;
    }
    if (buffer_.size() > max_line_) {
      skipping_ = true;  // too long to keep: dropped up to its line feed
      buffer_.clear();
    }
    scanned = buffer_.size();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Read::Timeout;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return Read::End;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Read::End;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::signal(int signal_number) {
  std::lock_guard lock(mutex_);
  if (!reaped_ && !try_reap()) signal_group(pid_, signal_number);
}

bool Child::try_reap() {
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid_) {
    status_ = decode(status);
    reaped_ = true;
  } else if (done < 0) {
    reaped_ = true;  // not ours to wait for any more
  }
  return reaped_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_ || try_reap()) return status_;
    }
    if (!wait_for_exit(pidfd_, deadline, -1)) return std::nullopt;
  }
}

ExitStatus Child::stop() {
  signal(SIGTERM);
  std::optional<ExitStatus> status = wait_until(Clock::now() + grace_);
  if (!status) {
    signal(SIGKILL);
    status = wait_until(Clock::time_point::max());
  }
  kill_leftovers(pid_);
  return *status;
}

}  // namespace tw
