// The tab server under a hostile neighbour of the same user: how many
// connections it holds under a flood of idle ones, and its memory and the
// time to list the tabs (what a media key does first) while 40 connections
// send reports of 100 tabs with 35 KB titles as fast as they can (with
// 80 KB titles a report is over the largest message and ends its
// connection at once).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_tabs/requests.hpp"
#include "browser_tabs/server.hpp"
#include "common/ws_client.hpp"
#include "engine/sessions.hpp"

namespace {

using namespace std::chrono_literals;
using tunewell::testing::WsClient;
namespace net = tunewell::testing::net;

// Runs the tab server inside this process and loads it in two stages: idle sockets while one
// client tries to upgrade, then report senders while the main thread times snapshots of the shared
// hub. Server, clients and measuring code share one process, so the figures from /proc/self cover
// all of them. The idle sockets are closed before the flood begins, and the senders are joined
// before the results are printed.
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon stops a field from matching a longer name that starts the same way. For "VmRSS:
    // 2048 kB", stoul skips the blanks and stops at the unit, giving 2048.
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// Counts this process's threads, one directory entry each. The difference between two calls stands
// for the connections taken, which holds only while the server gives each connection its own
// thread.
std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Builds one report of about 3.5 MB. Tab ids do not collide between connections, since i stays
// below 1000: connection 3 uses 3000 to 3099.
std::string flood_report(int connection) {
  std::string tabs;
  const std::string title(35 * 1000, 't');
  for (int i = 0; i < 100; ++i) {
    tabs += fmt::format(
        R"({}{{"tabId":{},"url":"https://x.example/{}","title":"{}","playing":true,)"
        R"("positionMs":1000,"durationMs":60000,"updatedAt":1,"canSeek":true,"canNext":true,)"
        R"("canPrev":false}})",
        i ? "," : "", connection * 1000 + i, i, title);
  }
  return fmt::format(R"({{"type":"media.tabs","payload":{{"browser":"b{}","tabs":[{}]}}}})",
                     connection, tabs);
}

}  // namespace

int main() {
  auto hub = std::make_shared<tunewell::TabHub>();
  std::promise<uint16_t> bound;
  tunewell::TabServerOptions options;
  // Port 0 lets the system pick a free port, which on_listening hands over through the promise.
  options.port = 0;
  options.on_listening = [&](uint16_t p) { bound.set_value(p); };
  tunewell::TabServer server(hub, options);
  std::thread listener([&] { server.run(); });
  // Blocks until the server listens, so no client connects too early, and the thread count below
  // already includes the listener.
  const uint16_t port = bound.get_future().get();
  const std::size_t threads_before = threads();

  // 300 idle connections.
  {
    net::io_context io;
    // Declared after io so that the sockets are destroyed first. They stay open to the end of this
    // block, so the client below competes with them.
    std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
    for (int i = 0; i < 300; ++i) {
      auto socket = std::make_unique<net::ip::tcp::socket>(io);
      // With an error code a refused connection does not throw, and the flood goes on.
      boost::system::error_code ec;
      socket->connect({net::ip::address_v4::loopback(), port}, ec);
      idle.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(1s);
    fmt::print("idle flood: 300 connections, {} taken by the server\n", threads() - threads_before);
    auto started = std::chrono::steady_clock::now();
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - started < 15s) {
      try {
        // Status 101 means the WebSocket upgrade went through. An exception counts as not served
        // yet and leads to another try after 100 ms, for up to 15 s.
        served = tunewell::testing::raw_upgrade(port, std::nullopt).result_int() == 101;
      } catch (const std::exception&) {
      }
      if (!served) std::this_thread::sleep_for(100ms);
    }
    fmt::print("a client served after {} ms\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count());
  }

  // 40 flooding connections.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flooders;
  const std::size_t rss_before = status_kib("VmRSS");
  for (int c = 0; c < 40; ++c) {
    flooders.emplace_back([&, c] {
      // Built once before connecting, so the loop below spends its time on sending alone.
      const std::string report = flood_report(c);
      WsClient client(port);
      while (!stop && !client.error && client.send(report)) ++sent;
    });
  }
  std::vector<double> key_ms;
  std::size_t tabs_seen = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    // One sample covers two snapshots and a lookup of the last listed id; the first snapshot is
    // kept to count the tabs.
    auto snapshot = tunewell::tab_snapshot(*hub);
    if (!snapshot.empty())
      (void)tunewell::find_tab(tunewell::tab_snapshot(*hub), snapshot.back().id);
    key_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    tabs_seen = std::max(tabs_seen, snapshot.size());
    std::this_thread::sleep_for(50ms);
  }
  // Read before stop is set, while the senders are still running.
  const std::size_t rss_flood = status_kib("VmRSS");
  // The peak spans the whole life of the process, the idle stage included.
  const std::size_t hwm = status_kib("VmHWM");
  stop = true;
  for (auto& t : flooders) t.join();
  std::sort(key_ms.begin(), key_ms.end());
  fmt::print("report flood: {} reports sent, up to {} tabs listed\n", sent.load(), tabs_seen);
  fmt::print("memory: {} MiB before, {} MiB during (peak {} MiB, clients included)\n",
             rss_before / 1024, rss_flood / 1024, hwm / 1024);
  // The loop above ran at least once, so key_ms is not empty. With an even count the median is the
  // upper of the two middle samples.
  fmt::print("tab list + lookup: median {:.2f} ms, max {:.2f} ms over {} samples\n",
             key_ms[key_ms.size() / 2], key_ms.back(), key_ms.size());
  server.stop();
  listener.join();
  std::fflush(stdout);
  // Ends the process without running destructors or flushing stdio, which is why stdout is flushed
  // just before.
  std::_Exit(0);
}
