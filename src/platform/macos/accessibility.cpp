#include "platform/macos/accessibility.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/log.hpp"
#include "support/product.hpp"

extern char** environ;

namespace tunewell {
namespace {

constexpr const char* kPrivacyPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::atomic<TrustCheck> trust_check{nullptr};

// Starts `argv` with standard input on the null device; the child's pid, or
// the errno of the failed start.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

Started start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Started started;
  started.error = posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started.error != 0) started.pid = -1;
  return started;
}

void wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool ax_is_process_trusted(bool prompt) {
  if (TrustCheck check = trust_check.load()) return check(prompt);
  // Nothing to prompt for here: the display either accepts the key grabs or not.
  return tw::platform::key_tap_trusted();
}

void set_trust_check(TrustCheck check) {
  trust_check.store(check);
}

void wait_for_accessibility(CommandSender engine, std::shared_ptr<KeyFlags> flags, WatchedApp app) {
  while (!ax_is_process_trusted(false)) std::this_thread::sleep_for(std::chrono::seconds(1));

  tw::Result<void> started = start_media_key_tap(std::move(engine), std::move(flags));
  if (started) {
    TW_INFO("tunewell_lib", "Accessibility permission granted, media keys intercepted");
  } else {
    TW_ERROR("tunewell_lib", "media keys not intercepted: {}", started.error());
  }
  if (app.app_state) {
    if (std::shared_ptr<AppState> state = app.app_state()) {
      state->set_hook_error(started ? std::nullopt : std::optional<std::string>(started.error()));
    }
  }
  if (app.emit) app.emit("status-changed");
}

void AccessibilityPrompt::run() {
  if (asked_.exchange(true)) {
    // Asked before in this run: the prompt will not show again, so open the
    // settings page. Only this thread waits for it, to reap it.
    Started open = start_program({programs_.open, kPrivacyPane});
    if (open.pid > 0) wait_for(open.pid);
    return;
  }
  // Clear the app's old entry first: a stale one keeps the prompt from showing.
  Started reset = start_program({programs_.tccutil, "reset", "Accessibility", tw::kAppIdentifier});
  if (reset.pid > 0) {
    wait_for(reset.pid);
  } else {
    TW_WARN("tunewell_lib::platform::macos", "clearing the old Accessibility entry failed: {}",
            tw::os_error_text(reset.error));
  }
  (trust_ ? trust_(true) : ax_is_process_trusted(true));
}

void prompt_accessibility() {
  static AccessibilityPrompt prompt;
  prompt.run();
}

}  // namespace tunewell
