// The app's readers of what a browser bridge sends: frames (envelopes),
// reported tabs with the playing rule, and whole texts through the hub as a
// connection hands them over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "browser_tabs/hub.hpp"
#include "browser_tabs/messages.hpp"
#include "bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tunewell::TabHub hub;
  static const uint64_t connection =
      tunewell::add_connection(hub, std::make_shared<tunewell::Outbox>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)tunewell::quoted_text(text);
  if (tunewell::first_chars(text, 200).size() > text.size()) fuzz::fail("first_chars grew");
  if (auto frame = tunewell::read_frame(text)) {
    if (const tw::json::Value* tabs = frame->payload.find("tabs"); tabs && tabs->is_array()) {
      // The same report twice: the second reading, against the first, keeps
      // the same tabs.
      auto first = tunewell::read_media_tabs(tabs->as_array(), {});
      auto second = tunewell::read_media_tabs(tabs->as_array(), first);
      if (second.size() != first.size()) fuzz::fail("a repeated report reads otherwise");
    }
    (void)tunewell::tab_error_text(frame->payload.find("error"));
  }
  tunewell::handle_frame_text(hub, connection, text);
  return 0;
}
