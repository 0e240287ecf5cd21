// A plain WebSocket client on loopback for tests, with reads that give up
// after a time.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

namespace tunewell::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

class WsClient {
 public:
  // Connects and runs the client handshake; check `error` afterwards.
  explicit WsClient(uint16_t port) : ws_(io_) {
    net::ip::tcp::endpoint at(net::ip::address_v4::loopback(), port);
    ws_.next_layer().connect(at, error);
    if (!error) ws_.handshake("127.0.0.1", "/", error);
  }

  boost::system::error_code error;

  bool send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text), error);
    return !error;
  }
  bool send_binary(const std::string& data) {
    ws_.binary(true);
    ws_.write(net::buffer(data), error);
    return !error;
  }
  bool ping() {
    ws_.ping({}, error);
    return !error;
  }
  void close() { ws_.close(websocket::close_code::normal, error); }
  // Drops the connection without a close handshake.
  void drop() { ws_.next_layer().close(error); }

  // The next text message, or none after `limit` or when the connection
  // ended (see `error`).
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!reading_) {
      reading_ = true;
      done_ = false;
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        read_error_ = ec;
        done_ = true;
      });
    }
    io_.restart();
    io_.run_for(limit);
    if (!done_) return std::nullopt;
    reading_ = false;
    error = read_error_;
    if (error) return std::nullopt;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool done_ = false;
  boost::system::error_code read_error_;
};

// Sends one raw HTTP upgrade request and reads the answer.
inline http::response<http::string_body> raw_upgrade(uint16_t port,
                                                     std::optional<std::string> origin) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::address_v4::loopback(), port});
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  if (origin) request.set(http::field::origin, *origin);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(false);
  boost::system::error_code ec;
  // A 101 answer has no body; a refusal's body ends with the connection.
  http::read_header(socket, buffer, parser, ec);
  if (!ec && parser.get().result() != http::status::switching_protocols) {
    http::read(socket, buffer, parser, ec);
  }
  return parser.release();
}

}  // namespace tunewell::testing
