// Raising a browser window through `osascript`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"
#include "support/result.hpp"

namespace tabrelay {

struct FocusWindowPayload {
  std::optional<std::int64_t> hwnd;
  std::optional<std::string> browser;  // "chrome" when absent
  std::optional<std::string> title;    // text the wanted window's title contains
};

// The payload as the log shows it: the record name and each field by name.
std::string describe(const FocusWindowPayload& payload);

// `text` as the contents of an AppleScript string literal.
std::string applescript_escape(std::string_view text);

// The application to raise and the script that does it.
struct FocusScript {
  std::string application;
  std::string script;
};
FocusScript focus_script(const FocusWindowPayload& payload);

// Runs `osascript -e <script>` (found through PATH) and waits for it, at
// most 10 s (then it is stopped and that is the error). Blocks the calling
// thread.
tw::Result<void> focus_window(const FocusWindowPayload& payload);

}  // namespace tabrelay

template <>
struct tw::json::Record<tabrelay::FocusWindowPayload> {
  static constexpr const char* name = "FocusWindowPayload";
  static constexpr auto fields =
      std::make_tuple(tw::json::field_optional("hwnd", &tabrelay::FocusWindowPayload::hwnd),
                      tw::json::field_optional("browser", &tabrelay::FocusWindowPayload::browser),
                      tw::json::field_optional("title", &tabrelay::FocusWindowPayload::title));
};
