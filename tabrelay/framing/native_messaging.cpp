/*
 * Moves length-prefixed text frames over file descriptors with blocking calls. Reading takes the
 * header, checks the announced length, fills a growing buffer and validates the UTF-8 before
 * handing the text over. Writing sends header and text together and carries on after partial
 * writes. No state is kept between calls, so each read must start exactly at a frame boundary.
 */
#include "framing/native_messaging.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tabrelay {
namespace {

constexpr std::size_t kFirstChunk = 64 * 1024;

// Reads until `size` bytes are in `into` or input ends; returns the count
// read, or -1 with errno set on a failure.
ssize_t read_full(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the call is no failure; the bytes already read stay counted.
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void log_line(const FramingLog& log, const std::string& line) {
  if (log) log(line);
}

NativeRead failure(std::string text) {
  return NativeRead{NativeRead::Kind::Failed, std::move(text)};
}

}  // namespace

NativeRead read_native_message(int fd, const FramingLog& log) {
  unsigned char header[4];
  ssize_t got = read_full(fd, reinterpret_cast<char*>(header), sizeof header);
  if (got < 0) {
    // Saved at once, because formatting and the log callback may change errno before the last use.
    int err = errno;
    log_line(log, fmt::format("err native read {} ({})", tw::os_error_text(err),
                              ::strerrorname_np(err) ? ::strerrorname_np(err) : "unknown"));
    return failure("reading native message length: " + tw::os_error_text(err));
  }
  // A short count without an error means that input ended after 0 to 3 bytes.
  if (got < 4) {
    log_line(log, "unexpedted eof native read");
    return NativeRead{NativeRead::Kind::EndOfInput, {}};
  }
  // Shifting makes the result independent of the machine's byte order: 2C 01 00 00 is 300. Each
  // byte is widened first, so the shift by 24 stays within an unsigned type.
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > kNativeMessageMax) {
    return failure(fmt::format("native message of {} bytes is over the limit of {} bytes", length,
                               kNativeMessageMax));
  }

  // Grow with what arrives: a frame that announces more than it carries
  // costs only what it carried.
  std::string text;
  std::size_t filled = 0;
  while (filled < length) {
    // The buffer doubles once it has been filled: a 200 KiB frame is read with sizes of 64, 128
    // and then 200 KiB.
    std::size_t room = std::max<std::size_t>(kFirstChunk, filled * 2);
    text.resize(std::min<std::size_t>(length, room));
    ssize_t n = read_full(fd, text.data() + filled, text.size() - filled);
    if (n < 0) return failure(tw::os_error_text(errno));
    filled += static_cast<std::size_t>(n);
    // read_full comes back short only at the end of input, so there is nothing to retry.
    if (filled < text.size()) {
      return failure(
          fmt::format("end of input inside a native message: {} of {} bytes", filled, length));
    }
  }
  if (auto bad = utf8_error_index(text)) {
    return failure(
        fmt::format("native message is not valid UTF-8: invalid sequence at byte {}", *bad));
  }
  return NativeRead{NativeRead::Kind::Text, std::move(text)};
}

tw::Result<void> write_native_message(std::string_view text, int fd) {
  if (text.size() > UINT32_MAX) {
    return tw::Error{fmt::format("a message of {} bytes does not fit a frame", text.size())};
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  unsigned char header[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  // iovec has no const form; writev only reads from the text.
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(text.data()), text.size()}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tw::Error{tw::os_error_text(errno)};
    }
    auto done = static_cast<std::size_t>(n);
    // Skips the parts that went out whole. With a 4-byte header and a 10-byte text, n = 7 drops
    // the header and leaves done = 3, so the text resumes at offset 3 with 7 bytes to go. The >=
    // also drops an empty text, whose length is 0.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

}  // namespace tabrelay
