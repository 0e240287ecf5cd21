// The pure parts of the extension side and the queues that join the tasks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>

#include "debug_hub.hpp"
#include "extension.hpp"

namespace tabrelay {
namespace {

TEST(Routing, ByIdThenByMediaPrefix) {
  ReplyRouter router;
  router.record("media-7", AppOrigin::Media);
  router.record("s1", AppOrigin::Solvik);
  struct Case {
    std::string text;
    std::optional<AppOrigin> origin;
  };
  const std::vector<Case> cases = {
      {R"({"type":"media.control"})", AppOrigin::Media},
      {R"({"type":"media"})", std::nullopt},
      {R"({"type":"Media.control"})", std::nullopt},
      {R"({"type":"media."})", AppOrigin::Media},
      {R"({"type":"ok","id":"media-7"})", AppOrigin::Media},
      {R"({"type":"ok","id":"media-7"})", std::nullopt},  // taken already
      {R"({"type":"media.tabs","id":"s1"})", AppOrigin::Solvik},
      {R"({"type":"media.tabs","id":"unknown"})", AppOrigin::Media},
      {R"({"type":7})", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_extension_message(c.text, router), c.origin) << c.text;
}

TEST(Routing, LocalRequests) {
  ::setenv("BRIDGE_BROWSER", "Chrome", 1);
  auto [tx, rx] = TextChannel::make(256);
  EXPECT_TRUE(handle_control_message(R"({"type":"windows.list.request"})", tx));
  EXPECT_TRUE(handle_control_message(R"({"type":"focus.window"})", tx));  // no payload: nothing
  EXPECT_TRUE(handle_control_message(R"({"type":"focus.window","payload":{"hwnd":1.5}})", tx));
  EXPECT_FALSE(handle_control_message(R"({"type":"Browser.name"})", tx));
  EXPECT_FALSE(handle_control_message(R"({"type":"media.control","id":"1"})", tx));
  EXPECT_FALSE(handle_control_message("not json", tx));
  std::string text;
  EXPECT_EQ(rx.try_recv(text), TryRecv::Empty);

  EXPECT_TRUE(handle_control_message(R"({"type":"browser.name","id":"q"})", tx));
  ASSERT_EQ(rx.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, R"({"payload":{"browser":"Chrome"},"type":"browser.name","v":1})");

  // A closed queue loses the answer; the request still counts as handled.
  rx = TextChannel::Receiver();
  EXPECT_TRUE(handle_control_message(R"({"type":"browser.name"})", tx));
  ::unsetenv("BRIDGE_BROWSER");
}

TEST(Channel, BoundedSendersAndClosing) {
  auto [tx, rx] = TextChannel::make(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_FALSE(tx.try_send("c"));  // full

  // A blocked sender goes on once there is room.
  std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send_blocking("c")); });
  std::string text;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rx.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "a");
  sender.join();
  rx.discard();
  EXPECT_EQ(rx.try_recv(text), TryRecv::Empty);

  // close(): senders fail at once, the receiver still gets what is queued.
  auto other = tx;
  EXPECT_TRUE(other.try_send("last"));
  tx.close();
  EXPECT_FALSE(other.try_send("late"));
  EXPECT_FALSE(other.send_blocking("late"));
  ASSERT_EQ(rx.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "last");
  EXPECT_EQ(rx.try_recv(text), TryRecv::Closed);
}

TEST(Channel, ReceiverGoneFailsWaitingSenders) {
  auto [tx, rx] = TextChannel::make(1);
  ASSERT_TRUE(tx.try_send("a"));
  std::thread sender([&tx = tx] { EXPECT_FALSE(tx.send_blocking("b")); });
  rx = TextChannel::Receiver();
  sender.join();
}

TEST(Channel, AsyncReceiveEndsWhenEverySenderIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = TextChannel::make(0);
  std::vector<std::string> got;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&rx = rx, &got]() -> boost::asio::awaitable<void> {
        while (auto text = co_await rx.recv()) got.push_back(*text);
        got.push_back("end");
      },
      boost::asio::detached);
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.try_send(std::to_string(i));
  });
  io.run();
  feeder.join();
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[999], "999");
  EXPECT_EQ(got.back(), "end");
}

TEST(Channel, AsyncSendersWaitForRoom) {
  boost::asio::io_context io;
  auto [tx, rx] = TextChannel::make(2);
  std::vector<std::string> got;
  bool sender_done = false;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [tx = std::move(tx), &sender_done]() mutable -> boost::asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(std::to_string(i)));
        sender_done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&rx = rx, &got]() -> boost::asio::awaitable<void> {
        while (auto text = co_await rx.recv()) got.push_back(*text);
      },
      boost::asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_TRUE(sender_done);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(DebugHub, BroadcastsAndDropsGoneClients) {
  DebugHub hub;
  hub.broadcast("nobody");  // no client: nothing happens
  auto first = hub.register_client();
  auto second = hub.register_client();
  hub.broadcast("one");
  first = TextChannel::Receiver();  // the first client's task has ended
  hub.broadcast("two");
  std::string text;
  ASSERT_EQ(second.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "one");
  ASSERT_EQ(second.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(second.try_recv(text), TryRecv::Empty);
}

}  // namespace
}  // namespace tabrelay
