// tabrelay's own log file: ".\log{}.txt" in the working directory, one line
// per record: "[hh:mm:ss.mmm] (thread) LEVEL  message", the time counted from
// the moment the logger was installed. Maximum level Info. Until a logger is
// installed (or when its file could not be created) logging does nothing.
//
// A message is cut at kMaxLogMessage bytes and its control characters are
// escaped. At kMaxLogFileBytes the file moves aside to "{name}.1" (replacing
// the one before) and a new one starts. A relay holds a lock on its file
// while it runs; a new relay removes the files of relays that have ended
// beyond the newest kKeptRelayLogs.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/log_limit.hpp"

namespace tabrelay {

inline constexpr std::size_t kMaxLogMessage = 2000;
inline constexpr std::size_t kMaxLogFileBytes = 40000;
inline constexpr std::size_t kKeptRelayLogs = 10;

// Creates the file, new (not when something is there already, a link
// included), readable and writable by its owner only, and installs the
// logger. False when the file cannot be created; logging then stays off.
bool install_relay_log(const std::string& path);

// The log file's name for a connection id.
std::string relay_log_name(std::string_view connection_id);

// Removes the log files in `dir` of relays that have ended (nothing holds
// their lock), oldest first, until at most `keep` remain; `own` (a file
// name) is never removed. Each one's moved-aside ".1" goes with it.
void prune_relay_logs(const std::string& dir, const std::string& own, std::size_t keep);

void log_info(std::string_view message);
void log_error(std::string_view message);

enum class LogLevel { Info, Error };

// Writes the line that `make()` gives unless `limit` holds it back (the
// count held back goes out with the next line written): for every line a
// peer can cause. The caller keeps `limit` to one thread or strand.
template <class Make>
void log_limited(tw::LogLimit& limit, LogLevel level, Make&& make) {
  std::size_t held_back = 0;
  if (!limit.allow(held_back)) return;
  const std::string line = make() + tw::LogLimit::note(held_back);
  level == LogLevel::Error ? log_error(line) : log_info(line);
}

// Writes what is buffered; any thread.
void flush_relay_log();

}  // namespace tabrelay
