// Parameters and options handed over by the driver script through the
// environment: KESTRINE_PARAM_<symbol>_<index>_<name> and
// KESTRINE_OPTION_<name> ('-' read as '_').
#pragma once

#include <optional>
#include <string>

namespace kestrine {

// Each fails (exit 1) with the library's parameter messages.
std::string param_text(const std::string& function, int index, const std::string& name);
long param_long(const std::string& function, int index, const std::string& name);
int param_int(const std::string& function, int index, const std::string& name);

// The outcome of reading a whole number; `error` holds the message.
struct ParsedLong {
  std::optional<long> value;
  std::string error;
};
ParsedLong parse_long(const std::string& text, const std::string& function, int index,
                      const std::string& name);
std::string int_range_error(long value, const std::string& function, int index,
                            const std::string& name);

// A delay option in milliseconds: a whole number from 0 to one day; none
// for anything else.
inline constexpr long kMaxDelayMs = 24L * 60 * 60 * 1000;
std::optional<long> parse_ms_option(const std::string& text);

std::optional<std::string> option(const std::string& name);
bool flag(const std::string& name);

}  // namespace kestrine
