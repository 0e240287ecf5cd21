// What per-app volume costs: the CPU that the sound server and this process
// use, as a share of one core over 10 s, with none, one and three of four
// playing apps turned down to half through volume taps, next to the same
// apps turned down by their streams' own volume in the server. Runs a
// private server of its own: PulseAudio, or PipeWire's pulse server with
// TW_SOUND_SERVER=pipewire.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pulse_peers.hpp"
#include "platform/audio_macos/audio_state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tunewell::audio;

// utime + stime of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

struct Cost {
  double server = 0, app = 0;
};

// `taps` apps turned down through taps, `volumes` by their stream volume.
Cost measure(int taps, int volumes) {
  tw::test::PulseServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    std::exit(1);
  }
  std::vector<std::unique_ptr<tw::test::Child>> players;
  for (int i = 0; i < 4; ++i) {
    players.push_back(std::make_unique<tw::test::Child>(
        std::vector<std::string>{"paplay", "--client-name=app" + std::to_string(i),
                                 server.sine("sine" + std::to_string(i), 0.3, 60, 300 + 200 * i)}));
  }
  auto audio = std::make_shared<tunewell::core_audio::PulseCoreAudio>(server.options());
  AudioSystem system;
  system.audio = audio;
  system.permission = std::make_shared<CapturePermission>();
  auto state = std::make_shared<AudioState>(std::move(system));
  tw::test::eventually([&] {
    auto apps = list_audio_apps(*state);
    return apps && apps->size() == 4;
  });
  for (int i = 0; i < taps; ++i) (void)apply_app_volume(*state, "app" + std::to_string(i), 0.5f);
  for (int i = 0; i < volumes; ++i) {
    (void)server.pactl(
        {"set-sink-input-volume", server.input_of("app" + std::to_string(i)), "50%"});
  }
  std::this_thread::sleep_for(2s);
  auto sum = [&] {
    long long ticks = 0;
    for (pid_t pid : server.pids()) ticks += cpu_ticks(pid);
    return ticks;
  };
  const long long server_before = sum(), app_before = cpu_ticks(getpid());
  constexpr auto kWindow = 10s;
  std::this_thread::sleep_for(kWindow);
  const double ticks_per_window = static_cast<double>(sysconf(_SC_CLK_TCK)) * 10;
  Cost cost{100.0 * static_cast<double>(sum() - server_before) / ticks_per_window,
            100.0 * static_cast<double>(cpu_ticks(getpid()) - app_before) / ticks_per_window};
  audio->end_all();
  players.clear();
  return cost;
}

}  // namespace

int main() {
  const char* server = tw::test::on_pipewire() ? "pipewire-pulse" : "pulseaudio";
  const Cost none = measure(0, 0);
  std::printf("%s, 4 apps playing, nothing turned down: server %.2f %%, app %.2f %% of a core\n",
              server, none.server, none.app);
  for (int n : {1, 3}) {
    const Cost tapped = measure(n, 0);
    const Cost volume = measure(0, n);
    std::printf(
        "%d turned down by taps: +%.2f %% of a core (server %+.2f, app %+.2f); by stream "
        "volume: %+.2f %%\n",
        n, tapped.server + tapped.app - none.server - none.app, tapped.server - none.server,
        tapped.app - none.app, volume.server + volume.app - none.server - none.app);
  }
}
