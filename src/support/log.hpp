// Logging: one facade over spdlog. Every line carries its level, its target
// (the module path the line belongs to, e.g. "tunewell_lib::settings") and
// the source file and line:
//
//   [2026-12-16][23:59:01][INFO][tunewell_lib::settings][src/settings.cpp:42] text
//
// Lines go to standard output and, once `init` has a file, to a file that
// rotates at a size limit. Callable from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tw::log {

enum class Level { Debug, Info, Warn, Error };

struct Config {
  Level level = Level::Info;
  bool to_stdout = true;
  std::filesystem::path file;  // empty: no file
  std::size_t max_file_bytes = 40000;
  std::size_t max_files = 1;  // rotated files kept beside the current one
};

// Replaces the sinks. Before the first call, lines go to standard output at
// level Info.
Result<void> init(const Config& config);

struct Line {
  Level level;
  std::string target;
  std::string file;
  int line;
  std::string message;
};

// Collects the lines written while it lives, for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;
};

bool enabled(Level level);
void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message);

template <class... Args>
void write_fmt(Level level, std::string_view target, const char* file, int line,
               fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, file, line, fmt::format(format, std::forward<Args>(args)...));
}

// Writes out what the sinks still hold. Any thread.
void flush();

}  // namespace tw::log

namespace tw {

// The one way the program gives up: logs `text` as an error, flushes the
// log, writes "{program}: {text}" to standard error and ends the process with
// status 1, running no destructors. Any thread.
[[noreturn]] void fatal(std::string_view text);

}  // namespace tw

#define TW_LOG_AT(level, target, ...) \
  ::tw::log::write_fmt(level, target, __FILE__, __LINE__, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG_AT(::tw::log::Level::Debug, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG_AT(::tw::log::Level::Info, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG_AT(::tw::log::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR(target, ...) TW_LOG_AT(::tw::log::Level::Error, target, __VA_ARGS__)
