// One WebSocket connection watched together with a text queue: the fair
// two-way wait that the bridges and the debug clients run.
//
// A read of the WebSocket is kept outstanding in the background; its result
// and the queue both wake the same Signal. All of it runs on the strand of
// the connection's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "debug_hub.hpp"

namespace tabrelay {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The largest message read from any WebSocket peer; a larger one is a read
// error that ends the connection.
inline constexpr std::size_t kWsMessageMax = 16 * 1024 * 1024;

// The outcome of one read of the WebSocket.
struct WsRead {
  boost::system::error_code error;
  bool binary = false;
  std::string data;
};

class WsReader : public std::enable_shared_from_this<WsReader> {
 public:
  WsReader(std::shared_ptr<WsStream> ws, std::shared_ptr<Signal> signal)
      : ws_(std::move(ws)), signal_(std::move(signal)) {}

  // The finished read, if any; otherwise makes sure one is under way.
  std::optional<WsRead> poll();

  // Closes the socket; an outstanding read ends on its own.
  void close();

 private:
  std::shared_ptr<WsStream> ws_;
  std::shared_ptr<Signal> signal_;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<WsRead> done_;
};

// One pass: a text from the queue, or the next read result. The order in
// which the two are looked at is drawn afresh at every look; the queue is
// left out once it is closed and empty.
struct Selected {
  std::optional<std::string> queued;  // set: a text from the queue
  WsRead read;                        // otherwise: what the read gave
};

class Selector {
 public:
  Selector(TextChannel::Receiver& queue, WsReader& reader, Signal& signal)
      : queue_(queue), reader_(reader), signal_(signal) {}

  boost::asio::awaitable<Selected> next();

 private:
  TextChannel::Receiver& queue_;
  WsReader& reader_;
  Signal& signal_;
  std::minstd_rand random_{std::random_device{}()};
};

// Gives the DebugHub "debug.ping", "debug.pong" and "debug.close" for the
// control frames that the peer sends.
void watch_control_frames(WsStream& ws, const std::shared_ptr<DebugHub>& hub);

// Read errors that only mean the connection has ended.
bool is_connection_end(const boost::system::error_code& error);

}  // namespace tabrelay
