// The media-key tap and the Accessibility permission as the shell uses
// them. Builds without the tap's backend get stand-ins whose tap never
// starts, so the hook error explains why the keys are not caught.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "engine/command.hpp"

#if __has_include("platform/macos/media_keys.hpp")
#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"
#else
namespace tunewell {

struct WatchedApp {
  std::function<std::shared_ptr<AppState>()> app_state;
  std::function<void(const std::string& event)> emit;
};

inline tw::Result<void> start_media_key_tap(CommandSender, std::shared_ptr<KeyFlags>) {
  return tw::fail("this build has no media-key tap");
}
inline bool ax_is_process_trusted(bool) {
  return true;
}
inline void wait_for_accessibility(CommandSender, std::shared_ptr<KeyFlags>, WatchedApp) {}
inline void prompt_accessibility() {}

}  // namespace tunewell
#endif
