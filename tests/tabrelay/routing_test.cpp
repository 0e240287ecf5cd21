// The pure parts of the extension side and the queues that join the tasks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>

#include "common/temp_dir.hpp"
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
  // The cases share one router and run in order. A recorded id decides first, so "s1" goes to
  // Solvik despite its media type; an unknown id falls back to the type. The prefix is "media."
  // with its dot and in lower case, and nothing needs to follow it.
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
  LocalRequests local;
  // Structured bindings are captured through an initializer, since capturing them directly by name
  // is not allowed before C++20.
  auto handle = [&tx = tx, &local](const std::string& text) {
    return handle_control_message(text, tx, local);
  };
  // True means the message was recognised, not that it succeeded: a focus request with no payload
  // or an unreadable one counts too. Type names are matched with their case.
  EXPECT_TRUE(handle(R"({"type":"windows.list.request"})"));
  EXPECT_TRUE(handle(R"({"type":"focus.window"})"));  // no payload: nothing
  EXPECT_TRUE(handle(R"({"type":"focus.window","payload":{"hwnd":1.5}})"));
  EXPECT_FALSE(handle(R"({"type":"Browser.name"})"));
  EXPECT_FALSE(handle(R"({"type":"media.control","id":"1"})"));
  EXPECT_FALSE(handle("not json"));
  std::string text;
  // None of the messages so far may have queued an answer.
  EXPECT_EQ(rx.try_recv(text), TryRecv::Empty);

  EXPECT_TRUE(handle(R"({"type":"browser.name","id":"q"})"));
  ASSERT_EQ(rx.try_recv(text), TryRecv::Value);
  // The answer does not repeat the request's id "q".
  EXPECT_EQ(text, R"({"payload":{"browser":"Chrome"},"type":"browser.name","v":1})");

  // A closed queue loses the answer; the request still counts as handled.
  rx = TextChannel::Receiver();
  EXPECT_TRUE(handle(R"({"type":"browser.name"})"));
  ::unsetenv("BRIDGE_BROWSER");
}

TEST(Routing, FocusRequestsStartOsascriptAtAPersonsPaceAtMost) {
  const tw::test::TempDir bin("tabrelay-pace");
  const auto calls = bin / "calls";
  // Adds one line per run, so the number of lines is the number of starts.
  bin.write_program("osascript", "#!/bin/sh\necho run >> '" + calls.string() + "'\n");
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  auto count_calls = [&] {
    const std::string record = tw::test::read_text(calls);
    return static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n'));
  };

  auto [tx, rx] = TextChannel::make(256);
  LocalRequests local;
  const std::string focus = R"({"type":"focus.window","payload":{"browser":"Safari"}})";
  const auto started = std::chrono::steady_clock::now();
  // Requests that come too soon are dropped without a start but still return true.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(handle_control_message(focus, tx, local));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(count_calls(), 1u);
  // The first request may start at once, then at most one per interval. The division gives a whole
  // number: after 2.5 intervals the bound is 1 + 2 = 3. The elapsed time includes the script's own
  // run time.
  EXPECT_LE(count_calls(), 1 + static_cast<std::size_t>(elapsed / kFocusInterval))
      << "200 requests in " << std::chrono::duration<double>(elapsed).count() << " s";

  // Once the interval has passed, the next request runs.
  const std::size_t before = count_calls();
  std::this_thread::sleep_for(kFocusInterval);
  EXPECT_TRUE(handle_control_message(focus, tx, local));
  // Counted right after the call, which works only if the handler waits for osascript to finish.
  EXPECT_EQ(count_calls(), before + 1);
  ::setenv("PATH", path.c_str(), 1);
}

TEST(Channel, BoundedSendersAndClosing) {
  auto [tx, rx] = TextChannel::make(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_FALSE(tx.try_send("c"));  // full

  // A blocked sender goes on once there is room.
  std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send_blocking("c")); });
  std::string text;
  // Gives the thread time to block on the full queue. If it starts later it finds room, so the
  // outcome is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rx.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "a");
  // Joined first so that "c" is in the queue; discard then removes both "b" and "c".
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
  // Closed is reported once the queue has been drained; with a sender still open, the same call
  // gave Empty above.
  EXPECT_EQ(rx.try_recv(text), TryRecv::Closed);
}

TEST(Channel, ReceiverGoneFailsWaitingSenders) {
  auto [tx, rx] = TextChannel::make(1);
  ASSERT_TRUE(tx.try_send("a"));
  // Whether the thread is already waiting or starts after the receiver has gone, the send must
  // return false and not hang.
  std::thread sender([&tx = tx] { EXPECT_FALSE(tx.send_blocking("b")); });
  rx = TextChannel::Receiver();
  sender.join();
}

TEST(Channel, AsyncReceiveEndsWhenEverySenderIsGone) {
  boost::asio::io_context io;
  // A capacity of 0 means no limit here: the 1000 try_send calls below must all get through,
  // however slow the receiver is.
  auto [tx, rx] = TextChannel::make(0);
  std::vector<std::string> got;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&rx = rx, &got]() -> boost::asio::awaitable<void> {
        while (auto text = co_await rx.recv()) got.push_back(*text);
        got.push_back("end");
      },
      boost::asio::detached);
  // The sender moves into the thread and is destroyed with it. If one stayed alive in this
  // function, the receive would keep waiting and io.run() would not return.
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.try_send(std::to_string(i));
  });
  io.run();
  feeder.join();
  // 1000 numbers and the closing "end", which is added after recv gives no value.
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
        // With room for 2 and 50 texts to send, the coroutine has to be suspended until the
        // receiver makes room, where try_send would fail. Its sender goes away with it and ends
        // the receiver's loop.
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
  // Two threads run the context, so the two strands can work at the same time. got and sender_done
  // are each written by one coroutine and read after both runs have ended.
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
  // The next broadcast meets a closed queue and must still reach the second client.
  first = TextChannel::Receiver();  // the first client's task has ended
  hub.broadcast("two");
  std::string text;
  ASSERT_EQ(second.try_recv(text), TryRecv::Value);
  // The first text is "one": a client does not get what was broadcast before it registered.
  EXPECT_EQ(text, "one");
  ASSERT_EQ(second.try_recv(text), TryRecv::Value);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(second.try_recv(text), TryRecv::Empty);
}

}  // namespace
}  // namespace tabrelay
