// The app's readers of what a browser bridge sends: frames (envelopes),
// reported tabs with the playing rule, and whole texts through the hub as a
// connection hands them over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "browser_tabs/hub.hpp"
#include "browser_tabs/messages.hpp"
#include "bytes.hpp"

namespace {

void check_bounds(const tunewell::TabReport& report) {
  if (report.tabs.size() > tunewell::kMaxTabsPerReport) fuzz::fail("too many tabs kept");
  std::size_t bytes = 0;
  for (const tunewell::MediaTab& tab : report.tabs) {
    if (tab.url.size() > tunewell::kMaxTabUrlBytes) fuzz::fail("a URL over its bound");
    if (tab.artwork_url && tab.artwork_url->size() > tunewell::kMaxTabUrlBytes) {
      fuzz::fail("an artwork URL over its bound");
    }
    if (tunewell::first_chars(tab.title, tunewell::kMaxTabTextChars).size() != tab.title.size()) {
      fuzz::fail("a title over its bound");
    }
    bytes += tunewell::tab_weight(tab);
  }
  if (bytes != report.bytes || bytes > tunewell::kMaxTabBytesPerConnection) {
    fuzz::fail("a report's bytes miscounted or over the bound");
  }
}

// The hub's totals are the sums over its connections, within the bounds.
void check_totals(tunewell::TabHub& hub) {
  std::lock_guard lock(hub.mutex);
  std::size_t count = 0, bytes = 0;
  for (const auto& [id, connection] : hub.connections) {
    count += connection.tabs->size();
    bytes += connection.tab_bytes;
  }
  if (count != hub.tab_count || bytes != hub.tab_bytes) fuzz::fail("the hub's totals drifted");
  if (count > tunewell::kMaxTabs || bytes > tunewell::kMaxTabBytes) fuzz::fail("over the bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tunewell::TabHub hub;
  static const uint64_t connection =
      tunewell::add_connection(hub, std::make_shared<tunewell::Outbox>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (char c : tunewell::escaped_text(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fuzz::fail("a control character kept");
  }
  if (tunewell::first_chars(text, 200).size() > text.size()) fuzz::fail("first_chars grew");
  if (auto frame = tunewell::read_frame(text)) {
    if (const tw::json::Value* tabs = frame->payload.find("tabs"); tabs && tabs->is_array()) {
      // The same report twice: the second reading, against the first, keeps
      // the same tabs.
      auto first = tunewell::read_media_tabs(tabs->as_array(), {});
      auto second = tunewell::read_media_tabs(tabs->as_array(), first.tabs);
      if (second.tabs.size() != first.tabs.size()) fuzz::fail("a repeated report reads otherwise");
      check_bounds(first);
    }
    (void)tunewell::tab_error_text(frame->payload.find("error"));
  }
  tunewell::handle_frame_text(hub, connection, text);
  check_totals(hub);
  return 0;
}
