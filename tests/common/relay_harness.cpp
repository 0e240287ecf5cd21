/*
 * Runs the relay binary end to end for tests, with pipes as its standard input and output, and
 * plays the WebSocket servers, clients and raw TCP peers around it on loopback. WebSocket streams
 * are read by coroutines on the TestIo thread; test threads call blocking methods that post work
 * there and wait, and received events come back from tx_ to rx_. A TestIo therefore has to outlive
 * the servers and peers that use it. The relay process and the raw socket helpers do without that
 * thread and mostly wait with poll against a deadline.
 */
#include "common/relay_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>

#include "framing/native_messaging.hpp"
#include "support/json.hpp"

extern char** environ;

namespace tabrelay::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The guard keeps io_.run() from returning while nothing is queued; without it the thread could
// end before the first post.
TestIo::TestIo() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

TestIo::~TestIo() {
  work_.reset();
  // Stopping makes run() return even with reads and accepts pending, so the join doesn't wait for
  // connections to end.
  io_.stop();
  thread_.join();
}

void TestIo::run(std::function<void()> fn) {
  // Shared with the posted handler, so the promise is still alive while set_value() finishes even
  // if the waiter has already returned. The wait has no limit, and a call from the I/O thread
  // itself would block forever, since fn would be queued behind its own caller.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  finished.wait();
}

Peer::Peer(TestIo& io, Stream stream) : io_(io), ws_(std::move(stream)) {}

void Peer::start() {
  // Beast calls this from inside the read below, so control frames are reported only while that
  // loop is reading. Capturing plain this is enough because the coroutine holds the Peer.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        tx_.send({PeerEvent::Kind::Ping, std::string(payload)});
        break;
      case websocket::frame_type::pong:
        tx_.send({PeerEvent::Kind::Pong, std::string(payload)});
        break;
      case websocket::frame_type::close:
        // The callback's payload is just the reason text; the close code has to come from
        // ws_.reason().
        tx_.send({PeerEvent::Kind::Close,
                  std::string(ws_.reason().reason.data(), ws_.reason().reason.size()),
                  ws_.reason().code});
        break;
    }
  });
  asio::co_spawn(
      io_.io(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
          boost::system::error_code ec;
          co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            // End is the last event of a peer: a close, a drop and a broken connection all finish
            // here.
            self->tx_.send({PeerEvent::Kind::End, ec.message()});
            co_return;
          }
          self->tx_.send({self->ws_.got_text() ? PeerEvent::Kind::Text : PeerEvent::Kind::Binary,
                          beast::buffers_to_string(buffer.data())});
          // async_read appends to the buffer, so without this the next message would start with
          // the previous one.
          buffer.consume(buffer.size());
        }
      },
      asio::detached);
}

namespace {

// Starts `op(handler)` on the I/O thread and waits for its result.
template <class Op>
bool on_io(TestIo& io, Op op) {
  // The result is false both for an error and when kWait passes first. The handler shares the
  // promise, so a completion that arrives after the wait was given up still has somewhere to
  // write.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  asio::post(io.io(), [op = std::move(op), done]() mutable {
    op([done](boost::system::error_code ec, auto&&...) { done->set_value(!ec); });
  });
  return result.wait_for(kWait) == std::future_status::ready && result.get();
}

}  // namespace

bool Peer::send(const std::string& text) {
  // async_write doesn't copy its buffer, and the posted op is gone once the write has started. The
  // completion handler therefore holds the text and the Peer until the write is done.
  auto data = std::make_shared<std::string>(text);
  return on_io(io_, [self = shared_from_this(), data](auto handler) {
    // The frame type is a setting that stays on the stream, so send() and send_binary() each set
    // it before writing.
    self->ws_.text(true);
    self->ws_.async_write(asio::buffer(*data), [data, self, handler](boost::system::error_code ec,
                                                                     std::size_t) { handler(ec); });
  });
}

bool Peer::send_binary(const std::string& bytes) {
  auto data = std::make_shared<std::string>(bytes);
  return on_io(io_, [self = shared_from_this(), data](auto handler) {
    self->ws_.binary(true);
    self->ws_.async_write(asio::buffer(*data), [data, self, handler](boost::system::error_code ec,
                                                                     std::size_t) { handler(ec); });
  });
}

bool Peer::ping(const std::string& payload) {
  return on_io(io_, [self = shared_from_this(), payload](auto handler) {
    self->ws_.async_ping(websocket::ping_data(payload.c_str()),
                         [self, handler](boost::system::error_code ec) { handler(ec); });
  });
}

void Peer::close(int code, const std::string& reason) {
  // The close handshake ends on its own; the peer's read loop sees the rest.
  io_.run([self = shared_from_this(), code, reason] {
    websocket::close_reason why;
    // Code 0 leaves the default reason, which sends a close frame without code or text.
    if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    self->ws_.async_close(why, [self](boost::system::error_code) {});
  });
}

void Peer::drop() {
  io_.run([self = shared_from_this()] {
    boost::system::error_code ignored;
    // Closes the TCP socket without a close frame; the pending read then fails and the peer
    // reports End.
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
}

std::optional<PeerEvent> Peer::next(Clock::duration timeout) {
  auto got = rx_.recv_for(timeout);
  if (!got.ok()) return std::nullopt;
  return std::move(got.value);
}

std::optional<std::string> Peer::next_text(Clock::duration timeout) {
  // One deadline covers the whole search, so a stream of pings can't prolong it. Events passed
  // over on the way are lost to later calls; a test that wants them has to use next().
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = rx_.recv_until(deadline);
    if (!got.ok() || got.value->kind == PeerEvent::Kind::End) return std::nullopt;
    if (got.value->kind == PeerEvent::Kind::Text) return std::move(got.value->data);
  }
}

WsServer::WsServer(TestIo& io, bool listening)
    : io_(io),
      acceptor_(std::make_shared<tcp::acceptor>(io.io())),
      with_origin_(std::make_shared<std::atomic<int>>(0)) {
  // Port 0 lets the kernel choose. Binding before listening fixes the port early, so a server made
  // with `listening` false has a usable url() that refuses connections until listen() is called.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_->open(endpoint.protocol());
  acceptor_->bind(endpoint);
  port_ = acceptor_->local_endpoint().port();
  if (listening) listen();
}

WsServer::~WsServer() {
  stop_listening();
}

std::string WsServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

void WsServer::listen() {
  io_.run([this] {
    acceptor_->listen();
    asio::co_spawn(
        io_.io(),
        [&io = io_, acceptor = acceptor_, tx = tx_,
         with_origin = with_origin_]() -> asio::awaitable<void> {
          for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io.io());
            co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor in stop_listening() fails the pending accept and so ends the
            // loop.
            if (ec) co_return;
            Peer::Stream ws(std::move(socket));
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            // The upgrade request is read separately so that its Origin header can be counted
            // before the handshake; async_accept then answers the request already read. A client
            // that fails at either step is skipped and the loop goes on.
            co_await http::async_read(beast::get_lowest_layer(ws), buffer, request,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            if (request.find(http::field::origin) != request.end()) ++*with_origin;
            co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            auto peer = std::make_shared<Peer>(io, std::move(ws));
            peer->start();
            tx.send(peer);
          }
        },
        asio::detached);
  });
}

void WsServer::stop_listening() {
  // Peers accepted earlier keep their connections; only new ones are turned away.
  io_.run([acceptor = acceptor_] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

std::shared_ptr<Peer> WsServer::accept(Clock::duration timeout) {
  auto got = rx_.recv_for(timeout);
  return got.ok() ? *got.value : nullptr;
}

std::shared_ptr<Peer> WsServer::accept_announced(Clock::duration timeout) {
  auto peer = accept(timeout);
  if (!peer) return nullptr;
  auto first = peer->next_text();
  // json_field() returns JSON text, so the quotes belong to the value compared. Any other first
  // text gives null, and the peer is let go.
  if (!first || json_field(*first, "type") != "\"presence.status\"") return nullptr;
  return peer;
}

std::shared_ptr<Peer> connect_client(TestIo& io, unsigned short port) {
  Peer::Stream ws(io.io());
  boost::system::error_code ec;
  // Connecting and the handshake block the calling thread, which is fine while nobody else uses
  // the stream. From start() on, it is touched on the I/O thread only.
  beast::get_lowest_layer(ws).socket().connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  if (ec) return nullptr;
  auto peer = std::make_shared<Peer>(io, std::move(ws));
  io.run([peer] { peer->start(); });
  return peer;
}

std::string raw_exchange(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit applies to each recv, not to the whole exchange. Reading ends when the server closes
  // or is silent for 10 s, and whatever arrived until then is returned.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("silent server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Connections are accepted and kept open but never read or answered, so a client gets its TCP
  // connection and then waits in vain for the handshake.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short poll lets the loop notice stop_ within about 50 ms; a blocking accept would hold
      // up the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back(fd);
      ++accepted_;
    }
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  // The thread uses both connections_ and listen_fd_, so it has to end before they are closed.
  thread_.join();
  for (int fd : connections_) ::close(fd);
  ::close(listen_fd_);
}

std::string SilentServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

int raw_connect(unsigned short port) {
  // The receive buffer is set before connecting because the window scale is agreed during the TCP
  // handshake. The caller owns the returned descriptor; -1 means the connection was refused or
  // failed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small window: a client that stops reading is full soon.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool raw_ws_handshake(int fd) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  // One byte at a time, so nothing after the head is taken.
  std::string head;
  const auto deadline = Clock::now() + kWait;
  while (!head.ends_with("\r\n\r\n") && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  return head.starts_with("HTTP/1.1 101 ");
}

std::optional<std::size_t> read_until_closed(int fd, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t total = 0;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close (0) and a reset (-1) both count as closed. Only a connection still open at
    // the deadline gives nullopt, so a result of 0 means closed without a byte.
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind() was given port 0, so the port the kernel picked has to be read back before the socket
  // is closed.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string refused_url() {
  return "ws://127.0.0.1:" + std::to_string(free_port());
}

std::shared_ptr<Peer> debug_client(TestIo& io, unsigned short port) {
  const auto deadline = Clock::now() + kWait;
  std::shared_ptr<Peer> client;
  // The server may not be listening yet, so a refused connection is retried every 10 ms until
  // kWait has passed.
  while (!(client = connect_client(io, port)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (!client || !client->send("sync")) return nullptr;
  // Texts that arrive ahead of the echoed "sync" are dropped, so what the caller reads next was
  // sent after the client was known to be connected.
  while (auto text = client->next_text()) {
    if (*text == "sync") return client;
  }
  return nullptr;
}

RelayProcess::RelayProcess(std::map<std::string, std::string> env,
                           std::optional<std::string> parent_name, std::filesystem::path dir) {
  if (dir.empty()) {
    // mkdtemp replaces the X's in place, which is why it needs a string it can write to.
    std::string templ = (std::filesystem::temp_directory_path() / "tabrelay-e2e-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
  } else {
    dir_ = std::move(dir);
    // A folder handed in belongs to the caller, so the destructor leaves it and its files behind.
    own_dir_ = false;
  }

  static const std::set<std::string> read_by_relay = {
      "APP_WS", "SOLVIK_WS", "MEDIA_WS", "SIDE_CAR_DEBUG_WS", "DEBUG_WS_PORT", "BRIDGE_BROWSER"};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    // The relay's own settings are not inherited, so the developer's environment can't change a
    // test. Names given in `env` are left out too, which leaves one entry for each: DEBUG_WS_PORT
    // set to 9000 there appears once, with that value.
    if (!read_by_relay.count(name) && !env.count(name)) vars.push_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  // The pointers refer to the strings in vars, which must not change until the spawn.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  if (parent_name) {
    auto shell = dir_ / *parent_name;
    // The relay's parent gets the wanted name by being a shell started through a link of that
    // name. In the command, "sh" is $0 and the binary is $1. The trailing exit keeps the shell
    // from replacing itself with the relay, and passes the relay's status on.
    std::filesystem::create_symlink("/bin/sh", shell);
    args = {shell.string(), "-c", "\"$1\"; exit $?", "sh", TABRELAY_BIN};
  } else {
    args = {TABRELAY_BIN, "ignored", "--arguments"};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these pipe ends out of other programs that the test starts; the copies
  // dup2 puts on 0 and 1 don't have the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  // The test's own sockets stay with the test.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here as well. If this process kept the write end of `out`,
  // reading from out_ would never reach end of file after the relay's exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (failed) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(failed));
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

RelayProcess::~RelayProcess() {
  if (in_ >= 0) ::close(in_);
  // After wait_exit() has reaped the process its number may belong to another one, so it must not
  // be signalled again.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  std::error_code ignored;
  if (own_dir_) std::filesystem::remove_all(dir_, ignored);
}

void RelayProcess::send(const std::string& text) {
  if (!write_native_message(text, in_).ok()) throw std::runtime_error("relay stdin closed");
}

void RelayProcess::send_raw(const std::string& bytes) {
  // The bytes go out without a length prefix, so a test can send broken or partial frames. A short
  // write counts as a failure too.
  if (::write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("relay stdin closed");
  }
}

void RelayProcess::close_stdin() {
  ::close(in_);
  // Tells the destructor that the descriptor is already closed; its number may be in use again by
  // then.
  in_ = -1;
}

bool RelayProcess::fill(std::size_t bytes, Clock::time_point deadline) {
  while (buffer_.size() < bytes) {
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    // A read may bring more than was asked for; the surplus stays in buffer_ for the next frame.
    // Bytes that arrived before a timeout stay as well.
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> RelayProcess::read_raw_frame(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!fill(4, deadline)) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  // The length is little-endian: 05 01 00 00 is 5 + 256 = 261, so the whole frame takes 265 bytes.
  // The top byte is widened first because shifting it as an int could reach the sign bit.
  std::size_t length = b[0] | b[1] << 8 | b[2] << 16 | std::size_t{b[3]} << 24;
  // This call may move buffer_'s storage, so b must not be used after it. On a timeout the four
  // length bytes stay in place, and a later call takes up the same frame.
  if (!fill(4 + length, deadline)) return std::nullopt;
  std::string frame = buffer_.substr(0, 4 + length);
  buffer_.erase(0, 4 + length);
  return frame;
}

std::optional<std::string> RelayProcess::read_frame(Clock::duration timeout) {
  auto frame = read_raw_frame(timeout);
  if (!frame) return std::nullopt;
  return frame->substr(4);
}

std::vector<std::string> RelayProcess::read_to_end(Clock::duration timeout) {
  std::vector<std::string> frames;
  // The deadline is shared by all frames. End of file and a timeout both end the list, and
  // wait_exit() can tell whether the relay has gone.
  const auto deadline = Clock::now() + timeout;
  while (auto frame = read_frame(deadline - Clock::now())) frames.push_back(std::move(*frame));
  return frames;
}

std::optional<int> RelayProcess::wait_exit(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    // A process can be reaped only once, so its status is kept and later calls answer from it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // Death by a signal is given as a shell would: SIGKILL, 9, becomes 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

std::string RelayProcess::log() const {
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // The backslash is an ordinary character in a Linux file name, so this matches names that
    // start with a dot, a backslash and "log". With no such file yet the log is empty.
    if (entry.path().filename().string().rfind(".\\log", 0) == 0) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return {};
}

bool RelayProcess::wait_log(const std::string& text, Clock::duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The whole log is read again each time, so text written before the call is found too.
  while (log().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string json_field(const std::string& text, const std::string& key) {
  auto doc = tw::json::parse(text);
  if (!doc || !doc->is_object()) return {};
  const tw::json::Value* value = doc->find(key);
  // The value comes back as JSON, so a string keeps its quotes and a null gives "null". An empty
  // result means invalid JSON, no object or no such key.
  return value ? tw::json::write(*value) : std::string();
}

}  // namespace tabrelay::e2e
