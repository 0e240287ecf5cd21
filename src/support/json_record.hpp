// Declarative JSON records.
//
// Each record type gets one description, and the same description serves
// reading and writing:
//
//   template <> struct tw::json::Record<Rule> {
//     static constexpr const char* name = "Rule";
//     static constexpr auto fields = std::make_tuple(
//         tw::json::field("app", &Rule::app),                  // required
//         tw::json::field_default("mode", &Rule::mode),        // absent: as in Rule{}
//         tw::json::field_optional("seconds", &Rule::seconds)); // std::optional
//   };
//
// Reading follows the usual rules of serde-style readers: a record is an
// object (keys compared exactly, unknown keys skipped, a key given twice is
// "duplicate field `x`", a missing required key is "missing field `x`") or
// an array of its fields in order; a value of another kind is
// "invalid type: ..., expected struct Name". Unit enums are described by
// Enum<E> (a string, or an object with one key and null), internally tagged
// variants by Tagged<std::variant<...>>. Errors read from text end with
// " at line L column C".
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tw::json {

// Declared without a definition, like Enum and Tagged below: the concepts further down probe for a
// member of the specialization, so a type without one fails the probe quietly and `read` can try
// the next kind.
template <class T>
struct Record;
template <class T>
struct Enum;
template <class T>
struct Tagged;

// In an object both Default and Optional fields may be absent; in the array form only Default ones
// may.
enum class Presence { Required, Default, Optional };

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
  Presence presence;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// A required field; an optional member is never required.
template <class C, class M>
constexpr Field<C, M> field(const char* key, M C::*member) {
  return {key, member, detail::is_optional<M>::value ? Presence::Optional : Presence::Required};
}
// Absent: keeps the value of a default-constructed record.
template <class C, class M>
constexpr Field<C, M> field_default(const char* key, M C::*member) {
  return {key, member, Presence::Default};
}
// A std::optional member: absent or null reads as none.
template <class C, class M>
constexpr Field<C, M> field_optional(const char* key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "field_optional needs a std::optional member");
  return {key, member, Presence::Optional};
}

namespace detail {

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::values;
};
template <class T>
concept HasTagged = requires {
  Tagged<T>::tag;
};

// Where errors point: into the source text, or nowhere for built values.
struct Context {
  // A view, so the source text has to outlive the Context and every read made with it.
  std::string_view text;
  bool has_text = false;

  Error error(std::string message, std::size_t offset) const {
    if (!has_text) return Error{std::move(message)};
    return Error{with_position(std::move(message), text, offset)};
  }
  Error invalid_type(const Value& v, std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end());
  }
};

std::string one_of(const std::string_view* names, std::size_t count);

// Calls f once per index, in order, passing the index as a type so that the callback can use it in
// std::get. The fold cannot be left early, so callbacks that may fail test the shared result first
// and do nothing after an error.
template <class F, std::size_t... I>
void for_each_index(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

// Names the type in error messages. Exact type matches only: `char`, for one, is neither int8_t
// nor uint8_t and falls through to "integer".
template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

// Declared ahead because read_record calls it for each field, and it calls read_record for nested
// records.
template <class T>
Result<void> read(const Context& ctx, const Value& v, T& out);

// Fills `out` in place and leaves absent fields untouched, so the caller passes a
// default-constructed record. On an error the fields read so far keep their new values; callers
// drop the object then.
template <class T>
Result<void> read_record(const Context& ctx, const Value& v, T& out) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  constexpr auto indices = std::make_index_sequence<count>{};
  Result<void> result;
  if (v.is_object()) {
    // Indexed by position in the description, not by position in the object, so keys may come in
    // any order.
    std::array<bool, count> seen{};
    for (const Member& m : v.as_object()) {
      for_each_index(
          [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(fields);
            // Each key is tried against every field; one that matches none changes nothing, which
            // is how unknown keys get skipped.
            if (!result || m.key != f.key) return;
            // With {"app":"a","app":"b"} the first key sets seen[0] and stores "a"; the second
            // finds it set and fails before its value is read, so the error points at the repeated
            // key.
            if (seen[i]) {
              result = ctx.error(fmt::format("duplicate field `{}`", f.key), m.key_end);
            } else {
              seen[i] = true;
              result = read(ctx, m.value, out.*(f.member));
            }
          },
          indices);
      if (!result) return result;
    }
    for_each_index(
        [&](auto index) {
          constexpr std::size_t i = decltype(index)::value;
          const auto& f = std::get<i>(fields);
          // Runs only after all keys were read. The first gap in description order sets `result`,
          // and the later calls then leave it alone, so one missing field is reported even if
          // several are.
          if (result && !seen[i] && f.presence == Presence::Required) {
            result = ctx.error(fmt::format("missing field `{}`", f.key), v.end());
          }
        },
        indices);
    return result;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    // Surplus elements are refused before anything is stored; too few are judged field by field
    // below.
    if (items.size() > count) {
      return ctx.error(
          fmt::format("invalid length {}, expected fewer elements in array", items.size()),
          v.end());
    }
    for_each_index(
        [&](auto index) {
          constexpr std::size_t i = decltype(index)::value;
          const auto& f = std::get<i>(fields);
          if (!result) return;
          // Element i belongs to field i. For the three-field Rule in the opening example, ["x"]
          // fills app, passes over mode as a Default, and fails at seconds with "invalid length 1,
          // expected struct Rule with 3 elements".
          if (i < items.size()) {
            result = read(ctx, items[i], out.*(f.member));
          } else if (f.presence != Presence::Default) {
            // An Optional field counts as missing here, unlike in an object: its element has to be
            // present, as null if there is no value.
            result = ctx.error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           items.size(), Record<T>::name, count),
                               v.end());
          }
        },
        indices);
    return result;
  }
  return ctx.invalid_type(v, fmt::format("struct {}", Record<T>::name));
}

template <class E>
Result<void> read_enum(const Context& ctx, const Value& v, E& out) {
  constexpr auto& values = Enum<E>::values;
  // Shared by both spellings of an enum, which differ only in where the name stands and so in the
  // offset an error points at. The list of names is built only once no entry matched.
  auto pick = [&](const std::string& name, std::size_t offset) -> Result<void> {
    for (const auto& [value, text] : values) {
      if (name == text) {
        out = value;
        return {};
      }
    }
    std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(values)>>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].second;
    return ctx.error(
        fmt::format("unknown variant `{}`, expected {}", name, one_of(names.data(), names.size())),
        offset);
  };
  if (v.is_string()) return pick(v.as_string(), v.end());
  // An object with no key or with several is not an enum and falls through to the type error at
  // the end.
  if (v.is_object() && v.as_object().size() == 1) {
    const Member& m = v.as_object().front();
    if (auto r = pick(m.key, m.key_end); !r) return r;
    // {"Name":null} is accepted, {"Name":1} is not. `out` has already been set by then, so its
    // value counts only when the result is a success.
    if (!m.value.is_null()) return ctx.invalid_type(m.value, "unit variant");
    return {};
  }
  return ctx.invalid_type(v, fmt::format("enum {}", Enum<E>::name));
}

template <class V, std::size_t I = 0>
Result<void> read_alternative(const Context& ctx, const Value& v, std::size_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index != I) return read_alternative<V, I + 1>(ctx, v, index, out);
    // Read aside and moved in only on success, so a failed read leaves the variant as it was.
    std::variant_alternative_t<I, V> alternative{};
    if (auto r = read_record(ctx, v, alternative); !r) return r;
    out = std::move(alternative);
    return {};
  } else {
    // Ends the recursion. read_tagged stays clear of it, as its index is below the number of names
    // and that equals the number of alternatives.
    return Error{"variant index out of range"};
  }
}

template <class V>
Result<void> read_tagged(const Context& ctx, const Value& v, V& out) {
  using Desc = Tagged<V>;
  // Only the count is checked. The order matters too: names[i] has to be the name of alternative
  // i, for reading and writing alike.
  static_assert(Desc::names.size() == std::variant_size_v<V>, "one name per alternative");
  if (!v.is_object())
    return ctx.invalid_type(v, fmt::format("internally tagged enum {}", Desc::name));
  const Member* tag = nullptr;
  // The tag may stand anywhere in the object, so it is looked up before any other field is read.
  for (const Member& m : v.as_object()) {
    if (m.key == Desc::tag) {
      tag = &m;
      break;
    }
  }
  if (!tag) return ctx.error(fmt::format("missing field `{}`", Desc::tag), v.end());
  if (!tag->value.is_string()) return ctx.invalid_type(tag->value, "variant identifier");
  const std::string& name = tag->value.as_string();
  for (std::size_t i = 0; i < Desc::names.size(); ++i) {
    // The whole object is handed on, tag included; the record reader skips the tag as an unknown
    // key unless the alternative describes a field of that name.
    if (name == Desc::names[i]) return read_alternative(ctx, v, i, out);
  }
  std::array<std::string_view, Desc::names.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Desc::names[i];
  return ctx.error(
      fmt::format("unknown variant `{}`, expected {}", name, one_of(names.data(), names.size())),
      tag->value.end());
}

// Picks the reader at compile time, first match wins. The order matters: bool is itself an
// integral type, so it has to be tested before the integers.
template <class T>
Result<void> read(const Context& ctx, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return ctx.invalid_type(v, "a boolean");
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char* name = integer_name<T>();
    if (v.kind() == Value::Kind::Uint) {
      std::uint64_t u = v.as_uint();
      // Compared as 64-bit values before the narrowing cast, which would otherwise wrap: 300 for a
      // uint8_t exceeds 255 and gives "invalid value: integer `300`, expected u8".
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return ctx.error(fmt::format("invalid value: integer `{}`, expected {}", u, name), v.end());
      }
      out = static_cast<T>(u);
      return {};
    }
    // This branch takes an Int to be a negative number: an unsigned target refuses it outright,
    // and a signed one needs only its lower bound checked, so -129 fails for an int8_t.
    if (v.kind() == Value::Kind::Int) {
      std::int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<T>) {
        return ctx.error(fmt::format("invalid value: integer `{}`, expected {}", i, name), v.end());
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return ctx.error(fmt::format("invalid value: integer `{}`, expected {}", i, name),
                           v.end());
        }
        out = static_cast<T>(i);
        return {};
      }
    }
    return ctx.invalid_type(v, name);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return ctx.invalid_type(v, sizeof(T) == 4 ? "f32" : "f64");
    out = static_cast<T>(v.as_double());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return ctx.invalid_type(v, "a string");
    out = v.as_string();
    return {};
  } else if constexpr (is_optional<T>::value) {
    // Null is taken here before the inner type sees it, so even an optional Value reads null as
    // none.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto r = read(ctx, v, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return ctx.invalid_type(v, "a sequence");
    // Collected aside: an error in a later element leaves `out` unchanged.
    T items;
    items.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      // Fresh for each element, so a field absent in one cannot keep the value of the element
      // before.
      typename T::value_type element{};
      if (auto r = read(ctx, item, element); !r) return r;
      items.push_back(std::move(element));
    }
    out = std::move(items);
    return {};
  } else if constexpr (HasEnum<T>) {
    return read_enum(ctx, v, out);
  } else if constexpr (HasTagged<T>) {
    return read_tagged(ctx, v, out);
  } else {
    // Reached by types that matched nothing above; one without a description stops the build here
    // with a readable message.
    static_assert(HasRecord<T>, "no JSON description for this type");
    return read_record(ctx, v, out);
  }
}

}  // namespace detail

// Reads a T from a value built in code or taken from a larger document
// (errors carry no position). Record fields that are absent keep T{}'s values.
template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  if (auto r = detail::read(detail::Context{}, value, out); !r) return std::move(r).take_error();
  return out;
}

// Reads a T from JSON text: exactly one value, white space around it.
template <class T>
Result<T> from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::move(value).take_error();
  T out{};
  // The flag turns positions on; offsets in the parsed value are resolved against this same text.
  detail::Context ctx{text, true};
  if (auto r = detail::read(ctx, *value, out); !r) return std::move(r).take_error();
  return out;
}

// Has to be visible before write_fields, which calls it with types such as std::string, whose
// argument-dependent lookup would not search this namespace.
template <class T>
Value to_value(const T& in);

namespace detail {

// `out` must already be an object. Fields are appended without looking for an equal key, so the
// description has to keep its keys distinct from each other and from a variant's tag.
template <class T>
void write_fields(const T& in, Value& out) {
  constexpr auto& fields = Record<T>::fields;
  std::apply(
      [&](const auto&... f) {
        (out.as_object().push_back(Member{f.key, to_value(in.*(f.member))}), ...);
      },
      fields);
}

}  // namespace detail

// The JSON form of a described value; record keys in description order,
// none as null.
template <class T>
Value to_value(const T& in) {
  if constexpr (std::is_same_v<T, Value>) {
    return in;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(in);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // Widened to one type per signedness, so every integer width goes through the same two Value
    // constructors.
    return Value(static_cast<unsigned long long>(in));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<long long>(in));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(in);
  } else if constexpr (detail::is_optional<T>::value) {
    return in ? to_value(*in) : Value();
  } else if constexpr (detail::is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& item : in) out.push(to_value(item));
    return out;
  } else if constexpr (detail::HasEnum<T>) {
    for (const auto& [value, text] : Enum<T>::values) {
      if (value == in) return Value(text);
    }
    // A value outside the table becomes null, which read_enum does not accept back.
    return Value();
  } else if constexpr (detail::HasTagged<T>) {
    Value out = Value::object();
    // The tag goes in first and the alternative's fields follow in the same object, the flat shape
    // that read_tagged expects.
    out.set(Tagged<T>::tag, Value(Tagged<T>::names[in.index()]));
    std::visit([&](const auto& alternative) { detail::write_fields(alternative, out); }, in);
    return out;
  } else {
    Value out = Value::object();
    detail::write_fields(in, out);
    return out;
  }
}

}  // namespace tw::json
