// The message envelope: one JSON object with `v`, `type`, `payload` and, on
// requests and their answers, `id`. Envelopes built here are compact JSON
// with the keys of every object in byte order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tabrelay {

// The string under `id` of a JSON object; none for anything else.
std::optional<std::string> extract_envelope_id(std::string_view text);

// An envelope with `type`, `v` 1, `payload` and no `id`.
std::string envelope_text(std::string_view type, tw::json::Value payload);

// The answer to "browser.name".
std::string browser_name_text(std::string_view browser);

// "debug.ping", "debug.pong", "debug.binary": payload `bytes`.
std::string byte_count_event(std::string_view type, std::size_t bytes);

// "debug.close": `code` (null when none) and `reason` (null when empty).
std::string close_event(std::optional<unsigned> code, std::string_view reason);

// "error.binary", from its fixed template: keys `v`, `type`, `payload`.
std::string error_binary_text(std::size_t bytes);

}  // namespace tabrelay
