// Small text helpers that know nothing of Unicode.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// A to Z become a to z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

}  // namespace tw
