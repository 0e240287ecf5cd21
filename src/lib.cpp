#include "lib.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "autostart.hpp"
#include "bridge_host/install.hpp"
#include "browser_tabs/log_target.hpp"
#include "browser_tabs/requests.hpp"
#include "browser_tabs/server.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "engine/engine.hpp"
#include "glyphs.hpp"
#include "key_hooks.hpp"
#include "platform/audio_macos/volume_taps.hpp"
#include "platform/linux/app_parts.hpp"
#include "platform/linux/core_audio_pulse.hpp"
#include "platform/linux/workspace_linux.hpp"
#include "platform/macos_clients/adapter_sources.hpp"
#include "support/log.hpp"
#include "support/product.hpp"
#include "support/thread.hpp"
#include "support/xdg.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib";

// Hands the engine's "media-action" events to every window.
class ShellEvents : public EventEmitter {
 public:
  explicit ShellEvents(tw::shell::App& app) : app_(app) {}
  void emit(const std::string& event, const std::string& payload_json) override {
    auto payload = tw::json::parse(payload_json);
    app_.emit(event, payload ? std::move(*payload) : tw::json::Value());
  }

 private:
  tw::shell::App& app_;
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
tw::Result<tw::shell::Context> build_context() {
  std::optional<tw::shell::Context> context;
  auto thread = tw::Thread::start(
      "context", [&context] { context = app_context(); }, 8 << 20);
  if (!thread) return tw::fail("context thread: {}", thread.error());
  thread->join();
  if (!context) return tw::fail("the application context could not be built");
  return std::move(*context);
}

tw::Result<tw::shell::Tray*> build_tray(tw::shell::App& app, bool keys_enabled) {
  using tw::shell::MenuItem;
  tw::shell::TrayConfig tray;
  tray.id = "tray";
  tray.icon = {64, 64, tray_glyph_rgba()};
  tray.icon_as_template = true;
  tray.tooltip = tw::kProductName;
  tray.menu = {
      {MenuItem::Kind::Check, "enabled", "Enabled", keys_enabled, true},
      {MenuItem::Kind::Normal, "settings", "Settings\u2026", false, true},
      {MenuItem::Kind::Separator, "", "", false, true},
      {MenuItem::Kind::Normal, "quit", "Quit", false, true},
  };
  tray.menu_on_left_click = false;
  tray.on_menu = handle_menu_event;
  tray.on_event = handle_tray_icon_event;
  return app.create_tray(std::move(tray));
}

// The app's long-lived threads: stopped and joined when the event loop has
// ended, before the objects they use go (the shell's App, which the engine's
// events and the watcher reach, and the process's own statics). Main thread
// only.
struct Workers {
  BrowserTabs browser_tabs;
  std::optional<CommandSender> engine_commands;
  tw::Thread engine;
  std::shared_ptr<tw::StopSignal> watcher_stop = std::make_shared<tw::StopSignal>();
  tw::Thread watcher;
  std::shared_ptr<tw::StopSignal> installer_stop = std::make_shared<tw::StopSignal>();
  tw::Thread installer;
};

// The settings at start-up, and where they live.
struct StartupSettings {
  std::filesystem::path config_dir;
  LoadedSettings loaded;
};

// Loads settings.json (defaults and clamps); writes it only when it did not
// exist.
tw::Result<StartupSettings> load_startup_settings(tw::shell::App& app) {
  auto config_dir = app.config_dir();
  if (!config_dir) return std::move(config_dir).take_error();
  remove_leftover_saves(*config_dir);
  StartupSettings settings{*config_dir, load_settings(*config_dir)};
  if (!settings.loaded.existed) (void)save_settings(settings.config_dir, settings.loaded.settings);
  return settings;
}

// What the threads and the app's state share from start-up on.
struct Shared {
  std::shared_ptr<KeyFlags> key_flags;
  std::shared_ptr<LiveSettings> live_settings;
  CommandSender engine;
  CommandReceiver engine_commands;  // handed to the engine thread
  std::shared_ptr<TabHub> tab_hub;
};

Shared make_shared_state(const Settings& settings) {
  auto key_flags = std::make_shared<KeyFlags>();
  key_flags->keys_enabled.store(settings.enabled, std::memory_order_relaxed);
  auto [engine_tx, engine_rx] = tw::channel<EngineCommand>();
  return Shared{std::move(key_flags), std::make_shared<LiveSettings>(settings),
                std::move(engine_tx), std::move(engine_rx), std::make_shared<TabHub>()};
}

// The browser-tab server's thread; a failure to start it is logged.
void start_browser_tab_server(Workers& workers, std::shared_ptr<TabHub> hub) {
  auto served = start_browser_tabs(std::move(hub));
  if (!served) {
    TW_LOG_AT(tw::log::Level::Error, kBrowserTabsTarget, "browser tabs thread: {}", served.error());
    return;
  }
  workers.browser_tabs = std::move(*served);
}

// Starts the engine thread (kept in the app's Workers) and waits for its
// start; only after a good start the media-key tap. Why the media keys are
// not intercepted, if they are not.
std::optional<std::string> start_engine_and_key_tap(tw::shell::App& app, Workers& workers,
                                                    Shared& shared) {
  auto [started_tx, started_rx] = tw::channel<StartResult>();
  EngineStart start{std::move(started_tx), std::move(shared.engine_commands), shared.live_settings,
                    EngineSources{}, nullptr};
  start.sources.tabs = std::make_shared<HubTabSource>(shared.tab_hub);
  start.sources.events = std::make_shared<ShellEvents>(app);
  start.sources.keys = std::make_shared<MediaKeyPoster>();
  start.sources.workspace = make_linux_workspace();
  start.open_sources = open_now_playing_sources;
  auto engine = start_engine_thread(std::move(start));
  if (!engine) tw::fatal(fmt::format("spawn engine thread: {}", engine.error()));
  workers.engine = std::move(*engine);
  workers.engine_commands = shared.engine;

  std::optional<StartResult> started = started_rx.recv();
  tw::Result<void> hook = started ? std::move(*started) : tw::fail("engine thread died");
  if (hook) hook = start_media_key_tap(shared.engine, keys_enabled_of(shared.key_flags));
  if (hook) return std::nullopt;
  TW_LOG_AT(tw::log::Level::Error, kTarget, "media keys not intercepted: {}", hook.error());
  return hook.error();
}

// The native-host installer on a thread of its own; the data folder must
// resolve.
tw::Result<void> install_native_host_in_background(tw::shell::App& app, Workers& workers) {
  auto data_dir = app.data_dir();
  if (!data_dir) return std::move(data_dir).take_error();
  auto installer = tw::Thread::start(
      "bridge-host",
      [dir = *data_dir, stop = workers.installer_stop] { install_native_host(dir, stop->fd()); });
  if (!installer) tw::fatal(fmt::format("failed to spawn thread: {}", installer.error()));
  workers.installer = std::move(*installer);
  return {};
}

// The tray menu's "Enabled" item as the app's state keeps it.
class MenuCheck final : public CheckItem {
 public:
  explicit MenuCheck(std::shared_ptr<tw::shell::CheckMenuItem> item) : item_(std::move(item)) {}
  tw::Result<void> set_checked(bool checked) override { return item_->set_checked(checked); }

 private:
  std::shared_ptr<tw::shell::CheckMenuItem> item_;
};

void manage_app_state(tw::shell::App& app, const StartupSettings& settings, const Shared& shared,
                      tw::shell::Tray& tray, const std::optional<std::string>& hook_error) {
  auto state = std::make_shared<AppState>();
  start_settings(*state, settings.config_dir, settings.loaded);
  state->live_settings = shared.live_settings;
  state->key_flags = shared.key_flags;
  if (auto item = tray.check_item("enabled")) {
    state->enabled_item = std::make_shared<MenuCheck>(item);
  }
  state->set_engine(shared.engine);
  state->set_hook_error(hook_error);
  app.state().manage(state);
}

}  // namespace

void stop_workers(tw::shell::App& app) {
  std::shared_ptr<Workers> workers = app.state().get<Workers>();
  if (!workers) return;
  // The watcher may start the key tap: it ends first.
  workers->watcher_stop->stop();
  workers->watcher.join();
  stop_media_key_tap();
  tw::helper_threads().stop_and_join();
  workers->installer_stop->stop();
  workers->installer.join();
  // Before the engine, so that a tab request it waits on ends.
  workers->browser_tabs.stop();
  // The engine's sources go with its thread: the reader's child ends and the
  // unpacked adapter folder is removed.
  if (workers->engine_commands) stop_engine(workers->engine, *workers->engine_commands);
  if (auto audio = audio::existing_audio_state()) audio::stop_volume_watcher(*audio);
}

bool reopen_guarded(std::optional<Instant> hidden_at, Instant now) {
  return hidden_at && (now < *hidden_at || now - *hidden_at < kReopenGuard);
}

void run() {
  tw::xdg::drop_relative_variables();
  use_own_now_playing_service();
  tw::shell::Builder builder;
  // Floating panels need no plugin here: the shell's panel registry keeps the
  // mixer panel (convert_mixer_panel).
  builder.plugin(tw::shell::single_instance_plugin(on_second_instance))
      .plugin(tw::shell::logging_plugin(tw::log::Level::Info, 40000))
      .plugin(tw::shell::autostart_plugin())
      .manage(std::make_shared<Mixer>())
      .setup(setup_app)
      .on_window_event(on_window_event)
      .invoke_handler(invoke_handler)
      .on_exit(stop_workers);
  auto context = build_context();
  if (!context) tw::fatal(context.error());
  auto status = builder.run(std::move(*context));
  if (!status) tw::fatal(fmt::format("error while running the application: {}", status.error()));
  std::fflush(stdout);
  std::exit(*status);
}

void on_second_instance(tw::shell::App& app, std::vector<std::string>, std::string) {
  open_settings(app);
}

tw::Result<void> setup_app(tw::shell::App& app) {
  // No Dock or application menu to give up here: the app only shows its tray
  // icon and its two windows.
  refresh_autostart(app);
  auto settings = load_startup_settings(app);
  if (!settings) return std::move(settings).take_error();
  Shared shared = make_shared_state(settings->loaded.settings);
  auto workers = std::make_shared<Workers>();
  app.state().manage(workers);
  start_browser_tab_server(*workers, shared.tab_hub);
  std::optional<std::string> hook_error = start_engine_and_key_tap(app, *workers, shared);
  convert_mixer_panel(app);
  if (auto installing = install_native_host_in_background(app, *workers); !installing) {
    return installing;
  }
  // Volume taps of a run that was killed together with its reaper.
  core_audio::remove_left_volume_taps_in_background();
  auto tray = build_tray(app, shared.key_flags->keys_enabled.load(std::memory_order_relaxed));
  if (!tray) return std::move(tray).take_error();
  manage_app_state(app, *settings, shared, **tray, hook_error);
  check_accessibility(app, shared.engine, shared.key_flags);
  if (!settings->loaded.existed || hook_error) open_settings(app);
  return {};
}

void check_accessibility(tw::shell::App& app, CommandSender engine,
                         std::shared_ptr<KeyFlags> flags) {
  if (ax_is_process_trusted(false)) return;
  std::shared_ptr<Workers> workers = app.state().get<Workers>();
  if (!workers) return;
  WatchedApp watched{[&app](std::optional<std::string> hook_error) {
                       // Null before setup has managed the state.
                       if (auto state = app.state().get<AppState>()) {
                         state->set_hook_error(std::move(hook_error));
                       }
                     },
                     [&app](const std::string& event) { app.emit(event, tw::json::Value()); }};
  auto watcher = tw::Thread::start(
      "accessibility", [engine = std::move(engine), flags = std::move(flags),
                        watched = std::move(watched), stop = workers->watcher_stop]() mutable {
        wait_for_accessibility(std::move(engine), keys_enabled_of(flags), std::move(watched), stop);
      });
  if (!watcher) tw::fatal(fmt::format("failed to spawn thread: {}", watcher.error()));
  workers->watcher = std::move(*watcher);
}

void handle_tray_icon_event(tw::shell::App& app, const tw::shell::TrayEvent& event) {
  using tw::shell::TrayEvent;
  if (event.kind != TrayEvent::Kind::Click || event.button != tw::shell::MouseButton::Left ||
      event.state != tw::shell::ButtonState::Up) {
    return;
  }
  tw::shell::Window* window = app.window("mixer");
  if (window == nullptr) return;
  auto visible = window->is_visible();  // a failed question counts as not visible
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  std::shared_ptr<Mixer> mixer = app.state().get<Mixer>();
  if (mixer == nullptr) return;
  if (reopen_guarded(mixer->hidden_at.get(), std::chrono::steady_clock::now())) return;
  mixer->anchor.set(event.rect);
  place_mixer(app, *window, *mixer);
  if (auto panel = std::dynamic_pointer_cast<MixerPanel>(app.panels().get("mixer"))) {
    panel->show_and_make_key();
  } else {
    (void)window->show();
    (void)window->set_focus();
  }
  app.emit("mixer-shown", tw::json::Value());
}

void handle_menu_event(tw::shell::App& app, const std::string& id) {
  if (id == "settings") {
    open_settings(app);
  } else if (id == "enabled") {
    std::shared_ptr<AppState> state = app.state().get<AppState>();
    if (state == nullptr) return;
    bool enabled = state->key_flags->keys_enabled.load(std::memory_order_relaxed);
    Settings next = state->live_settings->get();
    next.enabled = !enabled;
    // The menu has flipped the mark already; a failed save sets it back to
    // the state in force, and the pages get the error text.
    tw::json::Value failure;
    if (auto stored = apply_settings(*state, std::move(next)); !stored) {
      TW_LOG_AT(tw::log::Level::Error, kTarget, "saving settings failed: {}", stored.error());
      if (state->enabled_item) (void)state->enabled_item->set_checked(enabled);
      failure = tw::json::Value(stored.error());
    }
    app.emit("settings-changed", std::move(failure));
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_window_event(tw::shell::Window& window, tw::shell::WindowEvent& event) {
  using Kind = tw::shell::WindowEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    event.prevent_close();
    (void)window.hide();
  } else if (event.kind == Kind::Focused && !event.focused && window.label() == "mixer") {
    (void)window.hide();
    if (std::shared_ptr<Mixer> mixer = window.app().state().get<Mixer>()) {
      mixer->hidden_at.set(std::chrono::steady_clock::now());
    }
  }
}

}  // namespace tunewell
