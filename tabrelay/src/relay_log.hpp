// tabrelay's own log file: ".\log{}.txt" in the working directory, one line
// per record: "[hh:mm:ss.mmm] (thread) LEVEL  message", the time counted from
// the moment the logger was installed. Maximum level Info. Until a logger is
// installed (or when its file could not be created) logging does nothing.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tabrelay {

// Creates the file, new (not when something is there already, a link
// included), readable and writable by its owner only, and installs the
// logger. False when the file cannot be created; logging then stays off.
bool install_relay_log(const std::string& path);

// The log file's name for a connection id.
std::string relay_log_name(std::string_view connection_id);

void log_info(std::string_view message);
void log_error(std::string_view message);

// Writes what is buffered; any thread.
void flush_relay_log();

}  // namespace tabrelay
