#include "relay_log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "support/text.hpp"

namespace tabrelay {
namespace {

class RelayFormatter : public spdlog::formatter {
 public:
  explicit RelayFormatter(std::chrono::steady_clock::time_point start) : start_(start) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    const char* level = msg.level == spdlog::level::err ? "ERROR" : "INFO";
    std::string_view message(msg.payload.data(), msg.payload.size());
    std::string cut;
    if (message.size() > kMaxLogMessage) {
      cut = fmt::format(" ({} bytes in all)", message.size());
      std::size_t end = kMaxLogMessage;
      while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xc0) == 0x80) --end;
      message = message.substr(0, end);
    }
    fmt::format_to(std::back_inserter(dest), "[{:02}:{:02}:{:02}.{:03}] ({:x}) {:<6} {}{}\n",
                   ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, msg.thread_id, level,
                   tw::escape_text(message, false), cut);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RelayFormatter>(start_);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// A new file of our own, readable by us only, never one that was there
// before or that a link leads to, locked while the relay runs. -1 when it
// cannot be had.
int open_own_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

// Writes each record to a file the relay created itself; moves the file
// aside when it is full.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (written_ + line.size() > kMaxLogFileBytes && written_ > 0) start_over();
    if (fd_ < 0) return;
    written_ += line.size();
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log line that cannot be written is lost
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  // The full file becomes "{path}.1"; a new one takes its name. When that
  // fails, logging stops.
  void start_over() {
    const std::string aside = path_ + ".1";
    // A ".1" that is not our own regular file (a link, a folder) is left.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::rename(path_.c_str(), aside.c_str());
    ::close(fd_);
    fd_ = open_own_log(path_);
    written_ = 0;
  }

  int fd_;
  std::string path_;
  std::size_t written_ = 0;
};

// Set once at start-up, before any task runs; read by every thread.
std::shared_ptr<spdlog::logger> relay_logger;

}  // namespace

std::string relay_log_name(std::string_view connection_id) {
  return fmt::format(".\\log{}.txt", connection_id);
}

namespace {

bool is_relay_log_name(std::string_view name) {
  return name.starts_with(".\\log") && name.ends_with(".txt");
}

// True when `path` is a regular file that no running relay holds.
bool ended(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool free =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

void prune_relay_logs(const std::string& dir, const std::string& own, std::size_t keep) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, std::string>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_relay_log_name(name) || name == own) continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(it->path(), time_ec);
    if (!time_ec) logs.emplace_back(time, it->path().string());
  }
  // Ours is the newest: keep - 1 of the others, the newest ones.
  if (logs.size() + 1 <= keep) return;
  std::sort(logs.begin(), logs.end());
  std::size_t excess = logs.size() + 1 - keep;
  for (const auto& [time, path] : logs) {
    if (excess == 0) break;
    if (!ended(path)) continue;
    ::unlink(path.c_str());
    ::unlink((path + ".1").c_str());
    --excess;
  }
}

bool install_relay_log(const std::string& path) {
  // The log holds tab titles: a new file of our own (see open_own_log).
  const int fd = open_own_log(path);
  if (fd < 0) return false;
  const std::filesystem::path file(path);
  const std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
  prune_relay_logs(dir, file.filename().string(), kKeptRelayLogs);
  try {
    auto sink = std::make_shared<FdSink>(fd, path);
    auto logger = std::make_shared<spdlog::logger>("tabrelay", std::move(sink));
    logger->set_formatter(std::make_unique<RelayFormatter>(std::chrono::steady_clock::now()));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    relay_logger = std::move(logger);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void log_info(std::string_view message) {
  if (relay_logger) relay_logger->info("{}", message);
}

void log_error(std::string_view message) {
  if (relay_logger) relay_logger->error("{}", message);
}

void flush_relay_log() {
  if (relay_logger) relay_logger->flush();
}

}  // namespace tabrelay
