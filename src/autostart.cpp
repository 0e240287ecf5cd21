/*
 * Turns start at login on and off by passing each request to the facility held in the app's state
 * store. The facility is looked up anew on every call, so it has to be in the store first; without
 * it the refresh logs a warning and the other two functions return an error.
 */
#include "autostart.hpp"

#include "shell/autostart.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib::autostart";

tw::Result<std::shared_ptr<tw::shell::Autostart>> facility(tw::shell::App& app) {
  auto autostart = app.state().get<tw::shell::Autostart>();
  // Turned into an error here, so callers that checked the result can use the pointer without a
  // null test.
  if (autostart == nullptr) return tw::fail("the start-at-login facility is not set up");
  return autostart;
}

}  // namespace

void refresh_autostart(tw::shell::App& app) {
  auto autostart = facility(app);
  if (!autostart) {
    TW_LOG_AT(tw::log::Level::Warn, kTarget, "autostart: {}", autostart.error());
    return;
  }
  auto enabled = (*autostart)->is_enabled();
  if (!enabled) {
    TW_LOG_AT(tw::log::Level::Warn, kTarget, "autostart: {}", enabled.error());
    return;
  }
  // Without this return, every start would register an app that is not registered.
  if (!*enabled) return;
  if (auto done = (*autostart)->enable(); !done) {
    TW_LOG_AT(tw::log::Level::Warn, kTarget, "autostart: {}", done.error());
  }
}

tw::Result<void> enable_autostart(tw::shell::App& app) {
  auto autostart = facility(app);
  if (!autostart) return std::move(autostart).take_error();
  return (*autostart)->enable();
}

tw::Result<void> set_autostart_enabled(tw::shell::App& app, bool on) {
  if (on) return enable_autostart(app);
  auto autostart = facility(app);
  if (!autostart) return std::move(autostart).take_error();
  return (*autostart)->disable();
}

}  // namespace tunewell
