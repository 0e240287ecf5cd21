// The browser-tab server while another user crowds the machine: thousands of
// loopback connections of that user fill the TCP table, and sixteen threads
// of it keep the server's port busy. A client of our own user is still
// served at once, and the real tabrelay gets its tab through.
//
// Runs as root in a network namespace of its own (netns.sh): the other user
// is uid 65534, and the crowd stays out of the machine's own table.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "browser_tabs/requests.hpp"
#include "browser_tabs/server.hpp"
#include "common/relay_harness.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 9000;  // 18000 rows in the TCP table
constexpr int kThreads = 16;
constexpr int kProbes = 5;

// Seconds until the server answered a WebSocket upgrade with 101 on a new
// connection; none when it did not.
std::optional<double> time_to_served(uint16_t port) {
  const auto started = Clock::now();
  const int fd = tabrelay::e2e::raw_connect(port);
  const bool served = fd >= 0 && tabrelay::e2e::raw_ws_handshake(fd);
  if (fd >= 0) ::close(fd);
  if (!served) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

template <class F>
bool eventually(F&& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(CrowdedTable, OurClientsAreServedWhileAnotherUserCrowdsTheTable) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the crowd as another user";
  // Room for the crowd's descriptors, which it inherits.
  rlimit files{40000, 40000};
  ::setrlimit(RLIMIT_NOFILE, &files);

  tw::log::Capture capture;
  auto hub = std::make_shared<TabHub>();
  std::promise<uint16_t> bound;
  TabServerOptions options;
  options.on_listening = [&](uint16_t port) { bound.set_value(port); };
  TabServer server(hub, options);
  std::thread serving([&] { server.run(); });
  const uint16_t port = bound.get_future().get();
  ASSERT_EQ(port, kBrowserTabsPort);

  auto crowd = tw::Child::start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", TW_TAB_PEERS, "crowd", std::to_string(kPairs),
                                 std::to_string(kThreads)});
  ASSERT_TRUE(crowd) << crowd.error();
  std::string line;
  ASSERT_EQ((*crowd)->read_line(line, Clock::now() + 120s), tw::Child::Read::Line);
  ASSERT_EQ(line, "ready");
  // The crowd's connectors are at the port.
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("refused a browser tabs connection of user 65534"); }, 30s))
      << "the crowd's connections were not refused by their owner";

  std::vector<double> times;
  for (int i = 0; i < kProbes; ++i) {
    auto served = time_to_served(port);
    ASSERT_TRUE(served) << "probe " << i << " not served";
    times.push_back(*served);
  }
  std::sort(times.begin(), times.end());
  const double median = times[kProbes / 2];
  std::printf("our client served after %.3f s (median of %d; slowest %.3f s)\n", median, kProbes,
              times.back());
  EXPECT_LE(median, 1.0) << "a client of our own user waited behind the crowd";

  // The real tabrelay, whose connection attempt has a deadline of 5 s.
  const auto relay_started = Clock::now();
  tabrelay::e2e::RelayProcess relay({{"APP_WS", tabrelay::e2e::refused_url()},
                                     {"SOLVIK_WS", tabrelay::e2e::refused_url()},
                                     {"MEDIA_WS", fmt::format("ws://127.0.0.1:{}", port)},
                                     {"BRIDGE_BROWSER", "Chrome"}});
  auto greeted = [&] {
    std::lock_guard lock(hub->mutex);
    for (const auto& [id, connection] : hub->connections) {
      if (connection.browser_label == "chrome") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(greeted, 20s)) << relay.log();
  const double relay_in = std::chrono::duration<double>(Clock::now() - relay_started).count();
  relay.send(
      R"({"v":1,"type":"media.tabs","payload":{"tabs":[{"tabId":4,"url":"https://a.example/",)"
      R"("title":"Crowded","playing":true,"positionMs":1000,"durationMs":60000,"updatedAt":1,)"
      R"("canSeek":true,"canNext":false,"canPrev":false}]}})");
  EXPECT_TRUE(eventually([&] { return !tab_snapshot(*hub).empty(); }, 5s)) << relay.log();
  std::printf("tabrelay connected after %.3f s\n", relay_in);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(30s), 0);

  (*crowd)->stop();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tunewell
