// Start-up configuration: the three WebSocket addresses, the debug server's
// switch and port, and the connection id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrelay {

inline constexpr const char* kDefaultAppWs = "ws://127.0.0.1:17342";
inline constexpr const char* kDefaultSolvikWs = "ws://127.0.0.1:17346";
inline constexpr const char* kDefaultMediaWs = "ws://127.0.0.1:17348";
inline constexpr std::uint16_t kDefaultDebugPort = 17888;

// An environment variable; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The App URL from `appWs` in "bridge-config.json" beside the executable;
// none for any failure.
std::optional<std::string> configured_app_ws();
// The same, read from the given file (empty path: none).
std::optional<std::string> app_ws_from_file(const std::string& path);

struct RelayUrls {
  std::string app;
  std::string solvik;
  std::string media;
};
RelayUrls relay_urls();

// DEBUG_WS_PORT: an optional "+", then decimal digits, 0 to 65535; anything
// else (or nothing) gives the default port.
std::uint16_t parse_debug_port(std::optional<std::string_view> value);

// True when SIDE_CAR_DEBUG_WS is exactly "1".
bool debug_server_enabled(std::optional<std::string_view> value);

// "{ms since the epoch}-{pid}", both in lower-case hexadecimal.
std::string make_connection_id(std::int64_t unix_ms, std::int64_t pid);
std::string connection_id();

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t unix_millis();

}  // namespace tabrelay
