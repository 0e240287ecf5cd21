#include "browser_tabs/messages.hpp"

#include <fmt/format.h>

#include <mutex>
#include <tuple>

#include "browser_tabs/log_target.hpp"
#include "engine/names.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

template <>
struct tw::json::Record<tunewell::Frame> {
  using Frame = tunewell::Frame;
  static constexpr const char* name = "Frame";
  static constexpr auto fields =
      std::make_tuple(tw::json::field("type", &Frame::type), tw::json::field("id", &Frame::id),
                      tw::json::field_default("payload", &Frame::payload));
};

template <>
struct tw::json::Record<tunewell::MediaTab> {
  using Tab = tunewell::MediaTab;
  static constexpr const char* name = "MediaTab";
  static constexpr auto fields = std::make_tuple(
      tw::json::field("tabId", &Tab::tab_id), tw::json::field("url", &Tab::url),
      tw::json::field("title", &Tab::title), tw::json::field_default("artist", &Tab::artist),
      tw::json::field_optional("artworkUrl", &Tab::artwork_url),
      tw::json::field("playing", &Tab::playing), tw::json::field("positionMs", &Tab::position_ms),
      tw::json::field_optional("durationMs", &Tab::duration_ms),
      tw::json::field_default("playbackRate", &Tab::playback_rate),
      tw::json::field("updatedAt", &Tab::updated_at),
      tw::json::field_optional("lastPlayedAt", &Tab::last_played_at),
      tw::json::field("canSeek", &Tab::can_seek), tw::json::field("canNext", &Tab::can_next),
      tw::json::field("canPrev", &Tab::can_prev));
};

namespace tunewell {

using tw::json::Value;

tw::Result<Frame> read_frame(std::string_view text) {
  return tw::json::from_text<Frame>(text);
}

namespace {

void cut_chars(std::string& text, std::size_t count) {
  text.resize(first_chars(text, count).size());
}

// The first `count` bytes of `text`, never ending inside a character.
void cut_bytes(std::string& text, std::size_t count) {
  if (text.size() <= count) return;
  std::size_t end = count;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
}

void cut_to_bounds(MediaTab& tab) {
  cut_chars(tab.title, kMaxTabTextChars);
  cut_chars(tab.artist, kMaxTabTextChars);
  cut_bytes(tab.url, kMaxTabUrlBytes);
  if (tab.artwork_url && tab.artwork_url->size() > kMaxTabUrlBytes) tab.artwork_url.reset();
}

}  // namespace

std::size_t tab_weight(const MediaTab& tab) {
  return sizeof(MediaTab) + tab.url.size() + tab.title.size() + tab.artist.size() +
         (tab.artwork_url ? tab.artwork_url->size() : 0);
}

std::optional<MediaTab> next_media_tab(const Value& element,
                                       const std::vector<MediaTab>& previous) {
  if (!element.is_object() && !element.is_array()) return std::nullopt;
  auto read = tw::json::from_value<MediaTab>(element);
  if (!read) return std::nullopt;
  MediaTab tab = std::move(*read);
  cut_to_bounds(tab);
  // A tab that claims to play at 0 with no length has not really started:
  // it keeps the last time it was heard playing.
  if (tab.playing && !tab.duration_ms && tab.position_ms == 0) {
    tab.playing = false;
    tab.last_played_at.reset();
    for (const MediaTab& before : previous) {
      if (before.tab_id == tab.tab_id) {
        tab.last_played_at = before.last_played_at;
        break;
      }
    }
  }
  return tab;
}

TabReport read_media_tabs(const Value::Array& elements, const std::vector<MediaTab>& previous) {
  TabReport report;
  for (const Value& element : elements) {
    auto tab = next_media_tab(element, previous);
    if (!tab) continue;
    const std::size_t weight = tab_weight(*tab);
    if (report.tabs.size() >= kMaxTabsPerReport ||
        report.bytes + weight > kMaxTabBytesPerConnection) {
      ++report.left_out;
      continue;
    }
    report.bytes += weight;
    report.tabs.push_back(std::move(*tab));
  }
  return report;
}

std::string tab_error_text(const Value* error) {
  if (!error || !error->is_string()) return "unknown error";
  const std::string& code = error->as_string();
  if (code == "no_handler") return "the page has no previous / next track";
  if (code == "not_seekable") return "the tab can't seek";
  if (code == "unknown_type") return "the Lumbra extension is too old for media controls";
  if (code == "timeout") return "the tab didn't answer";
  if (code == "no_media") return "the tab has no media anymore";
  return code;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    long length = tw::utf8_sequence(text, i);
    i += static_cast<std::size_t>(length < 0 ? -length : length);
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string quoted_text(std::string_view text) {
  return "\"" + tw::escape_text(text, true) + "\"";
}

std::string escaped_text(std::string_view text) {
  return tw::escape_text(text, false);
}

namespace {

bool same_tab(const MediaTab& a, const MediaTab& b) {
  return a.tab_id == b.tab_id && a.title == b.title && a.url == b.url;
}

// The longest browser label kept; longer ones are cut.
constexpr std::size_t kMaxLabelChars = 64;

// Writes a line unless `limit` holds it back; the count of lines held back
// goes out with the next one written. Caller holds the hub lock (which
// guards the limits).
template <class... Args>
void log_limited(tw::log::Level level, LogLimit& limit, fmt::format_string<Args...> format,
                 Args&&... args) {
  std::size_t held_back = 0;
  if (!limit.allow(held_back)) return;
  TW_LOG_AT(level, kBrowserTabsTarget, "{}{}", fmt::format(format, std::forward<Args>(args)...),
            LogLimit::note(held_back));
}

// Takes the browser's name from a payload's "browser" string. Caller holds
// the hub lock.
void take_label(TabHub& hub, Connection& conn, const Value& payload) {
  const Value* browser = payload.find("browser");
  if (!browser || !browser->is_string()) return;
  // Escaped once here: the label goes into log lines and session ids.
  std::string label =
      escaped_text(lower_case(std::string(first_chars(browser->as_string(), kMaxLabelChars))));
  if (label == conn.browser_label) return;
  conn.browser_label = std::move(label);
  hub.changed();
}

// The lines for a report just taken: its size when that changed, and each
// tab not seen before. Caller holds the hub lock.
void log_report(TabHub& hub, const Connection& conn, const std::vector<MediaTab>& before,
                const TabReport& report, std::size_t reported) {
  const std::string& label = conn.browser_label;
  const std::vector<MediaTab>& tabs = report.tabs;
  if (!conn.reported || tabs.size() != reported || tabs.size() != before.size()) {
    log_limited(tw::log::Level::Info, hub.lines.reports, "{}: {} tab(s) with media ({} reported)",
                label, tabs.size(), reported);
  }
  if (report.left_out > 0) {
    log_limited(tw::log::Level::Warn, hub.lines.left_out,
                "{}: {} tab(s) left out, over the bounds of a report", label, report.left_out);
  }
  for (const MediaTab& tab : tabs) {
    bool known = false;
    for (const MediaTab& old : before) known = known || same_tab(old, tab);
    if (!known) {
      log_limited(tw::log::Level::Info, hub.lines.tabs, "{} tab {}: {} at {}", label, tab.tab_id,
                  quoted_text(first_chars(tab.title, 200)),
                  escaped_text(first_chars(tab.url, 200)));
    }
  }
}

// "media.tabs": the connection's complete list, replaced as a whole. The
// report is read outside the hub lock; under it the lists are only swapped.
void take_tab_report(TabHub& hub, uint64_t id, const Value& payload) {
  TabList before;
  {
    std::lock_guard lock(hub.mutex);
    auto entry = hub.connections.find(id);
    if (entry == hub.connections.end()) return;
    take_label(hub, entry->second, payload);
    before = entry->second.tabs;
  }
  const Value* list = payload.find("tabs");
  std::size_t reported = 0;
  TabReport report;
  if (list && list->is_array()) {
    reported = list->as_array().size();
    report = read_media_tabs(list->as_array(), *before);
  }

  std::lock_guard lock(hub.mutex);
  auto entry = hub.connections.find(id);
  if (entry == hub.connections.end()) return;
  Connection& conn = entry->second;
  const std::size_t count = hub.tab_count - conn.tabs->size() + report.tabs.size();
  const std::size_t bytes = hub.tab_bytes - conn.tab_bytes + report.bytes;
  if (count > kMaxTabs || bytes > kMaxTabBytes) {
    log_limited(tw::log::Level::Warn, hub.lines.refused,
                "{}: tab report refused, the browsers' tabs would be {} ({} bytes) in all",
                conn.browser_label, count, bytes);
    return;
  }
  log_report(hub, conn, *conn.tabs, report, reported);
  hub.tab_count = count;
  hub.tab_bytes = bytes;
  conn.tab_bytes = report.bytes;
  conn.tabs = std::make_shared<const std::vector<MediaTab>>(std::move(report.tabs));
  conn.reported = true;
  hub.changed();
}

// "ok" and "error": ends the waiting request, when it was queued on this
// connection. An answer from any other connection is not taken: only the
// bridge that carried the request to the browser may answer it.
void take_answer(TabHub& hub, uint64_t connection, const Frame& frame) {
  if (!frame.id) return;
  auto it = hub.pending.find(*frame.id);
  if (it == hub.pending.end() || it->second.connection != connection) return;
  TabReply reply = frame.type == "ok"
                       ? TabReply()
                       : TabReply(tw::Error{tab_error_text(frame.payload.find("error"))});
  it->second.reply.send(std::move(reply));
  hub.pending.erase(it);
}

}  // namespace

namespace {

// Frames over this size are read one at a time over all connections, so
// that many large ones at once cost the memory of one.
constexpr std::size_t kReadAlone = 64 * 1024;
std::mutex large_reads;

tw::Result<Frame> read_frame_bounded(std::string_view text) {
  if (text.size() <= kReadAlone) return read_frame(text);
  std::lock_guard lock(large_reads);
  return read_frame(text);
}

}  // namespace

void handle_frame_text(TabHub& hub, uint64_t connection, std::string_view text) {
  auto frame = read_frame_bounded(text);
  if (frame && frame->type == "media.tabs") {
    take_tab_report(hub, connection, frame->payload);
    return;
  }
  std::lock_guard lock(hub.mutex);
  auto entry = hub.connections.find(connection);
  if (entry == hub.connections.end()) return;
  Connection& conn = entry->second;
  if (!frame) {
    log_limited(tw::log::Level::Warn, hub.lines.unreadable, "unreadable frame from the browser: {}",
                escaped_text(first_chars(text, 200)));
    return;
  }
  const std::string& type = frame->type;
  if (type == "presence.status") {
    if (const Value* browser = frame->payload.find("browser"); browser && browser->is_string()) {
      log_limited(tw::log::Level::Info, hub.lines.greetings, "{} connected",
                  escaped_text(first_chars(browser->as_string(), kMaxLabelChars)));
      take_label(hub, conn, frame->payload);
    }
  } else if (type == "ok" || type == "error") {
    take_answer(hub, connection, *frame);
  }
}

}  // namespace tunewell
