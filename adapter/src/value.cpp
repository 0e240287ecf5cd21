/*
 * Holds copies of MediaRemote values, keeps them in an ordered key list and turns them into JSON
 * text. Value::copy takes over a whole tree of values. sanitize walks such a tree through clean
 * and clean_dict, which call each other for nested containers and leave out entries that JSON
 * cannot hold, with a message on stderr. serialize then writes the result as text.
 */
#include "value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "output.hpp"

namespace kestrine {

Value Value::copy(const MRValue& from) {
  Value v;
  v.kind = from.kind;
  v.integer = from.integer;
  v.number = from.number;
  // Goes by the length, not by a terminator, so data with zero bytes in it is kept whole.
  if (from.bytes) v.bytes.assign(from.bytes, from.length);
  // A dictionary's length counts entries, each a key and a value: 3 entries give 6 items.
  size_t count = from.kind == MRValueArray  ? from.length
                 : from.kind == MRValueDict ? from.length * 2
                                            : 0;
  if (from.items) {
    v.items.reserve(count);
    for (size_t i = 0; i < count; ++i) v.items.push_back(copy(from.items[i]));
  }
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.kind = MRValueString;
  v.bytes = std::move(s);
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind = MRValueBool;
  v.integer = b ? 1 : 0;
  return v;
}

Value Value::int64(int64_t i) {
  Value v;
  v.kind = MRValueInt;
  v.integer = i;
  return v;
}

Value Value::real(double d) {
  Value v;
  v.kind = MRValueDouble;
  v.number = d;
  return v;
}

Value Value::date(double seconds) {
  Value v;
  v.kind = MRValueDate;
  v.number = seconds;
  return v;
}

Value Value::data(std::string bytes) {
  Value v;
  v.kind = MRValueData;
  v.bytes = std::move(bytes);
  return v;
}

// The pointer leads into the entry list, so use it before the next change to the dictionary, which
// may move or remove the entry.
const Value* Dict::find(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An existing key keeps its place and gets the new value; a new one goes to the end.
void Dict::set(const std::string& key, Value value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

void Dict::insert_after(const std::string& after, const std::string& key, Value value) {
  // An old entry goes first, so the key appears once. When `after` is not in the list, the new
  // entry goes to the end.
  erase(key);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == after) {
      entries_.insert(it + 1, {key, std::move(value)});
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

// Keeps the entry's place, and does nothing when `from` is absent. `to` must not be in the list
// already: nothing here removes it, and find would see only the earlier of the two.
void Dict::rename(const std::string& from, const std::string& to, Value value) {
  for (auto& [k, v] : entries_) {
    if (k == from) {
      k = to;
      v = std::move(value);
      return;
    }
  }
}

void Dict::erase(const std::string& key) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

std::string timestamp_text(double seconds) {
  // Years 1 to 9999: what the text form can hold (and what fits time_t).
  constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kLast = 253402300799.0;   // 9999-12-31T23:59:59Z
  // floor rounds down before 1970 too: -0.5 gives 1969-12-31T23:59:59Z. The clamp comes before the
  // cast because converting a double outside the range of time_t is undefined. It does not stop
  // NaN, so clean tests for that before calling.
  time_t t = static_cast<time_t>(std::clamp(std::floor(seconds), kFirst, kLast));
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // char may be signed; without the casts a byte of 0x80 or more would spread its sign bits over
    // its neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes are left over: "A" gives "QQ==" and "AB" gives "QUI=".
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

const char* kind_name(MRValueKind kind) {
  switch (kind) {
    case MRValueNull:
      return "null";
    case MRValueBool:
      return "boolean";
    case MRValueInt:
      return "integer";
    case MRValueDouble:
      return "double";
    case MRValueString:
      return "string";
    case MRValueData:
      return "data";
    case MRValueDate:
      return "date";
    case MRValueURL:
      return "url";
    case MRValueArray:
      return "array";
    case MRValueDict:
      return "dictionary";
    case MRValueOther:
      return "object";
  }
  return "object";
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case MRValueDouble:
      return fmt_double(v.number);
    case MRValueInt:
      return std::to_string(v.integer);
    case MRValueArray:
      return "(" + std::to_string(v.items.size()) + " items)";
    case MRValueDict:
      return "{" + std::to_string(v.items.size() / 2) + " entries}";
    default:
      return v.bytes;
  }
}

std::optional<Json> clean(const Value& v, const std::string* under_key);

// A bad entry costs only itself: it is reported and left out, and the rest is kept. When a key
// occurs twice, the later usable value replaces the earlier one.
Json clean_dict(const Value& v) {
  Json out = Json::object();
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    const Value& key = v.items[i];
    const Value& value = v.items[i + 1];
    if (key.kind != MRValueString) {
      print_err("Invalid JSON key in dictionary: " + describe(key) + " (" + kind_name(key.kind) +
                ")");
      continue;
    }
    // Arrays are handled apart to pass the key on for their messages. clean returns a value for
    // every array, even if all its items were dropped, so no failure is reported here.
    if (value.kind == MRValueArray) {
      if (auto c = clean(value, &key.bytes)) out[key.bytes] = std::move(*c);
      continue;
    }
    if (auto c = clean(value, nullptr)) {
      out[key.bytes] = std::move(*c);
    } else {
      print_err("Invalid JSON value type in dictionary for key '" + key.bytes +
                "': " + describe(value) + " (" + kind_name(value.kind) + ")");
    }
  }
  return out;
}

// No value means that JSON has no form for it: NaN, an infinity or an object of another kind. The
// caller reports it, as it knows the key or index. An array drops such items, so those after them
// move up, while the message gives the index in the source.
std::optional<Json> clean(const Value& v, const std::string* under_key) {
  switch (v.kind) {
    case MRValueNull:
      return Json(nullptr);
    case MRValueBool:
      return Json(v.integer != 0);
    case MRValueInt:
      return Json(v.integer);
    case MRValueDouble:
      if (!std::isfinite(v.number)) return std::nullopt;
      return Json(v.number);
    case MRValueString:
    case MRValueURL:
      return Json(v.bytes);
    case MRValueData:
      return Json(base64(v.bytes));
    case MRValueDate:
      if (!std::isfinite(v.number)) return std::nullopt;
      return Json(timestamp_text(v.number));
    case MRValueDict:
      return clean_dict(v);
    case MRValueArray: {
      Json out = Json::array();
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (auto c = clean(v.items[i], nullptr)) {
          out.push_back(std::move(*c));
          continue;
        }
        std::string where = "Invalid JSON value type in array at index " + std::to_string(i);
        if (under_key) where += " under key '" + *under_key + "'";
        print_err(where + ": " + describe(v.items[i]) + " (" + kind_name(v.items[i].kind) + ")");
      }
      return out;
    }
    case MRValueOther:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> sanitize(const Value& value) {
  return clean(value, nullptr);
}

Json sanitize(const Dict& dict) {
  // Lays the entries out as alternating keys and values, the form clean_dict reads, so both
  // overloads follow the same rules.
  Value v;
  v.kind = MRValueDict;
  for (const auto& [key, value] : dict.entries()) {
    v.items.push_back(Value::text(key));
    v.items.push_back(value);
  }
  return clean_dict(v);
}

// An exception from dump ends here as a message and no value, so the stream skips that line and
// goes on.
std::optional<std::string> serialize(const Json& json, bool pretty) {
  try {
    return pretty ? json.dump(2) : json.dump();
  } catch (const std::exception& e) {
    print_err(std::string("Failed to serialize JSON: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kestrine
