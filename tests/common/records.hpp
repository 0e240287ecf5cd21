// The example records in tests/records/: one JSON file per record the app
// writes for the front end. The C++ tests check that the app writes records
// of the same shape; the front end's tests type-check the same files against
// its record types, so that the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tw::test {

// tests/records/{name}.json, parsed; a test failure (null) when it cannot be
// read.
json::Value example_record(std::string_view name);
// The same file's text as it stands.
std::string example_record_text(std::string_view name);

// "" when `written` has the shape of `example`: the same kinds (null, bool,
// number, text, array, object), objects with the same keys in the same
// order, arrays compared element by element as far as both go. Otherwise
// where and how they differ, e.g. "$.artist: text, the example has null".
std::string shape_difference(const json::Value& written, const json::Value& example);

}  // namespace tw::test
