// The diffing of consecutive stream payloads.
#pragma once

#include <optional>

#include "value.hpp"

namespace kestrine {

// Whether two payloads describe the same item (same process, identifiers,
// title, artist and album).
bool same_item(const Json& a, const Json& b);

// The message stream prints for `next` after `previous`: the whole payload
// ("diff": false), or with diffing and the same item only the changed keys
// and null for keys that went away ("diff": true). Nullopt when nothing
// changed.
std::optional<Json> stream_message(const std::optional<Json>& previous, const Json& next,
                                   bool diffing);

}  // namespace kestrine
