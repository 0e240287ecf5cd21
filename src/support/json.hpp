// JSON values, a strict reader with line/column errors, and writers.
//
// Objects keep their members in the order they were read or set, duplicates
// included (the record layer reports them); `sorted` puts every object's keys
// in byte order for peers that expect that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace tw::json {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

  // Defined below, once Member is complete: the variant needs both
  // alternatives whole before any of its members is used.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);

  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  // Integers: negative ones are Int, the others Uint.
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const;    // integer kinds only; wraps above INT64_MAX
  std::uint64_t as_uint() const;  // Uint only
  double as_double() const;       // any number
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // First member with this key, or null when this is no object or has none.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the first member with this key, or appends one.
  Value& set(std::string key, Value value);
  Value& push(Value value);

  // Byte offset just past this value in the text it was read from (0 when
  // it was built in code).
  std::size_t end() const { return end_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  void set_signed(long long v);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
  std::size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(int v) {
  set_signed(v);
}
inline Value::Value(long v) {
  set_signed(v);
}
inline Value::Value(long long v) {
  set_signed(v);
}
inline Value::Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
inline Value::Value(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
inline Value::Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
inline Value::Value(double v) : data_(v) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::array() {
  return Value(Array{});
}
inline Value Value::object() {
  return Value(Object{});
}
inline void Value::set_signed(long long v) {
  if (v < 0) {
    data_ = static_cast<std::int64_t>(v);
  } else {
    data_ = static_cast<std::uint64_t>(v);
  }
}

// Where an error stopped, for messages "... at line L column C".
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
// Line and column of the byte just before `offset`: the last one consumed.
Position position_at(std::string_view text, std::size_t offset);
std::string with_position(std::string message, std::string_view text, std::size_t offset);

// Reads exactly one JSON value; only JSON white space may surround it.
Result<Value> parse(std::string_view text);

// Compact: no white space at all.
std::string write(const Value& value);
// Indented by two spaces, "key": value, empty containers as [] and {}, no
// line break at the end.
std::string write_pretty(const Value& value);
// A JSON string literal for `text`, quotes included.
std::string write_string(std::string_view text);
// The same value with the keys of every object in ascending byte order.
Value sorted(Value value);

// How errors name a value they did not expect: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& value);

}  // namespace tw::json
