/*
 * Words the accepted names for an "unknown variant" error: none gives a fixed phrase, two give
 * "`a` or `b`", three give "one of `a`, `b`, `c`".
 */
#include "support/json_record.hpp"

namespace tw::json::detail {

std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace tw::json::detail
