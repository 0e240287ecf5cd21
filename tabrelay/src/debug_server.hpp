// The optional debug WebSocket server on the loopback interface: every
// client sees a copy of the traffic, and what a client sends goes to App.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "debug_hub.hpp"
#include "ws_pump.hpp"

namespace tabrelay {

// The answer to an opening request that carries an Origin field: web pages
// may not connect.
inline constexpr const char* kBrowserPagesRefused = "browser pages may not connect";

// Listens on 127.0.0.1:`port` until the first failure of bind, accept or
// handshake, then logs it and returns. Clients keep their own tasks.
// Each client gets a strand of `io`.
boost::asio::awaitable<void> spawn_debug_ws(boost::asio::io_context& io, std::uint16_t port,
                                            std::shared_ptr<DebugHub> hub,
                                            TextChannel::Sender app_tx);

// Serves one accepted client until it goes away.
boost::asio::awaitable<void> debug_client_task(std::shared_ptr<WsStream> ws,
                                               std::shared_ptr<DebugHub> hub,
                                               TextChannel::Sender app_tx);

}  // namespace tabrelay
