#include "app_state.hpp"

namespace tunewell {
namespace {

// Saves, keeping first the file that could not be used at start.
tw::Result<void> save_kept(AppState& state, const Settings& settings) {
  if (state.keep_before_save) {
    if (auto kept = keep_unusable_settings(state.config_dir); !kept) {
      return tw::fail(
          "{} could not be used at start and could not be kept, so it was not saved over: {}",
          (state.config_dir / kSettingsFile).string(), kept.error());
    }
  }
  if (auto saved = save_settings(state.config_dir, settings); !saved) return saved;
  state.keep_before_save = false;
  return {};
}

}  // namespace

tw::Result<Settings> apply_settings(AppState& state, Settings next) {
  Settings clamped = clamp_settings(std::move(next));
  tw::Result<void> saved = save_kept(state, clamped);
  if (!saved) {
    state.save_error = saved.error();
    return std::move(saved).take_error();
  }
  state.save_error.reset();
  if (state.key_flags) {
    state.key_flags->keys_enabled.store(clamped.enabled, std::memory_order_relaxed);
  }
  if (state.enabled_item) (void)state.enabled_item->set_checked(clamped.enabled);
  if (state.live_settings) state.live_settings->replace(clamped);
  return clamped;
}

}  // namespace tunewell
