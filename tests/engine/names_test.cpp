/*
 * Checks the text helpers behind app names and tab session ids: word matching, splitting and
 * parsing ids, display texts, and the bundle id for a browser key. Each check pairs an input with
 * its expected result, and no state passes between tests.
 */
#include "engine/names.hpp"

#include <gtest/gtest.h>

namespace tunewell {
namespace {

// The word must equal the whole text or a complete piece of it, ignoring case, so "chromium" does
// not match "chrome". The dot, "!", backslash and underscore all separate pieces here.
TEST(NameMatches, WholeTextOrOnePiece) {
  struct Case {
    const char* text;
    const char* word;
    bool matches;
  } cases[] = {
      {"com.google.Chrome", "chrome", true},
      {"chrome!tab12", "chrome", true},
      {"org.chromium.Chromium", "chrome", false},
      {"Chrome", "CHROME", true},
      {"a\\chrome_b", "chrome", true},
      {"chrome", "", false},
      {"", "", false},
      {"com.example.ÄPP", "äpp", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_matches(c.text, c.word), c.matches) << c.text << " / " << c.word;
  }
}

// The whole rest after the last marker must be a signed 64-bit number: a trailing space fails, and
// so does 9223372036854775808, one above the maximum.
TEST(TabSessionId, ParsesTheTextAfterTheLastMarker) {
  struct Case {
    const char* id;
    std::optional<std::pair<std::string, int64_t>> parsed;
  } cases[] = {
      {"chrome!tab12", std::pair{"chrome", 12}},
      {"a!tabb!tab7", std::pair{"a!tabb", 7}},
      {"chrome!tab+7", std::pair{"chrome", 7}},
      {"chrome!tab-3", std::pair{"chrome", -3}},
      {"!tab1", std::pair{"", 1}},
      {"x!tab-9223372036854775808", std::pair{"x", INT64_MIN}},
      {"chrome!tab", std::nullopt},
      {"chrome!tab+", std::nullopt},
      {"chrome!tabx", std::nullopt},
      {"chrome!tab1 ", std::nullopt},
      {"chrome!tab9223372036854775808", std::nullopt},
      {"com.google.Chrome", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tab_session_id(c.id);
    // Stops the test on a mismatch, so c.parsed is known to hold a value where it is dereferenced
    // below.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.id;
    if (parsed) {
      EXPECT_EQ(parsed->browser_key, c.parsed->first) << c.id;
      EXPECT_EQ(parsed->tab_id, c.parsed->second) << c.id;
    }
  }
  auto parts = split_at_tab_marker("a!tabb!tab7");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "a!tabb");
  EXPECT_EQ(parts->second, "7");
  EXPECT_FALSE(split_at_tab_marker("chrome"));
}

TEST(Texts, TimesRatesHostsAndTrimming) {
  // Hours appear from 3600 on, and only then are minutes padded: 3723 is 3600 + 2 * 60 + 3, giving
  // 1:02:03.
  EXPECT_EQ(time_text(0), "0:00");
  EXPECT_EQ(time_text(83), "1:23");
  EXPECT_EQ(time_text(3599), "59:59");
  EXPECT_EQ(time_text(3600), "1:00:00");
  EXPECT_EQ(time_text(3723), "1:02:03");

  EXPECT_EQ(format_rate(1.5), "1.5");
  EXPECT_EQ(format_rate(2.0), "2");
  EXPECT_EQ(format_rate(0.75), "0.75");
  EXPECT_EQ(format_rate(1.25), "1.25");
  EXPECT_EQ(format_rate(0.5), "0.5");
  EXPECT_EQ(format_rate(3.0), "3");

  EXPECT_EQ(page_host("https://www.example.com/watch?v=1"), "example.com");
  EXPECT_EQ(page_host("https://user:pw@www.example.com:8080/x"), "example.com:8080");
  EXPECT_EQ(page_host("example.org?x#y"), "example.org");
  EXPECT_EQ(page_host("file:///home/a.mp3"), "");

  EXPECT_EQ(trim(" \t\u00a0Artist\u3000\n"), "Artist");
  EXPECT_EQ(trim("\u2003"), "");
  EXPECT_EQ(upper_first("chrome"), "Chrome");
  EXPECT_EQ(upper_first("édge"), "Édge");
  EXPECT_EQ(lower_case("ÄBC"), "äbc");
}

TEST(BrowserBundles, KnownKeysOnly) {
#ifdef __APPLE__
  EXPECT_EQ(browser_bundle_id("chrome"), "com.google.Chrome");
#else
  EXPECT_EQ(browser_bundle_id("chrome"), "google-chrome");
  EXPECT_EQ(browser_bundle_id("msedge"), "microsoft-edge");
  EXPECT_EQ(browser_bundle_id("brave"), "brave-browser");
#endif
  EXPECT_EQ(browser_bundle_id("firefox"), "");
}

}  // namespace
}  // namespace tunewell
