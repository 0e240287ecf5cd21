/*
 * Names the browser that started this process. A BRIDGE_BROWSER value wins; otherwise the parent's
 * pid is read from /proc, its process name is looked up, and browser_label turns that into a
 * display name. A failed step gives none, which ends as "Unknown".
 */
#include "browser.hpp"

#include <unistd.h>

#include <array>
#include <sstream>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "framing/native_messaging.hpp"
#include "support/file.hpp"
#include "support/text.hpp"

namespace tabrelay {

namespace {

// A /proc file of a process; each is a line or two long.
tw::Result<std::string> read_proc(long pid, const char* name) {
  return tw::read_file_head("/proc/" + std::to_string(pid) + "/" + name, 4096);
}

}  // namespace

std::optional<std::string> process_name(long pid) {
  auto comm = read_proc(pid, "comm");
  if (!comm || comm->empty()) return std::nullopt;
  std::string name = comm->substr(0, comm->find('\n'));
  // Linux cuts this name to 15 bytes, which can split a multi-byte character.
  if (utf8_error_index(name)) return std::nullopt;
  return name;
}

std::optional<long> parent_pid(long pid) {
  auto read = read_proc(pid, "stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  // A parent of 0 means there is no parent process to name.
  if (!(rest >> state >> ppid) || ppid <= 0) return std::nullopt;
  return ppid;
}

std::string browser_label(const std::optional<std::string>& parent_name) {
  if (!parent_name) return "Unknown";
  const std::string lower = tw::ascii_lower(*parent_name);
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> words{{
      {"chrome", "Chrome"},
      {"msedge", "Edge"},
      {"brave", "Brave"},
      {"comet", "Comet"},
      {"perplexity", "Comet"},
      {"firefox", "Firefox"},
  }};
  // The first word found anywhere in the name wins: "google-chrome" gives "Chrome". "Chromium"
  // matches none and is returned in its own spelling.
  for (const auto& [word, label] : words) {
    if (lower.find(word) != std::string::npos) return label;
  }
  return *parent_name;
}

std::string detect_browser() {
  if (auto label = env_text("BRIDGE_BROWSER")) return *label;
  auto parent = parent_pid(::getpid());
  return browser_label(parent ? process_name(*parent) : std::nullopt);
}

}  // namespace tabrelay
