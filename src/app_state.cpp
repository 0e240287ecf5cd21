#include "app_state.hpp"

namespace tunewell {

tw::Result<Settings> apply_settings(AppState& state, Settings next) {
  Settings clamped = clamp_settings(std::move(next));
  if (auto saved = save_settings(state.config_dir, clamped); !saved) {
    return std::move(saved).take_error();
  }
  if (state.key_flags) {
    state.key_flags->keys_enabled.store(clamped.enabled, std::memory_order_relaxed);
  }
  if (state.enabled_item) (void)state.enabled_item->set_checked(clamped.enabled);
  if (state.live_settings) state.live_settings->replace(clamped);
  return clamped;
}

}  // namespace tunewell
