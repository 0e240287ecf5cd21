#include "browser_tabs/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include "browser_tabs/log_target.hpp"
#include "browser_tabs/messages.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/socket_owner.hpp"
#include "support/thread.hpp"

namespace tunewell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// How long accepting rests after a failure to take a connection.
constexpr std::chrono::milliseconds kAcceptPause{250};
// The read buffer a connection keeps between messages.
constexpr std::size_t kKeptBuffer = 64 * 1024;

using Socket = tcp::socket;
using Ws = websocket::stream<beast::tcp_stream>;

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

// A LogLimit that the connection threads of one server share.
struct SharedLogLimit {
  std::mutex mutex;
  LogLimit limit{10};

  bool allow(std::size_t& held_back) {
    std::lock_guard lock(mutex);
    return limit.allow(held_back);
  }
};

// The WebSocket of a finished handshake, or why there is none.
struct Opened {
  std::unique_ptr<Ws> ws;
  std::string error;
};

net::awaitable<Opened> handshake(Socket socket, std::chrono::milliseconds deadline) {
  auto ws = std::make_unique<Ws>(std::move(socket));
  beast::tcp_stream& stream = ws->next_layer();
  stream.expires_after(deadline);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  error_code ec;
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec == beast::error::timeout) {
    co_return Opened{nullptr, fmt::format("no opening request within {} ms", deadline.count())};
  }
  if (ec) co_return Opened{nullptr, ec.message()};
  http::request<http::empty_body> request = parser.release();
  if (valid_upgrade(request) && request.find(http::field::origin) != request.end()) {
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.body() = "browser pages may not connect";
    refusal.prepare_payload();
    co_await http::async_write(stream, refusal, net::redirect_error(net::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return Opened{nullptr, "HTTP error: 403 Forbidden"};
  }
  // From here on the WebSocket layer keeps its own time.
  stream.expires_never();
  ws->read_message_max(kMaxBrowserMessage);
  // A peer that never finishes a closing handshake is dropped.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  co_await ws->async_accept(request, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return Opened{nullptr, ec.message()};
  co_return Opened{std::move(ws), {}};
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
        if (ec != websocket::error::closed && !writer_failed_) failure_ = ec.message();
        break;
      }
      if (ws_.got_text()) {
        auto data = buffer.cdata();
        handle_frame_text(*hub_, id_,
                          std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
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
          if (!reader_done_) beast::get_lowest_layer(ws_).socket().close(ec);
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

  // Why the connection failed; empty when it simply closed.
  const std::string& failure() const { return failure_; }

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
  std::string failure_;
};

}  // namespace

// Serves one accepted socket until it ends, on its own event loop. The
// server ends it by stopping that loop, after which `stopping` holds; what
// is still under way goes with the loop.
void serve_connection(const std::shared_ptr<TabHub>& hub, net::io_context& io, Socket socket,
                      std::chrono::milliseconds deadline, SharedLogLimit& refusals,
                      const std::function<bool()>& stopping) {
  Opened opened{nullptr, "the opening handshake failed"};
  net::co_spawn(io, handshake(std::move(socket), deadline),
                [&opened](std::exception_ptr failure, Opened result) {
                  if (!failure) opened = std::move(result);
                });
  io.run();
  io.restart();
  if (stopping()) return;
  if (!opened.ws) {
    std::size_t held_back = 0;
    if (refusals.allow(held_back)) {
      TW_WARN(kBrowserTabsTarget, "refused a browser tabs connection: {}{}", opened.error,
              LogLimit::note(held_back));
    }
    return;
  }
  std::unique_ptr<Ws>& ws = opened.ws;
  auto outbox = std::make_shared<Outbox>();
  uint64_t id = add_connection(*hub, outbox);
  std::string failure;
  {
    ConnectionLoop loop(hub, id, *ws, outbox, io);
    outbox->set_wake(loop.waker());
    net::co_spawn(io, loop.read(), net::detached);
    net::co_spawn(io, loop.write(), net::detached);
    io.run();
    outbox->close();
    failure = loop.failure();
  }
  remove_connection(*hub, id, failure);
  error_code ec;
  beast::get_lowest_layer(*ws).socket().close(ec);
}

// Body of a `browser-tabs-conn` thread: the connection `fd`, to its end, on
// the event loop `io`. Nothing escapes it: a failure only ends this
// connection.
void handle_browser_connection(const std::shared_ptr<TabHub>& hub, int fd, net::io_context* io,
                               std::chrono::milliseconds deadline, SharedLogLimit& refusals,
                               const std::function<bool()>& stopping) noexcept {
  try {
    Socket socket(*io);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      TW_WARN(kBrowserTabsTarget, "dropped a browser tabs connection: {}", ec.message());
      return;
    }
    serve_connection(hub, *io, std::move(socket), deadline, refusals, stopping);
  } catch (const std::exception& e) {
    TW_WARN(kBrowserTabsTarget, "dropped a browser tabs connection: {}", e.what());
  } catch (...) {
    TW_WARN(kBrowserTabsTarget, "dropped a browser tabs connection");
  }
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

  // Failed handshakes, over every connection thread.
  SharedLogLimit handshake_refusals;
  // The event loops of the connections being served: stop() stops them.
  // Guarded by `mutex`; a connection's thread takes its loop out before the
  // loop goes.
  std::set<net::io_context*> loops;
  // One `browser-tabs-conn` thread per connection.
  tw::ThreadGroup connections;

  // Serves the connection `fd` on a loop of its own, which stop() can reach
  // while it runs. Connection thread.
  void serve(int fd) {
    std::optional<net::io_context> loop;
    try {
      loop.emplace(1);
    } catch (const std::exception& e) {
      ::close(fd);
      TW_WARN(kBrowserTabsTarget, "dropped a browser tabs connection: {}", e.what());
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        ::close(fd);
        return;
      }
      loops.insert(&*loop);
    }
    handle_browser_connection(hub, fd, &*loop, options.handshake_deadline, handshake_refusals,
                              [this] { return stopping(); });
    std::lock_guard lock(mutex);
    loops.erase(&*loop);
  }
  LogLimit refusals{1};
  LogLimit strangers{1};
  LogLimit failures{1};

  // Logs a failure to take a connection, a few times a minute.
  void failed_to_take(std::string_view reason) {
    std::size_t held_back = 0;
    if (!failures.allow(held_back)) return;
    TW_WARN(kBrowserTabsTarget, "browser tabs: could not take a connection: {}{}", reason,
            LogLimit::note(held_back));
  }

  // Hands the accepted socket to a thread of its own; false when no thread
  // could be had (the socket is closed then).
  bool hand_over(Socket socket) {
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) {
      failed_to_take(ec.message());
      return false;
    }
    auto spawned =
        connections.start("browser-tabs-conn", [this, fd](const tw::StopSignal&) { serve(fd); });
    if (spawned) return true;
    ::close(fd);
    failed_to_take(spawned.error());
    return false;
  }

  // Accepts until the io context stops. Every failure is logged and
  // followed by a pause, so that a lasting one (no descriptors left) does
  // not spin; none ends the loop.
  net::awaitable<void> accept(tcp::acceptor& acceptor) {
    net::steady_timer pause_timer(acceptor.get_executor());
    for (;;) {
      bool pause = false;
      try {
        error_code ec;
        Socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
          failed_to_take(ec.message());
          pause = true;
        } else if (auto owner = tw::tcp_peer_owner(socket.native_handle()); owner != ::getuid()) {
          socket.close(ec);
          std::size_t held_back = 0;
          if (strangers.allow(held_back)) {
            TW_WARN(kBrowserTabsTarget, "refused a browser tabs connection of {}{}",
                    owner ? fmt::format("user {}", *owner) : std::string("an unknown user"),
                    LogLimit::note(held_back));
          }
        } else if (connections.running() >= options.max_connections) {
          socket.close(ec);
          std::size_t held_back = 0;
          if (refusals.allow(held_back)) {
            TW_WARN(kBrowserTabsTarget, "refused a browser tabs connection: {} are open already{}",
                    options.max_connections, LogLimit::note(held_back));
          }
        } else {
          set_cloexec(socket.native_handle());
          pause = !hand_over(std::move(socket));
        }
      } catch (const std::exception& e) {
        failed_to_take(e.what());
        pause = true;
      }
      if (pause) {
        error_code ec;
        pause_timer.expires_after(kAcceptPause);
        co_await pause_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
    }
  }
};

TabServer::TabServer(std::shared_ptr<TabHub> hub, TabServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->hub = std::move(hub);
  impl_->options = std::move(options);
}

TabServer::~TabServer() {
  stop();  // the connections end, so that their threads can be joined
}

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
  net::co_spawn(s.io, s.accept(acceptor), [](std::exception_ptr failure) {
    if (failure) TW_ERROR(kBrowserTabsTarget, "browser tabs: the listener stopped");
  });
  s.io.run();
  // Stopped: the connections' loops are stopped too.
  s.connections.stop_and_join();
}

void TabServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    for (net::io_context* loop : impl_->loops) loop->stop();
  }
  impl_->stopped_cv.notify_all();
  impl_->io.stop();
}

void BrowserTabs::stop() {
  if (server_) server_->stop();
  thread_.join();
}

tw::Result<BrowserTabs> start_browser_tabs(std::shared_ptr<TabHub> hub) {
  BrowserTabs tabs;
  tabs.server_ = std::make_unique<TabServer>(std::move(hub));
  auto thread = tw::Thread::start("browser-tabs", [server = tabs.server_.get()] { server->run(); });
  if (!thread) return std::move(thread).take_error();
  tabs.thread_ = std::move(*thread);
  return tabs;
}

}  // namespace tunewell
