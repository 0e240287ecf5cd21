// The side toward the browser extension: the standard-input reader with its
// local requests and routing, and the standard-output writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "debug_hub.hpp"
#include "reply_router.hpp"
#include "support/log_limit.hpp"
#include "support/result.hpp"

namespace tabrelay {

// A focus.window request that comes sooner than this after the last one
// that ran osascript is dropped: a person does not ask that fast, and a
// peer may not make us start programs faster.
inline constexpr std::chrono::milliseconds kFocusInterval{250};

// What the reader keeps between the requests it answers itself: bounds on
// the lines a flood of them could write, and when osascript last started.
// The reader's thread only.
struct LocalRequests {
  tw::LogLimit window_lists{5};
  tw::LogLimit focus_lines{20};
  tw::LogLimit lost_answers{5};
  std::optional<std::chrono::steady_clock::time_point> last_focus;
};

struct StdinReaderState {
  TextChannel::Sender extension_tx;
  std::shared_ptr<DebugHub> hub;
  std::shared_ptr<ReplyRouter> router;
  TextChannel::Sender app_tx;
  TextChannel::Sender solvik_tx;
  TextChannel::Sender media_tx;
  LocalRequests local;
};

// Reads frames from standard input until it ends (or `app_queue` closes);
// an error when a frame cannot be read. Blocks its thread throughout, but
// never waits for an app side: a text that finds its side's queue full is
// dropped, so a side that stops taking its messages loses only those.
tw::Result<void> stdin_reader(StdinReaderState state, int fd = 0);

// Consumes the requests that tabrelay answers itself; false for any other
// text. Runs on the reader's thread and may block there (focus.window).
bool handle_control_message(const std::string& text, TextChannel::Sender& extension_tx,
                            LocalRequests& local);

// The app side that `text` goes to: the sender of its id, else Media for a
// "media." type; none for an unaddressed message.
std::optional<AppOrigin> route_extension_message(const std::string& text, ReplyRouter& router);

// Writes every text of `extension_queue` as one frame, each write a job on
// `blocking`; stops at the first failure or when the queue is closed and
// empty.
boost::asio::awaitable<void> stdout_writer(TextChannel::Receiver extension_rx,
                                           boost::asio::thread_pool& blocking, int fd = 1);

}  // namespace tabrelay
