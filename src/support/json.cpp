/*
 * Reads JSON text into a tree of values, lets callers look up and change it, and writes it back as
 * text. parse runs a one-use recursive-descent Parser whose methods share a cursor and one error
 * string: a grammar method starts with the cursor on its first byte and on success leaves it just
 * past its last. On failure it stores the message and returns false, which its callers pass
 * straight up to run, where it becomes an Error. Writing goes through one recursive appender for
 * both the compact and the indented form.
 */
#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/utf8.hpp"

namespace tw::json {

// A Uint above INT64_MAX wraps, so 18446744073709551615 comes back as -1. On a kind that is no
// integer, std::get throws std::bad_variant_access.
std::int64_t Value::as_int() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<std::int64_t>(*u);
  return std::get<std::int64_t>(data_);
}

std::uint64_t Value::as_uint() const {
  return std::get<std::uint64_t>(data_);
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::Uint:
      return static_cast<double>(std::get<std::uint64_t>(data_));
    default:
      return std::get<double>(data_);
  }
}

// Linear search in stored order, so with duplicate keys the earliest wins. The pointer goes into
// the object's vector and stops being valid once an appended member makes that vector reallocate.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// A value that is not an object is replaced by an empty one first, losing what it held. Only the
// first of several duplicates is changed. The returned reference lasts until a later append moves
// the members.
Value& Value::set(std::string key, Value value) {
  if (!is_object()) data_ = Object{};
  for (Member& m : as_object()) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  as_object().push_back(Member{std::move(key), std::move(value)});
  return as_object().back().value;
}

Value& Value::push(Value value) {
  if (!is_array()) data_ = Array{};
  as_array().push_back(std::move(value));
  return as_array().back();
}

// Numbers of different kinds are unequal even when they agree in value, so 1 and 1.0 differ.
// Objects compare member by member in order, and the source offsets take no part.
bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number() && a.kind() != b.kind()) return false;
  return a.data_ == b.data_;
}

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

std::string with_position(std::string message, std::string_view text, std::size_t offset) {
  Position p = position_at(text, offset);
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

// ---- reading -------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> run() {
    skip_space();
    Value v;
    if (!value(v, 0)) return Error{std::move(error_)};
    skip_space();
    if (pos_ < text_.size()) {
      fail_peek("trailing characters");
      return Error{std::move(error_)};
    }
    return v;
  }

 private:
  // Bounds the recursion between value, array and object, and with it the stack. The outermost
  // container is checked at depth 0, so 128 nested containers are read and the 129th is refused.
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The error names the byte just consumed (or the end of the text).
  bool fail_at(std::size_t consumed, std::string_view message) {
    error_ = with_position(std::string(message), text_, consumed);
    return false;
  }
  // The error names the byte under the cursor, counting it as consumed.
  bool fail_peek(std::string_view message) {
    return fail_at(std::min(pos_ + 1, text_.size()), message);
  }
  bool fail_eof(std::string_view message) { return fail_at(text_.size(), message); }

  // Picks the grammar rule from the first byte. `depth` is the number of containers already open
  // around this value. `out` gets its data only once the rule has succeeded.
  bool value(Value& out, int depth) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        out.data_ = std::monostate{};
        break;
      case 't':
        if (!literal("true")) return false;
        out.data_ = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        out.data_ = false;
        break;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.data_ = std::move(s);
        break;
      }
      case '[':
        if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
        if (!array(out, depth + 1)) return false;
        break;
      case '{':
        if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
        if (!object(out, depth + 1)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(out)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Recorded before the caller skips white space, so the offset lies right behind the value's
    // own last byte.
    out.end_ = pos_;
    return true;
  }

  // Stops after the word without looking at what follows: in nullx the x is left for the caller,
  // and run reports it as trailing characters.
  bool literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (peek() != expected) return fail_peek("expected ident");
      ++pos_;
    }
    return true;
  }

  // Checks the JSON grammar by hand and only then passes the slice to std::from_chars, which would
  // accept forms JSON forbids, such as leading zeros. Expects the cursor on a minus sign or a
  // digit.
  bool number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit())
      return at_end() ? fail_eof("EOF while parsing a value") : fail_peek("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail_peek("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (!digit())
        return at_end() ? fail_eof("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit())
        return at_end() ? fail_eof("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          // Plain -0 becomes Uint 0, keeping the rule that Int holds only negative numbers; -0.0
          // takes the float path and keeps its sign.
          if (v == 0) {
            out.data_ = std::uint64_t{0};
          } else {
            out.data_ = v;
          }
          return true;
        }
      } else {
        // Values up to 18446744073709551615 fit. One more makes from_chars report out of range,
        // and control falls through to the double conversion below.
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out.data_ = v;
          return true;
        }
      }
      // Too large for 64 bits: read as a float, as other readers do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      bool big = false;
      for (const char* q = first; q < last; ++q) {
        if (*q == 'e' || *q == 'E') {
          big = q + 1 < last && q[1] != '-';
          break;
        }
        if (*q == '.') {
          big = true;
          break;
        }
      }
      if (big || !is_float) return fail_at(pos_, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return fail_at(pos_, "number out of range");
    }
    out.data_ = d;
    return true;
  }

  // Reads exactly four digits, most significant first: 00e9 gives 14 * 16 + 9 = 233. The cursor
  // stands after the u at the start and past the fourth digit at the end.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail_peek("invalid escape");
      }
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // The lead byte tells the length, and each following byte carries six bits. U+00E9 is below
  // 0x800, so it becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. Surrogates must be combined or
  // refused beforehand, as string does.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends the decoded text to `out` without clearing it, so callers pass an empty string.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        long n = utf8_sequence(text_, pos_);
        if (n < 0) return fail_peek("invalid unicode code point");
        out.append(text_.substr(pos_, static_cast<std::size_t>(n)));
        pos_ += static_cast<std::size_t>(n);
        continue;
      }
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(pos_, "lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
              return fail_at(pos_, "unexpected end of hex escape");
            }
            pos_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_at(pos_, "lone leading surrogate in hex escape");
            }
            // Each half carries ten bits of the offset above 0x10000: for D83D and DE00, 0x3D
            // shifted by ten is 0xF400, plus 0x200, which gives 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail_at(pos_, "invalid escape");
      }
    }
  }

  bool array(Value& out, int depth) {
    ++pos_;
    Value::Array items;
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      out.data_ = std::move(items);
      return true;
    }
    while (true) {
      Value item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++pos_;
      skip_space();
      // Caught here because value would only say that it expected a value. If the text ends after
      // the comma, the next round's value call reports that.
      if (!at_end() && peek() == ']') return fail_peek("trailing comma");
    }
    out.data_ = std::move(items);
    return true;
  }

  bool object(Value& out, int depth) {
    ++pos_;
    Value::Object members;
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      out.data_ = std::move(members);
      return true;
    }
    while (true) {
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != '"') return fail_peek("key must be a string");
      Member m;
      if (!string(m.key)) return false;
      // Taken before white space and the colon are skipped, so it marks the end of the key itself.
      m.key_end = pos_;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      skip_space();
      if (!value(m.value, depth)) return false;
      members.push_back(std::move(m));
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (!at_end() && peek() == '}') return fail_peek("trailing comma");
    }
    out.data_ = std::move(members);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The result owns copies of its strings, so `text` need only live during the call; the stored
// offsets mean something only against that same text.
Result<Value> parse(std::string_view text) {
  return Parser(text).run();
}

// ---- writing -------------------------------------------------------------

namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_float(std::string& out, double d) {
  // JSON has no infinity or NaN, so these come out as null and read back as Null rather than
  // Float.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, end - buf);
  out += text;
  // to_chars gives the shortest text that reads back to the same double, which for 1.0 is just 1.
  // The suffix keeps it a Float when parsed again; 1e+100 has its exponent and needs none.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// An `indent` of 0 selects the compact form by making newline do nothing. `depth` is the level of
// this value's own line: with indent 2, the items of a value at depth 1 start after 4 spaces and
// its closing bracket after 2.
void append_value(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::Uint:
      out += std::to_string(v.as_uint());
      break;
    case Value::Kind::Float:
      append_float(out, v.as_double());
      break;
    case Value::Kind::String:
      append_string(out, v.as_string());
      break;
    case Value::Kind::Array: {
      const auto& items = v.as_array();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        append_value(out, items[i], indent, depth + 1);
      }
      if (!items.empty()) newline(depth);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      const auto& members = v.as_object();
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        append_string(out, members[i].key);
        out += indent ? ": " : ":";
        append_value(out, members[i].value, indent, depth + 1);
      }
      if (!members.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write(const Value& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

std::string write_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

Value sorted(Value value) {
  if (value.is_array()) {
    for (Value& item : value.as_array()) item = sorted(std::move(item));
  } else if (value.is_object()) {
    auto& members = value.as_object();
    for (Member& m : members) m.value = sorted(std::move(m.value));
    // Stable, so duplicates keep their relative order and find returns the same member as before:
    // b:1, a:2, b:3 becomes a:2, b:1, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  return value;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", value.as_bool());
    case Value::Kind::Int:
      return fmt::format("integer `{}`", value.as_int());
    case Value::Kind::Uint:
      return fmt::format("integer `{}`", value.as_uint());
    // Uses the writer's float format, so 2.0 is shown as 2.0 and stays distinct from the integer
    // 2.
    case Value::Kind::Float: {
      std::string text;
      append_float(text, value.as_double());
      return fmt::format("floating point `{}`", text);
    }
    case Value::Kind::String:
      return fmt::format("string {}", write_string(value.as_string()));
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace tw::json
