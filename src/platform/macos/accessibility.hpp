// The Accessibility permission that the media-key tap needs: the trust check,
// the watcher that starts the tap once the permission is granted, and the
// prompt that asks the user for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/command.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/thread.hpp"

namespace tunewell {

// Whether this process is trusted for Accessibility; with `prompt` the system
// asks the user when it is not. Any thread.
bool ax_is_process_trusted(bool prompt);

// Whether asking the user for the permission could help: not trusted, and
// not because another program holds the media keys (no permission frees
// them). Any thread.
bool needs_accessibility();

// Whether another program holds a media key, so that no tap can have it.
// Any thread.
bool media_keys_taken();

// Replaces the system's answer, for tests; nullptr restores it.
using TrustCheck = bool (*)(bool prompt);
void set_trust_check(TrustCheck check);

// What the watcher reaches of the running app. Both callable from any thread;
// either may be empty.
struct WatchedApp {
  // Stores why the media keys are not intercepted (none: they are).
  std::function<void(std::optional<std::string> hook_error)> set_hook_error;
  // Sends an event with a null payload to every window; failures are ignored.
  std::function<void(const std::string& event)> emit;
};

// Body of the Accessibility watcher thread: waits until the process is trusted,
// starts the media-key tap, stores the outcome as the hook error and tells the
// windows "status-changed". Returns without any of that once `stop` is
// stopped.
void wait_for_accessibility(CommandSender engine, KeysEnabled keys_enabled, WatchedApp app,
                            std::shared_ptr<tw::StopSignal> stop);

// Asks the user for the permission: the first time in a run it clears the
// app's old entry and shows the system prompt, later it opens the privacy
// settings page. Runs on a thread of its own and may block there.
class AccessibilityPrompt {
 public:
  struct Programs {
    std::string tccutil = "/usr/bin/tccutil";
    std::string open = "/usr/bin/open";
  };

  AccessibilityPrompt() = default;
  AccessibilityPrompt(Programs programs, TrustCheck trust)
      : programs_(std::move(programs)), trust_(trust) {}

  // `stop` ends a helper program's wait early (the app is quitting).
  void run(const tw::StopSignal& stop);

 private:
  Programs programs_;
  TrustCheck trust_ = nullptr;  // null: ax_is_process_trusted
  std::atomic<bool> asked_{false};
};

// The app's prompt, one per process: the body of the helper thread that each
// `request_accessibility` starts.
void prompt_accessibility(const tw::StopSignal& stop);

}  // namespace tunewell
