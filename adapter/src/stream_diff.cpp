/*
 * Decides whether two payloads belong to the same item and builds the message that takes a reader
 * from one to the next.
 */
#include "stream_diff.hpp"

namespace kestrine {

bool same_item(const Json& a, const Json& b) {
  for (const char* key : {"processIdentifier", "bundleIdentifier",
                          "parentApplicationBundleIdentifier", "title", "artist", "album"}) {
    bool in_a = a.is_object() && a.contains(key);
    bool in_b = b.is_object() && b.contains(key);
    // A key on one side only makes the items differ; a key absent from both counts as equal, so
    // two empty payloads are the same item.
    if (in_a != in_b) return false;
    if (in_a && a[key] != b[key]) return false;
  }
  return true;
}

std::optional<Json> stream_message(const std::optional<Json>& previous, const Json& next,
                                   bool diffing) {
  Json message = Json::object();
  message["type"] = "data";
  if (diffing && previous && previous->is_object() && next.is_object() &&
      same_item(*previous, next)) {
    Json diff = Json::object();
    // When only playing went from true to false, the diff is {"playing": false}; unchanged keys
    // are left out.
    for (const auto& [key, value] : next.items()) {
      if (!previous->contains(key) || (*previous)[key] != value) diff[key] = value;
    }
    for (const auto& [key, value] : previous->items()) {
      if (!next.contains(key)) diff[key] = nullptr;
    }
    if (diff.empty()) return std::nullopt;
    message["diff"] = true;
    message["payload"] = std::move(diff);
    return message;
  }
  message["diff"] = false;
  message["payload"] = next;
  return message;
}

}  // namespace kestrine
