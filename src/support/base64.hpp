// Standard Base64 (RFC 4648 alphabet, '=' padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Reads up to the first '='; none when another character is not of the
// alphabet. Bits of an incomplete last group are dropped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tw
