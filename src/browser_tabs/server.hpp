// The browser-tab server: one WebSocket endpoint on 127.0.0.1 for the
// browser bridge (`tabrelay`), a listener thread `browser-tabs` and one
// thread `browser-tabs-conn` per connection, at most `max_connections` at a
// time; further ones are closed at once.
//
// stop() ends the listener and every connection (their sockets are shut
// down); run() returns once every connection thread has been joined.
//
// Only clients of the user the app runs as are served. Requests that carry
// an Origin header come from web pages and are refused. The opening request
// must be complete within the handshake deadline. A failure to take a
// connection (no descriptors left, no thread) is logged and accepting goes
// on after a pause: it never ends the process.
//
// Each connection runs its own event loop: a read of the socket is always
// outstanding, and a text queued for the connection (a tab request) wakes
// the loop and is written at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "browser_tabs/hub.hpp"
#include "support/result.hpp"
#include "support/thread.hpp"

namespace tunewell {

inline constexpr uint16_t kBrowserTabsPort = 17348;

struct TabServerOptions {
  uint16_t port = kBrowserTabsPort;  // 0: a free port (tests)
  std::chrono::milliseconds retry{5000};
  // Called on the listener thread once the port is bound, with the port.
  std::function<void(uint16_t)> on_listening;
  // Each connection holds a thread and four descriptors: 32 leave most of
  // a desktop's usual 1024 descriptors to the rest of the app.
  std::size_t max_connections = 32;
  std::chrono::milliseconds handshake_deadline{5000};
};

// The largest message a connection accepts.
inline constexpr std::size_t kMaxBrowserMessage = 4 << 20;

class TabServer {
 public:
  TabServer(std::shared_ptr<TabHub> hub, TabServerOptions options = {});
  ~TabServer();
  TabServer(const TabServer&) = delete;
  TabServer& operator=(const TabServer&) = delete;

  // Binds (retrying while the port is taken, with one warning) and accepts
  // until stop(); then ends the connections and joins their threads.
  // Listener thread.
  void run();
  // Ends run() and every connection. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server on 127.0.0.1:17348 with its thread `browser-tabs`, until
// stop(). Owner's thread only.
class BrowserTabs {
 public:
  BrowserTabs() = default;
  BrowserTabs(BrowserTabs&&) = default;
  BrowserTabs& operator=(BrowserTabs&&) = default;
  ~BrowserTabs() { stop(); }

  // Ends the server and its connections and joins their threads.
  void stop();

 private:
  friend tw::Result<BrowserTabs> start_browser_tabs(std::shared_ptr<TabHub> hub);
  std::unique_ptr<TabServer> server_;
  tw::Thread thread_;
};

// Starts the thread `browser-tabs`; fails with the system's text.
tw::Result<BrowserTabs> start_browser_tabs(std::shared_ptr<TabHub> hub);

}  // namespace tunewell
