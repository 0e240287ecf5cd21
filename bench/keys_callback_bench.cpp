// The tap callback's cost per event: it sits in the path of every
// system-defined event of the session. A thread drains the engine channel the
// way the engine does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"

namespace tunewell {
namespace {

using namespace tw::platform;

void feed(KeyEvent event) {
  KeyEvent* answer = media_key_tap_callback(nullptr, kEventSystemDefined, &event, nullptr);
  benchmark::DoNotOptimize(answer);
}

void BM_OtherEventPasses(benchmark::State& state) {
  KeyEvent other = media_key_event(kKeyNext, kKeyStateDown);
  other.subtype = 7;
  for (auto _ : state) feed(other);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OtherEventPasses);

void BM_OwnKeyPasses(benchmark::State& state) {
  for (auto _ : state) feed(media_key_event(kKeyPlay, kKeyStateDown, 0, kOwnEventMarker));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnKeyPasses);

void BM_ModifiedKeyPasses(benchmark::State& state) {
  for (auto _ : state) {
    feed(media_key_event(kKeyNext, kKeyStateDown, kFlagCommand));
    feed(media_key_event(kKeyNext, kKeyStateUp, kFlagCommand));
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ModifiedKeyPasses);

void BM_PlayRepeatSwallowed(benchmark::State& state) {
  feed(media_key_event(kKeyPlay, kKeyStateDown));
  for (auto _ : state) feed(media_key_event(kKeyPlay, kKeyStateDown));
  feed(media_key_event(kKeyPlay, kKeyStateUp));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayRepeatSwallowed);

// Down and up of next: two messages sent to the engine.
void BM_NextTapSent(benchmark::State& state) {
  for (auto _ : state) {
    feed(media_key_event(kKeyNext, kKeyStateDown));
    feed(media_key_event(kKeyNext, kKeyStateUp));
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_NextTapSent);

}  // namespace
}  // namespace tunewell

int main(int argc, char** argv) {
  using namespace tunewell;
  // No display: the tap itself is not made, but its target is filled.
  setenv("DISPLAY", ":none", 1);
  set_trust_check([](bool) { return true; });
  auto [tx, rx] = tw::channel<EngineCommand>();
  (void)start_media_key_tap(tx, std::make_shared<std::atomic<bool>>(true));
  std::atomic<bool> done{false};
  std::thread engine([&, rx = std::move(rx)]() mutable {
    while (!done.load()) {
      while (rx.try_recv().ok()) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  done = true;
  engine.join();
  return 0;
}
