// The gain stage on stereo float buffers of the sizes audio devices use,
// side by side with memcpy of the same bytes; the end of the run prints
// both speeds and their ratio per size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/audio_macos/tap_state.hpp"

namespace {

using namespace tunewell::core_audio;
using tunewell::audio::TapState;

std::vector<float> sine_block(std::size_t samples) {
  std::vector<float> block(samples);
  for (std::size_t i = 0; i < samples; ++i)
    block[i] = 0.5f * static_cast<float>((i * 37) % 200) / 200.0f - 0.25f;
  return block;
}

void BM_GainStage(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  std::vector<float> in = sine_block(frames * 2), out(frames * 2);
  AudioBuffer ib{2, static_cast<uint32_t>(in.size() * 4), in.data()};
  AudioBuffer ob{2, static_cast<uint32_t>(out.size() * 4), out.data()};
  AudioBufferList il{1, &ib}, ol{1, &ob};
  TapState tap(0.5f);
  for (auto _ : state) {
    tunewell::audio::volume_tap_ioproc(1, nullptr, &il, nullptr, &ol, nullptr, &tap);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  std::vector<float> in = sine_block(frames * 2), out(frames * 2);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 4));
}

// 128 to 4096 frames: the IO cycles of 48 kHz devices from 2.7 to 85 ms.
BENCHMARK(BM_GainStage)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);

// Keeps each run's speed for the table at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto speed = run.counters.find("bytes_per_second");
      if (speed == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      speeds[std::stoi(name.substr(slash + 1))][name.substr(0, slash)] = speed->second.value;
    }
  }
  std::map<int, std::map<std::string, double>> speeds;  // frames -> benchmark -> B/s
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%8s %14s %14s %8s\n", "frames", "gain GB/s", "memcpy GB/s", "ratio");
  for (auto& [frames, by_name] : reporter.speeds) {
    const double gain = by_name["BM_GainStage"], copy = by_name["BM_Memcpy"];
    if (gain == 0 || copy == 0) continue;
    std::printf("%8d %14.2f %14.2f %8.2f\n", frames, gain / 1e9, copy / 1e9, gain / copy);
  }
  benchmark::Shutdown();
}
