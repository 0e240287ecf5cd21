/*
 * Keeps a bounded table of request ids and their origins, with a deque of the same ids in arrival
 * order to find the oldest. Both change under one mutex, so they hold the same ids.
 */
#include "reply_router.hpp"

#include <algorithm>

namespace tabrelay {

const char* origin_label(AppOrigin origin) {
  switch (origin) {
    case AppOrigin::App:
      return "app";
    case AppOrigin::Solvik:
      return "solvik";
    case AppOrigin::Media:
      return "media";
  }
  return "app";
}

void ReplyRouter::record(const std::string& id, AppOrigin origin) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = origins_.insert_or_assign(id, origin);
  if (!inserted) return;
  pending_ids_.push_back(id);
  // The 513th distinct id pushes out the first.
  if (pending_ids_.size() > kMaxReplyIds) {
    origins_.erase(pending_ids_.front());
    pending_ids_.pop_front();
  }
}

std::optional<AppOrigin> ReplyRouter::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = origins_.find(id);
  if (it == origins_.end()) return std::nullopt;
  AppOrigin origin = it->second;
  origins_.erase(it);
  // The search finds the id, since both containers hold it.
  pending_ids_.erase(std::find(pending_ids_.begin(), pending_ids_.end(), id));
  return origin;
}

}  // namespace tabrelay
