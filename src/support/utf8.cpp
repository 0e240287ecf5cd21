/*
 * Steps through text one UTF-8 sequence at a time. utf8_sequence puts both outcomes in the sign of
 * one number: positive is a valid length, negative is minus the bytes to give up. The two scanners
 * advance or stop by it, and their loop conditions keep the index below the size, which the
 * unchecked first read needs.
 */
#include "support/utf8.hpp"

namespace tw {

long utf8_sequence(std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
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
  // Only the second byte has a range that depends on the first: E0 80 fails here because `lo` is
  // A0.
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return -1;
  for (long k = 2; k < len; ++k) {
    // The k bytes before this one were good, so F0 9F 98 41 gives -3 and the 41 is read again on
    // its own.
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return -k;
  }
  return len;
}

std::optional<std::size_t> utf8_error_index(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    long len = utf8_sequence(bytes, i);
    if (len < 0) return i;
    i += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    long len = utf8_sequence(bytes, i);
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

}  // namespace tw
