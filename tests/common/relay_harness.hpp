// Real peers for black-box tests of the tabrelay program: the program itself
// with pipes on its standard input and output, and WebSocket servers and
// clients on loopback, served by one I/O thread of the test.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.hpp"

namespace tabrelay::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen.
inline constexpr auto kWait = 10s;

// The test's I/O thread; every peer runs on it.
class TestIo {
 public:
  TestIo();
  ~TestIo();
  boost::asio::io_context& io() { return io_; }

  // Runs `fn` on the I/O thread and waits for it.
  void run(std::function<void()> fn);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

struct PeerEvent {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind;
  std::string data;  // message, control payload, close reason
  int code = 0;      // close code
};

// One WebSocket connection, either side. Everything it receives becomes an
// event; sends wait until written.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  Peer(TestIo& io, Stream stream);

  void start();  // I/O thread

  bool send(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool ping(const std::string& payload);
  void close(int code, const std::string& reason);  // code 0: no payload
  void drop();                                      // closes the socket without a close handshake

  std::optional<PeerEvent> next(Clock::duration timeout = kWait);
  // The next text message, skipping control events; none on time-out or end.
  std::optional<std::string> next_text(Clock::duration timeout = kWait);

 private:
  TestIo& io_;
  Stream ws_;
  std::pair<tw::Sender<PeerEvent>, tw::Receiver<PeerEvent>> events_ = tw::channel<PeerEvent>();
  tw::Sender<PeerEvent>& tx_ = events_.first;
  tw::Receiver<PeerEvent>& rx_ = events_.second;
};

// A WebSocket server on 127.0.0.1. The port is bound at once; connections
// are accepted only after listen(), so a server can exist "down".
class WsServer {
 public:
  explicit WsServer(TestIo& io, bool listening = true);
  ~WsServer();

  std::string url() const;
  unsigned short port() const { return port_; }
  void listen();
  void stop_listening();

  // The next accepted connection (after a successful handshake).
  std::shared_ptr<Peer> accept(Clock::duration timeout = kWait);
  // Accepts and checks the first text: "presence.status".
  std::shared_ptr<Peer> accept_announced(Clock::duration timeout = kWait);
  // Opening requests that carried an Origin field.
  int requests_with_origin() const { return *with_origin_; }

 private:
  TestIo& io_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::pair<tw::Sender<std::shared_ptr<Peer>>, tw::Receiver<std::shared_ptr<Peer>>> accepted_ =
      tw::channel<std::shared_ptr<Peer>>();
  tw::Sender<std::shared_ptr<Peer>>& tx_ = accepted_.first;
  tw::Receiver<std::shared_ptr<Peer>>& rx_ = accepted_.second;
  std::shared_ptr<std::atomic<int>> with_origin_;
};

// A listener on 127.0.0.1 that accepts every connection and never says a
// word: a peer stuck before the WebSocket handshake.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url() const;
  int accepted() const { return accepted_; }

 private:
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;  // the thread's own
  std::thread thread_;
};

// A plain TCP connection to 127.0.0.1:`port`, with a small receive buffer;
// -1 when refused.
int raw_connect(unsigned short port);
// The client's side of the WebSocket opening handshake, by hand; true when
// the server switched protocols. Reads nothing past the answer's head.
bool raw_ws_handshake(int fd);
// Reads `fd` until the peer closes it (or resets it); the bytes read, or
// none when it is still open after `timeout`.
std::optional<std::size_t> read_until_closed(int fd, Clock::duration timeout);

// A WebSocket client connected to 127.0.0.1:`port`; none when refused.
std::shared_ptr<Peer> connect_client(TestIo& io, unsigned short port);

// Sends raw bytes to 127.0.0.1:`port` and returns everything the server
// answers until it closes the connection.
std::string raw_exchange(unsigned short port, const std::string& request);

// A port that was free a moment ago.
unsigned short free_port();
// A WebSocket address that refuses connections.
std::string refused_url();

// A debug client, connected once the relay's debug server listens, and
// registered with the hub (its own text "sync" came back to it).
std::shared_ptr<Peer> debug_client(TestIo& io, unsigned short port);

// The tabrelay program with pipes on its standard input and output, run in
// a folder of its own (its log file lands there).
class RelayProcess {
 public:
  // `env` is added to this process's environment, with every variable that
  // tabrelay reads removed first. `argv0` runs tabrelay through a shell
  // started under that name (to give the relay a parent of that name).
  // `dir`, when given, is the folder to run in (left in place at the end).
  explicit RelayProcess(std::map<std::string, std::string> env,
                        std::optional<std::string> parent_name = std::nullopt,
                        std::filesystem::path dir = {});
  ~RelayProcess();

  void send(const std::string& text);
  void send_raw(const std::string& bytes);
  void close_stdin();

  // The next frame on standard output; none on time-out or end of output.
  std::optional<std::string> read_frame(Clock::duration timeout = kWait);
  // The next frame's raw bytes (length and text).
  std::optional<std::string> read_raw_frame(Clock::duration timeout = kWait);
  // Frames until end of output.
  std::vector<std::string> read_to_end(Clock::duration timeout = kWait);

  std::optional<int> wait_exit(Clock::duration timeout = kWait);

  std::string log() const;
  // Waits until the log holds `text`; false on time-out.
  bool wait_log(const std::string& text, Clock::duration timeout = kWait) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  bool fill(std::size_t bytes, Clock::time_point deadline);

  std::filesystem::path dir_;
  bool own_dir_ = true;
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = 0;
};

// Field `key` of a JSON object text, written compactly; "" when absent.
std::string json_field(const std::string& text, const std::string& key);

}  // namespace tabrelay::e2e
