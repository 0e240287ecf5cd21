#include "engine/names.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/text.hpp"

namespace tunewell {

std::string lower_case(std::string_view text) {
  // ASCII text, and text that is not UTF-8: lower-case what is ASCII and keep
  // the rest as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }) ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return tw::ascii_lower(text);
  }
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

namespace {

bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the UTF-8 sequence that starts at `p`, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

gunichar char_at(std::string_view text, std::size_t at, std::size_t length) {
  if (at + length > text.size()) return static_cast<gunichar>(-1);
  return g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(length));
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
    if (!is_white_space(char_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(char_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t length = sequence_length(static_cast<unsigned char>(text[0]));
  gunichar c = char_at(text, 0, length);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::string(text);
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(length));
  std::string out = upper + std::string(text.substr(length));
  g_free(upper);
  return out;
}

bool name_matches(std::string_view text, std::string_view word) {
  return name_matches_lowered(lower_case(text), lower_case(word));
}

bool name_matches_lowered(std::string_view t, std::string_view w) {
  if (w.empty()) return false;
  if (t == w) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '!' || t[i] == '.' || t[i] == '\\' || t[i] == '_') {
      if (t.substr(start, i - start) == w) return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_tab_marker(
    std::string_view text) {
  constexpr std::string_view marker = "!tab";
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + marker.size())};
}

std::optional<TabSessionId> parse_tab_session_id(std::string_view session_id) {
  auto parts = split_at_tab_marker(session_id);
  if (!parts) return std::nullopt;
  std::string_view digits = parts->second;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that INT64_MIN stays in range.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return TabSessionId{std::string(parts->first), id};
}

std::string time_text(uint64_t s) {
  if (s <= 3599) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string format_rate(double rate) {
  std::string text = fmt::format("{:.2f}", rate);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string page_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.substr(0, 4) == "www.") rest.remove_prefix(4);
  return std::string(rest);
}

namespace {

// Browser key -> the browser's application id, per platform.
struct BrowserBundle {
  std::string_view key;
  std::string_view on_macos;
  std::string_view on_linux;
};
constexpr BrowserBundle kBrowserBundles[] = {
    {"brave", "com.brave.Browser", "brave-browser"},
    {"chrome", "com.google.Chrome", "google-chrome"},
    {"comet", "ai.perplexity.comet", "comet"},
    {"chromium", "org.chromium.Chromium", "chromium"},
    {"msedge", "com.microsoft.edgemac", "microsoft-edge"},
};

}  // namespace

std::string_view browser_bundle_id(std::string_view browser_key) {
  for (const auto& b : kBrowserBundles) {
#ifdef __APPLE__
    if (b.key == browser_key) return b.on_macos;
#else
    if (b.key == browser_key) return b.on_linux;
#endif
  }
  return {};
}

}  // namespace tunewell
