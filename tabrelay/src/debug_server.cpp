#include "debug_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "framing/envelope.hpp"
#include "relay_log.hpp"
#include "support/socket_owner.hpp"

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
                                        TextChannel::Sender app_tx,
                                        std::shared_ptr<DebugLines> lines) {
  auto signal = Signal::create(co_await asio::this_coro::executor);
  // A client that falls behind is closed on its own strand; the write or
  // read it waits for then fails and the task ends.
  std::weak_ptr<WsStream> weak = ws;
  TextChannel::Receiver mirror = hub->register_client([weak, lines] {
    auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->get_executor(), [weak, lines] {
      if (auto stream = weak.lock()) {
        log_limited(lines->clients, LogLevel::Info, [] {
          return std::string("[sidecar] debug ws client dropped: it fell behind");
        });
        boost::system::error_code ignored;
        beast::get_lowest_layer(*stream).socket().close(ignored);
      }
    });
  });
  mirror.watch(signal);
  watch_control_frames(*ws, hub);
  ws->text(true);
  ws->read_message_max(kWsMessageMax);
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
        log_limited(lines->clients, LogLevel::Info, [&] {
          return fmt::format("[sidecar] debug ws client error: {}", read.error.message());
        });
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

namespace {

// One accepted connection: its own handshake, with a deadline, then its
// client task. A failed handshake closes this connection only.
asio::awaitable<void> serve_debug_connection(std::shared_ptr<WsStream> ws,
                                             std::shared_ptr<DebugHub> hub,
                                             TextChannel::Sender app_tx,
                                             std::shared_ptr<DebugLines> lines) {
  auto& stream = beast::get_lowest_layer(*ws);
  stream.expires_after(kDebugHandshakeTimeout);
  const std::string failure = co_await handshake(*ws);
  if (!failure.empty()) {
    log_limited(lines->refusals, LogLevel::Info,
                [&] { return fmt::format("[sidecar] debug ws client refused: {}", failure); });
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    co_return;
  }
  stream.expires_never();
  co_await debug_client_task(std::move(ws), std::move(hub), std::move(app_tx), std::move(lines));
}

// Why a connection is not served before any handshake: its other end
// belongs to another user (or its owner cannot be told). None for ours.
std::optional<std::string> stranger(tcp::socket& socket) {
  const auto owner = tw::tcp_peer_owner(socket.native_handle());
  if (owner == ::getuid()) return std::nullopt;
  return owner ? fmt::format("it belongs to user {}", *owner) : std::string("its owner is unknown");
}

}  // namespace

asio::awaitable<void> spawn_debug_ws(std::uint16_t port, std::shared_ptr<DebugHub> hub,
                                     TextChannel::Sender app_tx) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  if (acceptor.open(endpoint.protocol(), ec), !ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    log_info(fmt::format("[sidecar] debug ws failed: binding debug ws on 127.0.0.1:{}: {}", port,
                         ec.message()));
    co_return;
  }
  asio::steady_timer pause(executor);
  auto lines = std::make_shared<DebugLines>();
  for (;;) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors, or the like: this connection is lost, the
      // server goes on after a pause.
      log_limited(lines->accepts, LogLevel::Info, [&] {
        return fmt::format("[sidecar] debug ws accept failed: {}", ec.message());
      });
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The mirrored traffic holds the user's tabs: another user's client is
    // closed before it says a word.
    if (auto refused = stranger(socket)) {
      log_limited(lines->refusals, LogLevel::Info,
                  [&] { return fmt::format("[sidecar] debug ws client refused: {}", *refused); });
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(
        executor,
        serve_debug_connection(std::make_shared<WsStream>(std::move(socket)), hub, app_tx, lines),
        asio::detached);
  }
}

}  // namespace tabrelay
