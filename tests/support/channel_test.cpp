/*
 * Checks channels and one-shot replies across real threads: what a receiver gets while senders
 * live, once the last has gone, and when a deadline passes first. Moving an end into a short-lived
 * variable destroys it at a known point, so disconnection comes from ownership, not from a close
 * call.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManySendersOneReceiverKeepsEachSendersOrder) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 10000 + i);
    });
  }
  tx = Sender<int>();  // only the threads' copies remain
  // Values encode their sender: 20007 is t 2, i 7. Starting at -1 lets i 0 pass, and the strict
  // comparison also catches duplicates.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int t = *v / 10000, i = *v % 10000;
    EXPECT_GT(i, last[t]);
    last[t] = i;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 4000);  // recv ended only after every sender was gone
}

TEST(Channel, DeadlineReceiveTellsTimeoutFromDisconnect) {
  auto [tx, rx] = channel<int>();
  auto r = rx.recv_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  tx.send(5);
  { Sender<int> gone = std::move(tx); }
  r = rx.recv_for(1s);
  ASSERT_EQ(r.status, RecvStatus::Value);  // queued values outlive the senders
  EXPECT_EQ(*r.value, 5);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::Disconnected);  // at once
}

TEST(Channel, SendFailsWhenReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, DroppedSenderWakesTheWaitingReceiver) {
  auto [otx, orx] = oneshot<std::string>();
  // Mutable, because the body moves the captured sender out.
  std::thread dropper([otx = std::move(otx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto dropped = std::move(otx);
  });
  auto started = std::chrono::steady_clock::now();
  // The deadline is an hour away, so only the dropped sender can end this wait soon.
  auto r = orx.recv_until(started + 1h);
  dropper.join();
  EXPECT_EQ(r.status, RecvStatus::Disconnected);

  auto [tx2, rx2] = oneshot<std::string>();
  EXPECT_TRUE(tx2.send("reply"));
  EXPECT_FALSE(tx2.send("again"));
  EXPECT_EQ(*rx2.recv(), "reply");
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace tw
