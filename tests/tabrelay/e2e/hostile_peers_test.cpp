// tabrelay against peers that are stuck, slow or hostile: none of them may
// stall the relay, hold its memory or turn its debug server off.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <thread>

#include "common/other_user.hpp"
#include "common/relay_harness.hpp"
#include "common/temp_dir.hpp"
#include "common/wait.hpp"
#include "extension.hpp"

namespace tabrelay::e2e {
namespace {

std::map<std::string, std::string> env(const std::string& app, const std::string& media,
                                       unsigned short debug_port = 0) {
  std::map<std::string, std::string> vars = {{"APP_WS", app},
                                             {"SOLVIK_WS", refused_url()},
                                             {"MEDIA_WS", media},
                                             {"BRIDGE_BROWSER", "Chrome"}};
  if (debug_port != 0) {
    vars["SIDE_CAR_DEBUG_WS"] = "1";
    vars["DEBUG_WS_PORT"] = std::to_string(debug_port);
  }
  return vars;
}

// A WebSocket server on 127.0.0.1 that completes the opening handshake and
// then never reads, with a small receive buffer: a side that stalls.
class StalledServer {
 public:
  StalledServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        auto ws = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(
            std::move(socket));
        ws->accept(ec);
        if (!ec) ++accepted_;
        held_.push_back(std::move(ws));
      }
    });
  }
  ~StalledServer() {
    // Wakes the blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::vector<std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>>
      held_;  // the thread's own
  std::thread thread_;
};

class HostilePeers : public ::testing::Test {
 protected:
  TestIo io;
};

TEST_F(HostilePeers, AnAppSideThatNeverAnswersTheHandshakeIsAFailedAttempt) {
  SilentServer app;
  WsServer media(io);
  RelayProcess relay(env(app.url(), media.url()));
  auto m = media.accept_announced();
  ASSERT_TRUE(m);
  ASSERT_TRUE(relay.read_frame());  // the Media side's presence
  // More than the App queue holds: what finds it full is dropped, and the
  // reader goes on.
  for (int i = 0; i < 300; ++i) relay.send(R"({"type":"for.app"})");
  relay.send(R"({"type":"media.after"})");
  EXPECT_EQ(m->next_text(30s), R"({"type":"media.after"})");
  EXPECT_TRUE(relay.wait_log("[sidecar] unable to connect to app ws " + app.url() +
                                 ": The socket was closed due to a timeout, retrying in 1s\n",
                             30s))
      << relay.log();
  EXPECT_GE(app.accepted(), 1);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST_F(HostilePeers, AnAppSideThatStopsReadingDropsOnlyItsOwnConnection) {
  StalledServer app;
  WsServer solvik(io);
  WsServer media(io);
  RelayProcess relay({{"APP_WS", app.url()},
                      {"SOLVIK_WS", solvik.url()},
                      {"MEDIA_WS", media.url()},
                      {"BRIDGE_BROWSER", "Chrome"}});
  auto s = solvik.accept_announced();
  auto m = media.accept_announced();
  ASSERT_TRUE(s && m);
  // Unaddressed texts go to the App side (and a copy to Solvik): far more
  // than its queue and the socket buffers hold. Between them, texts for
  // the Media side.
  const std::string pad(64 * 1024, 'p');
  constexpr int kTexts = 600;
  std::thread writer([&] {
    for (int i = 0; i < kTexts; ++i) {
      relay.send(fmt::format(R"({{"type":"for.app","i":{},"pad":"{}"}})", i, pad));
      relay.send(fmt::format(R"({{"type":"media.n","i":{}}})", i));
    }
  });
  int media_got = 0;
  while (media_got < kTexts) {
    auto text = m->next_text(60s);
    if (!text) break;
    if (*text == fmt::format(R"({{"type":"media.n","i":{}}})", media_got)) ++media_got;
  }
  writer.join();
  EXPECT_EQ(media_got, kTexts) << relay.log();
  // Solvik is not held up either. Of its copies of the padding, those it
  // could not take in time were dropped: a text sent now reaches it once it
  // has taken what is queued.
  bool solvik_last = false;
  for (auto until = Clock::now() + 30s; !solvik_last && Clock::now() < until;) {
    relay.send(R"({"type":"last"})");
    while (auto text = s->next_text(100ms)) {
      if (*text == R"({"type":"last"})") {
        solvik_last = true;
        break;
      }
    }
  }
  EXPECT_TRUE(solvik_last) << "Solvik was held up";
  EXPECT_TRUE(
      relay.wait_log("[sidecar] app ws did not take a message within 5s; reconnecting\n", 30s))
      << relay.log();
  EXPECT_TRUE(tw::test::wait_until([&] { return app.accepted() >= 2; }, 30s))
      << "the App side was not reached again";
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST_F(HostilePeers, ALoopbackServerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
  const unsigned short port = free_port();
  // A listener of user nobody that takes one connection and tells how much
  // reached it.
  const std::string listener = fmt::format(
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '"
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.1\", {})); s.listen(); print(\"ready\", flush=True)\n"
      "c,_=s.accept(); c.settimeout(5)\n"
      "try: print(\"got\", len(c.recv(4096)), flush=True)\n"
      "except Exception: print(\"timed out\", flush=True)\n'",
      port);
  FILE* out = ::popen(listener.c_str(), "r");
  ASSERT_TRUE(out);
  char line[64] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  ASSERT_STREQ(line, "ready\n");
  RelayProcess relay(env(fmt::format("ws://127.0.0.1:{}", port), refused_url()));
  EXPECT_TRUE(relay.wait_log(fmt::format("[sidecar] unable to connect to app ws ws://127.0.0.1:{}: "
                                         "the server belongs to user 65534, not to us, retrying",
                                         port),
                             30s))
      << relay.log();
  // It was reached, and nothing was written to it.
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  EXPECT_STREQ(line, "got 0\n");
  EXPECT_EQ(::pclose(out), 0);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST_F(HostilePeers, AStalledAppSideCostsOnlyItsOwnMessages) {
#if defined(__SANITIZE_THREAD__)
  // The test counts what arrives on time while the relay reads 3 MB/s; the
  // sanitizer's slowdown makes that flood outrun the reader itself.
  GTEST_SKIP() << "times the relay's reading, which ThreadSanitizer slows down many times over";
#endif
  StalledServer app;
  WsServer media(io);
  RelayProcess relay(env(app.url(), media.url()));
  auto m = media.accept_announced();
  ASSERT_TRUE(m);
  ASSERT_TRUE(relay.read_frame());  // the Media side's presence
  // A tab report every 200 ms for 20 s, each followed by forty texts of
  // 16 KiB, unaddressed (and no JSON: the relay has nothing to parse): they
  // go to the App side that never reads, and fill its socket and its queue
  // within a few seconds of every new connection.
  constexpr int kReports = 100;
  constexpr auto kPeriod = 200ms;
  const std::string pad(16 * 1024, 'p');
  const auto started = Clock::now();
  std::thread extension([&] {
    for (int i = 0; i < kReports; ++i) {
      std::this_thread::sleep_until(started + i * kPeriod);
      relay.send(fmt::format(R"({{"type":"media.tabs","payload":{{"i":{}}}}})", i));
      for (int j = 0; j < 40; ++j) relay.send(pad);
    }
  });
  int through = 0;
  const auto due = started + kReports * kPeriod + 1s;
  while (through < kReports) {
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto text = m->next_text(left);
    if (!text) break;
    through += text->starts_with(R"({"type":"media.tabs")");
  }
  std::printf("%d of %d tab reports reached the Media side while the App side stalled\n", through,
              kReports);
  EXPECT_GE(through, 90) << relay.log();
  extension.join();
  EXPECT_GE(app.accepted(), 1);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST_F(HostilePeers, ADebugClientOfAnotherUserGetsNoHandshake) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  WsServer app(io);
  const unsigned short port = free_port();
  RelayProcess relay(env(app.url(), refused_url(), port));
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  auto ours = debug_client(io, port);
  ASSERT_TRUE(ours);
  const auto answer = tw::test::opening_answer_as(tw::test::kNobody, port);
  ASSERT_TRUE(answer) << "the client of another user did not run";
  EXPECT_EQ(*answer, "") << "the debug server answered another user";
  EXPECT_TRUE(relay.wait_log("[sidecar] debug ws client refused: it belongs to user 65534\n"))
      << relay.log();
  // Nothing of the traffic went to it; our own client still sees it.
  relay.send(R"({"type":"for.app"})");
  std::optional<std::string> mirrored;
  while ((mirrored = ours->next_text()) && *mirrored == "sync") {
  }
  EXPECT_EQ(mirrored, R"({"type":"for.app"})");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(HostilePeers, AFloodOfLocalRequestsKeepsTheLogAndStartsFewPrograms) {
  const tw::test::TempDir bin("tabrelay-flood-osascript");
  const auto calls = bin / "calls";
  bin.write_program("osascript", "#!/bin/sh\necho run >> '" + calls.string() + "'\n");
  auto vars = env(refused_url(), refused_url());
  vars["PATH"] = bin.path().string() + ":" + ::getenv("PATH");
  RelayProcess relay(vars);
  ASSERT_TRUE(relay.wait_log("[sidecar] Browser: Chrome\n"));

  const auto started = Clock::now();
  constexpr int kRequests = 100000;
  // Every 20th asks to raise a window: 5000 requests that could each start
  // a program, among 95000 that could each write a line.
  for (int i = 0; i < kRequests; ++i) {
    relay.send(i % 20 == 0 ? R"({"type":"focus.window","payload":{"browser":"Safari"}})"
                           : R"({"type":"windows.list.request"})");
  }
  relay.send(R"({"type":"browser.name"})");  // answered once every request before it has run
  ASSERT_TRUE(relay.read_frame(120s));
  const auto elapsed = Clock::now() - started;

  const std::string record = tw::test::read_text(calls);
  const auto runs = static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n'));
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(relay.dir())) {
    if (entry.path().filename().string().starts_with(".\\log")) logs.push_back(entry.path());
  }
  const std::string log = relay.log();
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n';
  std::printf("%d local requests in %.1f s: osascript started %zu times, %zu log lines\n",
              kRequests, std::chrono::duration<double>(elapsed).count(), runs, lines);
  EXPECT_GE(runs, 1u);
  EXPECT_LE(runs, 1 + static_cast<std::size_t>(elapsed / kFocusInterval));
  ASSERT_EQ(logs.size(), 1u) << "the log was moved aside";
  EXPECT_NE(log.find("[sidecar] Connection ID: "), std::string::npos) << log;
  // Lines are bounded per minute (a slow run takes several), never by the
  // number of requests.
  const auto minutes = 1 + static_cast<std::size_t>(elapsed / std::chrono::minutes(1));
  EXPECT_LE(lines, 100u * minutes) << log;
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST(RelayLogs, FifteenStartsLeaveTheNewestTenFiles) {
  char pattern[] = "/tmp/tabrelay-logs-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  auto count_logs = [&] {
    std::size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      logs += entry.path().filename().string().starts_with(".\\log");
    }
    return logs;
  };
  const std::map<std::string, std::string> vars = {
      {"APP_WS", refused_url()}, {"SOLVIK_WS", refused_url()}, {"MEDIA_WS", refused_url()}};
  {
    // One relay runs throughout: its file stays though it is the oldest.
    RelayProcess running(vars, std::nullopt, dir);
    ASSERT_TRUE(running.wait_log("[sidecar] Connection ID: "));
    ASSERT_EQ(count_logs(), 1u);
    const auto first = std::filesystem::directory_iterator(dir)->path();
    for (int i = 0; i < 15; ++i) {
      RelayProcess relay(vars, std::nullopt, dir);
      ASSERT_TRUE(relay.wait_log("[sidecar] Connection ID: "));
      relay.close_stdin();
      ASSERT_EQ(relay.wait_exit(30s), 0);
      std::this_thread::sleep_for(10ms);  // distinct modification times
    }
    EXPECT_EQ(count_logs(), 10u);
    EXPECT_TRUE(std::filesystem::exists(first));
    running.close_stdin();
    EXPECT_EQ(running.wait_exit(30s), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HostilePeers, AMessageOverTheBrowsersLimitIsNotWritten) {
  WsServer app(io);
  RelayProcess relay(env(app.url(), refused_url()));
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  ASSERT_TRUE(relay.read_frame());
  // Texts that are no JSON are relayed all the same, and cost the relay
  // no parsing (this test also runs under ThreadSanitizer).
  const std::string over(1024 * 1024 + 1, 'x');
  const std::string limit(1024 * 1024, 'y');
  ASSERT_TRUE(a->send(over));
  ASSERT_TRUE(a->send(limit));
  ASSERT_TRUE(a->send(R"({"type":"after"})"));
  EXPECT_EQ(relay.read_frame(30s), limit);
  EXPECT_EQ(relay.read_frame(30s), R"({"type":"after"})");
  EXPECT_TRUE(relay.wait_log(
      "[sidecar] app message of 1048577 bytes is over the browser's limit, not sent\n", 30s));
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(HostilePeers, TheDebugServerKeepsServingAfterAnyFailedOpening) {
  WsServer app(io);
  const unsigned short port = free_port();
  RelayProcess relay(env(app.url(), refused_url(), port));
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  ASSERT_TRUE(debug_client(io, port));
  // A connection that never sends its request holds nobody up.
  const int idle = raw_connect(port);
  ASSERT_GE(idle, 0);

  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* what;
    std::string request;  // empty: connect and close at once
    std::string answer;   // how the answer starts
  };
  const std::vector<Case> cases = {
      {"a web page", upgrade + "Origin: https://example.com\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"a plain request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 "},
      {"a malformed request", "\x16\x03\x01 hello\r\n\r\n", ""},
      {"a bare connect", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.request.empty()) {
      const int fd = raw_connect(port);
      ASSERT_GE(fd, 0);
      ::close(fd);
    } else {
      EXPECT_TRUE(raw_exchange(port, c.request).starts_with(c.answer));
    }
    ASSERT_TRUE(debug_client(io, port));
  }
  EXPECT_TRUE(relay.wait_log("[sidecar] debug ws client refused: browser pages may not connect\n"));
  // The silent one is closed at its deadline.
  EXPECT_TRUE(read_until_closed(idle, 30s));
  ::close(idle);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(HostilePeers, ADebugClientThatFallsBehindIsDropped) {
  WsServer app(io);
  const unsigned short port = free_port();
  RelayProcess relay(env(app.url(), refused_url(), port));
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  ASSERT_TRUE(relay.read_frame());
  auto keeping_up = debug_client(io, port);
  ASSERT_TRUE(keeping_up);
  const int stalled = raw_connect(port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(raw_ws_handshake(stalled));
  // Make sure the stalled client is registered before the flood: it sends
  // one masked text, which the relay mirrors to the client that reads.
  const unsigned char frame[] = {0x81, 0x84, 1, 2, 3, 4, 's' ^ 1, 't' ^ 2, 'u' ^ 3, 'c' ^ 4};
  ASSERT_EQ(::send(stalled, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
  while (auto text = keeping_up->next_text()) {
    if (*text == "stuc") break;
  }

  // 40 MiB from the App side: each text is mirrored to both clients.
  constexpr int kTexts = 40;
  const std::string text(1024 * 1024 - 100, 'x');  // no JSON: nothing to parse
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_TRUE(a->send(text));
    ASSERT_EQ(relay.read_frame(30s), text);
  }
  int mirrored = 0;
  while (mirrored < kTexts) {
    auto got = keeping_up->next_text(30s);
    ASSERT_TRUE(got);
    if (got->size() == text.size()) ++mirrored;
  }
  // The stalled client was closed with part of it unsent.
  EXPECT_TRUE(relay.wait_log("[sidecar] debug ws client dropped: it fell behind\n", 30s));
  auto got = read_until_closed(stalled, 30s);
  ASSERT_TRUE(got);
  EXPECT_LT(*got, kTexts * text.size());
  ::close(stalled);
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

}  // namespace
}  // namespace tabrelay::e2e
