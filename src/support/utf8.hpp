// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The length of the valid sequence at `i`, or minus the length of its
// longest invalid prefix (at least one byte) when it is not valid.
long utf8_sequence(std::string_view bytes, std::size_t i);

// Index of the first invalid sequence in `bytes`, none when all is valid.
std::optional<std::size_t> utf8_error_index(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tw
