#include "browser_tabs/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browser_tabs/requests.hpp"
#include "support/log.hpp"
#include "common/ws_client.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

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

class TabServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(0, 5000ms); }

  void start(uint16_t wanted, std::chrono::milliseconds retry) {
    auto bound = std::make_shared<std::promise<uint16_t>>();
    port_ready = bound->get_future();
    server = std::make_unique<TabServer>(
        hub, TabServerOptions{wanted, retry, [bound](uint16_t p) { bound->set_value(p); }});
    thread = std::thread([this] { server->run(); });
  }
  uint16_t port() {
    if (!port_) port_ = port_ready.get();
    return *port_;
  }

  void TearDown() override {
    server->stop();
    thread.join();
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
  for (const char* origin : {"https://evil.example", "null", ""}) {
    SCOPED_TRACE(origin);
    auto answer = testing::raw_upgrade(port(), std::string(origin));
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_EQ(answer.reason(), "Forbidden");
    EXPECT_EQ(answer.body(), "browser pages may not connect");
  }
  EXPECT_TRUE(logged(capture, "refused a browser tabs connection: HTTP error: 403 Forbidden"));
  EXPECT_EQ(connections(), 0u);

  EXPECT_EQ(testing::raw_upgrade(port(), std::nullopt).result_int(), 101);

  // Not an upgrade at all: the WebSocket layer refuses it by its own rules.
  testing::net::io_context io;
  testing::net::ip::tcp::socket raw(io);
  raw.connect({testing::net::ip::address_v4::loopback(), port()});
  testing::http::request<testing::http::empty_body> plain{testing::http::verb::get, "/", 11};
  plain.set(testing::http::field::host, "127.0.0.1");
  testing::http::write(raw, plain);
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
  client.send(std::string(kMaxBrowserMessage + 1, ' '));
  EXPECT_FALSE(client.read());  // the server's close
  EXPECT_TRUE(logged(capture, "a browser disconnected"));
  EXPECT_TRUE(capture.contains("browser tabs connection closed: "));
}

// A tab request made from this thread (as the engine does) while `client`
// holds the tab; `answer` runs on the client's side with the request text.
template <class Answer>
tw::Result<void> request_through(TabHub& hub, WsClient& client, Answer answer) {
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

TEST(TabServerPort, ATakenPortWarnsOnceAndIsBoundOnceFree) {
  testing::net::io_context io;
  testing::net::ip::tcp::acceptor blocker(io, {testing::net::ip::address_v4::loopback(), 0});
  uint16_t taken = blocker.local_endpoint().port();

  tw::log::Capture capture;
  auto hub = std::make_shared<TabHub>();
  std::promise<uint16_t> bound;
  TabServer server(hub, {taken, 50ms, [&](uint16_t p) { bound.set_value(p); }});
  std::thread thread([&] { server.run(); });
  std::this_thread::sleep_for(400ms);  // several attempts
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.message.starts_with(
            fmt::format("browser tabs unavailable, port {} is taken (", taken))) {
      ++warnings;
      EXPECT_EQ(line.level, tw::log::Level::Warn);
      EXPECT_TRUE(line.message.ends_with("); retrying"));
    }
  }
  EXPECT_EQ(warnings, 1u);
  blocker.close();
  auto ready = bound.get_future();
  EXPECT_EQ(ready.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(capture.contains(fmt::format("waiting for browser tabs on 127.0.0.1:{}", taken)));
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace tunewell
