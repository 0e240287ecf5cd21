/*
 * Pins the exact JSON text that the envelope helpers accept and produce. Ids are read from sample
 * texts, one answer goes through a real pipe so that length prefix and body are seen together, and
 * the event builders are compared with literal strings. Whole strings are compared, so key order
 * and spacing count too.
 */
#include "framing/envelope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge.hpp"
#include "framing/native_messaging.hpp"

namespace tabrelay {
namespace {

TEST(Envelope, ExtractsStringIdsOnly) {
  // An id counts when it is a string at the top level of an object; an empty string is still an
  // id, unlike a number, null or a nested one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"type":"ok","id":"media-7"})", "media-7"},
      {R"({"id":""})", ""},
      {R"({"id":7})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"payload":{"id":"inner"}})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(extract_envelope_id(text), id) << text;
  }
}

TEST(Envelope, BrowserNameAnswerIsFramedByteForByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_native_message(browser_name_text("Chrome"), fds[1]).ok());
  ::close(fds[1]);
  char buf[128];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  const std::string text = R"({"payload":{"browser":"Chrome"},"type":"browser.name","v":1})";
  // 60 is 0x3C, so the little-endian prefix is 3C 00 00 00; the explicit 4 below keeps its NUL
  // bytes in the string.
  ASSERT_EQ(text.size(), 60u);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string("\x3C\0\0\0", 4) + text);
}

TEST(Envelope, EventsHaveTheirFixedForms) {
  // An empty close reason and a missing code both become null. The error.binary text has its keys
  // in a different order from the others, which are sorted by name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {presence_status("Chrome", "1a-2f", 1700000000123),
       R"({"payload":{"browser":"Chrome","connectionId":"1a-2f","sidecar":"online","timestamp":1700000000123},"type":"presence.status","v":1})"},
      {byte_count_event("debug.ping", 4), R"({"payload":{"bytes":4},"type":"debug.ping","v":1})"},
      {close_event(1000, "bye"),
       R"({"payload":{"code":1000,"reason":"bye"},"type":"debug.close","v":1})"},
      {close_event(1001, ""),
       R"({"payload":{"code":1001,"reason":null},"type":"debug.close","v":1})"},
      {close_event(std::nullopt, ""),
       R"({"payload":{"code":null,"reason":null},"type":"debug.close","v":1})"},
      {error_binary_text(3), R"({"v":1,"type":"error.binary","payload":{"bytes":3}})"},
      {browser_name_text("Brave \"Nightly\""),
       R"({"payload":{"browser":"Brave \"Nightly\""},"type":"browser.name","v":1})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tabrelay
