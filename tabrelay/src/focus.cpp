/*
 * Raises a browser window by building an AppleScript and running it with osascript. focus_window
 * takes the script from focus_script, passes it as one argument in an argument list, and waits
 * under a deadline and an output cap. Text from the payload enters the script through
 * applescript_escape, so it stays inside its string literal.
 */
#include "focus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <utility>

#include "framing/native_messaging.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace tabrelay {
namespace {

// Strings are written as JSON literals, so a present browser named absent shows with quotes and a
// missing one without; an hwnd of 42 shows as 42.
template <class T>
std::string describe_field(const std::optional<T>& value) {
  if (!value) return "absent";
  if constexpr (std::is_same_v<T, std::string>) {
    return tw::json::write_string(*value);
  } else {
    return std::to_string(*value);
  }
}

constexpr auto kFocusDeadline = std::chrono::seconds(10);
constexpr std::size_t kMaxFocusOutput = 1u << 20;

}  // namespace

std::string describe(const FocusWindowPayload& payload) {
  return fmt::format("FocusWindowPayload {{ hwnd: {}, browser: {}, title: {} }}",
                     describe_field(payload.hwnd), describe_field(payload.browser),
                     describe_field(payload.title));
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

FocusScript focus_script(const FocusWindowPayload& payload) {
  const std::string browser = payload.browser.value_or("chrome");
  const std::string name = tw::ascii_lower(browser);
  // The first word found anywhere in the lowercased name wins, so "Chrome-Beta" gives "Google
  // Chrome" and the order of the entries matters when a name holds two words.
  static constexpr std::array<std::pair<std::string_view, const char*>, 5> apps{{
      {"chrome", "Google Chrome"},
      {"firefox", "Firefox"},
      {"edge", "Microsoft Edge"},
      {"brave", "Brave Browser"},
      {"safari", "Safari"},
  }};
  // A name that matches no entry is used as it was sent, with its own case.
  std::string application = browser;
  for (const auto& [word, app] : apps) {
    if (name.find(word) != std::string::npos) {
      application = app;
      break;
    }
  }
  const std::string app = applescript_escape(application);
  // The comparison uses the mapped name before escaping. Other applications are only activated,
  // even when a title is given.
  if (payload.title && (application == "Google Chrome" || application == "Brave Browser")) {
    const std::string pad16(16, ' '), pad20(20, ' '), pad24(24, ' '), pad28(28, ' ');
    std::string script = "\n";
    script += pad16 + "tell application \"" + app + "\"\n";
    script += pad20 + "activate\n";
    script += pad20 + "repeat with w in windows\n";
    script +=
        pad24 + "if title of w contains \"" + applescript_escape(*payload.title) + "\" then\n";
    script += pad28 + "set index of w to 1\n";
    // Only the first matching window is moved. With no match the application is still in front,
    // because activate comes before the loop.
    script += pad28 + "exit repeat\n";
    script += pad24 + "end if\n";
    script += pad20 + "end repeat\n";
    script += pad16 + "end tell\n";
    script += pad16;
    return {application, std::move(script)};
  }
  return {application, "tell application \"" + app + "\" to activate"};
}

tw::Result<void> focus_window(const FocusWindowPayload& payload) {
  const FocusScript focus = focus_script(payload);
  // The child gets none of the native-messaging pipes or the relay's
  // sockets; a hung osascript is stopped instead of holding up the reader.
  tw::ProcessOptions options;
  options.deadline = kFocusDeadline;
  options.max_output_bytes = kMaxFocusOutput;
  auto run = tw::run_process({"osascript", "-e", focus.script}, options);
  if (!run) return std::move(run).take_error();
  if (run->status.success()) return {};
  return tw::fail("osascript failed: {}", utf8_lossy(run->err));
}

}  // namespace tabrelay
