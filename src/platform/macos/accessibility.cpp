#include "platform/macos/accessibility.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/product.hpp"

namespace tunewell {
namespace {

constexpr const char* kPrivacyPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::atomic<TrustCheck> trust_check{nullptr};

// The prompt's helpers end within this; their output is not used.
constexpr auto kHelperDeadline = std::chrono::seconds(10);

tw::Result<tw::Finished> run_helper(const std::vector<std::string>& argv,
                                    const tw::StopSignal& stop) {
  tw::ProcessOptions options;
  options.deadline = kHelperDeadline;
  options.stop_fd = stop.fd();
  options.max_output_bytes = 64 * 1024;
  return tw::run_process(argv, options);
}

}  // namespace

bool ax_is_process_trusted(bool prompt) {
  if (TrustCheck check = trust_check.load()) return check(prompt);
  // Nothing to prompt for here: the display either accepts the key grabs or not.
  return tw::platform::key_tap_trusted();
}

bool needs_accessibility() {
  if (TrustCheck check = trust_check.load()) return !check(false);
  return tw::platform::key_tap_access() == tw::platform::KeyTapAccess::Denied;
}

bool media_keys_taken() {
  if (trust_check.load()) return false;
  return tw::platform::key_tap_access() == tw::platform::KeyTapAccess::Taken;
}

void set_trust_check(TrustCheck check) {
  trust_check.store(check);
}

void wait_for_accessibility(CommandSender engine, KeysEnabled keys_enabled, WatchedApp app,
                            std::shared_ptr<tw::StopSignal> stop) {
  while (!ax_is_process_trusted(false)) {
    if (!stop->sleep_for(std::chrono::seconds(1))) return;
  }

  tw::Result<void> started = start_media_key_tap(std::move(engine), std::move(keys_enabled));
  if (started) {
    TW_INFO("tunewell_lib", "Accessibility permission granted, media keys intercepted");
  } else {
    TW_ERROR("tunewell_lib", "media keys not intercepted: {}", started.error());
  }
  if (app.set_hook_error) {
    app.set_hook_error(started ? std::nullopt : std::optional<std::string>(started.error()));
  }
  if (app.emit) app.emit("status-changed");
}

void AccessibilityPrompt::run(const tw::StopSignal& stop) {
  if (asked_.exchange(true)) {
    // Asked before in this run: the prompt will not show again, so open the
    // settings page. Only this thread waits for it, to reap it.
    (void)run_helper({programs_.open, kPrivacyPane}, stop);
    return;
  }
  // Clear the app's old entry first: a stale one keeps the prompt from showing.
  if (auto reset =
          run_helper({programs_.tccutil, "reset", "Accessibility", tw::kAppIdentifier}, stop);
      !reset) {
    TW_WARN("tunewell_lib::platform::macos", "clearing the old Accessibility entry failed: {}",
            reset.error());
  }
  (trust_ ? trust_(true) : ax_is_process_trusted(true));
}

void prompt_accessibility(const tw::StopSignal& stop) {
  // Never freed: a prompt may still run while the process ends.
  static auto* prompt = new AccessibilityPrompt;
  prompt->run(stop);
}

}  // namespace tunewell
