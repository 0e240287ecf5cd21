// The optional debug WebSocket server on the loopback interface: every
// client sees a copy of the traffic, and what a client sends goes to App.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "debug_hub.hpp"
#include "support/log_limit.hpp"
#include "ws_pump.hpp"

namespace tabrelay {

// The answer to an opening request that carries an Origin field: web pages
// may not connect.
inline constexpr const char* kBrowserPagesRefused = "browser pages may not connect";

// An opening handshake that has not finished by then fails.
inline constexpr std::chrono::seconds kDebugHandshakeTimeout{5};

// Bounds on the lines that debug clients can make the relay write, each a
// few times a minute. The server's strand only.
struct DebugLines {
  tw::LogLimit accepts{5};
  tw::LogLimit refusals{5};
  tw::LogLimit clients{10};
};

// Listens on 127.0.0.1:`port`; a failed bind is logged and ends it. Only
// clients of the user the relay runs as are served; another user's
// connection is closed at once. Each connection gets its own handshake:
// one that fails (refused, malformed, silent past the deadline) closes that
// connection only, and the server goes on. The server and its clients run
// on the strand this is started on.
boost::asio::awaitable<void> spawn_debug_ws(std::uint16_t port, std::shared_ptr<DebugHub> hub,
                                            TextChannel::Sender app_tx);

// Serves one accepted client until it goes away.
boost::asio::awaitable<void> debug_client_task(std::shared_ptr<WsStream> ws,
                                               std::shared_ptr<DebugHub> hub,
                                               TextChannel::Sender app_tx,
                                               std::shared_ptr<DebugLines> lines);

}  // namespace tabrelay
