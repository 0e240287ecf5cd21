// The browser protocol as the app reads it: one envelope per text message
// (`type`, `id`, `payload`), the tab reports ("media.tabs"), the bridge's
// greeting ("presence.status") and the answers to tab requests ("ok",
// "error").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_tabs/hub.hpp"
#include "engine/sources.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tunewell {

// The app's reading of one envelope; other keys are ignored.
struct Frame {
  std::string type;
  std::optional<std::string> id;
  tw::json::Value payload;  // null when absent
};

// Reads one envelope: an object, or the array [type, id, payload?].
tw::Result<Frame> read_frame(std::string_view text);

// Reads one reported tab (an object, or an array of all 14 values), cuts
// its strings to the hub's bounds and applies the playing rule against the
// connection's previous list. Nothing for an element that breaks the record.
std::optional<MediaTab> next_media_tab(const tw::json::Value& element,
                                       const std::vector<MediaTab>& previous);

// What a tab weighs against the hub's byte bounds.
std::size_t tab_weight(const MediaTab& tab);

// The valid tabs of a report, in order, within the bounds of one report.
struct TabReport {
  std::vector<MediaTab> tabs;
  std::size_t bytes = 0;     // tab_weight of all of `tabs`
  std::size_t left_out = 0;  // valid tabs over the count or byte bound
};
TabReport read_media_tabs(const tw::json::Value::Array& elements,
                          const std::vector<MediaTab>& previous);

// The text a waiting request gets for an "error" answer's `payload.error`
// (null when absent).
std::string tab_error_text(const tw::json::Value* error);

// Handles one text message of connection `connection`. Takes the hub lock
// itself; called by the connection's own thread.
void handle_frame_text(TabHub& hub, uint64_t connection, std::string_view text);

// `text` inside double quotes with quotes, backslashes and control
// characters escaped.
std::string quoted_text(std::string_view text);

// `text` with backslashes and control characters escaped: outside input
// that goes into a log line.
std::string escaped_text(std::string_view text);

// The first `count` characters of UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace tunewell
