/*
 * Checks the helpers that turn environment variables, a JSON file, a parent process name and URLs
 * into relay settings, and the retry delay sequence. Most tests walk a table of inputs and
 * expected results, with malformed input expected to give a default, an empty optional or an error
 * text. Two tests change the process environment, which outlives a test, so they unset their
 * variables at the end.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bridge.hpp"
#include "browser.hpp"
#include "common/temp_dir.hpp"

namespace tabrelay {
namespace {

TEST(Config, DebugPortParsing) {
  // The whole text must be a decimal number that fits 16 bits, with at most one leading plus.
  // Leading zeros are harmless and 0 is a valid result, but 65536 gives the default 17888 instead
  // of wrapping round to 0.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint16_t>> cases = {
      {std::nullopt, 17888}, {"", 17888},
      {"8080", 8080},        {"+8080", 8080},
      {"08080", 8080},       {"0", 0},
      {"65535", 65535},      {"65536", 17888},
      {"-1", 17888},         {"80a", 17888},
      {"+", 17888},          {"++80", 17888},
      {" 80", 17888},        {"99999999999999999999", 17888},
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(parse_debug_port(value), port) << (value ? *value : "(unset)");
  }
}

TEST(Config, DebugServerOnlyForExactlyOne) {
  EXPECT_TRUE(debug_server_enabled("1"));
  // The match is on the exact text: neither a numerically equal "01" nor a trailing space turns
  // the server on.
  for (const char* value : {"true", "01", "1 ", "", "0"}) {
    EXPECT_FALSE(debug_server_enabled(value)) << value;
  }
  EXPECT_FALSE(debug_server_enabled(std::nullopt));
}

TEST(Config, ConnectionIdIsLowerHex) {
  // Both numbers are written in hex without padding, so 0 and 1 give "0-1".
  EXPECT_EQ(make_connection_id(0x18c5a2b3f10, 0xbeef), "18c5a2b3f10-beef");
  EXPECT_EQ(make_connection_id(0, 1), "0-1");
}

TEST(Config, AppWsFromBridgeConfig) {
  const tw::test::TempDir temp("tabrelay-config");
  const std::filesystem::path& dir = temp.path();
  // Only a non-empty string under "appWs" in a top-level object counts; other keys are ignored.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"appWs":"ws://127.0.0.1:9000/x","other":1})", "ws://127.0.0.1:9000/x"},
      {R"({"appWs":""})", std::nullopt},
      {R"({"appWs":7})", std::nullopt},
      {R"({"app":"ws://x"})", std::nullopt},
      {R"(["ws://x"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it. Opening it also truncates what the previous case wrote.
    std::ofstream(dir / "bridge-config.json") << content;
    EXPECT_EQ(app_ws_from_file((dir / "bridge-config.json").string()), expected) << content;
  }
  EXPECT_EQ(app_ws_from_file((dir / "missing.json").string()), std::nullopt);
}

TEST(Config, UrlsFromEnvironmentOrDefaults) {
  ::unsetenv("APP_WS");
  ::unsetenv("SOLVIK_WS");
  ::unsetenv("MEDIA_WS");
  RelayUrls urls = relay_urls();
  // The test binary has no bridge-config.json beside it.
  EXPECT_EQ(urls.app, "ws://127.0.0.1:17342");
  EXPECT_EQ(urls.solvik, "ws://127.0.0.1:17346");
  EXPECT_EQ(urls.media, "ws://127.0.0.1:17348");
  ::setenv("APP_WS", "", 1);
  ::setenv("MEDIA_WS", "ws://127.0.0.1:1/m", 1);
  ::setenv("SOLVIK_WS", "\xff", 1);  // not UTF-8: counts as unset
  urls = relay_urls();
  // A variable set to empty is kept as an empty URL and does not fall back to the default, unlike
  // an empty "appWs" in the file.
  EXPECT_EQ(urls.app, "");
  EXPECT_EQ(urls.solvik, "ws://127.0.0.1:17346");
  EXPECT_EQ(urls.media, "ws://127.0.0.1:1/m");
  ::unsetenv("APP_WS");
  ::unsetenv("SOLVIK_WS");
  ::unsetenv("MEDIA_WS");
}

TEST(Config, BrowserLabels) {
  // Several names can share one label, a name without a mapping passes through unchanged, and a
  // missing name becomes "Unknown".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Google Chrome", "Chrome"}, {"chrome", "Chrome"},
      {"msedge", "Edge"},          {"Brave Browser", "Brave"},
      {"Comet", "Comet"},          {"Perplexity", "Comet"},
      {"firefox-esr", "Firefox"},  {"Microsoft Edge", "Microsoft Edge"},
      {"Safari", "Safari"},        {"chromium", "chromium"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(browser_label(name), label);
}

TEST(Config, BridgeBrowserOverridesTheParent) {
  ::setenv("BRIDGE_BROWSER", "edge", 1);
  // The override comes back as given, without a change of case.
  EXPECT_EQ(detect_browser(), "edge");
  ::unsetenv("BRIDGE_BROWSER");
  // The parent of this test is whatever ran it; its name is read from /proc.
  auto parent = parent_pid(::getpid());
  ASSERT_TRUE(parent);
  EXPECT_EQ(detect_browser(), browser_label(process_name(*parent)));
}

TEST(Config, WsUrls) {
  struct Case {
    std::string url;
    // The empty defaults let a failing case list just its URL and error; a non-empty error is what
    // marks a case as failing.
    std::string error = {}, host = {}, port = {}, host_field = {}, path = {};
  };
  // Without a port, 80 is used for connecting but left out of host_field. IPv6 brackets stay in
  // host_field and are dropped from host. The fragment is cut off, and a query without a path
  // gains a leading slash.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:17342", "", "127.0.0.1", "17342", "127.0.0.1:17342", "/"},
      {"ws://localhost/a/b?c=1#f", "", "localhost", "80", "localhost", "/a/b?c=1"},
      {"ws://[::1]:9/x", "", "::1", "9", "[::1]:9", "/x"},
      {"WS://h:1?q", "", "h", "1", "h:1", "/?q"},
      {"wss://127.0.0.1:1", "URL scheme not supported"},
      {"", "relative URL without a base"},
      {"127.0.0.1:17342", "relative URL without a base"},
      {"ws://h:70000", "invalid port number"},
      {"ws://h:x", "invalid port number"},
      {"ws:///x", "empty host"},
  };
  for (const auto& c : cases) {
    auto target = parse_ws_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(target.ok()) << c.url;
      EXPECT_EQ(target.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(target.ok()) << c.url << ": " << target.error();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_field, c.host_field);
    EXPECT_EQ(target->path, c.path);
  }
}

TEST(Config, BackOffDoublesUpTo30Seconds) {
  // Seven calls follow the starting 1: doubling 16 would give 32, so the cap makes it 30, where it
  // stays.
  std::vector<int> delays{1};
  while (delays.size() < 8) delays.push_back(next_delay(delays.back()));
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace tabrelay
