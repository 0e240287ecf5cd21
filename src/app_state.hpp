// Shared state of the running app, kept in the shell's state store.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/command.hpp"
#include "settings.hpp"
#include "support/result.hpp"

namespace tunewell {

// Read by the key tap on every key event without a lock; relaxed ordering:
// a stale value for one event is harmless.
struct KeyFlags {
  std::atomic<bool> keys_enabled{true};
};

// The flag as the key tap takes it: shares the ownership of `flags`.
inline std::shared_ptr<const std::atomic<bool>> keys_enabled_of(
    const std::shared_ptr<KeyFlags>& flags) {
  return {flags, &flags->keys_enabled};
}

// The tray menu's "Enabled" check item; usable from any thread.
class CheckItem {
 public:
  virtual ~CheckItem() = default;
  virtual tw::Result<void> set_checked(bool checked) = 0;
};

struct AppState {
  std::filesystem::path config_dir;             // fixed after start
  std::shared_ptr<LiveSettings> live_settings;  // written only by apply_settings
  std::shared_ptr<KeyFlags> key_flags;
  std::shared_ptr<CheckItem> enabled_item;  // may be null in tests
  // settings.json as the app last read or wrote it, and the record it then
  // held (the defaults for a file that could not be used): a save first
  // takes in what changed in the file since. Main thread only.
  SettingsFile settings_file;
  Settings settings_file_record;
  // The unusable file seen has been kept beside already. Main thread only.
  bool settings_file_kept = false;
  // Why settings.json could not be used at start and where it was kept;
  // none when it could. Fixed after start.
  std::optional<std::string> settings_notice;
  // Why the last apply could not save; none after a good one. Main thread
  // only (apply_settings, get_status).
  std::optional<std::string> save_error;
  // How long a command waits for the engine's answer; fixed after start
  // (tests shorten it).
  std::chrono::milliseconds engine_reply_timeout = std::chrono::seconds(3);

  // Why the media keys are not intercepted; none when they are.
  std::optional<std::string> hook_error() const {
    std::lock_guard lock(hook_error_mutex_);
    return hook_error_;
  }
  void set_hook_error(std::optional<std::string> text) {
    std::lock_guard lock(hook_error_mutex_);
    hook_error_ = std::move(text);
  }

  // Sends to the media-engine thread, holding the engine mutex for the send
  // only. False when the thread has ended (or was never started).
  bool send_engine(EngineCommand command) {
    std::lock_guard lock(engine_mutex_);
    return engine_.send(std::move(command));
  }
  void set_engine(CommandSender sender) {
    std::lock_guard lock(engine_mutex_);
    engine_ = std::move(sender);
  }

 private:
  mutable std::mutex hook_error_mutex_;
  std::optional<std::string> hook_error_;  // guarded by hook_error_mutex_
  std::mutex engine_mutex_;
  CommandSender engine_;  // guarded by engine_mutex_
};

// The settings part of the state as start-up leaves it: the loaded file
// seen, and, when it could not be used, kept beside at once, with the
// notice that says so.
void start_settings(AppState& state, const std::filesystem::path& config_dir,
                    const LoadedSettings& loaded);

// Clamps, saves, then publishes: key flag, the Enabled check mark, the live
// record. A change made to settings.json outside the app since it last read
// or wrote it is taken in first (merge_settings); a file that became
// unusable is kept beside before it is saved over, and when it cannot be
// kept, nothing is saved. On a failed save nothing is published. The stored
// record, which differs from the clamped `next` when an outside change was
// taken in. Main thread only.
tw::Result<Settings> apply_settings(AppState& state, Settings next);

}  // namespace tunewell
