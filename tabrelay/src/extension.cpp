/*
 * Joins the browser extension's two pipes to the relay's queues. The reader takes one frame at a
 * time, answers local requests itself, mirrors each text to the debug clients and routes the rest
 * to App, Solvik or Media. Replies find their way back through the router's record of ids. The
 * writer is a coroutine that drains the extension queue and hands each blocking write to a thread
 * pool.
 */
#include "extension.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "browser.hpp"
#include "focus.hpp"
#include "framing/envelope.hpp"
#include "framing/native_messaging.hpp"
#include "relay_log.hpp"
#include "support/json.hpp"

namespace tabrelay {

namespace asio = boost::asio;

namespace {

// Runs a focus request unless its payload is missing, malformed or too soon after the last run.
// All outcomes count as handled by the caller, so a rejected request is not forwarded to an app.
void focus_request(const tw::json::Value& envelope, LocalRequests& local) {
  const tw::json::Value* payload = envelope.find("payload");
  if (!payload) return;
  auto request = tw::json::from_value<FocusWindowPayload>(*payload);
  if (!request) {
    log_limited(local.focus_lines, LogLevel::Error, [&] {
      return fmt::format("[sidecar] focus.window payload parse error: {}", request.error());
    });
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A dropped request does not move last_focus: after a run at 0 ms, one at 200 ms is dropped and
  // one at 250 ms runs.
  if (local.last_focus && now - *local.last_focus < kFocusInterval) {
    log_limited(local.focus_lines, LogLevel::Error, [&] {
      const auto since =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *local.last_focus);
      return fmt::format("[sidecar] focus.window dropped: the last one ran {} ms ago",
                         since.count());
    });
    return;
  }
  // Set before the attempt, so a failed focus_window also starts the interval.
  local.last_focus = now;
  log_limited(local.focus_lines, LogLevel::Error, [&] {
    return fmt::format("[sidecar] focus.window request: {}", describe(*request));
  });
  if (auto done = focus_window(*request); !done) {
    log_limited(local.focus_lines, LogLevel::Error,
                [&] { return fmt::format("[sidecar] focus.window failed: {}", done.error()); });
  }
}

}  // namespace

bool handle_control_message(const std::string& text, TextChannel::Sender& extension_tx,
                            LocalRequests& local) {
  auto doc = tw::json::parse(text);
  if (!doc || !doc->is_object()) return false;
  const tw::json::Value* type = doc->find("type");
  if (!type || !type->is_string()) return false;
  const std::string& kind = type->as_string();
  if (kind == "windows.list.request") {
    log_limited(local.window_lists, LogLevel::Error,
                [] { return std::string("[sidecar] windows.list.request received"); });
    return true;
  }
  if (kind == "browser.name") {
    // Waits while the extension queue is full, which holds up the reading of standard input until
    // the writer takes a text; false means the queue is closed.
    if (!extension_tx.send_blocking(browser_name_text(detect_browser()))) {
      log_limited(local.lost_answers, LogLevel::Error,
                  [] { return std::string("[sidecar] Failed to send browser.name to extension"); });
    }
    return true;
  }
  if (kind == "focus.window") {
    focus_request(*doc, local);
    return true;
  }
  return false;
}

// The id is tried before the type, so a "media." message whose id the router knows goes to that
// id's sender and not to Media. Text that is not a JSON object is unaddressed.
std::optional<AppOrigin> route_extension_message(const std::string& text, ReplyRouter& router) {
  auto doc = tw::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (const tw::json::Value* id = doc->find("id"); id && id->is_string()) {
    if (auto origin = router.take(id->as_string())) return origin;
  }
  if (const tw::json::Value* type = doc->find("type"); type && type->is_string()) {
    if (type->as_string().starts_with("media.")) return AppOrigin::Media;
  }
  return std::nullopt;
}

tw::Result<void> stdin_reader(StdinReaderState state, int fd) {
  const FramingLog log = [](const std::string& line) { log_info(line); };
  for (;;) {
    NativeRead frame = read_native_message(fd, log);
    if (frame.is_end()) return {};
    if (frame.failed()) return tw::Error{std::move(frame.text)};
    std::string& text = frame.text;

    bool handled = handle_control_message(text, state.extension_tx, state.local);
    // Mirrored even when handled locally, and before routing, because the branches below may move
    // the text away.
    state.hub->broadcast(text);
    if (handled) continue;

    // Every side's queue is tried, never waited for: a side that does not
    // take its texts loses them, the others and the reading go on. Only a
    // closed App queue (the relay is ending) ends the reader.
    auto to_app = [&state](std::string app_text) {
      // A full queue still gives true, since only this text is lost; false means that App's queue
      // is closed.
      return state.app_tx.try_send(std::move(app_text)) || !state.app_tx.closed();
    };
    auto origin = route_extension_message(text, *state.router);
    if (!origin) {
      // Unaddressed: a copy to Solvik, then App. Never Media.
      state.solvik_tx.try_send(text);
      // Moved only now, after Solvik has received its own copy.
      if (!to_app(std::move(text))) return {};
      continue;
    }
    switch (*origin) {
      case AppOrigin::App:
        if (!to_app(std::move(text))) return {};
        break;
      case AppOrigin::Solvik:
        state.solvik_tx.try_send(std::move(text));
        break;
      case AppOrigin::Media:
        state.media_tx.try_send(std::move(text));
        break;
    }
  }
}

// Owns the receiver, so when this coroutine ends the queue closes for its senders and a blocked
// send_blocking returns false.
asio::awaitable<void> stdout_writer(TextChannel::Receiver extension_rx, asio::thread_pool& blocking,
                                    int fd) {
  while (auto text = co_await extension_rx.recv()) {
    try {
      // Awaited before the next text is taken, which keeps frames whole and in queue order, and
      // keeps `text` alive while the pool thread reads it by reference.
      tw::Result<void> written = co_await asio::co_spawn(
          blocking,
          [&]() -> asio::awaitable<tw::Result<void>> { co_return write_native_message(*text, fd); },
          asio::use_awaitable);
      if (!written) {
        log_info(fmt::format("[sidecar] stdout write failed: {}", written.error()));
        break;
      }
    } catch (const std::exception& e) {
      log_info(fmt::format("[sidecar] stdout writer panicked: {}", e.what()));
      break;
    }
  }
}

}  // namespace tabrelay
