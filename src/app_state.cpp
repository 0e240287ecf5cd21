/*
 * Carries the settings between disk and the running app, with AppState remembering what the file
 * last held. start_settings has to run first, because it sets the folder and the remembered file
 * that apply_settings compares the disk with. Each apply reads the file again before it writes,
 * and the remembered copy moves on only after a good save.
 */
#include "app_state.hpp"

#include "support/log.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib::settings";

// Keeps the unusable file a save is about to replace, once.
tw::Result<void> keep_unusable(AppState& state, const SettingsFile& now) {
  // The kept flag counts only for the content it was set for: a file that is unusable in a new way
  // is kept again.
  if (!now.unusable() || (now.same_as(state.settings_file) && state.settings_file_kept)) return {};
  if (auto kept = keep_unusable_settings(state.config_dir); !kept) {
    return tw::fail("{} could not be used and could not be kept, so it was not saved over: {}",
                    (state.config_dir / kSettingsFile).string(), kept.error());
  }
  return {};
}

}  // namespace

void start_settings(AppState& state, const std::filesystem::path& config_dir,
                    const LoadedSettings& loaded) {
  state.config_dir = config_dir;
  state.settings_file = loaded.file;
  state.settings_file_record = loaded.settings;
  state.settings_file_kept = false;
  if (!loaded.unusable) return;
  const std::string file = (config_dir / kSettingsFile).string();
  std::string notice =
      fmt::format("{} could not be used ({}), so the app started with the default settings.", file,
                  loaded.file.unusable_reason);
  // There are three outcomes: an error, a path, or success without a path, which leaves the notice
  // and the flag as they are.
  auto kept = keep_unusable_settings(config_dir);
  if (!kept) {
    notice += fmt::format(
        " It could not be kept beside ({}), so changes made here are not saved "
        "over it.",
        kept.error());
  } else if (*kept) {
    state.settings_file_kept = true;
    notice += fmt::format(" The file was kept as {}.", (*kept)->string());
  }
  state.settings_notice = std::move(notice);
}

tw::Result<Settings> apply_settings(AppState& state, Settings next) {
  Settings stored = clamp_settings(std::move(next));
  const SettingsFile now = read_settings_file(state.config_dir);
  if (!now.same_as(state.settings_file)) {
    if (now.settings) {
      stored = merge_settings(state.settings_file_record, stored, *now.settings);
      TW_INFO(kTarget, "took in a change of {} made outside the app",
              (state.config_dir / kSettingsFile).string());
    } else {
      log_unusable_settings(state.config_dir, now);
    }
  }
  tw::Result<void> saved = keep_unusable(state, now);
  if (saved) saved = save_settings(state.config_dir, stored);
  if (!saved) {
    state.save_error = saved.error();
    // The remembered file and record stay as they were, so the next apply finds the same outside
    // change and merges it again.
    return std::move(saved).take_error();
  }
  state.save_error.reset();
  // Built from the saved record, so that the next apply does not take the app's own write for an
  // outside change.
  state.settings_file = SettingsFile{true, settings_file_text(stored), stored, {}, {}};
  state.settings_file_record = stored;
  state.settings_file_kept = false;
  if (state.key_flags) {
    state.key_flags->keys_enabled.store(stored.enabled, std::memory_order_relaxed);
  }
  if (state.enabled_item) (void)state.enabled_item->set_checked(stored.enabled);
  if (state.live_settings) state.live_settings->replace(stored);
  return stored;
}

}  // namespace tunewell
