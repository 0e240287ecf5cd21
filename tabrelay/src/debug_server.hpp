// The optional debug WebSocket server on the loopback interface: every
// client sees a copy of the traffic, and what a client sends goes to App.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "debug_hub.hpp"
#include "ws_pump.hpp"

namespace tabrelay {

// The answer to an opening request that carries an Origin field: web pages
// may not connect.
inline constexpr const char* kBrowserPagesRefused = "browser pages may not connect";

// An opening handshake that has not finished by then fails.
inline constexpr std::chrono::seconds kDebugHandshakeTimeout{5};

// Listens on 127.0.0.1:`port`; a failed bind is logged and ends it. Each
// connection gets a strand of `io` and its own handshake: one that fails
// (refused, malformed, silent past the deadline) closes that connection
// only, and the server goes on.
boost::asio::awaitable<void> spawn_debug_ws(boost::asio::io_context& io, std::uint16_t port,
                                            std::shared_ptr<DebugHub> hub,
                                            TextChannel::Sender app_tx);

// Serves one accepted client until it goes away.
boost::asio::awaitable<void> debug_client_task(std::shared_ptr<WsStream> ws,
                                               std::shared_ptr<DebugHub> hub,
                                               TextChannel::Sender app_tx);

}  // namespace tabrelay
