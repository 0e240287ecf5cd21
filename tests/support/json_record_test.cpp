/*
 * Describes a few small types to the JSON record layer through template specialisations, then
 * reads and writes them. The descriptions are compile-time tables that drive both directions: text
 * or a parsed value becomes a struct, enum or variant, and the same tables give the keys for
 * writing. Most of the tests pin down what happens to wrong input, including the exact message and
 * the position it names. The specialisations must be visible before the first from_text or
 * to_value call that uses their types.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

namespace demo {

enum class Color { Red, DarkBlue };

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Lets the tests compare whole vectors of points.
  bool operator==(const Point&) const = default;
};

struct Shape {
  std::string name;
  Color color = Color::Red;
  std::vector<Point> points;
  std::optional<std::uint32_t> weight;
  double scale = 1.0;
  // A default other than zero shows that a field missing from the input keeps this initialiser
  // instead of being cleared.
  std::uint64_t id = 7;
};

struct Play {};
struct Seek {
  std::uint64_t position_ms = 0;
};
struct Rate {
  double rate = 0;
};
using Action = std::variant<Play, Seek, Rate>;

}  // namespace demo

template <>
struct tw::json::Enum<demo::Color> {
  static constexpr const char* name = "Color";
  // Error messages list the names in this order: expected `red` or `darkBlue`.
  static constexpr std::array values{std::pair{demo::Color::Red, "red"},
                                     std::pair{demo::Color::DarkBlue, "darkBlue"}};
};
template <>
struct tw::json::Record<demo::Point> {
  static constexpr const char* name = "Point";
  // The order counts: it gives both the positions in the array form, where [3,4] means x 3 and y
  // 4, and the order of keys when writing.
  static constexpr auto fields =
      std::make_tuple(field("x", &demo::Point::x), field("y", &demo::Point::y));
};
template <>
struct tw::json::Record<demo::Shape> {
  using T = demo::Shape;
  static constexpr const char* name = "Shape";
  // Only name is required. The fields with defaults may be absent but do not accept null, as the
  // points case below shows, while null leaves weight empty.
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field_default("color", &T::color),
                      field_default("points", &T::points), field_optional("weight", &T::weight),
                      field_default("scale", &T::scale), field_default("id", &T::id));
};
template <>
struct tw::json::Record<demo::Play> {
  static constexpr const char* name = "Play";
  // No fields, so the tag alone makes a complete object.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct tw::json::Record<demo::Seek> {
  static constexpr const char* name = "Seek";
  static constexpr auto fields = std::make_tuple(field("positionMs", &demo::Seek::position_ms));
};
template <>
struct tw::json::Record<demo::Rate> {
  static constexpr const char* name = "Rate";
  static constexpr auto fields = std::make_tuple(field("rate", &demo::Rate::rate));
};
template <>
struct tw::json::Tagged<demo::Action> {
  static constexpr const char* name = "Action";
  static constexpr const char* tag = "type";
  // Must follow the order of the variant's alternatives, since a name is tied to its type only by
  // position: index 1 is both "seek" and Seek.
  static constexpr std::array names{"play", "seek", "rate"};
};

namespace tw::json {
namespace {

TEST(JsonRecord, ReadsObjectsAndArraysWithDefaults) {
  // Unknown keys such as extra are skipped, whatever they contain. One list may mix points written
  // as objects and as arrays, and the integer 2 is accepted for a double.
  auto s = from_text<demo::Shape>(
      R"({"name":"tri","extra":{"deep":[1]},"points":[{"x":1,"y":-2},[3,4]],"weight":null,"scale":2})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->name, "tri");
  EXPECT_EQ(s->color, demo::Color::Red);
  EXPECT_EQ(s->points, (std::vector<demo::Point>{{1, -2}, {3, 4}}));
  EXPECT_FALSE(s->weight.has_value());
  EXPECT_EQ(s->scale, 2.0);
  EXPECT_EQ(s->id, 7u);

  // The array form may stop early: four elements fill name, color, points and weight, and the last
  // two fields keep their defaults. An enum may also be an object with its name as the only key
  // and null as the value.
  auto a = from_text<demo::Shape>(R"(["sq", {"darkBlue": null}, [], 12])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->color, demo::Color::DarkBlue);
  EXPECT_EQ(a->weight, 12u);
  EXPECT_EQ(a->scale, 1.0);
}

TEST(JsonRecord, ErrorsNameTheFieldAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"color":"red"})", "missing field `name` at line 1 column 15"},
      {"{\"name\":\"a\",\n\"name\":\"b\"}", "duplicate field `name` at line 2 column 6"},
      {R"(5)", "invalid type: integer `5`, expected struct Shape at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Shape at line 1 column 3"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","color":"Red"})",
       "unknown variant `Red`, expected `red` or `darkBlue` at line 1 column 25"},
      {R"({"name":"a","color":{"red":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 28"},
      {R"({"name":"a","color":{"red":null,"darkBlue":null}})",
       "invalid type: map, expected enum Color at line 1 column 48"},
      {R"({"name":"a","color":3})",
       "invalid type: integer `3`, expected enum Color at line 1 column 21"},
      {R"({"name":"a","points":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"name":"a","points":[[1]]})",
       "invalid length 1, expected struct Point with 2 elements at line 1 column 25"},
      {R"({"name":"a","points":[[1,2,3]]})",
       "invalid length 3, expected fewer elements in array at line 1 column 29"},
      {R"({"name":"a","weight":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"name":"a","weight":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"name":"a","weight":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {R"({"name":"a","weight":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 24"},
      {R"({"name":"a","scale":"2"})",
       "invalid type: string \"2\", expected f64 at line 1 column 23"},
      {R"({"name":"a","points":[{"x":2147483648,"y":0}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
      {R"({"name":"a"} {})", "trailing characters at line 1 column 14"},
      {R"([])", "invalid length 0, expected struct Shape with 6 elements at line 1 column 2"},
  };
  // The column shows how far reading had come. A missing field is known only at the closing brace,
  // column 15 in the first case, and a duplicate right after its second key. 4294967296 and
  // 2147483648 are one past the largest u32 and i32. An exponent makes a number floating point
  // even when its value is whole, so 1e2 is refused for an integer and reported as 100.0.
  for (const auto& c : cases) {
    auto s = from_text<demo::Shape>(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, TaggedVariants) {
  // The tag comes after a field here, so the reader cannot rely on it being first. Keys that Seek
  // does not describe are ignored.
  auto seek = from_text<demo::Action>(R"({"positionMs": 1500, "type": "seek", "other": 1})");
  ASSERT_TRUE(seek.ok()) << seek.error();
  EXPECT_EQ(std::get<demo::Seek>(*seek).position_ms, 1500u);
  EXPECT_TRUE(std::holds_alternative<demo::Play>(*from_text<demo::Action>(R"({"type":"play"})")));
  EXPECT_EQ(std::get<demo::Rate>(*from_text<demo::Action>(R"({"type":"rate","rate":2})")).rate,
            2.0);

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"positionMs":1})", "missing field `type` at line 1 column 16"},
      {R"({"type":"Seek"})",
       "unknown variant `Seek`, expected one of `play`, `seek`, `rate` at line 1 column 14"},
      {R"({"type":"seek"})", "missing field `positionMs` at line 1 column 15"},
      {R"({"type":"seek","positionMs":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 30"},
      {R"({"type":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"(["seek"])",
       "invalid type: sequence, expected internally tagged enum Action at line 1 column 8"},
  };
  // Variant names are matched by exact case, so "Seek" is unknown. Once the tag has chosen a type,
  // that type's own field rules and messages apply.
  for (const auto& c : cases) {
    auto a = from_text<demo::Action>(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, FromValueHasNoPosition) {
  Value args = Value::object();
  args.set("type", "seek");
  args.set("positionMs", 1.5);
  // A value built in code has no source text, so the message ends without a line and column.
  auto a = from_value<demo::Action>(args);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(from_value<std::string>(Value(true)).error(),
            "invalid type: boolean `true`, expected a string");
}

TEST(JsonRecord, WritesFieldsInDescriptionOrder) {
  demo::Shape s;
  s.name = "z";
  s.points = {{1, 2}};
  // An empty weight is written as null, not left out, and a double keeps its fraction, as in 1.0,
  // so that it still reads as floating point.
  EXPECT_EQ(
      write(to_value(s)),
      R"({"name":"z","color":"red","points":[{"x":1,"y":2}],"weight":null,"scale":1.0,"id":7})");
  demo::Action a = demo::Seek{42};
  // The tag is written ahead of the variant's own fields.
  EXPECT_EQ(write(to_value(a)), R"({"type":"seek","positionMs":42})");
  auto back = from_value<demo::Shape>(to_value(s));
  ASSERT_TRUE(back.ok());
  // Shape has no equality operator, so the round trip is compared as text.
  EXPECT_EQ(write(to_value(*back)), write(to_value(s)));
}

}  // namespace
}  // namespace tw::json
