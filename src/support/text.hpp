// Small text helpers that know nothing of Unicode.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// A to Z become a to z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Backslashes and control characters (C0, DEL, and C1 as UTF-8) escaped,
// and double quotes too when `quotes`: outside text made safe for one line.
std::string escape_text(std::string_view text, bool quotes);

}  // namespace tw
