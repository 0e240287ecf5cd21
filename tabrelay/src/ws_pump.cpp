/*
 * Waits on a WebSocket and a text queue at once and hands back whichever has something.
 * Selector::next tries both without blocking and sleeps on the shared Signal when neither is
 * ready. WsReader keeps at most one read under way and stores its result until a later poll
 * collects it.
 */
#include "ws_pump.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "framing/envelope.hpp"

namespace tabrelay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A stored result is handed out before a new read starts, so one message at most waits here. The
// next read begins only at the following poll, which holds back a fast peer.
std::optional<WsRead> WsReader::poll() {
  if (done_) {
    std::optional<WsRead> result = std::move(done_);
    done_.reset();
    return result;
  }
  if (!reading_) {
    reading_ = true;
    ws_->async_read(buffer_,
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      // The handler's self keeps the reader, and with it the buffer and the
                      // stream, alive until the read ends.
                      WsRead read{ec, false, {}};
                      if (!ec) {
                        read.binary = self->ws_->got_binary();
                        read.data = beast::buffers_to_string(self->buffer_.data());
                      }
                      // The data was copied out above; emptying the buffer keeps this message out
                      // of the next one.
                      self->buffer_.consume(self->buffer_.size());
                      self->reading_ = false;
                      self->done_ = std::move(read);
                      self->signal_->notify();
                    });
  }
  return std::nullopt;
}

void WsReader::close() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                  ignored);
  beast::get_lowest_layer(*ws_).socket().close(ignored);
}

boost::asio::awaitable<Selected> Selector::next() {
  bool queue_open = true;
  for (;;) {
    const bool queue_first = random_() & 1;
    for (int look = 0; look < 2; ++look) {
      // With queue_first true, look 0 takes the queue and look 1 the reader; with false it is the
      // reverse. Each source is tried at most once a pass.
      if ((look == 0) == queue_first) {
        if (!queue_open) continue;
        std::string text;
        switch (queue_.try_recv(text)) {
          case TryRecv::Value:
            co_return Selected{std::move(text), {}};
          case TryRecv::Closed:
            queue_open = false;
            break;
          case TryRecv::Empty:
            break;
        }
      } else if (auto read = reader_.poll()) {
        co_return Selected{std::nullopt, std::move(*read)};
      }
    }
    // By now poll has returned nothing, so a read is under way and its end will wake this wait.
    co_await signal_.wait();
  }
}

void watch_control_frames(WsStream& ws, const std::shared_ptr<DebugHub>& hub) {
  // The stream itself stores this callback, which refers back to ws, so ws must not move while it
  // is set.
  ws.control_callback([&ws, hub](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        hub->broadcast(byte_count_event("debug.ping", payload.size()));
        break;
      case websocket::frame_type::pong:
        hub->broadcast(byte_count_event("debug.pong", payload.size()));
        break;
      case websocket::frame_type::close: {
        const websocket::close_reason& reason = ws.reason();
        std::optional<unsigned> code;
        // A close frame without a code is reported with no code.
        if (reason.code != websocket::close_code::none) code = reason.code;
        hub->broadcast(
            close_event(code, std::string_view(reason.reason.data(), reason.reason.size())));
        break;
      }
    }
  });
}

bool is_connection_end(const boost::system::error_code& error) {
  return error == beast::websocket::error::closed || error == boost::asio::error::eof ||
         error == boost::asio::error::operation_aborted;
}

}  // namespace tabrelay
