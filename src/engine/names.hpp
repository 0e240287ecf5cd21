// Small pure helpers over session ids, names and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tunewell {

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept).
std::string lower_case(std::string_view text);

// The text without the Unicode white space around it.
std::string_view trim(std::string_view text);

// The text with its first character upper-cased ("chrome" -> "Chrome").
std::string upper_first(std::string_view text);

// The lower-cased word equals the lower-cased text or one of its pieces split
// at '!', '.', '\' and '_'. An empty word matches nothing.
bool name_matches(std::string_view text, std::string_view word);
// The same for a text and a word that are lower-cased already.
bool name_matches_lowered(std::string_view text, std::string_view word);

// The parts before and after the last "!tab", if there is one.
std::optional<std::pair<std::string_view, std::string_view>> split_at_tab_marker(
    std::string_view text);

// Browser key and tab id of a tab session id "{key}!tab{id}", the id a
// signed 64-bit decimal with an optional sign.
struct TabSessionId {
  std::string browser_key;
  int64_t tab_id = 0;
};
std::optional<TabSessionId> parse_tab_session_id(std::string_view session_id);

// "m:ss" up to 3599 s, else "h:mm:ss".
std::string time_text(uint64_t seconds);

// Two decimals without trailing zeros: 1.5, 2, 0.75.
std::string format_rate(double rate);

// The host of a page address, without user name and leading "www.".
std::string page_host(std::string_view url);

// Bundle identifier of a browser's app, by browser key; empty when unknown.
std::string_view browser_bundle_id(std::string_view browser_key);

}  // namespace tunewell
