// The spine of tunewell: `run` builds the app on the webview shell and runs
// its event loop; `setup_app` loads the settings, creates the shared state,
// starts the long-lived threads and builds the tray. Also the tray, menu and
// window-event handlers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "mixer.hpp"
#include "shell/app.hpp"

namespace tunewell {

// The program's entry; returns only by ending the process.
[[noreturn]] void run();

// The setup hook: main thread, once, when the event loop has started.
tw::Result<void> setup_app(tw::shell::App& app);

void on_second_instance(tw::shell::App& app, std::vector<std::string> args, std::string cwd);

// The exit hook: stops every thread the app started (the Accessibility
// watcher, the key tap, the helpers, the native-host installer, the
// browser-tab server with its connections, the engine with the reader's
// child and the unpacked adapter, the volume watcher) and joins them, while
// the app they use still exists.
void stop_workers(tw::shell::App& app);

// Starts the Accessibility watcher when the process is not trusted.
void check_accessibility(tw::shell::App& app, CommandSender engine,
                         std::shared_ptr<KeyFlags> flags);

void handle_tray_icon_event(tw::shell::App& app, const tw::shell::TrayEvent& event);
void handle_menu_event(tw::shell::App& app, const std::string& id);
void on_window_event(tw::shell::Window& window, tw::shell::WindowEvent& event);

// A click less than 300 ms after the panel hid on focus loss (or with that
// instant ahead of now) does nothing: it is the click that took the focus.
inline constexpr std::chrono::milliseconds kReopenGuard{300};
bool reopen_guarded(std::optional<Instant> hidden_at, Instant now);

}  // namespace tunewell
