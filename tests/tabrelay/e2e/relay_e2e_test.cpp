// Black-box tests of the tabrelay program: real pipes on its standard input
// and output, real WebSocket servers and debug clients on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/relay_harness.hpp"
#include "extension.hpp"

namespace tabrelay::e2e {
namespace {

const std::regex kPresence(
    R"(\{"payload":\{"browser":"Chrome","connectionId":"[0-9a-f]+-[0-9a-f]+","sidecar":"online","timestamp":[0-9]+\},"type":"presence\.status","v":1\})");

// The environment of a relay labelled Chrome: the given sides, refused ports
// for the others, and the debug server when a port is given.
struct Env {
  std::string app = refused_url();
  std::string solvik = refused_url();
  std::string media = refused_url();
  std::string debug_port = {};

  operator std::map<std::string, std::string>() const {
    std::map<std::string, std::string> env = {
        {"APP_WS", app}, {"SOLVIK_WS", solvik}, {"MEDIA_WS", media}, {"BRIDGE_BROWSER", "Chrome"}};
    if (!debug_port.empty()) {
      env["SIDE_CAR_DEBUG_WS"] = "1";
      env["DEBUG_WS_PORT"] = debug_port;
    }
    return env;
  }
};

// The delays of the "unable to connect" lines of one side, in order.
std::vector<std::string> delays(const std::string& log, const std::string& label) {
  std::vector<std::string> out;
  std::regex line("unable to connect to " + label + " ws [^\n]*, retrying in ([0-9]+s)\n");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The next debug-client text that is not a mirrored "sync".
std::optional<std::string> next_event(Peer& peer) {
  for (;;) {
    auto text = peer.next_text();
    if (!text || *text != "sync") return text;
  }
}

class Relay : public ::testing::Test {
 protected:
  TestIo io;
};

TEST_F(Relay, RoutesMessagesBetweenTheExtensionAndTheThreeSides) {
  WsServer app(io), solvik(io), media(io);
  RelayProcess relay(Env{.app = app.url(), .solvik = solvik.url(), .media = media.url()});
  auto a = app.accept(), s = solvik.accept(), m = media.accept();
  ASSERT_TRUE(a && s && m);
  for (auto* side : {a.get(), s.get(), m.get()}) {
    auto presence = side->next_text();
    ASSERT_TRUE(presence);
    EXPECT_TRUE(std::regex_match(*presence, kPresence)) << *presence;
  }
  for (int i = 0; i < 3; ++i) {
    auto frame = relay.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::regex_match(*frame, kPresence)) << *frame;
  }
  EXPECT_EQ(app.requests_with_origin(), 0);

  // By type: "media." goes to Media only; everything else unaddressed goes
  // to Solvik and App. The sides' queues keep order, so a later text shows
  // that an earlier one did not arrive.
  relay.send(R"({"type":"media.control","payload":{}})");
  relay.send(R"({"type":"hello"})");
  relay.send(R"({"type":"media"})");
  relay.send(R"({"type":"Media.control"})");
  relay.send("not json");
  relay.send(R"({"type":"windows.list.request"})");
  relay.send(R"({"type":"focus.window"})");
  relay.send(R"({"type":"marker"})");
  EXPECT_EQ(m->next_text(), R"({"type":"media.control","payload":{}})");
  for (auto* side : {a.get(), s.get()}) {
    EXPECT_EQ(side->next_text(), R"({"type":"hello"})");
    EXPECT_EQ(side->next_text(), R"({"type":"media"})");
    EXPECT_EQ(side->next_text(), R"({"type":"Media.control"})");
    EXPECT_EQ(side->next_text(), "not json");
    EXPECT_EQ(side->next_text(), R"({"type":"marker"})");
  }

  // A request from Media, answered by the extension: back to Media only,
  // once; a second answer with the same id is unaddressed.
  const std::string request = R"({"id":"media-7","payload":{},"type":"media.control"})";
  ASSERT_TRUE(m->send(request));
  EXPECT_EQ(relay.read_frame(), request);
  relay.send(R"({"type":"ok","id":"media-7"})");
  relay.send(R"({"type":"ok","id":"media-7","n":2})");
  relay.send(R"({"type":"media.marker"})");
  EXPECT_EQ(m->next_text(), R"({"type":"ok","id":"media-7"})");
  EXPECT_EQ(m->next_text(), R"({"type":"media.marker"})");
  EXPECT_EQ(a->next_text(), R"({"type":"ok","id":"media-7","n":2})");
  EXPECT_EQ(s->next_text(), R"({"type":"ok","id":"media-7","n":2})");

  // App and Solvik send the same id: the later sender owns the answer.
  ASSERT_TRUE(a->send(R"({"type":"q","id":"x"})"));
  EXPECT_EQ(relay.read_frame(), R"({"type":"q","id":"x"})");
  ASSERT_TRUE(s->send(R"({"type":"q","id":"x","from":"solvik"})"));
  EXPECT_EQ(relay.read_frame(), R"({"type":"q","id":"x","from":"solvik"})");
  relay.send(R"({"type":"ok","id":"x"})");
  relay.send(R"({"type":"marker2"})");
  EXPECT_EQ(s->next_text(), R"({"type":"ok","id":"x"})");
  EXPECT_EQ(a->next_text(), R"({"type":"marker2"})");

  // Texts without a string id go to the extension unchanged and record nothing.
  ASSERT_TRUE(a->send(R"({"type":"n","id":7})"));
  EXPECT_EQ(relay.read_frame(), R"({"type":"n","id":7})");

  // browser.name is answered by the relay itself, byte for byte.
  relay.send(R"({"type":"browser.name","id":"b"})");
  EXPECT_EQ(relay.read_raw_frame(),
            std::string("\x3C\0\0\0", 4) +
                R"({"payload":{"browser":"Chrome"},"type":"browser.name","v":1})");

  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
  EXPECT_TRUE(relay.wait_log("ERROR  [sidecar] windows.list.request received"));
}

TEST_F(Relay, NamesTheBrowserFromItsParentAndWritesItsLog) {
  RelayProcess relay(
      {{"APP_WS", refused_url()}, {"SOLVIK_WS", refused_url()}, {"MEDIA_WS", "wss://127.0.0.1:1"}},
      "Google Chrome");
  relay.send(R"({"type":"browser.name"})");
  EXPECT_EQ(relay.read_frame(), R"({"payload":{"browser":"Chrome"},"type":"browser.name","v":1})");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);

  const std::string log = relay.log();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(
      log, id, std::regex(R"(\[sidecar\] Connection ID: ([0-9a-f]+-[0-9a-f]+)\n)")));
  EXPECT_TRUE(std::filesystem::exists(relay.dir() / (".\\log" + id[1].str() + ".txt")));
  std::istringstream lines(log);
  std::string line;
  std::vector<std::string> messages;
  const std::regex format(
      R"(\[[0-9]{2}:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] \([0-9a-f]+\) (INFO   |ERROR  )(.*))");
  while (std::getline(lines, line)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, format)) << line;
    messages.push_back(parts[2]);
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[sidecar] Connection ID: " + id[1].str());
  EXPECT_EQ(messages[1], "[sidecar] Browser: Chrome");
  EXPECT_NE(log.find("INFO   [sidecar] unable to connect to media ws wss://127.0.0.1:1: URL scheme "
                     "not supported, retrying in 1s\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO   unexpedted eof native read\n"), std::string::npos);
}

TEST_F(Relay, BacksOffWhileASideIsDownAndStartsAgainAfterAConnection) {
  WsServer app(io, false);
  RelayProcess relay(Env{.app = app.url()});
  ASSERT_TRUE(relay.wait_log("app ws " + app.url() + ": Connection refused, retrying in 2s"));
  app.listen();
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  app.stop_listening();
  a->drop();
  const auto deadline = Clock::now() + kWait;
  while (delays(relay.log(), "app").size() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto app_delays = delays(relay.log(), "app");
  ASSERT_GE(app_delays.size(), 3u) << relay.log();
  EXPECT_EQ(std::vector<std::string>(app_delays.begin(), app_delays.begin() + 3),
            (std::vector<std::string>{"1s", "2s", "1s"}));
  auto solvik_delays = delays(relay.log(), "solvik");
  ASSERT_GE(solvik_delays.size(), 2u);
  EXPECT_EQ(solvik_delays[0], "1s");
  EXPECT_EQ(solvik_delays[1], "2s");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(Relay, TextsForASideThatIsDownAreLost) {
  WsServer media(io, false);
  RelayProcess relay(Env{.media = media.url(), .debug_port = std::to_string(free_port())});
  for (int i = 0; i < 3; ++i) relay.send(R"({"type":"media.early"})");
  // Once the answer is out, the reader has routed every frame before it.
  relay.send(R"({"type":"browser.name"})");
  ASSERT_TRUE(relay.read_frame());
  media.listen();
  auto m = media.accept();
  ASSERT_TRUE(m);
  auto presence = m->next_text();
  ASSERT_TRUE(presence);
  EXPECT_TRUE(std::regex_match(*presence, kPresence));
  EXPECT_EQ(relay.read_frame(), presence);  // the extension gets the same text
  relay.send(R"({"type":"media.after"})");
  EXPECT_EQ(m->next_text(), R"({"type":"media.after"})");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(Relay, EndOfInputWritesWhatIsQueuedForTheExtension) {
  WsServer app(io);
  const unsigned short debug_port = free_port();
  RelayProcess relay(Env{.app = app.url(), .debug_port = std::to_string(debug_port)});
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  auto debug = debug_client(io, debug_port);
  ASSERT_TRUE(debug);
  EXPECT_EQ(a->next_text(), "sync");

  // Far more than the pipe holds while nobody reads standard output.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(1000, 'x') +
                    "\"}");
    ASSERT_TRUE(a->send(texts.back()));
  }
  // The bridge mirrors each text just before it queues it.
  while (auto text = debug->next_text()) {
    if (*text == texts.back()) break;
  }
  relay.close_stdin();
  auto frames = relay.read_to_end();
  EXPECT_EQ(relay.wait_exit(), 0);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(std::regex_match(frames[0], kPresence));
  // All of them, in order (the very last may lose the race with the end).
  ASSERT_GE(frames.size(), 300u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], texts[i - 1]);
}

TEST_F(Relay, DebugClientsSeeTheTrafficAndTalkToApp) {
  WsServer app(io);
  const unsigned short port = free_port();
  RelayProcess relay(Env{.app = app.url(), .debug_port = "+" + std::to_string(port)});
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  ASSERT_TRUE(relay.read_frame());  // presence, mirrored before any client came
  auto da = debug_client(io, port);
  auto db = debug_client(io, port);
  auto dc = debug_client(io, port);
  ASSERT_TRUE(da && db && dc);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->next_text(), "sync");

  // A text from a client: to every client, to App, and mirrored again once
  // the App bridge has sent it.
  ASSERT_TRUE(da->send(R"({"type":"from.debug"})"));
  EXPECT_EQ(a->next_text(), R"({"type":"from.debug"})");
  for (auto* client : {da.get(), db.get()}) {
    EXPECT_EQ(next_event(*client), R"({"type":"from.debug"})");
    EXPECT_EQ(next_event(*client), R"({"type":"from.debug"})");
  }

  // Frames from the extension are mirrored as read and as sent to App.
  relay.send(R"({"type":"hello"})");
  EXPECT_EQ(a->next_text(), R"({"type":"hello"})");
  EXPECT_EQ(next_event(*db), R"({"type":"hello"})");
  EXPECT_EQ(next_event(*db), R"({"type":"hello"})");

  // Control messages of a client become events for every client.
  ASSERT_TRUE(da->ping("1234"));
  EXPECT_EQ(next_event(*db), R"({"payload":{"bytes":4},"type":"debug.ping","v":1})");
  ASSERT_TRUE(da->send_binary("abcde"));
  EXPECT_EQ(next_event(*db), R"({"payload":{"bytes":5},"type":"debug.binary","v":1})");
  da->close(1000, "bye");
  EXPECT_EQ(next_event(*db),
            R"({"payload":{"code":1000,"reason":"bye"},"type":"debug.close","v":1})");
  dc->close(1001, "");
  EXPECT_EQ(next_event(*db),
            R"({"payload":{"code":1001,"reason":null},"type":"debug.close","v":1})");
  bool ponged = false;
  while (auto event = da->next()) {
    if (event->kind == PeerEvent::Kind::Pong) ponged = event->data == "1234";
    if (event->kind == PeerEvent::Kind::End) break;
  }
  EXPECT_TRUE(ponged);

  // A web page's opening request (it carries Origin) is refused.
  const std::string answer = raw_exchange(
      port,
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: https://example.com\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbrowser pages may not connect")) << answer;
  EXPECT_TRUE(
      relay.wait_log("INFO   [sidecar] debug ws client refused: browser pages may not connect\n"));
  // The refused page was never registered; B sees nothing of it, and the
  // relay goes on.
  relay.send(R"({"type":"after"})");
  EXPECT_EQ(next_event(*db), R"({"type":"after"})");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(Relay, ServerControlMessagesBecomeDebugEvents) {
  WsServer app(io);
  const unsigned short port = free_port();
  RelayProcess relay(Env{.app = app.url(), .debug_port = std::to_string(port)});
  auto a = app.accept_announced();
  ASSERT_TRUE(a);
  ASSERT_TRUE(relay.read_frame());  // presence
  auto debug = debug_client(io, port);
  ASSERT_TRUE(debug);

  ASSERT_TRUE(a->send_binary("abc"));
  EXPECT_EQ(next_event(*debug), R"({"v":1,"type":"error.binary","payload":{"bytes":3}})");
  ASSERT_TRUE(a->ping("xy"));
  EXPECT_EQ(next_event(*debug), R"({"payload":{"bytes":2},"type":"debug.ping","v":1})");
  ASSERT_TRUE(a->send("after binary"));
  EXPECT_EQ(relay.read_frame(), "after binary");  // nothing came of the binary message
  EXPECT_EQ(next_event(*debug), "after binary");

  // A close makes the bridge reconnect at once and announce itself again.
  a->close(1000, "bye");
  EXPECT_EQ(next_event(*debug),
            R"({"payload":{"code":1000,"reason":"bye"},"type":"debug.close","v":1})");
  auto again = app.accept_announced();
  ASSERT_TRUE(again);
  auto presence = next_event(*debug);
  ASSERT_TRUE(presence);
  EXPECT_TRUE(std::regex_match(*presence, kPresence));
  again->close(0, "");
  EXPECT_EQ(next_event(*debug),
            R"({"payload":{"code":null,"reason":null},"type":"debug.close","v":1})");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST_F(Relay, FocusWindowRunsOsascriptFromPath) {
  auto bin =
      std::filesystem::temp_directory_path() / ("tabrelay-osascript-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  const auto record = bin / "calls";
  std::ofstream(bin / "osascript") << "#!/bin/sh\n"
                                      "printf '%s|' \"$#\" \"$1\" \"$2\" >> \""
                                   << record.string()
                                   << "\"\n"
                                      "case \"$2\" in *fail*) echo boom >&2; exit 1;; esac\n";
  ::chmod((bin / "osascript").c_str(), 0755);
  std::map<std::string, std::string> env = Env{};
  env["PATH"] = bin.string() + ":" + ::getenv("PATH");
  RelayProcess relay(env);
  relay.send(R"({"type":"focus.window","payload":{"browser":"Safari","hwnd":9}})");
  relay.send(R"({"type":"focus.window","payload":["fail",null,null]})");
  // The program starts at most once an interval.
  ASSERT_TRUE(relay.wait_log("focus.window request: FocusWindowPayload { hwnd: 9"));
  std::this_thread::sleep_for(kFocusInterval);
  relay.send(R"({"type":"focus.window","payload":{"browser":"fail"}})");
  relay.send(R"({"type":"browser.name"})");  // answered once the focus requests have run
  ASSERT_TRUE(relay.read_frame());
  std::ifstream in(record);
  std::stringstream calls;
  calls << in.rdbuf();
  EXPECT_EQ(calls.str(),
            "2|-e|tell application \"Safari\" to activate|"
            "2|-e|tell application \"fail\" to activate|");
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
  const std::string log = relay.log();
  EXPECT_NE(log.find("ERROR  [sidecar] focus.window request: FocusWindowPayload { hwnd: 9, "
                     "browser: \"Safari\", title: absent }\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR  [sidecar] focus.window payload parse error: "), std::string::npos);
  // The program's own line end stays inside the line, escaped.
  EXPECT_NE(log.find("ERROR  [sidecar] focus.window failed: osascript failed: boom\\n\n"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(bin);
}

TEST_F(Relay, BadInputEndsTheRelayWithALogLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::string("\x01\0\0\0\x80", 5),
       "[sidecar] stdin reader error: native message is not valid UTF-8: invalid sequence at "
       "byte 0\n"},
      {std::string("\x05\0\0\0hel", 7),
       "[sidecar] stdin reader error: end of input inside a native message: 3 of 5 bytes\n"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(Env{});
    relay.send_raw(c.bytes);
    relay.close_stdin();
    EXPECT_EQ(relay.wait_exit(), 0);
    EXPECT_NE(relay.log().find(c.line), std::string::npos) << relay.log();
  }
}

TEST_F(Relay, ATakenDebugPortLeavesTheRelayWorking) {
  WsServer taken(io);
  RelayProcess relay(Env{.debug_port = std::to_string(taken.port())});
  EXPECT_TRUE(relay.wait_log("INFO   [sidecar] debug ws failed: binding debug ws on 127.0.0.1:" +
                             std::to_string(taken.port()) + ": Address already in use\n"));
  relay.send(R"({"type":"browser.name"})");
  EXPECT_TRUE(relay.read_frame());
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
}

}  // namespace
}  // namespace tabrelay::e2e
