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
#include <string_view>
#include <vector>

#include "engine/sources.hpp"
#include "support/channel.hpp"
#include "support/log_limit.hpp"
#include "support/result.hpp"

namespace tunewell {

using tw::LogLimit;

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

// What the bridge's reports may hold. A title or artist is cut at
// kMaxTabTextChars characters (what a menu or a card can show, several
// times over), a page URL at kMaxTabUrlBytes bytes (longer ones are
// tracking or data URLs, not something a person reads); an artwork URL
// longer than that is dropped, since a cut one leads nowhere. A report
// keeps its first kMaxTabsPerReport tabs and as many of those as fit
// kMaxTabBytesPerConnection; one that would take the hub past kMaxTabs or
// kMaxTabBytes in all is refused and the connection keeps its last list.
inline constexpr std::size_t kMaxTabTextChars = 1000;
inline constexpr std::size_t kMaxTabUrlBytes = 8 * 1024;
inline constexpr std::size_t kMaxTabsPerReport = 256;
inline constexpr std::size_t kMaxTabBytesPerConnection = 1 << 20;
inline constexpr std::size_t kMaxTabs = 1024;
inline constexpr std::size_t kMaxTabBytes = 8 << 20;

using TabList = std::shared_ptr<const std::vector<MediaTab>>;

// The hub's entry for one bridge connection. Only the connection's own
// thread writes `browser_label`, `tabs`, `tab_bytes` and `reported`.
struct Connection {
  std::shared_ptr<Outbox> outgoing;
  std::string browser_label;  // lower-cased, escaped; empty until the bridge names it
  // The last accepted report, in its order; never null. Replaced whole,
  // never changed in place, so a snapshot may hold it outside the lock.
  TabList tabs = std::make_shared<const std::vector<MediaTab>>();
  std::size_t tab_bytes = 0;  // the strings of `tabs`
  bool reported = false;      // at least one tab report arrived
};

// Bounds on the lines that bridges can make the app write, each a few
// times a minute over all connections, so that neither many messages nor
// many connections push the rest out of the log.
struct PeerLines {
  LogLimit greetings{10};  // "{} connected"
  LogLimit reports{20};    // the size of a tab report
  LogLimit tabs{20};       // the line for each new tab
  LogLimit endings{10};    // a connection's end and why
  LogLimit unreadable;     // frames that are no envelope
  LogLimit left_out;       // tabs over the bounds of a report
  LogLimit refused;        // reports over the hub's bounds
};

// Success, or the error text of an "error" answer.
using TabReply = tw::Result<void>;

// A tab request waiting for its answer, and the connection it was queued
// on: only that connection may answer it.
struct PendingRequest {
  uint64_t connection = 0;
  tw::OneshotSender<TabReply> reply;
};

// Every reported tab with its session id, sorted by id; shared, never
// changed once built.
using TabSnapshot = std::shared_ptr<const std::vector<TabSession>>;

struct TabHub {
  std::mutex mutex;
  std::map<uint64_t, Connection> connections;     // guarded by mutex
  std::map<std::string, PendingRequest> pending;  // guarded by mutex
  uint64_t next_id = 0;                           // guarded by mutex; the last id handed out
  std::size_t tab_count = 0;                      // guarded by mutex; over all connections
  std::size_t tab_bytes = 0;                      // guarded by mutex; over all connections
  // The last snapshot built, null once any connection's tabs or label
  // changed; `changes` counts those changes. Both guarded by mutex.
  TabSnapshot snapshot;
  uint64_t changes = 0;
  PeerLines lines;  // guarded by mutex

  // Draws the next connection or request number. Caller holds `mutex`.
  uint64_t draw_id() { return ++next_id; }
  // Drops the cached snapshot. Caller holds `mutex`.
  void changed() {
    snapshot.reset();
    ++changes;
  }
};

// Registers a new connection and gives its id.
uint64_t add_connection(TabHub& hub, std::shared_ptr<Outbox> outgoing);

// Removes a connection; when it was still there, logs why it ended
// (`failure`, when the connection failed rather than closed) and
// "{} disconnected".
void remove_connection(TabHub& hub, uint64_t id, std::string_view failure = {});

}  // namespace tunewell
