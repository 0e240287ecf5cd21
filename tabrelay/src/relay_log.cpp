#include "relay_log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>

namespace tabrelay {
namespace {

class RelayFormatter : public spdlog::formatter {
 public:
  explicit RelayFormatter(std::chrono::steady_clock::time_point start) : start_(start) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    const char* level = msg.level == spdlog::level::err ? "ERROR" : "INFO";
    fmt::format_to(std::back_inserter(dest), "[{:02}:{:02}:{:02}.{:03}] ({:x}) {:<6} {}\n",
                   ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, msg.thread_id, level,
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RelayFormatter>(start_);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Writes each record to a descriptor the relay opened itself.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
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
  int fd_;
};

// Set once at start-up, before any task runs; read by every thread.
std::shared_ptr<spdlog::logger> relay_logger;

}  // namespace

std::string relay_log_name(std::string_view connection_id) {
  return fmt::format(".\\log{}.txt", connection_id);
}

bool install_relay_log(const std::string& path) {
  // The log holds tab titles: a new file of our own, readable by us only,
  // never one that was there before or that a link leads to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  try {
    auto sink = std::make_shared<FdSink>(fd);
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
