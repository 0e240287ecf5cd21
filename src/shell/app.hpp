// The webview application shell over GTK 3 and WebKitGTK: builds the windows
// of a Context, serves the embedded files from tunewell://localhost/, routes
// page calls to plugins and the app's command handler, sends events to every
// window, and runs the GTK event loop on the main thread.
//
// Threads: everything that touches a window, the tray or GTK runs on the main
// thread; `emit`, `run_on_main`, `exit`, the state store and the runtime may
// be used from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/a11y_bus.hpp"
#include "shell/appearance.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/monitor.hpp"
#include "shell/panel.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace tw::shell {

// A plugin: set up once before the app's setup hook, in registration order;
// answers the page's "plugin:NAME|command" calls that a capability allows.
struct Plugin {
  std::string name;
  std::function<Result<void>(App&)> setup;
  std::function<void(App&, const std::string& command, Request request)> invoke;
  // Single instance: the first process gets the later launches' arguments
  // and working folder; the later processes end.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};

using SetupHook = std::function<Result<void>(App&)>;
// Runs on the main thread once the event loop has ended, while the app and
// its windows still exist: the place to stop threads that use them.
using ExitHook = std::function<void(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// True when the handler took the request (it answers it, now or later).
using InvokeHandler = std::function<bool(Request&)>;

// Runs `fn` on the main thread, soon. Any thread.
void run_on_main(std::function<void()> fn);

class App {
 public:
  App(Context context, std::vector<Plugin> plugins);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  StateStore& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  PanelRegistry& panels() { return panels_; }
  // The web context every window's view is made in. Main thread only.
  WebKitWebContext* web_context() const { return web_context_; }

  Window* window(std::string_view label) const;  // null when there is none
  std::vector<Window*> windows() const;

  // Sends an event with its payload to every window. Any thread.
  void emit(const std::string& event, json::Value payload);
  // Ends the event loop; the process exits with `code`. Any thread.
  void exit(int code);

  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> log_dir() const;

  Result<std::vector<Monitor>> available_monitors() const;
  Result<Tray*> create_tray(TrayConfig config);

  // A page call, its origin already checked: plugin commands that a
  // capability allows go to their plugin, the rest to the invoke handler.
  void invoke(Request request);

  // Start-up, from the first launch's command line: windows, plugins, setup.
  Result<void> start(const SetupHook& setup);
  void second_instance(std::vector<std::string> args, std::string cwd);

 private:
  friend class Builder;
  friend class Window;
  bool allowed(const std::string& window, const std::string& command) const;

  Context context_;
  std::vector<Plugin> plugins_;
  StateStore state_;
  Runtime runtime_;
  PanelRegistry panels_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<DesktopAppearance> appearance_;
  std::unique_ptr<AccessibilityBusProbe> a11y_bus_;  // pages load once it answered
  WindowEventHook window_event_hook_;
  InvokeHandler invoke_handler_;
  int exit_code_ = 0;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.push_back([value](StateStore& store) { store.manage(value); });
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_exit(ExitHook hook);
  // Builds the app from `context` and runs the event loop on this (the main)
  // thread; returns the exit code, or why the app could not be built.
  // SIGTERM, SIGINT and SIGHUP end the loop as App::exit(0) does.
  Result<int> run(Context context);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(StateStore&)>> managed_;
  SetupHook setup_;
  WindowEventHook window_event_hook_;
  InvokeHandler invoke_handler_;
  ExitHook exit_hook_;
};

// The plugins this shell offers.
Plugin single_instance_plugin(
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> callback);
Plugin logging_plugin(log::Level level, std::size_t max_file_bytes);
// "plugin:autostart|is_enabled", "|enable", "|disable"; keeps an Autostart
// in the state store for the app's own use.
Plugin autostart_plugin(std::vector<std::string> args = {});

}  // namespace tw::shell
