#include "browser_tabs/server.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include "browser_tabs/log_target.hpp"
#include "browser_tabs/messages.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using Socket = tcp::socket;
using Ws = websocket::stream<Socket>;

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool has_token(beast::string_view list, beast::string_view token) {
  return http::token_list(list).exists(token);
}

// The opening request passes the WebSocket rules (the WebSocket layer would
// answer it with 101).
bool valid_upgrade(const http::request<http::empty_body>& request) {
  return websocket::is_upgrade(request) && has_token(request[http::field::connection], "upgrade") &&
         !request[http::field::sec_websocket_key].empty() &&
         request[http::field::sec_websocket_version] == "13";
}

// Runs the server side of the opening handshake. A request from a web page
// (any Origin header) is answered 403 and refused.
tw::Result<std::unique_ptr<Ws>> handshake(Socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return tw::Error{ec.message()};
  http::request<http::empty_body> request = parser.release();
  if (valid_upgrade(request) && request.find(http::field::origin) != request.end()) {
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.body() = "browser pages may not connect";
    http::write(socket, refusal, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return tw::Error{"HTTP error: 403 Forbidden"};
  }
  auto ws = std::make_unique<Ws>(std::move(socket));
  ws->read_message_max(kMaxBrowserMessage);
  // A peer that never finishes a closing handshake is dropped.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->accept(request, ec);
  if (ec) return tw::Error{ec.message()};
  return ws;
}

// One registered connection: a reader that hands every text to the hub and
// a writer that drains the outbox whenever it is woken. One thread.
class ConnectionLoop {
 public:
  ConnectionLoop(std::shared_ptr<TabHub> hub, uint64_t id, Ws& ws, std::shared_ptr<Outbox> outbox,
                 net::io_context& io)
      : hub_(std::move(hub)), id_(id), ws_(ws), outbox_(std::move(outbox)), wake_(io) {}

  net::awaitable<void> read() {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // The peer's close, or the writer giving up, end the connection
        // quietly; anything else is worth a line.
        if (ec != websocket::error::closed && !writer_failed_) {
          TW_INFO(kBrowserTabsTarget, "browser tabs connection closed: {}", ec.message());
        }
        break;
      }
      if (ws_.got_text()) {
        auto data = buffer.cdata();
        handle_frame_text(*hub_, id_,
                          std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    reader_done_ = true;
    outbox_->close();
    wake_.cancel();
  }

  net::awaitable<void> write() {
    for (;;) {
      std::deque<std::string> texts = outbox_->take_all();
      for (const std::string& text : texts) {
        error_code ec;
        ws_.text(true);
        co_await ws_.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          writer_failed_ = true;
          if (!reader_done_) ws_.next_layer().close(ec);
          co_return;
        }
      }
      if (reader_done_) co_return;
      if (texts.empty()) {
        error_code ec;
        wake_.expires_at(net::steady_timer::time_point::max());
        co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
    }
  }

  // Wakes the writer; any thread.
  std::function<void()> waker() {
    return [executor = wake_.get_executor(), timer = &wake_] {
      net::post(executor, [timer] { timer->cancel(); });
    };
  }

 private:
  std::shared_ptr<TabHub> hub_;
  uint64_t id_;
  Ws& ws_;
  std::shared_ptr<Outbox> outbox_;
  net::steady_timer wake_;
  bool reader_done_ = false;
  bool writer_failed_ = false;
};

}  // namespace

// Runs one connection to its end; body of a `browser-tabs-conn` thread.
void handle_browser_connection(std::shared_ptr<TabHub> hub, std::shared_ptr<net::io_context> io,
                               Socket socket) {
  auto ws = handshake(std::move(socket));
  if (!ws) {
    TW_WARN(kBrowserTabsTarget, "refused a browser tabs connection: {}", ws.error());
    return;
  }
  auto outbox = std::make_shared<Outbox>();
  uint64_t id = add_connection(*hub, outbox);
  {
    ConnectionLoop loop(hub, id, **ws, outbox, *io);
    outbox->set_wake(loop.waker());
    net::co_spawn(*io, loop.read(), net::detached);
    net::co_spawn(*io, loop.write(), net::detached);
    io->run();
    outbox->close();
  }
  remove_connection(*hub, id);
  error_code ec;
  (*ws)->next_layer().close(ec);
}

struct TabServer::Impl {
  std::shared_ptr<TabHub> hub;
  TabServerOptions options;
  net::io_context io{1};
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;  // guarded by mutex

  bool stopping() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Waits out the retry period; false when stopped meanwhile.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    return !stopped_cv.wait_for(lock, period, [&] { return stopped; });
  }

  error_code bind(tcp::acceptor& acceptor) {
    error_code ec;
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) set_cloexec(acceptor.native_handle());
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) acceptor.close();
    return ec;
  }

  net::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      auto conn_io = std::make_shared<net::io_context>(1);
      error_code ec;
      Socket socket = co_await acceptor.async_accept(conn_io->get_executor(),
                                                     net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted) co_return;
      if (ec) {
        // Skipped; a short pause keeps a lasting failure (no descriptors
        // left) from spinning.
        net::steady_timer pause_timer(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      set_cloexec(socket.native_handle());
      auto held = std::make_shared<Socket>(std::move(socket));
      auto spawned = tw::spawn_thread("browser-tabs-conn", [hub = hub, conn_io, held] {
        handle_browser_connection(hub, conn_io, std::move(*held));
      });
      if (!spawned) held->close(ec);
    }
  }
};

TabServer::TabServer(std::shared_ptr<TabHub> hub, TabServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->hub = std::move(hub);
  impl_->options = std::move(options);
}

TabServer::~TabServer() = default;

void TabServer::run() {
  Impl& s = *impl_;
  tcp::acceptor acceptor(s.io);
  bool warned = false;
  for (;;) {
    if (s.stopping()) return;
    error_code ec = s.bind(acceptor);
    if (!ec) break;
    if (!warned) {
      TW_WARN(kBrowserTabsTarget, "browser tabs unavailable, port {} is taken ({}); retrying",
              s.options.port, ec.message());
      warned = true;
    }
    if (!s.pause(s.options.retry)) return;
  }
  uint16_t port = acceptor.local_endpoint().port();
  TW_INFO(kBrowserTabsTarget, "waiting for browser tabs on 127.0.0.1:{}", port);
  if (s.options.on_listening) s.options.on_listening(port);
  net::co_spawn(s.io, s.accept(acceptor), net::detached);
  s.io.run();
}

void TabServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->io.stop();
}

void serve_browser_tabs(std::shared_ptr<TabHub> hub) {
  TabServer server(std::move(hub));
  server.run();
}

void browser_tabs_thread(std::shared_ptr<TabHub> hub) {
  serve_browser_tabs(std::move(hub));
}

tw::Result<void> start_browser_tabs(std::shared_ptr<TabHub> hub) {
  return tw::spawn_thread("browser-tabs", [hub = std::move(hub)] { browser_tabs_thread(hub); });
}

}  // namespace tunewell
