/*
 * Routes log lines to a replaceable spdlog logger and, while a Capture lives, to a list in memory
 * as well. One process-wide State holds both: its mutex guards the logger pointer and the capture
 * list, while the level and the capturing flag are atomics, so that `enabled` can turn a line away
 * without locking. `init` swaps in a new logger, `write` records the line and then logs it, and
 * `fatal` uses the same path before it ends the process.
 */
#include "support/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks, Level level) {
  auto logger = std::make_shared<spdlog::logger>("tw", sinks.begin(), sinks.end());
  // The target and source are part of the message text.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(to_spdlog(level));
  // Debug is the lowest level used here, so each line is flushed as it is logged.
  logger->flush_on(spdlog::level::debug);
  return logger;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger =
      make_logger({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, Level::Info);
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::vector<Line>* capture = nullptr;  // guarded by mutex
  std::atomic<bool> capturing{false};
};

// The static is initialized once even if several threads arrive together, and as it is never
// destroyed, destructors that run at exit can still log.
State& state() {
  static State* s = new State;  // lives to the end of the process
  return *s;
}

}  // namespace

Result<void> init(const Config& config) {
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!config.file.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          config.file.string(), config.max_file_bytes, config.max_files));
    } catch (const spdlog::spdlog_ex& e) {
      // Returns before the state is touched, so the previous logger stays in use if the file
      // cannot be opened.
      return fail("{}", e.what());
    }
  }
  State& s = state();
  auto logger = make_logger(std::move(sinks), config.level);
  std::lock_guard lock(s.mutex);
  s.logger = std::move(logger);
  s.level = static_cast<int>(config.level);
  return {};
}

bool enabled(Level level) {
  State& s = state();
  // A capture wants lines of every level, including those below the threshold.
  return static_cast<int>(level) >= s.level.load(std::memory_order_relaxed) ||
         s.capturing.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    if (s.capture) {
      s.capture->push_back(Line{level, std::string(target), file, line, std::string(message)});
    }
    // Taking a shared copy lets the logging run outside the lock, and keeps the logger alive if
    // `init` replaces it meanwhile.
    logger = s.logger;
  }
  // Needed after `enabled` because a capture lets lower levels through: with the threshold at
  // Info, a Debug line is captured but goes no further.
  if (static_cast<int>(level) < s.level.load(std::memory_order_relaxed)) return;
  logger->log(to_spdlog(level), "[{}][{}][{}:{}] {}", level_name(level), target, file, line,
              message);
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // There is one slot for the whole process, so only one Capture may live at a time.
  s.capture = new std::vector<Line>;
  s.capturing = true;
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  delete s.capture;
  s.capture = nullptr;
  s.capturing = false;
}

std::vector<Line> Capture::lines() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.capture ? *s.capture : std::vector<Line>{};
}

bool Capture::contains(std::string_view text) const {
  for (const Line& l : lines()) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void flush() {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    logger = s.logger;
  }
  logger->flush();
}

}  // namespace tw::log

namespace tw {

void fatal(std::string_view text) {
  const char* program = program_invocation_short_name;
  log::write(log::Level::Error, program, __FILE__, __LINE__, text);
  log::flush();
  // _Exit does not flush stdio buffers, so this has to be done by hand.
  std::fflush(stdout);
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "%s: %.*s\n", program, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tw
