/*
 * Reads call parameters and options from environment variables and turns their text into checked
 * numbers. param_int builds on param_long, which builds on param_text and parse_long. The three
 * param functions end the process on bad input, while parse_long, int_range_error and
 * parse_ms_option hand the outcome back to the caller.
 */
#include "params.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "output.hpp"

namespace kestrine {

namespace {

std::string env_name(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string where(const std::string& function, int index, const std::string& name) {
  return format("Parameter '%s' for function '%s' at position %d", name.c_str(), function.c_str(),
                index);
}

}  // namespace

std::string param_text(const std::string& function, int index, const std::string& name) {
  // The dash replacement covers the whole name: function "seek", index 0 and name "start-at" give
  // KESTRINE_PARAM_adapter_seek_0_start_at.
  std::string var =
      env_name("KESTRINE_PARAM_adapter_" + function + "_" + std::to_string(index) + "_" + name);
  const char* value = std::getenv(var.c_str());
  // A variable set to empty text is not missing; it is returned as it is, and parse_long then
  // rejects it.
  if (!value) {
    failf("Missing parameter '%s' for function '%s' at position %d", name.c_str(), function.c_str(),
          index);
  }
  return value;
}

ParsedLong parse_long(const std::string& text, const std::string& function, int index,
                      const std::string& name) {
  size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A sign needs a digit after it, so "+5" passes and "-" does not. The check also refuses leading
  // blanks and trailing text, which strtol would accept.
  bool numeric = text.size() > digits;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') numeric = false;
  }
  if (!numeric)
    return {std::nullopt, where(function, index, name) + " is not an integer: '" + text + "'"};
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for this call's.
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return {std::nullopt,
            where(function, index, name) + " is too large to fit into a long integer: " + text};
  }
  return {value, {}};
}

std::string int_range_error(long value, const std::string& function, int index,
                            const std::string& name) {
  if (value > INT_MAX) {
    return where(function, index, name) +
           format(" is too large to fit into an integer: %ld", value);
  }
  if (value < INT_MIN) {
    return where(function, index, name) +
           format(" is too small to fit into an integer: %ld", value);
  }
  return {};
}

std::optional<long> parse_ms_option(const std::string& text) {
  auto parsed = parse_long(text, "", 0, "");
  // The names may be empty because the message is dropped. 86400000 is accepted, 86400001 and -1
  // are not.
  if (!parsed.value || *parsed.value < 0 || *parsed.value > kMaxDelayMs) return std::nullopt;
  return parsed.value;
}

long param_long(const std::string& function, int index, const std::string& name) {
  auto parsed = parse_long(param_text(function, index, name), function, index, name);
  if (!parsed.value) fail(parsed.error);
  return *parsed.value;
}

int param_int(const std::string& function, int index, const std::string& name) {
  long value = param_long(function, index, name);
  // Checked before the cast, which would change a value such as 3000000000.
  std::string error = int_range_error(value, function, index, name);
  if (!error.empty()) fail(error);
  return static_cast<int>(value);
}

std::optional<std::string> option(const std::string& name) {
  const char* value = std::getenv(("KESTRINE_OPTION_" + env_name(name)).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool flag(const std::string& name) {
  // Only presence counts, so a variable set to "0" or to nothing also turns the flag on.
  return option(name).has_value();
}

}  // namespace kestrine
