/*
 * Settles the relay's start-up settings from environment variables, a JSON file beside the
 * executable and built-in defaults. A source that is absent, unreadable or malformed yields none,
 * and the next source or the default takes its place without a report to the caller. The
 * connection id is built separately, from the clock and the process id.
 */
#include "config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "framing/native_messaging.hpp"
#include "support/file.hpp"
#include "support/json.hpp"

namespace tabrelay {
namespace {

// The configuration holds one address; anything this large is not one.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still counts as set: an empty APP_WS gives an empty address
  // and keeps the file from being read.
  if (!value || utf8_error_index(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> app_ws_from_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = tw::read_file(path, kMaxConfigBytes);
  if (!text) return std::nullopt;
  auto doc = tw::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const tw::json::Value* app = doc->find("appWs");
  if (!app || !app->is_string() || app->as_string().empty()) return std::nullopt;
  return app->as_string();
}

std::optional<std::string> configured_app_ws() {
  std::error_code ec;
  // The link names the running executable itself, so the working directory does not affect which
  // file is found.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return app_ws_from_file((exe.parent_path() / "bridge-config.json").string());
}

RelayUrls relay_urls() {
  RelayUrls urls;
  if (auto app = env_text("APP_WS")) {
    urls.app = *app;
  } else {
    urls.app = configured_app_ws().value_or(kDefaultAppWs);
  }
  urls.solvik = env_text("SOLVIK_WS").value_or(kDefaultSolvikWs);
  urls.media = env_text("MEDIA_WS").value_or(kDefaultMediaWs);
  return urls;
}

std::uint16_t parse_debug_port(std::optional<std::string_view> value) {
  if (!value) return kDefaultDebugPort;
  std::string_view digits = *value;
  // One sign at most is removed; "+" alone leaves no digits and gives the default, while "0" is a
  // valid port 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultDebugPort;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultDebugPort;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so long input cannot overflow: "65536" passes 6553, reaches 65536
    // and gives the default.
    if (port > 65535) return kDefaultDebugPort;
  }
  return static_cast<std::uint16_t>(port);
}

bool debug_server_enabled(std::optional<std::string_view> value) {
  return value && *value == "1";
}

std::int64_t unix_millis() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string make_connection_id(std::int64_t unix_ms, std::int64_t pid) {
  // For example, 255 ms and pid 4096 give "ff-1000".
  return fmt::format("{:x}-{:x}", unix_ms, pid);
}

std::string connection_id() {
  return make_connection_id(unix_millis(), ::getpid());
}

}  // namespace tabrelay
