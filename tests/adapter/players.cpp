#include "players.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string temp_dir() {
  char pattern[] = "/tmp/tw-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Proc run(const std::vector<std::string>& argv, int timeout_ms) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  Proc result;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  int open_fds = 2;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (pid > 0 && open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      deadline = Clock::now() + std::chrono::seconds(2);
      continue;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = decode_status(status);
  }
  return result;
}

Child::Child(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(argv, out[1], null);
  close(null);
  close(out[1]);
  out_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Child::read_line(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto at = buffer_.find('\n');
    if (at != std::string::npos) {
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return {};
    buffer_.append(buffer, static_cast<size_t>(n));
  }
}

Players::Players(int count) : dir_(temp_dir()) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // A playlist of two tracks, so that "next" has somewhere to go.
  std::string wav = dir_ + "/tone.wav", wav2 = dir_ + "/tone2.wav";
  for (const auto& file : {wav, wav2}) {
    if (run({"sox", "-n", "-r", "8000", "-c", "1", file, "synth", "120", "sine", "440"}).status !=
        0) {
      throw std::runtime_error("sox failed");
    }
  }
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 1; i <= count; ++i) {
    pid_t pid =
        spawn({"mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null",
               "--no-video", "--loop", "--force-media-title=Song " + std::to_string(i), wav, wav2},
              null, null);
    if (pid < 0) throw std::runtime_error("mpv did not start");
    pids_.push_back(pid);
  }
  close(null);
  // Ready when every player is on the bus with its title and its track
  // loaded (the length is known).
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    bool ready = true;
    for (int i = 1; i <= count && ready; ++i) {
      std::string name = name_of(i);
      ready = !name.empty() && !playerctl({"-p", name, "metadata", "mpris:length"}).empty();
    }
    if (ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the mpv players did not appear on the bus");
}

Players::~Players() {
  for (int pid : pids_) kill(pid, SIGTERM);
  for (int pid : pids_) waitpid(pid, nullptr, 0);
  // Wait until the bus has seen them go, so the next test starts clean.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && !playerctl({"-l"}).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run({"rm", "-rf", dir_});
}

std::string Players::playerctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"playerctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, 5000);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.status == 0 ? r.out : std::string();
}

std::string Players::name_of(int index) const {
  std::istringstream names(playerctl({"-l"}));
  std::string name;
  while (std::getline(names, name)) {
    if (playerctl({"-p", name, "metadata", "xesam:title"}) == "Song " + std::to_string(index)) {
      return name;
    }
  }
  return {};
}

}  // namespace tw::testing
