#include "channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "debug_hub.hpp"

namespace tabrelay {
namespace {

TEST(Channel, ABoundInBytesLimitsWhatWaitsNotTheSizeOfOneText) {
  auto [tx, rx] = Channel<std::string>::make(256, 10);
  EXPECT_TRUE(tx.try_send(std::string(4, 'a')));
  EXPECT_TRUE(tx.try_send(std::string(6, 'b')));
  EXPECT_FALSE(tx.try_send("c"));  // 11 bytes would wait
  std::string out;
  ASSERT_EQ(rx.try_recv(out), TryRecv::Value);
  EXPECT_TRUE(tx.try_send("cccc"));
  EXPECT_FALSE(tx.try_send("d"));
  rx.discard();
  // An empty channel takes a text of any size.
  EXPECT_TRUE(tx.try_send(std::string(100, 'e')));
  EXPECT_FALSE(tx.try_send(""));  // nor is the count the only bound
  ASSERT_EQ(rx.try_recv(out), TryRecv::Value);
  EXPECT_EQ(out.size(), 100u);

  // A blocked sender goes on once the receiver has made room.
  EXPECT_TRUE(tx.try_send(std::string(8, 'f')));
  std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send_blocking(std::string(8, 'g'))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rx.try_recv(out), TryRecv::Value);
  sender.join();
  ASSERT_EQ(rx.try_recv(out), TryRecv::Value);
  EXPECT_EQ(out, std::string(8, 'g'));
}

TEST(DebugHub, AClientThatFallsBehindIsDroppedAndTheOthersGoOn) {
  DebugHub hub;
  int dropped = 0;
  TextChannel::Receiver slow = hub.register_client([&] { ++dropped; });
  TextChannel::Receiver quick = hub.register_client([&] { ADD_FAILURE() << "quick dropped"; });
  const std::string mib(1024 * 1024, 'x');
  std::string out;
  for (std::size_t i = 0; i * mib.size() <= kDebugClientBytes; ++i) {
    hub.broadcast(mib);
    ASSERT_EQ(quick.try_recv(out), TryRecv::Value);
  }
  EXPECT_EQ(dropped, 1);
  hub.broadcast("after");
  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(quick.try_recv(out), TryRecv::Value);
  EXPECT_EQ(out, "after");
  // A client that is gone is forgotten without a drop.
  { TextChannel::Receiver gone = std::move(quick); }
  hub.broadcast("again");
  EXPECT_EQ(dropped, 1);
}

}  // namespace
}  // namespace tabrelay
