/*
 * Runs a private PulseAudio daemon and the command line tools around it, so that audio tests can
 * play, inspect and record sound without touching the user's own server. Everything rests on
 * spawn, which Child wraps as the owner of one process id. PulseServer writes a start script into
 * a temporary folder, starts the daemon and publishes its address in the environment, from which
 * programs started later inherit it. Questions about sinks go through pactl, whose text output is
 * parsed. Recorder reads parec through a pipe on its own thread into a buffer shared under a
 * mutex, and callers wait for samples there.
 */
#include "pulse_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace tw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts argv with the given standard input and output. The child gets
// SIGKILL when the thread that started it ends, so a test that dies (a
// failed check under a sanitizer, a crash) leaves no daemon or player
// behind.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, char** env, int in_fd = -1) {
  // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer to
  // the strings in argv, which outlive the exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool quiet = std::getenv("TW_TEST_VERBOSE") == nullptr;
  // Taken before the fork, so the child can tell that its parent ended before the death signal was
  // set up; that signal would then never come.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // -1 when it failed
  // The child: only async-signal-safe calls until exec.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // Close-on-exec goes for these descriptors, but dup2 clears it on the copies, so the new program
  // sees the copies on 0, 1 and 2.
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) _exit(127);
  if (dup2(in_fd >= 0 ? in_fd : null_in, 0) < 0) _exit(127);
  if (dup2(out_fd >= 0 ? out_fd : null_out, 1) < 0) _exit(127);
  if (quiet && dup2(null_out, 2) < 0) _exit(127);
  // The lookup uses this process's PATH, not the one in env. A missing program still gives the
  // caller a valid pid and shows up only as exit status 127.
  execvpe(args[0], args.data(), env);
  _exit(127);
}

// Polls every 5 ms and reaps the process when it has ended. ECHILD also counts as ended, because
// there is nothing left to wait for. On false the process still runs and status_out is untouched.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit, int* status_out = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  if (status_out) *status_out = status;
  return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, int out_fd, char** env, int in_fd)
    : pid_(spawn(argv, out_fd, env != nullptr ? env : environ, in_fd)) {}

// The process held so far is stopped first, as its pid would otherwise be lost. The source is left
// with -1, which the other methods take as no process.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Asking also reaps: once the process has ended its pid is forgotten and its exit status is
// dropped.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

// On a timeout the pid is kept, so that the caller can follow up with a stronger signal, as stop
// does.
bool Child::end_with(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  kill(pid_, signal);
  if (!wait_exit(pid_, limit)) return false;
  pid_ = -1;
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  if (!end_with(SIGTERM)) end_with(SIGKILL, 60s);
  pid_ = -1;
}

std::optional<std::string> run_output(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Child child(argv, fds[1]);
  // While this copy of the write end stays open, read would never report the end of the output.
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd pfd{fds[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop check its deadline even when the program prints nothing.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  const pid_t pid = child.pid();
  if (!wait_exit(pid, 5s, &status)) return std::nullopt;
  child = Child();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The condition is tested at least once, even with a limit of zero. The limit is checked only
// between calls, so a slow condition can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

PulseServer::PulseServer(const std::vector<std::string>& extra_script,
                         const std::vector<std::string>& extra_flags) {
  char templ[] = "/tmp/tw-pulse-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error_ = "no temporary folder";
    return;
  }
  folder_ = templ;
  fs::create_directories(folder_ + "/home");
  fs::create_directories(folder_ + "/run");
  chmod((folder_ + "/run").c_str(), 0700);
  const std::string socket = folder_ + "/native";
  {
    // The inner block closes the script, and so flushes it, before the daemon reads it.
    std::ofstream script(folder_ + "/default.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
           << "load-module module-null-sink sink_name=out sink_properties=device.description=Out"
              " rate=48000 format=float32le channels=2\n"
           << "set-default-sink out\n";
    for (const std::string& line : extra_script) script << line << "\n";
  }
  address_ = "unix:" + socket;

  // The daemon's own environment: everything under the folder, no bus.
  std::vector<std::string> env_text = {
      "HOME=" + folder_ + "/home", "XDG_RUNTIME_DIR=" + folder_ + "/run",
      "XDG_CONFIG_HOME=" + folder_ + "/home/.config", "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  // These pointers refer into env_text, which must not change until the daemon has been started.
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Staying in the foreground keeps the daemon a direct child, so daemon_ holds its real pid.
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "-F",
                                   folder_ + "/default.pa",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--realtime=no",
                                   "--high-priority=no",
                                   "--log-target=file:" + folder_ + "/pulse.log"};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  daemon_ = Child(argv, -1, env.data());
  if (!daemon_.started()) {
    error_ = "pulseaudio could not be started";
    return;
  }

  // These variables are process-wide and the destructor unsets them, so two servers must not be
  // alive at once.
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_COOKIE", (folder_ + "/home/cookie").c_str(), 1);
  if (!eventually([&] { return pactl({"info"}).has_value(); }, 20s)) {
    error_ = "pulseaudio did not answer; its log: " + folder_ + "/pulse.log";
  }
}

// The daemon goes first, since it still uses the socket and log in the folder. Setting
// TW_TEST_KEEP preserves the folder.
PulseServer::~PulseServer() {
  daemon_.stop();
  unsetenv("PULSE_SERVER");
  unsetenv("PULSE_COOKIE");
  if (!folder_.empty() && std::getenv("TW_TEST_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv);
}

std::vector<std::string> PulseServer::sink_descriptions() const {
  std::vector<std::string> out;
  std::istringstream text(pactl({"list", "sinks"}).value_or(""));
  for (std::string line; std::getline(text, line);) {
    const auto at = line.find("Description: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 13));
  }
  return out;
}

// Gives one entry per matching stream, so a sink can appear twice. An index without a known name
// is returned as it is.
std::vector<std::string> PulseServer::sinks_of(const std::string& app_name) const {
  std::map<std::string, std::string> sink_names;  // index -> name
  {
    std::istringstream text(pactl({"list", "short", "sinks"}).value_or(""));
    for (std::string line; std::getline(text, line);) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      sink_names[index] = name;
    }
  }
  std::vector<std::string> out;
  std::istringstream text(pactl({"list", "sink-inputs"}).value_or(""));
  std::string sink;
  for (std::string line; std::getline(text, line);) {
    // Remembers the sink of the stream being read, for its application.name further down. "Sink:
    // 0" gives "0", while the heading "Sink Input #5" is passed over.
    if (auto at = line.find("Sink: ");
        at != std::string::npos && line.find("Sink Input") == std::string::npos) {
      sink = line.substr(at + 6);
    }
    if (line.find("application.name = \"" + app_name + "\"") != std::string::npos) {
      out.push_back(sink_names.count(sink) ? sink_names[sink] : sink);
    }
  }
  return out;
}

std::string PulseServer::sine(const std::string& name, double amplitude, int seconds,
                              int frequency) const {
  // The name alone decides whether a file is reused, so another amplitude, length or frequency
  // needs another name.
  const std::string path = folder_ + "/" + name + ".wav";
  if (!fs::exists(path)) {
    (void)run_output({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                      std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                      std::to_string(amplitude)});
  }
  return path;
}

Recorder::Recorder(const std::string& source) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  parec_ = Child({"parec", "-d", source, "--raw", "--format=float32le", "--rate=48000",
                  "--channels=2", "--latency-msec=10"},
                 fds[1]);
  close(fds[1]);
  // The thread takes over the read end, and read_all closes it.
  reader_ = std::thread([this, fd = fds[0]] { read_all(fd); });
}

// Stopping parec closes the last write end, which ends the thread's read; joining first would
// block.
Recorder::~Recorder() {
  parec_.stop();
  if (reader_.joinable()) reader_.join();
}

void Recorder::read_all(int fd) {
  std::vector<char> pending;
  char buf[16384];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    pending.insert(pending.end(), buf, buf + got);
    // A read may end inside a float. Of 10 bytes, 8 become two samples and 2 wait for the next
    // read.
    const std::size_t whole = pending.size() / sizeof(float);
    if (whole == 0) continue;
    std::lock_guard lock(mutex_);
    const std::size_t at = samples_.size();
    samples_.resize(at + whole);
    std::memcpy(samples_.data() + at, pending.data(), whole * sizeof(float));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * sizeof(float)));
  }
  close(fd);
  ended_ = true;
}

// Returns sound that arrives after the call, not what was already recorded. With 9600 samples
// held, a skip of 50 ms and a length of 100 ms select samples 14400 to 24000. The result is
// shorter, or empty, if the recording ends or stalls for 10 s.
std::vector<float> Recorder::next(std::chrono::milliseconds length,
                                  std::chrono::milliseconds skip) {
  constexpr std::size_t kPerMs = 96;  // 48 kHz stereo
  std::size_t from;
  {
    std::lock_guard lock(mutex_);
    from = samples_.size() + static_cast<std::size_t>(skip.count()) * kPerMs;
  }
  const std::size_t until = from + static_cast<std::size_t>(length.count()) * kPerMs;
  std::size_t seen = 0;
  auto last_growth = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (samples_.size() >= until) {
        return std::vector<float>(samples_.begin() + static_cast<long>(from),
                                  samples_.begin() + static_cast<long>(until));
      }
      if (samples_.size() != seen) {
        seen = samples_.size();
        last_growth = std::chrono::steady_clock::now();
      }
      if (ended_ || std::chrono::steady_clock::now() - last_growth > 10s) {
        if (samples_.size() <= from) return {};
        return std::vector<float>(samples_.begin() + static_cast<long>(from), samples_.end());
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

double Recorder::level(std::chrono::milliseconds length, std::chrono::milliseconds skip) {
  return rms(next(length, skip));
}

// Takes one channel of interleaved samples: {0.5, 0, -0.5, 0} with channel 0 of 2 gives 0.5. No
// samples give 0, the same as silence. channels must be at least 1, or the loop would not advance.
double rms(const std::vector<float>& samples, std::size_t channel, std::size_t channels) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = channel; i < samples.size(); i += channels) {
    sum += static_cast<double>(samples[i]) * samples[i];
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

}  // namespace tw::test
