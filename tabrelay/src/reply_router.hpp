// Which app side sent a request with a given id, so that the extension's
// answer goes back to that side only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tabrelay {

enum class AppOrigin : std::uint8_t { App, Solvik, Media };

// "app", "solvik" or "media".
const char* origin_label(AppOrigin origin);

inline constexpr std::size_t kMaxReplyIds = 512;

// Shared by the bridges (record) and the standard-input reader (take); each
// call holds the mutex only for its own update.
class ReplyRouter {
 public:
  // Remembers `origin` for `id`; a known id keeps its place and takes the
  // new origin. Past 512 ids the oldest is forgotten.
  void record(const std::string& id, AppOrigin origin);

  // The origin recorded for `id`, forgetting it; none when unknown.
  std::optional<AppOrigin> take(const std::string& id);

 private:
  std::mutex mutex_;  // guards both members
  std::deque<std::string> pending_ids_;
  std::unordered_map<std::string, AppOrigin> origins_;
};

}  // namespace tabrelay
