// Real audio peers for tests: a private PulseAudio daemon with null sinks
// only, programs started against it (paplay as the app), and parec
// recording a sink's monitor. Everything started here is stopped by the
// destructors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/core_audio_pulse.hpp"

namespace tw::test {

// The RMS of PulseServer::sine at its default amplitude of 0.5.
inline constexpr double kSineRms = 0.353553390593273762;

// A program started by a test, stopped by the destructor (SIGTERM, then
// SIGKILL after 5 s). `out_fd`, when given, becomes its standard output;
// standard error goes to the null device unless TW_TEST_VERBOSE is set.
class Child {
 public:
  Child() = default;
  // `env` null: this process's environment; `in_fd` becomes the standard
  // input (else the null device).
  explicit Child(const std::vector<std::string>& argv, int out_fd = -1, char** env = nullptr,
                 int in_fd = -1);
  ~Child() { stop(); }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // Sends `signal` and waits for the end (at most `limit`).
  bool end_with(int signal, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end (at most 20 s); its standard output, none when
// it failed.
std::optional<std::string> run_output(const std::vector<std::string>& argv);

// Polls `done` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Which sound server PulseServer starts: PipeWire's pulse server when
// TW_SOUND_SERVER is "pipewire", else PulseAudio.
bool on_pipewire();

// A sound server speaking the PulseAudio protocol, in a folder of its own:
// no hardware, anonymous access on a private socket, a null sink "out"
// (float, 48 kHz, stereo) as the default output, and `extra_script` lines
// ("load-module ...") after that. PulseAudio is one daemon; PipeWire is
// pipewire, its session manager wireplumber and pipewire-pulse on a private
// session bus. PULSE_SERVER points this process and its children at it
// while it lives. `extra_flags` are the PulseAudio daemon's only.
class PulseServer {
 public:
  explicit PulseServer(const std::vector<std::string>& extra_script = {},
                       const std::vector<std::string>& extra_flags = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The audio layer's options for this server.
  tunewell::core_audio::PulseOptions options() const {
    tunewell::core_audio::PulseOptions options;
    options.server = address_;
    return options;
  }
  const std::string& folder() const { return folder_; }

  std::optional<std::string> pactl(const std::vector<std::string>& args) const;
  // Makes `sink` the default output and waits until the server says it is
  // (PipeWire's takes a sink only once it has made it, and its session
  // manager applies the choice a moment after the answer).
  bool set_default_sink(const std::string& sink) const;
  // Names (descriptions) of the sinks, one per element.
  std::vector<std::string> sink_descriptions() const;
  // The sink each playback stream of `app_name` is on (sink names).
  std::vector<std::string> sinks_of(const std::string& app_name) const;
  // The index of the (first) playback stream of `app_name`, "" when none.
  std::string input_of(const std::string& app_name) const;
  // A WAV file of `seconds` of a sine of `frequency` Hz at amplitude
  // `amplitude`, both channels, 48 kHz; made once per name.
  std::string sine(const std::string& name, double amplitude = 0.5, int seconds = 60,
                   int frequency = 440) const;
  // Stops the server (PipeWire's pulse server; the PulseAudio daemon).
  void stop_daemon() { daemon_.stop(); }
  // The server's processes (for measuring what they use).
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out = {daemon_.pid()};
    for (const Child& helper : helpers_) out.push_back(helper.pid());
    return out;
  }

 private:
  void start_pulseaudio(const std::vector<std::string>& extra_script,
                        const std::vector<std::string>& extra_flags);
  void start_pipewire(const std::vector<std::string>& extra_script);

  std::string folder_;
  std::string address_;
  std::string error_;
  std::vector<Child> helpers_;  // the bus, pipewire and wireplumber
  Child daemon_;
};

// parec of `source` as float32 at 48 kHz, `channels` interleaved (in the
// order of `channel_map`, empty: the server's default), read by a thread.
class Recorder {
 public:
  explicit Recorder(const std::string& source, unsigned channels = 2,
                    const std::string& channel_map = "");
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The samples (interleaved) that arrive in the `length` after `skip`;
  // shorter when the recording stalls for 10 s.
  std::vector<float> next(std::chrono::milliseconds length,
                          std::chrono::milliseconds skip = std::chrono::milliseconds(0));
  // RMS of all channels over the next `length` after `skip`.
  double level(std::chrono::milliseconds length = std::chrono::milliseconds(300),
               std::chrono::milliseconds skip = std::chrono::milliseconds(0));
  // Where the recording is now, and the samples from such a mark to now.
  std::size_t mark();
  std::vector<float> since(std::size_t mark);
  unsigned channels() const { return channels_; }

 private:
  void read_all(int fd);

  const unsigned channels_;
  Child parec_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<float> samples_;  // guarded by mutex_
  std::atomic<bool> ended_{false};
};

double rms(const std::vector<float>& samples, std::size_t channel = 0, std::size_t channels = 1);

// The amplitude of a sine of `frequency` Hz in one channel of interleaved
// 48 kHz samples (over a whole number of its periods for an exact figure).
double tone(const std::vector<float>& samples, double frequency, std::size_t channel,
            std::size_t channels);

// The longest run, in ms, of 1 ms windows of `channel` whose RMS stays
// below `threshold` (a gap in a sound that should go on).
int longest_gap(const std::vector<float>& samples, std::size_t channel, std::size_t channels,
                double threshold);

// A WAV file of float samples at 48 kHz: `channels` interleaved.
void write_wav(const std::string& path, const std::vector<float>& samples, unsigned channels);

}  // namespace tw::test
