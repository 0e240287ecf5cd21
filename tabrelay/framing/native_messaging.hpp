// Native-messaging frames: a 4-byte little-endian length, then that many
// bytes of UTF-8 text. Both directions use the same framing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/utf8.hpp"

namespace tabrelay {

// Receives the framing's own log lines (Info level). May be empty.
using FramingLog = std::function<void(const std::string&)>;

// One attempt to read a frame: a text, the end of input, or an error.
struct NativeRead {
  enum class Kind { Text, EndOfInput, Failed };
  Kind kind = Kind::EndOfInput;
  std::string text;  // the frame's text, or the error text when Failed

  bool is_text() const { return kind == Kind::Text; }
  bool is_end() const { return kind == Kind::EndOfInput; }
  bool failed() const { return kind == Kind::Failed; }
};

// The largest frame read; a longer announced length is an error before any
// of the text is read.
inline constexpr std::size_t kNativeMessageMax = 64 * 1024 * 1024;

// Reads one frame from `fd`, blocking. End of input before or inside the
// 4 length bytes is the normal end; end of input inside the text, a length
// over kNativeMessageMax, any other read failure and text that is not UTF-8
// are errors. The buffer grows with the bytes that arrive, never to the
// announced length up front.
NativeRead read_native_message(int fd = 0, const FramingLog& log = {});

// The largest message the browser takes from a native-messaging host; a
// larger one ends the browser's side of the pipe.
inline constexpr std::size_t kBrowserMessageMax = 1024 * 1024;

// Writes one frame to `fd`. The first failure is returned; a partly written
// frame is left as it is. A text whose length does not fit the 32-bit
// length field is refused.
tw::Result<void> write_native_message(std::string_view text, int fd = 1);

using tw::utf8_error_index;
using tw::utf8_lossy;

}  // namespace tabrelay
