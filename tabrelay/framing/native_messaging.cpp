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

namespace {

// The length of the valid UTF-8 sequence at `i`, or minus the length of its
// longest invalid prefix (at least one byte) when it is not valid.
long utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  long len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return -1;
  for (long k = 2; k < len; ++k) {
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return -k;
  }
  return len;
}

}  // namespace

std::optional<std::size_t> utf8_error_index(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    long len = utf8_sequence(s, bytes.size(), i);
    if (len < 0) return i;
    i += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    long len = utf8_sequence(s, bytes.size(), i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

NativeRead read_native_message(int fd, const FramingLog& log) {
  unsigned char header[4];
  ssize_t got = read_full(fd, reinterpret_cast<char*>(header), sizeof header);
  if (got < 0) {
    int err = errno;
    log_line(log, fmt::format("err native read {} ({})", tw::os_error_text(err),
                              ::strerrorname_np(err) ? ::strerrorname_np(err) : "unknown"));
    return failure("reading native message length: " + tw::os_error_text(err));
  }
  if (got < 4) {
    log_line(log, "unexpedted eof native read");
    return NativeRead{NativeRead::Kind::EndOfInput, {}};
  }
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;

  // Grow with what arrives: a frame that announces more than it carries
  // costs only what it carried.
  std::string text;
  std::size_t filled = 0;
  while (filled < length) {
    std::size_t room = std::max<std::size_t>(kFirstChunk, filled * 2);
    text.resize(std::min<std::size_t>(length, room));
    ssize_t n = read_full(fd, text.data() + filled, text.size() - filled);
    if (n < 0) return failure(tw::os_error_text(errno));
    filled += static_cast<std::size_t>(n);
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
  const auto length = static_cast<std::uint32_t>(text.size());
  unsigned char header[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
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
