// The WebSocket bridges to the three app sides.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "debug_hub.hpp"
#include "reply_router.hpp"
#include "support/result.hpp"

namespace tabrelay {

struct BridgeParams {
  std::string url;
  std::string label;  // "app", "solvik" or "media"
  AppOrigin origin;
  TextChannel::Receiver queue;
  TextChannel::Sender extension_tx;
  std::shared_ptr<DebugHub> hub;
  std::string connection_id;
  std::string browser;
  std::shared_ptr<ReplyRouter> router;
  // Set at shutdown: the bridge drops its connection and returns.
  std::shared_ptr<std::atomic<bool>> aborted;
};

// Where a "ws://" URL leads.
struct WsTarget {
  std::string host;  // without brackets
  std::string port;
  std::string host_field;  // the Host field of the opening request
  std::string path;        // path and query, "/" at least
};
tw::Result<WsTarget> parse_ws_url(const std::string& url);

// The "presence.status" envelope.
std::string presence_status(const std::string& browser, const std::string& connection_id,
                            std::int64_t timestamp_ms);

// Connecting, the opening handshake included, fails after this long.
inline constexpr std::chrono::seconds kConnectTimeout{5};
// A message not written to a side within this long drops that side's
// connection (it reconnects as after any failure); the other sides and the
// browser are not held up longer than that.
inline constexpr std::chrono::seconds kWriteTimeout{5};

// The back-off after `delay_s` seconds: doubled, at most 30.
int next_delay(int delay_s);

// Connects, announces, relays, and reconnects after every failure; returns
// only once aborted.
boost::asio::awaitable<void> bridge_to_ws(BridgeParams params);

}  // namespace tabrelay
