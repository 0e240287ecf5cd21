/*
 * Pins down the JSON parser, the value type and the writers with tables of input and exact output.
 * Text goes through parse into a tree of values, which write, write_pretty and sorted then turn
 * back into text or reorder. Failures must name the problem with its line and column. Number
 * kinds, key order and duplicate keys are part of what is checked, because a round trip must not
 * change them silently.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::json {
namespace {

TEST(JsonParse, ValidDocumentsWriteBackCompactly) {
  struct Case {
    std::string text;
    std::string compact;
  } cases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"0", "0"},
      {"-0", "0"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616.0"},
      {"1.5", "1.5"},
      {"2e3", "2000.0"},
      {"1E-2", "0.01"},
      {"1e-400", "0.0"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u0001\u00e9\u20ac\ud83d\ude00")", "\"\\u0001\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {R"({"b": 1, "a": [true, null], "b": 2})", R"({"b":1,"a":[true,null],"b":2})"},
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer; one more no longer fits and
  // becomes a double, hence the added ".0". A number too small for a double becomes 0.0, while one
  // too large is an error in the next test. Duplicate keys survive parsing in their original
  // order.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(write(*v), c.compact) << c.text;
  }
}

TEST(JsonParse, ErrorsNameWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  // Columns start at 1 and restart after a newline; column 0 means nothing was read on that line.
  // At end of input the column is that of the last byte, so an unclosed "abc gives 4. The last
  // case is a surrogate encoded as UTF-8, which is not valid UTF-8.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonParse, NestingIsLimited) {
  // Exactly 128 levels are allowed. The next opening bracket fails at once, so the column is 129
  // and the closing brackets are never reached.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).ok());
}

TEST(JsonParse, RecordsWhereValuesEnd) {
  auto v = parse("{\"k\": [1, 2],\n \"s\": \"x\"}");
  ASSERT_TRUE(v.ok());
  const auto& members = v->as_object();
  // Offsets count bytes from the start of the whole text, across lines, and point just past the
  // item: the key "k" fills bytes 1 to 3, so its end is 4, and the list's closing bracket is byte
  // 11, so the list ends at 12.
  EXPECT_EQ(members[0].key_end, 4u);
  EXPECT_EQ(members[0].value.end(), 12u);
  EXPECT_EQ(members[1].value.end(), 23u);
  EXPECT_EQ(v->end(), 24u);
}

TEST(JsonWrite, PrettyFormIndentsByTwoWithoutFinalNewline) {
  Value v = Value::object();
  v.set("a", 1);
  v.set("list", Value::array());
  v.set("map", Value::object());
  Value inner = Value::array();
  inner.push(Value::object().set("x", nullptr));
  v.set("nested", Value(Value::Array{Value(true), Value(Value::Object{Member{"y", 2.5}})}));
  // Empty lists and objects stay on one line even in the pretty form.
  EXPECT_EQ(write_pretty(v),
            "{\n  \"a\": 1,\n  \"list\": [],\n  \"map\": {},\n  \"nested\": [\n    true,\n"
            "    {\n      \"y\": 2.5\n    }\n  ]\n}");
  EXPECT_EQ(write(v), R"({"a":1,"list":[],"map":{},"nested":[true,{"y":2.5}]})");
}

TEST(JsonWrite, ScalarsAndEscapes) {
  EXPECT_EQ(write(Value(1.0)), "1.0");
  EXPECT_EQ(write(Value(-0.5)), "-0.5");
  EXPECT_EQ(write(Value(1e21)), "1e+21");
  // The writer gives enough digits to read back the same double, so the rounding error of the sum
  // stays visible.
  EXPECT_EQ(write(Value(0.1 + 0.2)), "0.30000000000000004");
  // JSON has no notation for infinity or NaN, so both become null.
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write(Value(-7)), "-7");
  // Only the quote, the backslash and bytes below 0x20 are escaped here; 0x7f, UTF-8 bytes and the
  // slash pass unchanged.
  EXPECT_EQ(write(Value(std::string("q\"\\\x1f\x7f\xc3\xa9/"))),
            "\"q\\\"\\\\\\u001f\x7f\xc3\xa9/\"");
}

TEST(JsonWrite, SortedOrdersKeysByBytesAtEveryLevel) {
  auto v = parse(R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}],"B":0,"é":1,"_":2})");
  ASSERT_TRUE(v.ok());
  // Byte order puts B (0x42) before _ (0x5f), then a (0x61), and é last, as its first byte is
  // 0xc3. Objects inside lists are sorted too, but list elements keep their places.
  EXPECT_EQ(write(sorted(*v)),
            "{\"B\":0,\"_\":2,\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"a\":2,\"z\":1},\"\xc3\xa9\":1}");
}

TEST(JsonValue, SetReplacesFirstAndFindSeesIt) {
  Value v = Value::object();
  v.set("a", 1);
  v.set("b", 2);
  // The new value takes the old one's place, so "a" stays in front of "b".
  v.set("a", 3);
  EXPECT_EQ(write(v), R"({"a":3,"b":2})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_uint(), 2u);
  EXPECT_EQ(v.find("c"), nullptr);
  // Looking up a key in something that is not an object gives null, not an error.
  EXPECT_EQ(Value(5).find("a"), nullptr);
  // An integer and a double are different even when their numbers are equal.
  EXPECT_NE(Value(1), Value(1.0));
  // The outer lists end at offsets 14 and 23, so equality must ignore the recorded positions.
  EXPECT_EQ(*parse("[1,{\"a\":null}]"), *parse(" [ 1 , { \"a\" : null } ] "));
}

}  // namespace
}  // namespace tw::json
