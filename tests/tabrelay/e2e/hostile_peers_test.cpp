// tabrelay against peers that are stuck, slow or hostile: none of them may
// stall the relay, hold its memory or turn its debug server off.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/relay_harness.hpp"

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
  // More than the App queue holds: the reader waits for room until the
  // stuck attempt fails and its queue is discarded.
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
