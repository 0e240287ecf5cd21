/*
 * Loads JSON example records from TW_RECORDS_DIR and compares the shape of a written record with
 * one of them, leaving scalar values aside. A file that can't be read or parsed is reported as a
 * gtest failure where it is loaded, and an empty result goes back so that the test runs on. The
 * comparison walks both trees together, depth first, extending a path that starts at "$", and
 * stops at the first difference.
 */
#include "common/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/file.hpp"

namespace tw::test {
namespace {

const char* kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Int:
    // The three numeric kinds share one name, so 1 in one record and 1.5 in the other have the
    // same shape.
    case json::Value::Kind::Uint:
    case json::Value::Kind::Float:
      return "number";
    case json::Value::Kind::String:
      return "text";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  return "?";
}

std::string keys_of(const json::Value& object) {
  std::string out;
  for (const auto& member : object.as_object()) out += (out.empty() ? "" : ",") + member.key;
  return out;
}

std::string difference_at(const std::string& where, const json::Value& written,
                          const json::Value& example) {
  if (std::string_view(kind_name(written)) != kind_name(example)) {
    return where + ": " + kind_name(written) + ", the example has " + kind_name(example);
  }
  if (written.is_object()) {
    // The walk below pairs members by index, so the keys and their order have to match first.
    if (keys_of(written) != keys_of(example)) {
      return where + ": keys " + keys_of(written) + ", the example has " + keys_of(example);
    }
    const auto& a = written.as_object();
    const auto& b = example.as_object();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string inner = difference_at(where + "." + a[i].key, a[i].value, b[i].value);
      if (!inner.empty()) return inner;
    }
  } else if (written.is_array()) {
    const auto& a = written.as_array();
    const auto& b = example.as_array();
    // Only the common length is compared: [1, 2, 3] against [1] checks one element, and an empty
    // array matches any other array.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      std::string inner = difference_at(where + "[" + std::to_string(i) + "]", a[i], b[i]);
      if (!inner.empty()) return inner;
    }
  }
  return {};
}

}  // namespace

std::string example_record_text(std::string_view name) {
  const std::string path = std::string(TW_RECORDS_DIR) + "/" + std::string(name) + ".json";
  auto text = read_file(path, 1 << 20);
  if (!text) {
    ADD_FAILURE() << path << ": " << text.error();
    return {};
  }
  return std::move(*text);
}

json::Value example_record(std::string_view name) {
  auto value = json::parse(example_record_text(name));
  if (!value) {
    ADD_FAILURE() << name << ": " << value.error();
    return {};
  }
  return std::move(*value);
}

std::string shape_difference(const json::Value& written, const json::Value& example) {
  return difference_at("$", written, example);
}

}  // namespace tw::test
