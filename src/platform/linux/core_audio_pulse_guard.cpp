// Ending: every tap removed at the end, the guard for an end that runs no
// code, and the sweeps that remove what ended processes left.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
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
  std::unique_ptr<tw::Child> guard;
  {
    Locked lock(*this);
    ended_ = true;
    for (auto& [id, aggregate] : aggregates_) stop_locked(*aggregate);
    aggregates_.clear();
    taps_.clear();
    if (guard_fd_ >= 0) close(guard_fd_);
    guard_fd_ = -1;
    guard = std::move(guard_);
  }
  // The guard finds nothing left and ends; it is stopped if it does not.
  if (guard) (void)guard->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Taps that a broken connection or an ended process left behind: their
// streams go back to the default output and the sinks are removed.
int PulseCoreAudio::sweep_locked(const std::function<bool(int32_t owner)>& wanted) {
  struct Left {
    uint32_t module;
    std::string sink_name;
  };
  struct Modules {
    Outcome outcome;
    std::vector<Left> left;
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
          const std::size_t name = std::string_view("sink_name=").size();
          m.left.push_back(
              Left{info->index, std::string(argument.substr(name, argument.find(' ') - name))});
        },
        &modules));
    if (finish_locked(requests, modules.outcome) != 0) return 0;
  }
  for (const Left& left : modules.left) {
    TW_INFO(kTarget, "removing the volume tap {} that was left behind", left.sink_name);
    release_sink_locked(left.sink_name, left.module);
  }
  return static_cast<int>(modules.left.size());
}

void PulseCoreAudio::remove_taps_of(int32_t pid) {
  if (loop_ == nullptr) return;
  Locked lock(*this);
  if (connect_locked() == 0) sweep_locked([pid](int32_t owner) { return owner == pid; });
}

int PulseCoreAudio::remove_left_taps() {
  if (loop_ == nullptr) return 0;
  Locked lock(*this);
  const bool connected = context_ != nullptr;
  if (connect_locked() != 0) return -1;
  // A new connection has swept already.
  const int removed = connected ? sweep_locked(owner_gone) : swept_on_connect_;
  // Made only for this, it is not kept: the first use of the mixer makes
  // its own.
  if (!connected) drop_context_locked();
  return removed;
}

void PulseCoreAudio::start_guard_locked() {
  if (options_.guard.empty() || guard_) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  tw::ProcessOptions process;
  process.parent_death_signal = 0;  // it must outlive this process
  process.keep_fds = {fds[0]};
  process.discard_output = true;
  auto started = tw::Child::start({options_.guard, kGuardCommand, std::to_string(getpid()),
                                   std::to_string(fds[0]), options_.server},
                                  process);
  close(fds[0]);
  if (!started) {
    close(fds[1]);
    TW_WARN(kTarget, "the volume tap guard could not be started: {}", started.error());
    return;
  }
  guard_ = std::move(*started);
  guard_fd_ = fds[1];
}

namespace {
std::string guard_program;  // set by use_tap_guard before the first use
}  // namespace

void use_tap_guard(std::string program) {
  guard_program = std::move(program);
}

std::shared_ptr<PulseCoreAudio> process_core_audio() {
  static std::shared_ptr<PulseCoreAudio> audio;
  static std::once_flag once;
  std::call_once(once, [] {
    PulseOptions options;
    options.guard = guard_program;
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

int run_tap_guard(int32_t pid, int fd, const std::string& server) {
  // Named after its work, not the app, so that a kill of the app by its
  // name leaves it to put the sound back.
  prctl(PR_SET_NAME, "orvane-volume", 0, 0, 0);
  // Whoever reads our output may be gone by now.
  signal(SIGPIPE, SIG_IGN);
  if (pid <= 0) return 1;
  // Connected while the app lives, so that once it is gone only the
  // removal itself remains to do.
  PulseOptions options;
  options.server = server;
  PulseCoreAudio audio(std::move(options));
  audio.remove_taps_of(0);
  char buffer[64];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  audio.remove_taps_of(pid);
  return 0;
}

int run_remove_left_taps() {
  signal(SIGPIPE, SIG_IGN);
  PulseCoreAudio audio;
  const int removed = audio.remove_left_taps();
  if (removed < 0) {
    std::fprintf(stderr, "tunewell: %s\n", kSoundServerMissing);
    return 1;
  }
  std::printf("tunewell: removed %d volume tap%s left behind\n", removed, removed == 1 ? "" : "s");
  return 0;
}
}  // namespace tunewell::core_audio
