#include "browser_tabs/messages.hpp"

#include <fmt/format.h>

#include <tuple>

#include "browser_tabs/log_target.hpp"
#include "engine/names.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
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

std::optional<MediaTab> next_media_tab(const Value& element,
                                       const std::vector<MediaTab>& previous) {
  if (!element.is_object() && !element.is_array()) return std::nullopt;
  auto read = tw::json::from_value<MediaTab>(element);
  if (!read) return std::nullopt;
  MediaTab tab = std::move(*read);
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

std::vector<MediaTab> read_media_tabs(const Value::Array& elements,
                                      const std::vector<MediaTab>& previous) {
  std::vector<MediaTab> tabs;
  for (const Value& element : elements) {
    if (auto tab = next_media_tab(element, previous)) tabs.push_back(std::move(*tab));
  }
  return tabs;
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
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters, U+0080 to U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

bool same_tab(const MediaTab& a, const MediaTab& b) {
  return a.tab_id == b.tab_id && a.title == b.title && a.url == b.url;
}

// "media.tabs": the connection's complete list, replaced as a whole.
void take_tab_report(Connection& connection, const Value& payload) {
  if (const Value* browser = payload.find("browser"); browser && browser->is_string()) {
    connection.browser_label = lower_case(browser->as_string());
  }
  const Value* list = payload.find("tabs");
  std::size_t reported = 0;
  std::vector<MediaTab> tabs;
  if (list && list->is_array()) {
    reported = list->as_array().size();
    tabs = read_media_tabs(list->as_array(), connection.tabs);
  }
  const std::string& label = connection.browser_label;
  if (!connection.reported || tabs.size() != reported || tabs.size() != connection.tabs.size()) {
    TW_INFO(kBrowserTabsTarget, "{}: {} tab(s) with media ({} reported)", label, tabs.size(),
            reported);
  }
  for (const MediaTab& tab : tabs) {
    bool known = false;
    for (const MediaTab& before : connection.tabs) known = known || same_tab(before, tab);
    if (!known) {
      TW_INFO(kBrowserTabsTarget, "{} tab {}: {} at {}", label, tab.tab_id, quoted_text(tab.title),
              tab.url);
    }
  }
  connection.tabs = std::move(tabs);
  connection.reported = true;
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

void handle_frame_text(TabHub& hub, uint64_t connection, std::string_view text) {
  auto frame = read_frame(text);
  if (!frame) {
    TW_WARN(kBrowserTabsTarget, "unreadable frame from the browser: {}", first_chars(text, 200));
    return;
  }
  std::lock_guard lock(hub.mutex);
  auto entry = hub.connections.find(connection);
  if (entry == hub.connections.end()) return;
  Connection& conn = entry->second;
  const std::string& type = frame->type;
  if (type == "presence.status") {
    if (const Value* browser = frame->payload.find("browser"); browser && browser->is_string()) {
      TW_INFO(kBrowserTabsTarget, "{} connected", browser->as_string());
      conn.browser_label = lower_case(browser->as_string());
    }
  } else if (type == "media.tabs") {
    take_tab_report(conn, frame->payload);
  } else if (type == "ok" || type == "error") {
    take_answer(hub, connection, *frame);
  }
}

}  // namespace tunewell
