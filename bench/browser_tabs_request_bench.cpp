// Round trip of one tab request: the engine's tab source queues a
// "media.control" on the tab server, a loopback WebSocket client answers
// "ok" at once, the answer ends the request. Reports the median and the
// 99th percentile of the round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "browser_tabs/requests.hpp"
#include "browser_tabs/server.hpp"
#include "support/log.hpp"
#include "common/ws_client.hpp"

namespace {

using namespace tunewell;
using namespace std::chrono_literals;

void BM_TabRequestRoundTrip(benchmark::State& state) {
  (void)tw::log::init({tw::log::Level::Warn, true, {}, 40000, 1});
  auto hub = std::make_shared<TabHub>();
  std::promise<uint16_t> bound;
  TabServer server(hub, {0, 5000ms, [&](uint16_t p) { bound.set_value(p); }});
  std::thread serving([&] { server.run(); });
  uint16_t port = bound.get_future().get();

  std::atomic<bool> done{false};
  std::thread browser([&] {
    testing::WsClient client(port);
    client.send(
        R"({"type":"media.tabs","payload":{"browser":"Chrome","tabs":[{"tabId":1,"url":"u",)"
        R"("title":"t","playing":true,"positionMs":1,"durationMs":9,"updatedAt":1,)"
        R"("canSeek":true,"canNext":true,"canPrev":true}]}})");
    while (!done) {
      // The read gives up after 100 ms so that the loop looks at done again even when no message
      // comes.
      auto text = client.read(100ms);
      if (!text) continue;
      auto id = tw::json::parse(*text)->find("id")->as_string();
      client.send(R"({"v":1,"type":"ok","id":")" + id + R"(","payload":{}})");
    }
    client.close();
  });
  // Requests start only once the browser's report has reached the hub; before that the hub has no
  // tab to address.
  HubTabSource tabs(hub);
  while (tab_snapshot(*hub).empty()) std::this_thread::sleep_for(1ms);

  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = tabs.tab_request("chrome!tab1", TabAction{"pause", {}, {}});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!result) state.SkipWithError(result.error().c_str());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  // For 5000 samples this is index 4950 of the sorted times; the min keeps the index inside the
  // vector.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];

  done = true;
  browser.join();
  server.stop();
  serving.join();
  for (;;) {
    {
      // The inner scope releases the lock before the sleep, so connections that are closing can
      // take it.
      std::lock_guard lock(hub->mutex);
      if (hub->connections.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
}
// The fixed count avoids trial runs to find one, each of which would set up the server and client
// again.
BENCHMARK(BM_TabRequestRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
