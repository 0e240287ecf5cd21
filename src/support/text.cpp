/*
 * Both functions walk the input byte by byte and build a new string, so neither depends on the
 * locale or checks that the text is valid UTF-8.
 */
#include "support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tw {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Characters with a short escape; other control characters become \u{hex}.
constexpr std::pair<char, const char*> kShortEscapes[] = {
    {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

// These characters are encoded as 0xc2 followed by 0x80 to 0x9f; the length check keeps a lone
// 0xc2 at the end from reading past the text.
bool is_c1_control(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

std::string escape_text(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const auto* short_escape = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                            [c](const auto& entry) { return entry.first == c; });
    if (short_escape != std::end(kShortEscapes)) {
      out += short_escape->second;
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (is_c1_control(text, i)) {
      // U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tw
