/*
 * Runs a private sound server in a temporary folder, records from it and measures the recordings.
 * Child wraps one process started by spawn() and ends it; PulseServer uses it for the daemons, and
 * run_output() for pactl and sox. A started server puts its address in PULSE_SERVER, where
 * Recorder's parec finds it, so the server must come before any recorder. Recorder's own thread
 * collects samples under a mutex, and the free functions at the end turn such samples into levels,
 * tones and gaps, with tones and gaps counted at 48000 Hz.
 */
#include "common/pulse_peers.hpp"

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
  // The argument array, the verbose flag and the parent's pid are all worked out before fork(),
  // because the child of a process with threads may not allocate memory.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool quiet = std::getenv("TW_TEST_VERBOSE") == nullptr;
  // Compared with getppid() in the child: if the parent died before prctl() took effect, the death
  // signal would never come, so the child leaves at once.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // -1 when it failed
  // The child: only async-signal-safe calls until exec.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // dup2() clears close-on-exec on its copy, so the program keeps only 0, 1 and 2 of the
  // descriptors opened here.
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) _exit(127);
  if (dup2(in_fd >= 0 ? in_fd : null_in, 0) < 0) _exit(127);
  if (dup2(out_fd >= 0 ? out_fd : null_out, 1) < 0) _exit(127);
  if (quiet && dup2(null_out, 2) < 0) _exit(127);
  // execvpe() searches this process's PATH, not the one in env. A program that isn't found still
  // gave the parent a pid and shows only as exit status 127.
  execvpe(args[0], args.data(), env);
  _exit(127);
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit, int* status_out = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid has been reaped already or was never ours, which counts as gone; status
    // then stays 0.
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

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old process is ended first, or its pid would be lost; the other object is left at -1, so
    // one Child owns each process.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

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
  // Without this the parent would hold a write end itself and read() would never see the end of
  // the output.
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd pfd{fds[0], POLLIN, 0};
  // The 100 ms poll lets the loop look at the deadline even while the child prints nothing. After
  // 20 s it stops reading, and the child then has 5 s to exit before the result is none.
  while (std::chrono::steady_clock::now() < deadline) {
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
  // Output counts only with exit status 0; a program killed by a signal or missing from PATH (127)
  // gives none. That is how the callers tell a refused pactl command from an empty answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is tried at least once, and the limit is looked at only between tries, so one slow call
  // can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool on_pipewire() {
  const char* kind = std::getenv("TW_SOUND_SERVER");
  return kind != nullptr && std::string(kind) == "pipewire";
}

namespace {

// An environment of NAME=value texts as execvpe takes it.
struct Environment {
  // The pointers lead into the strings in text, so text must not change once they are taken, and a
  // copy of this struct would still point into the original.
  explicit Environment(std::vector<std::string> entries) : text(std::move(entries)) {
    for (std::string& e : text) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

const char* kSinkArguments =
    "sink_name=out sink_properties=device.description=Out rate=48000 "
    "format=float32le channels=2";

}  // namespace

PulseServer::PulseServer(const std::vector<std::string>& extra_script,
                         const std::vector<std::string>& extra_flags) {
  char templ[] = "/tmp/tw-pulse-XXXXXX";
  // On failure folder_ stays empty, which keeps the destructor from removing anything.
  if (mkdtemp(templ) == nullptr) {
    error_ = "no temporary folder";
    return;
  }
  folder_ = templ;
  fs::create_directories(folder_ + "/home");
  fs::create_directories(folder_ + "/run");
  chmod((folder_ + "/run").c_str(), 0700);
  if (on_pipewire()) {
    start_pipewire(extra_script);
  } else {
    start_pulseaudio(extra_script, extra_flags);
  }
}

void PulseServer::start_pulseaudio(const std::vector<std::string>& extra_script,
                                   const std::vector<std::string>& extra_flags) {
  const std::string socket = folder_ + "/native";
  {
    // The inner scope closes the file, and so flushes it, before the daemon reads it.
    std::ofstream script(folder_ + "/default.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
           << "load-module module-null-sink " << kSinkArguments << "\n"
           << "set-default-sink out\n";
    for (const std::string& line : extra_script) script << line << "\n";
  }
  address_ = "unix:" + socket;

  // The daemon's own environment: everything under the folder, no bus.
  Environment env(
      {"HOME=" + folder_ + "/home", "XDG_RUNTIME_DIR=" + folder_ + "/run",
       "XDG_CONFIG_HOME=" + folder_ + "/home/.config", "DBUS_SESSION_BUS_ADDRESS=disabled:",
       "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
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
  daemon_ = Child(argv, -1, env.get());
  if (!daemon_.started()) {
    error_ = "pulseaudio could not be started";
    return;
  }
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_COOKIE", (folder_ + "/home/cookie").c_str(), 1);
  if (!eventually([&] { return pactl({"info"}).has_value(); }, 20s)) {
    error_ = "pulseaudio did not answer; its log: " + folder_ + "/pulse.log";
  }
}

void PulseServer::start_pipewire(const std::vector<std::string>& extra_script) {
  const std::string bus = "unix:path=" + folder_ + "/bus";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Environment env(
      {"HOME=" + folder_ + "/home", "XDG_RUNTIME_DIR=" + folder_ + "/run",
       "XDG_CONFIG_HOME=" + folder_ + "/home/.config", "XDG_STATE_HOME=" + folder_ + "/home/.state",
       "XDG_DATA_HOME=" + folder_ + "/home/.local/share", "DBUS_SESSION_BUS_ADDRESS=" + bus,
       "PATH=" + path, "PIPEWIRE_LOG_SYSTEMD=false", "DISABLE_RTKIT=1"});
  // Shared by three daemons. Each gets its own copy of the descriptor at start, so the parent
  // closes this one on every way out.
  const int log = open((folder_ + "/pipewire.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  helpers_.emplace_back(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus}, -1,
      env.get());
  // The order matters: the bus socket has to exist before the daemons that are told its address,
  // and pipewire-0 before its two clients start.
  if (!eventually([&] { return fs::exists(folder_ + "/bus"); }, 10s)) {
    error_ = "dbus-daemon did not start";
    close(log);
    return;
  }
  helpers_.emplace_back(std::vector<std::string>{"pipewire"}, log, env.get());
  if (!eventually([&] { return fs::exists(folder_ + "/run/pipewire-0"); }, 10s)) {
    error_ = "pipewire did not start; its log: " + folder_ + "/pipewire.log";
    close(log);
    return;
  }
  helpers_.emplace_back(std::vector<std::string>{"wireplumber"}, log, env.get());
  daemon_ = Child({"pipewire-pulse"}, log, env.get());
  close(log);
  address_ = "unix:" + folder_ + "/run/pulse/native";
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_COOKIE", (folder_ + "/home/cookie").c_str(), 1);
  if (!eventually([&] { return pactl({"info"}).has_value(); }, 20s)) {
    error_ = "pipewire-pulse did not answer; its log: " + folder_ + "/pipewire.log";
    return;
  }
  // The session manager links streams to the default output once it has
  // taken the new one as such.
  auto run = [&](const std::string& line) {
    // Splits at white space without regard for quotes, so a script line can't hold an argument
    // with a space in it.
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (!pactl(args)) error_ = "pipewire-pulse refused: " + line;
    return error_.empty();
  };
  auto set_default = [&](const std::string& sink) {
    if (set_default_sink(sink)) return true;
    error_ = "pipewire-pulse did not take " + sink + " as the default output";
    return false;
  };
  if (!run(std::string("load-module module-null-sink ") + kSinkArguments) || !set_default("out")) {
    return;
  }
  for (const std::string& line : extra_script) {
    // "set-default-sink hp" goes through set_default("hp"), 17 being the length of the word and
    // its space, because here the new default must be waited for. Other lines go to pactl as they
    // are, and the first refusal ends the setup with error_ set.
    if (line.rfind("set-default-sink ", 0) == 0 ? !set_default(line.substr(17)) : !run(line)) {
      return;
    }
  }
}

bool PulseServer::set_default_sink(const std::string& sink) const {
  // The server makes a loaded sink a moment after it answers.
  return eventually([&] {
           return pactl({"set-default-sink", sink}).has_value();
         }) &&
         eventually([&] {
           // The command may be accepted before it shows, so the info is read until it does. The
           // newline in the pattern keeps "out" from matching a default named "out2".
           auto info = pactl({"info"});
           return info && info->find("Default Sink: " + sink + "\n") != std::string::npos;
         });
}

PulseServer::~PulseServer() {
  // The pulse daemon goes first, then the helpers newest first, so none loses a service it still
  // uses.
  daemon_.stop();
  while (!helpers_.empty()) helpers_.pop_back();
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

std::vector<std::string> PulseServer::sinks_of(const std::string& app_name) const {
  // pactl names a stream's sink by index only, so the short list supplies the names: with "3 out"
  // there, "Sink: 3" becomes "out". In the long list a stream's Sink line comes before its
  // application.name, so the last one seen belongs to it.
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

std::string PulseServer::input_of(const std::string& app_name) const {
  std::istringstream text(pactl({"list", "sink-inputs"}).value_or(""));
  std::string input;
  for (std::string line; std::getline(text, line);) {
    // "Sink Input #42" heads a stream's block and gives "42", which holds until the next heading;
    // the first stream of that name is returned.
    if (auto at = line.find("Sink Input #"); at != std::string::npos) input = line.substr(at + 12);
    if (line.find("application.name = \"" + app_name + "\"") != std::string::npos) return input;
  }
  return "";
}

std::string PulseServer::sine(const std::string& name, double amplitude, int seconds,
                              int frequency) const {
  const std::string path = folder_ + "/" + name + ".wav";
  // The name alone decides the file: a second call with the same name gets the first file,
  // whatever its other arguments. Use a new name for a new tone.
  if (!fs::exists(path)) {
    (void)run_output({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                      std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                      std::to_string(amplitude)});
  }
  return path;
}

Recorder::Recorder(const std::string& source, unsigned channels, const std::string& channel_map)
    : channels_(channels) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {"parec",
                                   "-d",
                                   source,
                                   "--raw",
                                   "--format=float32le",
                                   "--rate=48000",
                                   "--channels=" + std::to_string(channels),
                                   "--latency-msec=10"};
  if (!channel_map.empty()) argv.push_back("--channel-map=" + channel_map);
  parec_ = Child(argv, fds[1]);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_all(fd); });
}

Recorder::~Recorder() {
  // Ending parec closes the last write end, which ends read_all(); joining first would wait for
  // ever.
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
    // A read may end inside a float: of 10 bytes, two floats are taken and 2 bytes wait in pending
    // for the next read.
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

std::vector<float> Recorder::next(std::chrono::milliseconds length,
                                  std::chrono::milliseconds skip) {
  // At 48 frames a millisecond, 100 ms of stereo are 9600 samples, and a skip of 50 ms moves the
  // start 4800 samples on from what is recorded now.
  const std::size_t kPerMs = 48 * channels_;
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
      // The lock keeps samples from being added between the two checks, so ended_ means nothing
      // more will come. The result is then shorter than asked, or empty if the skip was never
      // passed. parec going silent for 10 s ends the wait too.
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

std::size_t Recorder::mark() {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<float> Recorder::since(std::size_t mark) {
  std::lock_guard lock(mutex_);
  if (mark >= samples_.size()) return {};
  return std::vector<float>(samples_.begin() + static_cast<long>(mark), samples_.end());
}

double tone(const std::vector<float>& samples, double frequency, std::size_t channel,
            std::size_t channels) {
  // Correlates the channel with a cosine and a sine, so the phase of the tone doesn't matter. Over
  // whole cycles a sine of amplitude 0.5 sums to a quarter of the frame count in im and 0 in re,
  // and 2 * 0.25 gives 0.5 back.
  double re = 0, im = 0;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(f) / 48000.0;
    re += samples[f * channels + channel] * std::cos(phase);
    im += samples[f * channels + channel] * std::sin(phase);
  }
  return frames == 0 ? 0.0 : 2 * std::hypot(re, im) / static_cast<double>(frames);
}

int longest_gap(const std::vector<float>& samples, std::size_t channel, std::size_t channels,
                double threshold) {
  constexpr std::size_t kWindow = 48;  // 1 ms
  int longest = 0, run = 0;
  // Each step is 1 ms, so the result is in milliseconds: windows of quiet, quiet, loud, quiet give
  // 2. A rest shorter than a window at the end is left out.
  for (std::size_t at = 0; at + kWindow * channels <= samples.size(); at += kWindow * channels) {
    double sum = 0;
    for (std::size_t f = 0; f < kWindow; ++f) {
      const double x = samples[at + f * channels + channel];
      sum += x * x;
    }
    run = std::sqrt(sum / kWindow) < threshold ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

void write_wav(const std::string& path, const std::vector<float>& samples, unsigned channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the 44-byte header. Four samples make 16 data
  // bytes, a size of 52 and a file of 60 bytes.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(static_cast<uint16_t>(channels));
  u32(48000);
  u32(48000 * 4 * channels);
  u16(static_cast<uint16_t>(4 * channels));
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

double rms(const std::vector<float>& samples, std::size_t channel, std::size_t channels) {
  double sum = 0;
  std::size_t count = 0;
  // Steps through one channel: of {0.5, 0, -0.5, 0} with channel 0 of 2 it takes 0.5 and -0.5,
  // which gives 0.5. No samples give 0.
  for (std::size_t i = channel; i < samples.size(); i += channels) {
    sum += static_cast<double>(samples[i]) * samples[i];
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

}  // namespace tw::test
