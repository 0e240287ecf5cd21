#include "debug_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "framing/envelope.hpp"
#include "relay_log.hpp"

namespace tabrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Reads the opening request and answers it. An empty text means the client
// is connected; otherwise the text says why the handshake failed.
asio::awaitable<std::string> handshake(WsStream& ws) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  co_await http::async_read(beast::get_lowest_layer(ws), buffer, request,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  if (websocket::is_upgrade(request) && request.find(http::field::origin) != request.end()) {
    http::response<http::string_body> refusal(http::status::forbidden, request.version());
    refusal.body() = kBrowserPagesRefused;
    refusal.prepare_payload();
    co_await http::async_write(beast::get_lowest_layer(ws), refusal,
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return kBrowserPagesRefused;
  }
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::string();
}

}  // namespace

asio::awaitable<void> debug_client_task(std::shared_ptr<WsStream> ws, std::shared_ptr<DebugHub> hub,
                                        TextChannel::Sender app_tx) {
  auto signal = Signal::create(co_await asio::this_coro::executor);
  TextChannel::Receiver mirror = hub->register_client();
  mirror.watch(signal);
  watch_control_frames(*ws, hub);
  ws->text(true);
  auto reader = std::make_shared<WsReader>(ws, signal);
  Selector selector(mirror, *reader, *signal);
  boost::system::error_code ec;
  for (;;) {
    Selected next = co_await selector.next();
    if (next.queued) {
      co_await ws->async_write(asio::buffer(*next.queued),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    WsRead& read = next.read;
    if (read.error) {
      if (!is_connection_end(read.error)) {
        log_info(fmt::format("[sidecar] debug ws client error: {}", read.error.message()));
      }
      break;
    }
    if (read.binary) {
      hub->broadcast(byte_count_event("debug.binary", read.data.size()));
      continue;
    }
    hub->broadcast(read.data);
    if (!co_await app_tx.send(std::move(read.data))) break;
  }
  reader->close();
}

asio::awaitable<void> spawn_debug_ws(asio::io_context& io, std::uint16_t port,
                                     std::shared_ptr<DebugHub> hub, TextChannel::Sender app_tx) {
  auto executor = co_await asio::this_coro::executor;
  std::string failure;
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  if (acceptor.open(endpoint.protocol(), ec), !ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    failure = fmt::format("binding debug ws on 127.0.0.1:{}: {}", port, ec.message());
  }
  while (failure.empty()) {
    tcp::socket socket(asio::make_strand(io));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = ec.message();
      break;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ws = std::make_shared<WsStream>(std::move(socket));
    failure = co_await handshake(*ws);
    if (failure.empty()) {
      auto client_executor = ws->get_executor();
      asio::co_spawn(client_executor, debug_client_task(std::move(ws), hub, app_tx),
                     asio::detached);
    }
  }
  acceptor.close(ec);
  log_info(fmt::format("[sidecar] debug ws failed: {}", failure));
}

}  // namespace tabrelay
