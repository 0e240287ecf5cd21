/*
 * Keeps one WebSocket side connected and passes texts between it and the browser extension.
 * bridge_to_ws loops over connect, a presence message and relay until the shared abort flag is
 * set; connect uses parse_ws_url and gives the whole attempt one deadline. In relay, queued texts
 * go out to the server and server texts go to the extension, while the debug hub gets a copy of
 * the traffic. Messages queued before a connection is up are discarded, not delivered late.
 */
#include "bridge.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <optional>

#include "config.hpp"
#include "framing/envelope.hpp"
#include "framing/native_messaging.hpp"
#include "relay_log.hpp"
#include "support/socket_owner.hpp"
#include "support/text.hpp"
#include "ws_pump.hpp"

namespace tabrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

tw::Result<WsTarget> parse_ws_url(const std::string& url) {
  auto colon = url.find("://");
  if (url.empty() || colon == std::string::npos) return tw::fail("relative URL without a base");
  std::string scheme = tw::ascii_lower(url.substr(0, colon));
  if (scheme != "ws") return tw::fail("URL scheme not supported");
  std::string rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // A fragment is not part of an HTTP request. Cutting it can leave the path empty, which is why
  // the leading slash is added afterwards.
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
  // Drops user information up to the last '@', so that it reaches neither the lookup nor the Host
  // field.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return tw::fail("empty host");

  WsTarget target;
  target.host_field = authority;
  target.path = path;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return tw::fail("invalid IPv6 address");
    target.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    // After the closing bracket only a port may follow: "[::1]:81" gives host "::1" and port "81",
    // while "[::1]x" is refused.
    if (!after.empty() && after.front() != ':') return tw::fail("invalid port number");
    target.port = after.empty() ? "" : after.substr(1);
  } else {
    auto port_colon = authority.rfind(':');
    target.host = authority.substr(0, port_colon);
    target.port = port_colon == std::string::npos ? "" : authority.substr(port_colon + 1);
  }
  if (target.port.empty()) {
    target.port = "80";
  } else if (target.port.size() > 5 ||
             !std::all_of(target.port.begin(), target.port.end(), ::isdigit) ||
             std::stoul(target.port) > 65535) {
    return tw::fail("invalid port number");
  }
  if (target.host.empty()) return tw::fail("empty host");
  return target;
}

std::string presence_status(const std::string& browser, const std::string& connection_id,
                            std::int64_t timestamp_ms) {
  tw::json::Value payload = tw::json::Value::object();
  payload.set("browser", browser);
  payload.set("connectionId", connection_id);
  payload.set("sidecar", "online");
  payload.set("timestamp", timestamp_ms);
  return envelope_text("presence.status", std::move(payload));
}

int next_delay(int delay_s) {
  // From 1 the waits run 2, 4, 8, 16, 30 and then stay at 30.
  return std::min(delay_s * 2, 30);
}

namespace {

// Why a server reached on loopback is not ours: it runs as another user
// (or its owner cannot be told). None for our own, and for other hosts.
std::optional<std::string> foreign_server(int fd) {
  if (!tw::is_loopback_socket_peer(fd)) return std::nullopt;
  const auto owner = tw::tcp_peer_owner(fd);
  // An empty owner compares unequal to every uid, so an unknown owner is refused like a foreign
  // one.
  if (owner == ::getuid()) return std::nullopt;
  return owner ? fmt::format("the server belongs to user {}, not to us", *owner)
               : std::string("the server's owner is unknown");
}

struct Connected {
  std::shared_ptr<WsStream> ws;
  std::string error;  // set when the attempt failed
};

asio::awaitable<Connected> connect(const std::string& url) {
  auto target = parse_ws_url(url);
  if (!target) co_return Connected{nullptr, target.error()};
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // A peer that accepts and then says nothing is a failed attempt, like one
  // that refuses: the whole attempt has one deadline.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  tcp::resolver resolver(executor);
  // The resolver has no expiry of its own, so a timer cancels it at the deadline. Cancelling the
  // timer runs its handler with an error, and the handler then leaves the resolver alone.
  asio::steady_timer resolve_timer(executor);
  resolve_timer.expires_at(deadline);
  resolve_timer.async_wait([&resolver](boost::system::error_code timer_ec) {
    if (!timer_ec) resolver.cancel();
  });
  auto endpoints = co_await resolver.async_resolve(target->host, target->port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  resolve_timer.cancel();
  // The timer's cancel shows up as operation_aborted, so it gets a clearer text than the generic
  // one.
  if (ec == asio::error::operation_aborted) co_return Connected{nullptr, "name lookup timed out"};
  if (ec) co_return Connected{nullptr, ec.message()};
  auto ws = std::make_shared<WsStream>(executor);
  auto& stream = beast::get_lowest_layer(*ws);
  // This is a point in time, not a fresh span: a lookup that took 2 of the 5 seconds leaves 3 for
  // connecting and the handshake together.
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Connected{nullptr, ec.message()};
  // Checked before the handshake, so a refused server has not been sent the opening request.
  if (auto refused = foreign_server(stream.socket().native_handle())) {
    co_return Connected{nullptr, *refused};
  }
  // Failing to set this option does not end the attempt; the handshake overwrites `ec`.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_await ws->async_handshake(target->host_field, target->path,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Connected{nullptr, ec.message()};
  // Lifts the attempt's deadline, which would otherwise cut off later reads on a healthy but quiet
  // connection.
  stream.expires_never();
  ws->read_message_max(kWsMessageMax);
  co_return Connected{std::move(ws), {}};
}

// Writes one text within kWriteTimeout. Past it the socket is closed and
// the error is beast::error::timeout (whatever the WebSocket layer made of
// the closed socket).
asio::awaitable<boost::system::error_code> write_text(WsStream& ws, const std::string& text) {
  boost::system::error_code ec;
  auto& stream = beast::get_lowest_layer(ws);
  const auto started = std::chrono::steady_clock::now();
  stream.expires_after(kWriteTimeout);
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  // The elapsed time decides, not the error code: a write that fails after 1 second keeps its own
  // error.
  if (ec && std::chrono::steady_clock::now() - started >= kWriteTimeout) {
    ec = beast::error::timeout;
  }
  co_return ec;
}

// Every line of a bridge: a server can cause each of them at will (by
// flapping, or by what it sends), so a few a minute get through.
void log_line(tw::LogLimit& lines, const std::string& message) {
  log_limited(lines, LogLevel::Info, [&] { return message; });
}

void log_write_failure(const BridgeParams& p, tw::LogLimit& lines,
                       const boost::system::error_code& ec) {
  // An ordinary end of the connection matches neither branch and is not logged.
  if (ec == beast::error::timeout) {
    log_line(lines, fmt::format("[sidecar] {} ws did not take a message within {}s; reconnecting",
                                p.label, kWriteTimeout.count()));
  } else if (!is_connection_end(ec)) {
    log_line(lines, fmt::format("[sidecar] {} ws write error: {}", p.label, ec.message()));
  }
}

// The relay loop of one connection; returns when the connection is over.
asio::awaitable<void> relay(BridgeParams& p, tw::LogLimit& lines, WsStream& ws, WsReader& reader,
                            const std::shared_ptr<Signal>& signal) {
  Selector selector(p.queue, reader, *signal);
  boost::system::error_code ec;
  while (!*p.aborted) {
    Selected next = co_await selector.next();
    // The flag may have been set during the wait, so it is tested again before anything is passed
    // on.
    if (*p.aborted) co_return;
    if (next.queued) {
      // A text whose write fails is not put back in the queue, so it is lost with the connection.
      ec = co_await write_text(ws, *next.queued);
      if (ec) {
        log_write_failure(p, lines, ec);
        co_return;
      }
      // Copied to the hub only after the write succeeded, so the hub does not show texts that
      // failed to go out.
      p.hub->broadcast(*next.queued);
      continue;
    }
    WsRead& read = next.read;
    if (read.error) {
      if (!is_connection_end(read.error)) {
        log_line(lines, fmt::format("[sidecar] {} ws error: {}", p.label, read.error.message()));
      }
      co_return;
    }
    // Binary frames are not passed to the extension; the hub is told only their size.
    if (read.binary) {
      p.hub->broadcast(error_binary_text(read.data.size()));
      continue;
    }
    // Recorded before the text is sent on, so the id is already tied to this side when an answer
    // can come back. Texts without a string id go through unrecorded.
    if (auto id = extract_envelope_id(read.data)) p.router->record(*id, p.origin);
    // Must come before the send below, which moves the data away. The hub therefore also sees
    // texts too large for the browser.
    p.hub->broadcast(read.data);
    // A text of exactly 1048576 bytes still passes.
    if (read.data.size() > kBrowserMessageMax) {
      // Written, it would end the browser's side of the pipe.
      log_line(lines,
               fmt::format("[sidecar] {} message of {} bytes is over the browser's limit, not sent",
                           p.label, read.data.size()));
      continue;
    }
    if (!co_await p.extension_tx.send(std::move(read.data))) co_return;
  }
}

}  // namespace

asio::awaitable<void> bridge_to_ws(BridgeParams p) {
  auto executor = co_await asio::this_coro::executor;
  auto signal = Signal::create(executor);
  // The queue is given the signal once, and each connection's reader gets the same one, so the
  // Selector in relay can wait for both sources.
  p.queue.watch(signal);
  asio::steady_timer sleep(executor);
  // One limiter serves the whole bridge, so reconnecting does not reset the count.
  tw::LogLimit lines{10};
  int delay_s = 1;
  while (!*p.aborted) {
    Connected attempt = co_await connect(p.url);
    if (*p.aborted) co_return;
    if (!attempt.ws) {
      log_line(lines, fmt::format("[sidecar] unable to connect to {} ws {}: {}, retrying in {}s",
                                  p.label, p.url, attempt.error, delay_s));
      // Drops what was queued while the side was down; the discard after a successful connect
      // covers what arrived during that attempt.
      p.queue.discard();
      sleep.expires_after(std::chrono::seconds(delay_s));
      boost::system::error_code ignored;
      // The wait's error is ignored because the loop condition checks the abort flag next.
      co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      delay_s = next_delay(delay_s);
      continue;
    }

    WsStream& ws = *attempt.ws;
    p.queue.discard();
    const std::string presence = presence_status(p.browser, p.connection_id, unix_millis());
    // A completed handshake resets the back-off. A connection lost later is retried at once; only
    // failed attempts wait.
    delay_s = 1;
    boost::system::error_code ec;
    ws.text(true);
    // Presence goes out before relay starts, so it is the first message the server gets on each
    // connection.
    ec = co_await write_text(ws, presence);
    if (ec) {
      log_line(lines, fmt::format("[sidecar] Failed to send presence message to {}", p.label));
      continue;
    }
    p.hub->broadcast(presence);
    co_await p.extension_tx.send(presence);

    // Set up before the reader exists, as Beast processes control frames in the course of reads.
    watch_control_frames(ws, p.hub);
    // The reader gets its own share of the WebSocket, while `attempt` keeps the `ws` reference
    // valid for relay.
    auto reader = std::make_shared<WsReader>(attempt.ws, signal);
    co_await relay(p, lines, ws, *reader, signal);
    // Reached after an abort as well as a lost connection, so the reader is closed before the loop
    // goes on or ends.
    reader->close();
  }
}

}  // namespace tabrelay
