// The record that the browser-tab server, its connections and the engine
// share: the live bridge connections with their reported tabs, and the tab
// requests that wait for an answer.
//
// One mutex guards everything in the hub. It is held only for short work
// that never blocks: no socket I/O and no wait for an answer happens under
// it, and no other lock is taken while it is held (the outbox's own lock is
// a leaf).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace tunewell {

// The texts waiting to be written to one connection. Many senders (every
// tab request that picks the connection), one receiver (the connection's
// own thread), which installs a wake-up so that a queued text is written at
// once.
class Outbox {
 public:
  // False once the receiver has closed the outbox: the text is dropped.
  bool push(std::string text);
  // Everything queued so far, in order.
  std::deque<std::string> take_all();
  // Called (under the outbox's lock, so it must not block) after each push.
  void set_wake(std::function<void()> wake);
  // No more texts are accepted; the wake-up is dropped.
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;  // guarded by mutex_
  std::function<void()> wake_;     // guarded by mutex_
  bool open_ = true;               // guarded by mutex_
};

// The hub's entry for one bridge connection. Only the connection's own
// thread writes `browser_label`, `tabs` and `reported`.
struct Connection {
  std::shared_ptr<Outbox> outgoing;
  std::string browser_label;   // lower-cased; empty until the bridge names it
  std::vector<MediaTab> tabs;  // the last accepted report, in its order
  bool reported = false;       // at least one tab report arrived
};

// Success, or the error text of an "error" answer.
using TabReply = tw::Result<void>;

// A tab request waiting for its answer, and the connection it was queued
// on: only that connection may answer it.
struct PendingRequest {
  uint64_t connection = 0;
  tw::OneshotSender<TabReply> reply;
};

struct TabHub {
  std::mutex mutex;
  std::map<uint64_t, Connection> connections;     // guarded by mutex
  std::map<std::string, PendingRequest> pending;  // guarded by mutex
  uint64_t next_id = 0;                           // guarded by mutex; the last id handed out

  // Draws the next connection or request number. Caller holds `mutex`.
  uint64_t draw_id() { return ++next_id; }
};

// Registers a new connection and gives its id.
uint64_t add_connection(TabHub& hub, std::shared_ptr<Outbox> outgoing);

// Removes a connection; logs "{} disconnected" when it was still there.
void remove_connection(TabHub& hub, uint64_t id);

}  // namespace tunewell
