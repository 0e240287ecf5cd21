#include "browser.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "framing/native_messaging.hpp"

namespace tabrelay {

std::optional<std::string> process_name(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  if (utf8_error_index(name)) return std::nullopt;
  return name;
}

std::optional<long> parent_pid(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  auto close = stat.rfind(')');
  if (!in || close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid) || ppid <= 0) return std::nullopt;
  return ppid;
}

std::string browser_label(const std::optional<std::string>& parent_name) {
  if (!parent_name) return "Unknown";
  std::string lower = *parent_name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> words{{
      {"chrome", "Chrome"},
      {"msedge", "Edge"},
      {"brave", "Brave"},
      {"comet", "Comet"},
      {"perplexity", "Comet"},
      {"firefox", "Firefox"},
  }};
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
