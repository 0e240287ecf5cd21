// A record of how the process ended when a fatal signal (a fault, an abort,
// a trap) ends it: one log line naming the signal and the thread, written
// to standard error and appended to the log file, before the signal takes
// its default course (a core file where the system keeps them).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tw {

// Installs the handlers; `log_file` (may be empty) is where the line goes
// besides standard error, `target` the log target it carries. Call once, on
// the main thread, after the log is set up. The handler is
// async-signal-safe.
void log_fatal_signals(const std::filesystem::path& log_file, std::string_view target);

// The line the handler writes, in the log's own format, for `signal_number`
// on the thread `thread`, at `utc_seconds` shown in local time
// (`offset_seconds` from UTC). Writes at most `size` bytes, no terminating
// zero, and returns the length. Async-signal-safe.
std::size_t format_fatal_line(char* out, std::size_t size, const char* target, int signal_number,
                              const char* thread, long tid, long long utc_seconds,
                              long offset_seconds);

}  // namespace tw
