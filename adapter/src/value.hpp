// Values of now-playing info and payloads, their cleaning for JSON and the
// JSON writing. Pure code: no MediaRemote calls.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mediaremote.h"

namespace kestrine {

using Json = nlohmann::ordered_json;

// An owned copy of an MRValue tree. Dictionaries keep their entries in
// `items` as key, value, key, value...
struct Value {
  MRValueKind kind = MRValueNull;
  int64_t integer = 0;
  double number = 0;
  std::string bytes;
  std::vector<Value> items;

  static Value copy(const MRValue& from);
  static Value text(std::string s);
  static Value boolean(bool b);
  static Value int64(int64_t i);
  static Value real(double d);
  static Value date(double seconds_since_1970);
  static Value data(std::string bytes);
};

// A payload: text keys in insertion order.
class Dict {
 public:
  const Value* find(const std::string& key) const;
  void set(const std::string& key, Value value);  // replaces in place or appends
  void insert_after(const std::string& after, const std::string& key, Value value);
  void rename(const std::string& from, const std::string& to, Value value);
  void erase(const std::string& key);
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// "yyyy-MM-dd'T'HH:mm:ss'Z'" in UTC.
std::string timestamp_text(double seconds_since_1970);
std::string base64(const std::string& bytes);

// Cleans a value for JSON: text keys only, dates as timestamp text, URLs
// as their text, data as Base64, finite numbers; anything else is dropped
// with a line on standard error. Nullopt when the value itself is dropped.
std::optional<Json> sanitize(const Value& value);
Json sanitize(const Dict& dict);

// Compact one-line UTF-8 text, or indented with `pretty`. Nullopt (after
// "Failed to serialize JSON: ..." on standard error) when it cannot be
// written.
std::optional<std::string> serialize(const Json& json, bool pretty = false);

}  // namespace kestrine
