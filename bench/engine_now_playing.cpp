// The engine's own work per get_now_playing and get_sessions poll, with 8
// adapter clients and 40 browser tabs answered from memory.
#include <benchmark/benchmark.h>

#include "common/engine_fakes.hpp"
#include "engine/sessions.hpp"

namespace tunewell::testing {
namespace {

// Times engine calls over fakes that live in memory, so no bus, browser or disk is involved. Each
// benchmark makes its own fixture outside the timed loop and may change it freely, for instance to
// pause everything. Three start from the busy state built here; the last fills a bare fixture with
// a growing number of tabs to show how the cost scales.
Fixture busy_engine() {
  Fixture f;
  ReaderState current = reader_state("com.example.music", true);
  current.app_name = "Music";
  current.app_icon = std::make_shared<const Image>(Image{
      128, 128, Image::Layout::Rgba, Image::Sample::U8, std::vector<uint8_t>(128 * 128 * 4, 0x40)});
  f.reader->current = current;
  for (int i = 0; i < 8; ++i) {
    Client c = client(fmt::format("com.example.player{}", i), i % 3 == 0,
                      fmt::format("A rather long track title number {}", i));
    // The running app added below carries the same process id and bundle identifier, so the two
    // can be matched.
    c.process_identifier = 1000 + i;
    c.duration = 240;
    c.elapsed_time_now = 30 + i;
    c.playback_rate = 1.0;
    f.adapter->clients.push_back(c);
    f.workspace->apps.push_back(
        RunningApp{1000 + i, c.bundle_identifier, fmt::format("Player {}", i), true, "icon"});
  }
  for (int i = 0; i < 40; ++i) {
    // Odd i goes to chrome and even i to brave, with ids from 100 to 139; i = 1 gives chrome tab
    // 101, the one pinned below.
    TabSession t = tab(i % 2 ? "chrome" : "brave", 100 + i, i % 5 == 0,
                       fmt::format("Some video title with a few words in it, part {}", i));
    t.tab.url = fmt::format("https://www.video.example.com/watch?v=abcdefgh{}&list=xyz", i);
    t.tab.artist = i % 4 ? "A channel name" : "";
    t.tab.artwork_url = fmt::format("https://img.example.com/vi/abcdefgh{}/hqdefault.jpg", i);
    t.tab.duration_ms = 600'000;
    t.tab.position_ms = 1000 * i;
    t.tab.updated_at = f.clock->wall_ - 500;
    // Each tab was last played one second before the previous one, so the order by recency has no
    // ties.
    t.tab.last_played_at = f.clock->wall_ - 1000 * i;
    f.tabs->tabs.push_back(t);
  }
  f.state.pinned = "chrome!tab101";
  return f;
}

void BM_build_now_playing_reply(benchmark::State& bench) {
  Fixture f = busy_engine();
  build_now_playing_reply(f.state, f.now());  // names, icons: looked up once
  std::size_t listed = 0;
  for (auto _ : bench) {
    // Moves the fake clock on by a second per pass, as a client polling once a second would, so
    // the replies are not all built for the same instant.
    f.clock->advance(std::chrono::milliseconds(1000));
    auto reply = build_now_playing_reply(f.state, f.now());
    listed = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  bench.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_build_now_playing_reply)->Unit(benchmark::kMicrosecond);

void BM_sessions_snapshot(benchmark::State& bench) {
  Fixture f = busy_engine();
  // A first call outside the loop keeps one-time work out of the timing. The clock stands still
  // here, unlike in the benchmark above.
  sessions_snapshot(f.state);
  for (auto _ : bench) {
    auto sessions = sessions_snapshot(f.state);
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_sessions_snapshot)->Unit(benchmark::kMicrosecond);

void BM_pick_key_target_for_play_pause(benchmark::State& bench) {
  Fixture f = busy_engine();
  // Without the pin, and with clients, tabs and reader all paused below, neither a pinned nor a
  // playing session can settle the choice.
  f.state.pinned.reset();
  for (auto& c : f.adapter->clients) c.playing = false;
  for (auto& t : f.tabs->tabs) t.tab.playing = false;
  f.reader->current->playing = false;
  f.workspace->frontmost = "com.example.player3";
  for (auto _ : bench) {
    auto target = pick_key_target_for_play_pause(f.state, f.now());
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_pick_key_target_for_play_pause)->Unit(benchmark::kMicrosecond);

// A key with nothing playing over one report of many paused tabs that have
// all played: the choice by recency must stay linear in the tab count.
void BM_play_pause_key_over_paused_tabs(benchmark::State& bench) {
  Fixture f;
  for (int64_t i = 0; i < bench.range(0); ++i) {
    TabSession t = tab("chrome", static_cast<uint64_t>(i + 1), false);
    t.tab.duration_ms = 600'000;
    // The times fall by 1 ms per tab, so they are all different and the first tab is the most
    // recent.
    t.tab.last_played_at = f.clock->wall_ - 1000 - i;
    f.tabs->tabs.push_back(std::move(t));
  }
  for (auto _ : bench) {
    auto target = pick_key_target_for_play_pause(f.state, f.now());
    benchmark::DoNotOptimize(target);
  }
  // Gives the tab count as N for the curve that Complexity() fits; without it the fit has no size
  // to work with.
  bench.SetComplexityN(bench.range(0));
}
// Runs with 100, 1000, 10000 and 100000 tabs. Growth faster than linear shows up in the fitted
// complexity.
BENCHMARK(BM_play_pause_key_over_paused_tabs)
    ->RangeMultiplier(10)
    ->Range(100, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace tunewell::testing
