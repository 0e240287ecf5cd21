/*
 * Checks base64 in both directions against fixed pairs, how its decoder treats odd input, and
 * ASCII lower-casing that leaves other bytes as they are.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"

namespace tw {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff\xfe\xfd\xfc", "//79/A=="},
  };
  // "foob" shows the padding: three bytes give "Zm9v", and the one left over gives "Yg==".
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded) << c.plain;
    EXPECT_EQ(base64_decode(c.encoded), bytes_of(c.plain)) << c.encoded;
  }
}

TEST(Base64, DecodingStopsAtPaddingAndRefusesOtherCharacters) {
  // Reading ends at the '=', so the space after it, refused elsewhere, does no harm.
  EXPECT_EQ(base64_decode("Zm9v=trailing garbage"), bytes_of("foo"));
  EXPECT_EQ(base64_decode("Zm8"), bytes_of("fo"));  // padding may be left out
  EXPECT_EQ(base64_decode("Zm 9v"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9v\n"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm-_"), std::nullopt);  // the URL alphabet is another one
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Org.Example.MPV"), "org.example.mpv");
  // These characters border the letter ranges and would show a range that is one too wide.
  EXPECT_EQ(ascii_lower("@[`{ AZ az"), "@[`{ az az");
  EXPECT_EQ(ascii_lower("\xc3\x84rger \xff"), "\xc3\x84rger \xff");  // Ä is not ASCII
}

}  // namespace
}  // namespace tw
