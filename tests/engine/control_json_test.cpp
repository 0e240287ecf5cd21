/*
 * Checks the JSON form of Control in both directions: text is parsed into the variant alternative
 * that its type tag names, and values are written back as text. Parsing gives either a Control or
 * an error text, so the result is tested before it is read.
 */
#include "engine/control_json.hpp"

#include <gtest/gtest.h>

namespace tunewell {
namespace {

TEST(ControlJson, ReadsTaggedObjects) {
  auto seek = tw::json::from_text<Control>(R"({"type":"seekTo","positionMs":30000})");
  ASSERT_TRUE(seek) << seek.error();
  ASSERT_TRUE(std::holds_alternative<control::SeekTo>(*seek));
  EXPECT_EQ(std::get<control::SeekTo>(*seek).position_ms, 30000u);

  auto rate = tw::json::from_text<Control>(R"({"type":"setRate","rate":2})");
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(std::get<control::SetRate>(*rate).rate, 2.0);

  // A field the alternative does not know is skipped rather than refused.
  auto next = tw::json::from_text<Control>(R"({"type":"next","extra":[1,2]})");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<control::Next>(*next));

  struct Bad {
    const char* text;
    const char* error_part;
  } bad[] = {
      {R"({"type":"Next"})", "unknown variant `Next`"},
      {R"({"positionMs":1})", "missing field `type`"},
      {R"({"type":"seekTo"})", "missing field `positionMs`"},
      {R"({"type":"seekTo","positionMs":-1})", "invalid value"},
      {R"({"type":"seekTo","positionMs":1.5})", "invalid type"},
      {R"({"type":"setRate","rate":1,"rate":2})", "duplicate field `rate`"},
  };
  // Comparing only a part of the message leaves the rest of its wording free. Tags are
  // case-sensitive, and -1 and 1.5 fail as positions for different reasons.
  for (const auto& b : bad) {
    auto r = tw::json::from_text<Control>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.error_part), std::string::npos) << b.text << ": " << r.error();
  }
}

TEST(ControlJson, WritesTheTagFirst) {
  EXPECT_EQ(tw::json::write(tw::json::to_value(Control{control::SeekTo{5}})),
            R"({"type":"seekTo","positionMs":5})");
  EXPECT_EQ(tw::json::write(tw::json::to_value(Control{control::Select{}})),
            R"({"type":"select"})");
}

}  // namespace
}  // namespace tunewell
