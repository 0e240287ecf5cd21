// Ending: every tap removed at the end, the reaper for an end that runs no
// code, and the sweeps that remove what ended processes left.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/linux/core_audio_pulse_internal.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/thread.hpp"

namespace tunewell::core_audio {

using namespace pulse_detail;

namespace {

// The process that made a tap, from its module's arguments
// ("sink_name=tunewell_volume.{pid}.{n} ..."); nothing for other modules.
std::optional<int32_t> tap_owner(std::string_view argument) {
  static const std::string prefix = std::string("sink_name=") + kTapSinkPrefix;
  if (argument.rfind(prefix, 0) != 0) return std::nullopt;
  argument.remove_prefix(prefix.size());
  const char* end = argument.data() + argument.size();
  int32_t pid = 0;
  auto [ptr, ec] = std::from_chars(argument.data(), end, pid);
  if (ec != std::errc() || pid <= 0 || ptr == end || *ptr != '.') return std::nullopt;
  return pid;
}

}  // namespace

bool pulse_detail::owner_gone(int32_t owner) {
  return kill(owner, 0) != 0 && errno == ESRCH;
}

bool pulse_detail::left_behind(int32_t owner) {
  return owner == getpid() || owner_gone(owner);
}

void PulseCoreAudio::end_all() {
  if (loop_ == nullptr) return;
  std::unique_ptr<tw::Child> reaper;
  {
    Locked lock(loop_);
    ended_ = true;
    for (auto& [id, aggregate] : aggregates_) stop_locked(*aggregate);
    aggregates_.clear();
    std::map<AudioObjectID, Tap> taps;
    taps.swap(taps_);
    for (const auto& [id, tap] : taps) (void)destroy_tap_locked(tap);
    if (reaper_fd_ >= 0) close(reaper_fd_);
    reaper_fd_ = -1;
    reaper = std::move(reaper_);
  }
  // The reaper finds nothing left and ends; it is stopped if it does not.
  if (reaper) (void)reaper->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Taps that a broken connection or an ended process left behind: their
// streams go back to the default output and the sinks are removed.
void PulseCoreAudio::sweep_locked(const std::function<bool(int32_t owner)>& wanted) {
  struct Modules {
    Outcome outcome;
    std::vector<Tap> left;
    const std::function<bool(int32_t)>* chosen;
  } modules;
  modules.chosen = &wanted;
  {
    Requests requests(loop_);
    requests.add(pa_context_get_module_info_list(
        context_,
        [](pa_context* c, const pa_module_info* info, int eol, void* data) {
          auto& m = *static_cast<Modules*>(data);
          if (eol < 0) return m.outcome.failed(c);
          if (eol > 0 || info == nullptr || info->argument == nullptr) return;
          const std::string_view argument = info->argument;
          const auto owner = tap_owner(argument);
          if (!owner || !(*m.chosen)(*owner)) return;
          Tap tap;
          tap.module = info->index;
          const std::size_t name = std::string_view("sink_name=").size();
          tap.sink_name = std::string(argument.substr(name, argument.find(' ') - name));
          m.left.push_back(std::move(tap));
        },
        &modules));
    if (finish_locked(requests, modules.outcome) != 0) return;
  }
  for (const Tap& tap : modules.left) {
    TW_INFO(kTarget, "removing the volume tap {} that was left behind", tap.sink_name);
    (void)destroy_tap_locked(tap);
  }
}

void PulseCoreAudio::remove_taps_of(int32_t pid) {
  if (loop_ == nullptr) return;
  Locked lock(loop_);
  if (connect_locked() == 0) sweep_locked([pid](int32_t owner) { return owner == pid; });
}

void PulseCoreAudio::remove_left_taps() {
  if (loop_ == nullptr) return;
  Locked lock(loop_);
  const bool connected = context_ != nullptr;
  if (connect_locked() != 0) return;
  if (connected) {
    sweep_locked(owner_gone);
    return;
  }
  // A new connection has swept already. Made only for this, it is not kept:
  // the first use of the mixer makes its own.
  drop_context_locked();
}

void PulseCoreAudio::start_reaper_locked() {
  if (options_.reaper.empty() || reaper_) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  tw::ProcessOptions process;
  process.parent_death_signal = 0;  // it must outlive this process
  process.keep_fds = {fds[0]};
  auto started = tw::Child::start({options_.reaper, kReaperCommand, std::to_string(getpid()),
                                   std::to_string(fds[0]), options_.server},
                                  process);
  close(fds[0]);
  if (!started) {
    close(fds[1]);
    TW_WARN(kTarget, "the volume tap reaper could not be started: {}", started.error());
    return;
  }
  reaper_ = std::move(*started);
  reaper_fd_ = fds[1];
}

namespace {
std::string reaper_program;  // set by use_tap_reaper before the first use
}  // namespace

void use_tap_reaper(std::string program) {
  reaper_program = std::move(program);
}

std::shared_ptr<PulseCoreAudio> process_core_audio() {
  static std::shared_ptr<PulseCoreAudio> audio;
  static std::once_flag once;
  std::call_once(once, [] {
    PulseOptions options;
    options.reaper = reaper_program;
    audio = std::make_shared<PulseCoreAudio>(std::move(options));
    std::atexit([] { audio->end_all(); });
  });
  return audio;
}

void remove_left_volume_taps_in_background() {
  auto started = tw::helper_threads().start(
      "volume-sweep", [](const tw::StopSignal&) { process_core_audio()->remove_left_taps(); });
  if (!started) TW_WARN(kTarget, "removing left volume taps: {}", started.error());
}

int run_tap_reaper(int32_t pid, int fd, const std::string& server) {
  // Whoever reads our output may be gone by now.
  signal(SIGPIPE, SIG_IGN);
  char buffer[64];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  if (pid <= 0) return 1;
  PulseOptions options;
  options.server = server;
  PulseCoreAudio audio(std::move(options));
  audio.remove_taps_of(pid);
  return 0;
}
}  // namespace tunewell::core_audio
