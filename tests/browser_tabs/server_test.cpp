/*
 * Runs TabServer on real loopback sockets. The fixture starts run() on a thread of its own, learns
 * the port through on_listening, and shares one TabHub with the server, so tests connect as
 * clients and then look at the hub and the log. Because the server acts on other threads, most
 * effects are awaited by polling with eventually(), and the hub's maps are read under its mutex.
 * Later tests put the server in a process with few descriptors or in front of a port that is
 * already taken.
 */
#include "browser_tabs/server.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "browser_tabs/requests.hpp"
#include "common/other_user.hpp"
#include "common/ws_client.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// Polls about every 5 ms, so `done` may run many times and has to bear that. The last call after
// the limit gives a condition that came true during the final sleep its chance.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

const char* kTab =
    R"({"tabId":12,"url":"https://a.example/x","title":"Song","playing":true,"positionMs":1000,)"
    R"("durationMs":60000,"updatedAt":1,"canSeek":true,"canNext":true,"canPrev":false})";

std::string tabs_report(const char* browser) {
  return fmt::format(R"({{"v":1,"type":"media.tabs","payload":{{"browser":"{}","tabs":[{}]}}}})",
                     browser, kTab);
}

// The options of a server on any free port.
TabServerOptions free_port() {
  TabServerOptions options;
  options.port = 0;
  return options;
}

class TabServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(free_port()); }

  void start(TabServerOptions options) {
    // std::function needs a callable that can be copied and a promise can't be, so the callback
    // shares it through a pointer.
    auto bound = std::make_shared<std::promise<uint16_t>>();
    port_ready = bound->get_future();
    options.on_listening = [bound](uint16_t p) { bound->set_value(p); };
    server = std::make_unique<TabServer>(hub, std::move(options));
    thread = std::thread([this] { server->run(); });
  }
  // The order matters: run() uses the old server until the join, and assigning to a thread that is
  // still joinable ends the program. The cached port is cleared so that port() waits for the new
  // server's. The hub is kept.
  void restart(TabServerOptions options) {
    server->stop();
    thread.join();
    port_.reset();
    start(std::move(options));
  }
  // Blocks until the server listens. A future gives its value once, so the port is cached.
  uint16_t port() {
    if (!port_) port_ = port_ready.get();
    return *port_;
  }

  void TearDown() override {
    server->stop();
    thread.join();
    // The hub has to be empty after the join; a leftover entry would mean a connection that wasn't
    // removed at its end.
    EXPECT_TRUE(eventually([&] { return connections() == 0; }))
        << "a connection outlived its client";
  }

  std::size_t connections() {
    std::lock_guard lock(hub->mutex);
    return hub->connections.size();
  }
  bool logged(const tw::log::Capture& capture, const std::string& text) {
    return eventually([&] { return capture.contains(text); });
  }

  std::shared_ptr<TabHub> hub = std::make_shared<TabHub>();
  std::unique_ptr<TabServer> server;
  std::thread thread;
  std::future<uint16_t> port_ready;
  std::optional<uint16_t> port_;
};

TEST_F(TabServerTest, RequestsFromWebPagesAreRefused) {
  tw::log::Capture capture;
  // What counts is that an Origin header is there, not its value: even "null" and an empty one are
  // refused.
  for (const char* origin : {"https://evil.example", "null", ""}) {
    SCOPED_TRACE(origin);
    auto answer = testing::raw_upgrade(port(), std::string(origin));
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_EQ(answer.reason(), "Forbidden");
    EXPECT_EQ(answer.body(), "browser pages may not connect");
  }
  EXPECT_TRUE(logged(capture, "refused a browser tabs connection: HTTP error: 403 Forbidden"));
  EXPECT_EQ(connections(), 0u);

  // Without an Origin header, as a program outside a browser connects, the upgrade goes through
  // with 101.
  EXPECT_EQ(testing::raw_upgrade(port(), std::nullopt).result_int(), 101);

  // Not an upgrade at all: the WebSocket layer refuses it by its own rules.
  testing::net::io_context io;
  testing::net::ip::tcp::socket raw(io);
  raw.connect({testing::net::ip::address_v4::loopback(), port()});
  testing::http::request<testing::http::empty_body> plain{testing::http::verb::get, "/", 11};
  plain.set(testing::http::field::host, "127.0.0.1");
  testing::http::write(raw, plain);
  // The 403 lines of the loop above start the same way, so the line for the plain GET is told
  // apart by lacking that number. It has to be a warning.
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : capture.lines()) {
      if (line.message.starts_with("refused a browser tabs connection: ") &&
          line.message.find("403") == std::string::npos) {
        return line.level == tw::log::Level::Warn;
      }
    }
    return false;
  }));
}

TEST_F(TabServerTest, ConnectionsReportTabsIgnoreOtherMessagesAndLeaveCleanly) {
  tw::log::Capture capture;
  WsClient chrome(port());
  ASSERT_FALSE(chrome.error) << chrome.error.message();
  ASSERT_TRUE(eventually([&] { return connections() == 1; }));
  {
    std::lock_guard lock(hub->mutex);
    EXPECT_EQ(hub->connections.begin()->first, 1u);  // the first id of a run
  }
  chrome.send(R"({"v":1,"type":"presence.status","payload":{"browser":"Chrome"}})");
  // The binary message and the ping must be passed over without ending the connection. The report
  // sent after them shows that: its tab could not reach the snapshot otherwise.
  chrome.send_binary("\x01\x02");
  chrome.ping();
  chrome.send(tabs_report("Chrome"));
  ASSERT_TRUE(eventually([&] { return tab_snapshot(*hub).size() == 1; }));
  EXPECT_EQ(tab_snapshot(*hub)[0].id, "chrome!tab12");
  EXPECT_TRUE(capture.contains("Chrome connected"));
  EXPECT_TRUE(capture.contains(R"(chrome tab 12: "Song" at https://a.example/x)"));

  chrome.close();
  EXPECT_TRUE(logged(capture, "chrome disconnected"));
  EXPECT_TRUE(tab_snapshot(*hub).empty());
  // A proper close gives only the disconnect line. The client dropped below gets a second line
  // with the reason.
  EXPECT_FALSE(capture.contains("browser tabs connection closed"));

  // Dropped without a close message; never named.
  WsClient unnamed(port());
  ASSERT_TRUE(eventually([&] { return connections() == 1; }));
  unnamed.drop();
  EXPECT_TRUE(logged(capture, "a browser disconnected"));
  EXPECT_TRUE(capture.contains("browser tabs connection closed: "));
}

TEST_F(TabServerTest, AMessageOverTheLimitEndsTheConnection) {
  tw::log::Capture capture;
  WsClient client(port());
  ASSERT_TRUE(eventually([&] { return connections() == 1; }));
  // One byte over the limit. The content doesn't matter, as the size alone has to end the
  // connection.
  client.send(std::string(kMaxBrowserMessage + 1, ' '));
  EXPECT_FALSE(client.read());  // the server's close
  EXPECT_TRUE(logged(capture, "a browser disconnected"));
  EXPECT_TRUE(capture.contains("browser tabs connection closed: "));
}

// A tab request made from this thread (as the engine does) while `client`
// holds the tab; `answer` runs on the client's side with the request text.
template <class Answer>
tw::Result<void> request_through(TabHub& hub, WsClient& client, Answer answer) {
  // tab_request blocks until it is answered or gives up, so it runs on a second thread while this
  // one plays the browser. If no text arrives, `answer` isn't called and the result is the
  // request's own failure.
  auto result = std::async(std::launch::async, [&] {
    return tab_request(hub, "chrome!tab12", tab_action_payload({"pause", {}, {}}));
  });
  auto text = client.read(5s);
  if (text) answer(*text, *tw::json::parse(*text)->find("id"));
  return result.get();
}

TEST_F(TabServerTest, RequestsAndTheirAnswers) {
  WsClient client(port());
  client.send(tabs_report("Chrome"));
  ASSERT_TRUE(eventually([&] { return tab_snapshot(*hub).size() == 1; }));

  std::string seen;
  // The connection took number 1, so the first request is media-2.
  auto ok = request_through(*hub, client, [&](const std::string& text, const tw::json::Value& id) {
    seen = text;
    client.send(fmt::format(R"({{"v":1,"type":"ok","id":"{}","payload":{{}}}})", id.as_string()));
  });
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_EQ(
      seen,
      R"({"id":"media-2","payload":{"action":"pause","tabId":12},"type":"media.control","v":1})");

  auto refused = request_through(*hub, client, [&](const std::string&, const tw::json::Value& id) {
    client.send(fmt::format(R"(["error","{}",{{"error":"no_handler"}}])", id.as_string()));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the page has no previous / next track");

  // Another local program may not answer for the browser.
  WsClient intruder(port());
  ASSERT_TRUE(eventually([&] { return connections() == 2; }));
  // The intruder sends a failure with the right id on the wrong connection. The 200 ms let the
  // server handle it before the real answer; had it been accepted, the result would be the error
  // "x" and not a success.
  auto guarded = request_through(*hub, client, [&](const std::string&, const tw::json::Value& id) {
    intruder.send(
        fmt::format(R"({{"type":"error","id":"{}","payload":{{"error":"x"}}}})", id.as_string()));
    std::this_thread::sleep_for(200ms);
    client.send(fmt::format(R"({{"type":"ok","id":"{}"}})", id.as_string()));
  });
  EXPECT_TRUE(guarded) << guarded.error();
  intruder.close();

  // Too late: the request has failed, the answer finds nothing.
  std::string late_id;
  // Only notes the id and sends nothing, so the request runs into its timeout before the answer
  // goes out.
  auto late = request_through(*hub, client, [&](const std::string&, const tw::json::Value& id) {
    late_id = id.as_string();
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the tab didn't answer");
  client.send(fmt::format(R"({{"type":"ok","id":"{}"}})", late_id));
  client.send(tabs_report("Chrome"));  // still served after the stray answer
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(hub->mutex);
    return hub->pending.empty();
  }));
  client.close();
}

TEST_F(TabServerTest, ARequestWhoseConnectionDropsWaitsItsFullTime) {
  WsClient client(port());
  client.send(tabs_report("Chrome"));
  ASSERT_TRUE(eventually([&] { return tab_snapshot(*hub).size() == 1; }));
  auto started = std::chrono::steady_clock::now();
  // The client drops after it has read the request, so the request is already waiting. Losing the
  // connection doesn't wake it; a new request afterwards fails at once, since no tab is found.
  auto result = request_through(*hub, client,
                                [&](const std::string&, const tw::json::Value&) { client.drop(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the tab didn't answer");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kTabRequestWait);
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
  auto gone = tab_request(*hub, "chrome!tab12", tw::json::Value());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "chrome!tab12 has no media session anymore");
}

// A connected socket that sends nothing (or what the test writes).
struct RawPeer {
  explicit RawPeer(uint16_t port) : socket(io) {
    socket.connect({testing::net::ip::address_v4::loopback(), port}, ec);
  }
  // True once the server has closed its end (EOF or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    // A blocking read would wait past the limit on a peer that stays open and silent. Received
    // bytes are thrown away; an error other than would_block counts as closed. The socket stays
    // non-blocking afterwards.
    socket.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + limit;
    char byte;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code read_ec;
      socket.read_some(testing::net::buffer(&byte, 1), read_ec);
      if (read_ec && read_ec != testing::net::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Declared before the socket, which is built on it and has to be destroyed first.
  testing::net::io_context io;
  testing::net::ip::tcp::socket socket;
  boost::system::error_code ec;
};

// The app quitting with connections in every state: one still before its
// opening request, one that reported tabs, one whose writer is stuck on a
// peer that reads nothing. run() returns at once with every connection
// ended and its thread joined.
TEST_F(TabServerTest, StopEndsEveryConnectionAndJoinsItsThread) {
  TabServerOptions options = free_port();
  // Longer than the test runs, so the silent peer can only be ended by stop() and not by its
  // deadline.
  options.handshake_deadline = 30s;
  restart(options);
  RawPeer silent(port());
  ASSERT_FALSE(silent.ec);
  WsClient reporting(port());
  ASSERT_FALSE(reporting.error);
  reporting.send(tabs_report("Chrome"));
  WsClient stuck(port());
  ASSERT_FALSE(stuck.error);
  // The silent peer isn't counted: a connection enters the hub only after its opening request,
  // which leaves the reporting and the stuck one.
  ASSERT_TRUE(eventually([&] { return connections() == 2 && tab_snapshot(*hub).size() == 1; }));
  {
    std::lock_guard lock(hub->mutex);
    for (auto& [id, connection] : hub->connections) {
      // The stuck client is the one without a label, as it reported nothing. 16 texts of 1 MiB are
      // meant to be more than the socket buffers take, so its writer has to wait.
      if (connection.browser_label.empty()) {
        for (int i = 0; i < 16; ++i) connection.outgoing->push(std::string(1 << 20, 'x'));
      }
    }
  }
  std::this_thread::sleep_for(300ms);  // the writer fills the socket and waits

  const auto stopping = std::chrono::steady_clock::now();
  server->stop();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_EQ(connections(), 0u) << "every connection ended with run()";
  EXPECT_TRUE(tab_snapshot(*hub).empty());
  EXPECT_TRUE(silent.closed_within(2s));
  EXPECT_FALSE(reporting.read(2s));
  start(free_port());  // for TearDown
}

TEST_F(TabServerTest, ConnectionsOverTheCapAreClosedAtOnceAndIdleOnesAtTheDeadline) {
  TabServerOptions options = free_port();
  options.max_connections = 2;
  options.handshake_deadline = 1500ms;
  restart(options);
  tw::log::Capture capture;
  // Two bare sockets are enough to reach the cap: it counts connections that have not sent an
  // opening request yet.
  RawPeer first(port()), second(port());
  ASSERT_FALSE(first.ec || second.ec);
  std::this_thread::sleep_for(200ms);  // both taken by the server
  std::vector<std::unique_ptr<RawPeer>> refused;
  for (int i = 0; i < 20; ++i) refused.push_back(std::make_unique<RawPeer>(port()));
  // The limit of 1000 ms is below the deadline of 1500 ms, so a refused peer can't pass by merely
  // waiting for that.
  for (auto& peer : refused) EXPECT_TRUE(peer->closed_within(1000ms));
  EXPECT_TRUE(logged(capture, "refused a browser tabs connection: 2 are open already"));
  std::size_t refusal_lines = 0;
  for (const auto& line : capture.lines()) {
    refusal_lines += line.message.starts_with("refused a browser tabs connection: 2 are open");
  }
  EXPECT_EQ(refusal_lines, 1u) << "one line for a burst of refusals";

  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_TRUE(second.closed_within(5s));
  EXPECT_TRUE(
      logged(capture, "refused a browser tabs connection: no opening request within 1500 ms"));
  EXPECT_TRUE(
      eventually([&] { return testing::raw_upgrade(port(), std::nullopt).result_int() == 101; }));
}

TEST_F(TabServerTest, AnOpeningRequestDrippedSlowlyIsCutAtTheDeadline) {
  TabServerOptions options = free_port();
  options.handshake_deadline = 500ms;
  restart(options);
  tw::log::Capture capture;
  RawPeer drip(port());
  ASSERT_FALSE(drip.ec);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  bool cut = false;
  // One byte about every 100 ms for at most 6 s, against a deadline of 500 ms: arriving bytes must
  // not extend it. The text is 40 bytes long without an empty line, and the 20 bytes repeated
  // after it add none, so the request is not complete at any point.
  for (std::size_t i = 0; i < 60 && !cut; ++i) {
    boost::system::error_code ec;
    testing::net::write(drip.socket, testing::net::buffer(&request[i % request.size()], 1), ec);
    cut = ec || drip.closed_within(100ms);
  }
  EXPECT_TRUE(cut) << "still open after 6 s of one byte every 100 ms";
  EXPECT_TRUE(
      logged(capture, "refused a browser tabs connection: no opening request within 500 ms"));
}

TEST_F(TabServerTest, FailedOpeningsAreLoggedAFewTimesAMinute) {
  tw::log::Capture capture;
  for (int i = 0; i < 40; ++i) {
    RawPeer bare(port());
    testing::net::write(bare.socket, testing::net::buffer(std::string("junk\r\n\r\n")), bare.ec);
    EXPECT_TRUE(bare.closed_within(5s));
  }
  EXPECT_EQ(testing::raw_upgrade(port(), std::nullopt).result_int(), 101);
  std::size_t refusals = 0;
  for (const auto& line : capture.lines()) {
    refusals += line.message.starts_with("refused a browser tabs connection: ");
  }
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 10u);
}

// The server alone in a process of its own, under a low descriptor limit:
// started by the test below through this binary.
TEST(TabServerUnderLimit, Serve) {
  // In a normal run of the suite the variable isn't set and the test skips itself; the parent test
  // sets it for the child.
  const char* port_file = std::getenv("TW_TAB_SERVER_PORT_FILE");
  if (!port_file) GTEST_SKIP() << "run by ServesThroughAFloodOfIdleConnections";
  // Soft and hard limit, set before the server opens its first socket.
  rlimit limit{96, 96};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  TabServerOptions options = free_port();
  options.handshake_deadline = 2000ms;
  options.on_listening = [&](uint16_t port) { std::ofstream(port_file) << port << "\n"; };
  TabServer server(std::make_shared<TabHub>(), options);
  server.run();
}

TEST(TabServerUnderLimit, ServesThroughAFloodOfIdleConnections) {
  const std::string port_file =
      ::testing::TempDir() + "tab_server_port_" + std::to_string(::getpid());
  // A file left from an earlier run would make the parent connect to an old port.
  std::remove(port_file.c_str());
  std::string filter = "--gtest_filter=TabServerUnderLimit.Serve";
  std::string env_port = "TW_TAB_SERVER_PORT_FILE=" + port_file;
  // UBSan's type check reads memory through a pipe, which the exhausted
  // server cannot make, and then reports every object as of no type: the
  // child runs without halt_on_error, so that check (recoverable, unlike
  // the others) only prints there.
  char* argv[] = {const_cast<char*>("server"), filter.data(), nullptr};
  // This is the child's whole environment; nothing of the parent's is passed on.
  char* envp[] = {env_port.data(), nullptr};
  pid_t child = 0;
  // Starts this same test binary again, with the filter choosing the one test that serves.
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(port_file);
    return static_cast<bool>(in >> port);
  }));
  // Far more than the server's 96 descriptors: it runs out, refuses, and
  // goes on.
  std::vector<std::unique_ptr<RawPeer>> idle;
  // RawPeer keeps a connect error in `ec` instead of throwing, so the loop goes on whatever the
  // server does with a connection.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawPeer>(port));
  std::this_thread::sleep_for(500ms);
  int status = 0;
  // With WNOHANG, 0 means that the child is still running.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server process ended";
  // Once the idle ones are past their deadline, a client is served.
  EXPECT_TRUE(eventually(
      [&] {
        // An attempt may throw while the server has no descriptor to spare; that counts as "not
        // yet". The idle peers stay open on this side, so room only returns when the server closes
        // them itself. The 15 s leave ample time after its 2 s deadline.
        try {
          return testing::raw_upgrade(port, std::nullopt).result_int() == 101;
        } catch (const std::exception&) {
          return false;
        }
      },
      15s));
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server process ended";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  std::remove(port_file.c_str());
}

TEST_F(TabServerTest, ClientsOfAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  tw::log::Capture capture;
  // No value means that the client could not run, which would prove nothing; an empty text means
  // that it ran and got no answer. The two are checked apart.
  const auto answer = tw::test::opening_answer_as(tw::test::kNobody, port());
  ASSERT_TRUE(answer) << "the client of another user did not run";
  EXPECT_EQ(*answer, "") << "the server answered another user";
  EXPECT_TRUE(logged(capture, "refused a browser tabs connection of user 65534"));
  EXPECT_EQ(connections(), 0u);
  EXPECT_EQ(testing::raw_upgrade(port(), std::nullopt).result_int(), 101);
}

TEST(TabServerPort, ATakenPortWarnsOnceAndIsBoundOnceFree) {
  testing::net::io_context io;
  testing::net::ip::tcp::acceptor blocker(io, {testing::net::ip::address_v4::loopback(), 0});
  uint16_t taken = blocker.local_endpoint().port();

  tw::log::Capture capture;
  auto hub = std::make_shared<TabHub>();
  std::promise<uint16_t> bound;
  // The 50 ms keep the attempts short, so the 400 ms pause below covers several of them and a
  // warning per attempt would show up.
  TabServer server(hub, {taken, 50ms, [&](uint16_t p) { bound.set_value(p); }});
  std::thread thread([&] { server.run(); });
  const std::string warning = fmt::format("browser tabs unavailable, port {} is taken (", taken);
  // The text in the parentheses comes from the system, so only the start and the end of the line
  // are compared.
  auto warnings = [&] {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
      if (line.message.starts_with(warning)) {
        ++count;
        EXPECT_EQ(line.level, tw::log::Level::Warn);
        EXPECT_TRUE(line.message.ends_with("); retrying"));
      }
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return warnings() > 0; }));
  std::this_thread::sleep_for(400ms);  // several attempts more
  EXPECT_EQ(warnings(), 1u);
  blocker.close();
  // The future may be taken after the value was set, as the promise keeps it.
  auto ready = bound.get_future();
  EXPECT_EQ(ready.wait_for(5s), std::future_status::ready);
  // Looked up without waiting, so the line has to be logged before on_listening is called.
  EXPECT_TRUE(capture.contains(fmt::format("waiting for browser tabs on 127.0.0.1:{}", taken)));
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace tunewell
