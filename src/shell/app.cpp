#include "shell/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "shell/autostart.hpp"
#include "support/log.hpp"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "tw_shell";

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Serves tunewell://localhost/<path> from the embedded files.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  Asset asset = is_own_origin(uri)
                    ? serve_asset(app->context().files, webkit_uri_scheme_request_get_path(request))
                    : Asset{404, "text/plain", "not found"};
  if (asset.status != 200) {
    TW_LOG_AT(log::Level::Warn, kTarget, "{} {}", asset.status, uri);
  }
  gsize size = asset.body.size();
  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, asset.status,
                                        asset.status == 200   ? "OK"
                                        : asset.status == 404 ? "Not Found"
                                                              : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::filesystem::path program_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("tunewell") : path;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                  delete_function);
}

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model != nullptr ? model : "",
                 {area.x * scale, area.y * scale},
                 {static_cast<std::uint32_t>(area.width * scale),
                  static_cast<std::uint32_t>(area.height * scale)},
                 static_cast<double>(scale)};
}

// ---- tray ----

class GtkCheckItem : public CheckMenuItem {
 public:
  explicit GtkCheckItem(GtkCheckMenuItem* item, gulong handler)
      : item_(GTK_CHECK_MENU_ITEM(g_object_ref(item))),
        handler_(handler),
        checked_(gtk_check_menu_item_get_active(item)) {}
  ~GtkCheckItem() override {
    // The last reference may go on any thread; GTK objects die on the main one.
    GtkCheckMenuItem* item = item_;
    run_on_main([item] { g_object_unref(item); });
  }

  Result<void> set_checked(bool checked) override {
    checked_ = checked;
    GtkCheckMenuItem* item = item_;
    gulong handler = handler_;
    g_object_ref(item);
    run_on_main([item, handler, checked] {
      // Setting the mark emits "activate": keep it from reaching the menu handler.
      g_signal_handler_block(item, handler);
      gtk_check_menu_item_set_active(item, checked);
      g_signal_handler_unblock(item, handler);
      g_object_unref(item);
    });
    return {};
  }
  bool is_checked() const override { return checked_; }
  void mirror() { checked_ = gtk_check_menu_item_get_active(item_); }

 private:
  GtkCheckMenuItem* item_;
  gulong handler_;
  std::atomic<bool> checked_;
};

class GtkTray : public Tray {
 public:
  GtkTray(App& app, TrayConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkTray() override {
    if (icon_ != nullptr) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      g_object_unref(icon_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  Result<void> build() {
    GdkPixbuf* pixbuf = pixbuf_of(config_.icon);
    if (pixbuf == nullptr) return fail("tray icon: the image is not {}x{} RGBA", 0, 0);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (icon_ == nullptr) return fail("tray icon could not be created");
    gtk_status_icon_set_name(icon_, config_.id.c_str());
    gtk_status_icon_set_title(icon_, config_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, config_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const MenuItem& item : config_.menu) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case MenuItem::Kind::Normal:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (widget == nullptr) return fail("menu item {} could not be created", item.id);
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != MenuItem::Kind::Separator) {
        auto* id = new std::string(item.id);
        g_object_set_data_full(G_OBJECT(widget), "tw-id", id,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
        if (item.kind == MenuItem::Kind::Check) {
          checks_[item.id] = std::make_shared<GtkCheckItem>(GTK_CHECK_MENU_ITEM(widget), handler);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
    return {};
  }

  std::shared_ptr<CheckMenuItem> check_item(const std::string& id) const override {
    auto it = checks_.find(id);
    return it == checks_.end() ? nullptr : it->second;
  }

  std::optional<PhysicalRect> rect() const override {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool known = gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!known) return std::nullopt;
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default()) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x, area.y)) {
        scale = gdk_monitor_get_scale_factor(monitor);
      }
    }
    return PhysicalRect{{area.x * scale, area.y * scale},
                        {static_cast<std::uint32_t>(area.width * scale),
                         static_cast<std::uint32_t>(area.height * scale)}};
  }

 private:
  static void on_item(GtkMenuItem* widget, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "tw-id"));
    if (id == nullptr) return;
    if (auto it = tray->checks_.find(*id); it != tray->checks_.end()) it->second->mirror();
    if (tray->config_.on_menu) tray->config_.on_menu(tray->app_, *id);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    TrayEvent tray_event;
    tray_event.kind =
        event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    tray_event.button = event->button == 3   ? MouseButton::Right
                        : event->button == 2 ? MouseButton::Middle
                                             : MouseButton::Left;
    tray_event.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    tray_event.rect = tray->rect().value_or(PhysicalRect{});
    if (tray->config_.on_event) tray->config_.on_event(tray->app_, tray_event);
    return FALSE;  // the menu still opens on its own signal
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_activate(GtkStatusIcon* icon, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    if (tray->config_.menu_on_left_click) on_popup(icon, 1, gtk_get_current_event_time(), self);
  }

  App& app_;
  TrayConfig config_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkCheckItem>> checks_;
};

// ---- app ----

App::App(Context context, std::vector<Plugin> plugins)
    : context_(std::move(context)), plugins_(std::move(plugins)) {}

App::~App() {
  tray_.reset();
  windows_.clear();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

Window* App::window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> list;
  for (const auto& window : windows_) list.push_back(window.get());
  return list;
}

void App::emit(const std::string& event, json::Value payload) {
  run_on_main([this, event, payload = std::move(payload)] {
    for (const auto& window : windows_) window->emit(event, payload);
  });
}

void App::exit(int code) {
  run_on_main([this, code] {
    exit_code_ = code;
    if (gtk_app_ != nullptr) g_application_quit(G_APPLICATION(gtk_app_));
  });
}

Result<std::filesystem::path> App::config_dir() const {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || base[0] != '/') return fail("no configuration folder");
  return std::filesystem::path(base) / context_.identifier;
}

Result<std::filesystem::path> App::data_dir() const {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || base[0] != '/') return fail("no data folder");
  return std::filesystem::path(base) / context_.identifier;
}

Result<std::filesystem::path> App::log_dir() const {
  Result<std::filesystem::path> data = data_dir();
  if (!data) return data;
  return *data / "logs";
}

Result<std::vector<Monitor>> App::available_monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  std::vector<Monitor> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return monitors;
}

Result<Tray*> App::create_tray(TrayConfig config) {
  auto tray = std::make_unique<GtkTray>(*this, std::move(config));
  if (Result<void> built = tray->build(); !built) return std::move(built).take_error();
  tray_ = std::move(tray);
  return tray_.get();
}

bool App::allowed(const std::string& window, const std::string& command) const {
  for (const Capability& capability : context_.capabilities) {
    if (std::find(capability.windows.begin(), capability.windows.end(), window) ==
        capability.windows.end()) {
      continue;
    }
    if (!command.starts_with("plugin:")) return true;
    if (std::find(capability.permissions.begin(), capability.permissions.end(), command) !=
        capability.permissions.end()) {
      return true;
    }
  }
  return false;
}

void App::invoke(Request request) {
  if (!allowed(request.window, request.command)) {
    request.responder.reject(
        fmt::format("Command {} not allowed on window {}", request.command, request.window));
    return;
  }
  if (request.command.starts_with("plugin:")) {
    std::string_view rest = std::string_view(request.command).substr(7);
    size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      for (const Plugin& plugin : plugins_) {
        if (plugin.invoke && plugin.name == rest.substr(0, bar)) {
          plugin.invoke(*this, std::string(rest.substr(bar + 1)), std::move(request));
          return;
        }
      }
    }
  } else if (invoke_handler_ && invoke_handler_(request)) {
    return;
  }
  request.responder.respond(command_not_found(request.command));
}

Result<void> App::start(const SetupHook& setup) {
  if (GdkPixbuf* icon = pixbuf_of(context_.default_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  for (const Plugin& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (Result<void> done = plugin.setup(*this); !done) {
      return fail("plugin {}: {}", plugin.name, done.error());
    }
  }
  for (const WindowConfig& config : context_.windows) {
    auto window = std::make_unique<Window>(
        *this, config, windows_.empty() ? nullptr : windows_.front()->web_view());
    gtk_application_add_window(gtk_app_, window->gtk_window());
    windows_.push_back(std::move(window));
  }
  if (setup) return setup(*this);
  return {};
}

void App::second_instance(std::vector<std::string> args, std::string cwd) {
  for (const Plugin& plugin : plugins_) {
    if (plugin.on_second_instance)
      plugin.on_second_instance(*this, std::move(args), std::move(cwd));
  }
}

// ---- builder ----

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_hook_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

namespace {

struct Launch {
  App* app;
  const SetupHook* setup;
  bool started = false;
  std::optional<std::string> error;
};

int on_command_line(GApplication* gapp, GApplicationCommandLine* command_line, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (!g_application_command_line_get_is_remote(command_line) && !launch->started) {
    launch->started = true;
    g_application_hold(gapp);  // the app lives in the tray, also with no window shown
    if (Result<void> started = launch->app->start(*launch->setup); !started) {
      launch->error = started.error();
      g_application_quit(gapp);
    }
    return 0;
  }
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  launch->app->second_instance(std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

}  // namespace

Result<int> Builder::run(Context context) {
  bool unique = false;
  for (const Plugin& plugin : plugins_) unique = unique || bool(plugin.on_second_instance);
  App app(std::move(context), std::move(plugins_));
  for (auto& manage : managed_) manage(app.state());
  app.window_event_hook_ = std::move(window_event_hook_);
  app.invoke_handler_ = std::move(invoke_handler_);

  if (!g_application_id_is_valid(app.context().identifier.c_str())) {
    return fail("invalid application identifier {}", app.context().identifier);
  }
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  app.gtk_app_ = gtk_application_new(app.context().identifier.c_str(), flags);
  GError* error = nullptr;
  if (unique && !g_application_register(G_APPLICATION(app.gtk_app_), nullptr, &error)) {
    // No session bus: run as the only instance rather than not at all.
    TW_LOG_AT(log::Level::Warn, kTarget, "single instance unavailable: {}", error->message);
    g_clear_error(&error);
    g_object_unref(app.gtk_app_);
    app.gtk_app_ =
        gtk_application_new(app.context().identifier.c_str(),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                           G_APPLICATION_NON_UNIQUE));
  }
  Launch launch{&app, &setup_, false, std::nullopt};
  g_signal_connect(app.gtk_app_, "command-line", G_CALLBACK(on_command_line), &launch);
  std::string program = program_path().string();
  char* argv[] = {program.data(), nullptr};
  int status = g_application_run(G_APPLICATION(app.gtk_app_), 1, argv);
  if (launch.error) return Error{*launch.error};
  return status != 0 ? status : app.exit_code_;
}

// ---- plugins ----

Plugin floating_panel_plugin() {
  return Plugin{"floating-panel", nullptr, nullptr, nullptr};
}

Plugin single_instance_plugin(
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> callback) {
  return Plugin{"single-instance", nullptr, nullptr, std::move(callback)};
}

Plugin logging_plugin(log::Level level, std::size_t max_file_bytes) {
  return Plugin{"log",
                [level, max_file_bytes](App& app) -> Result<void> {
                  Result<std::filesystem::path> folder = app.log_dir();
                  if (!folder) return std::move(folder).take_error();
                  std::error_code error;
                  std::filesystem::create_directories(*folder, error);
                  log::Config config;
                  config.level = level;
                  config.to_stdout = true;
                  config.max_file_bytes = max_file_bytes;
                  if (!error) config.file = *folder / (app.context().package_name + ".log");
                  return log::init(config);
                },
                nullptr, nullptr};
}

Plugin autostart_plugin(std::vector<std::string> args) {
  auto setup = [args](App& app) -> Result<void> {
    app.state().manage(
        std::make_shared<Autostart>(user_autostart_folder(), app.context().identifier,
                                    app.context().product_name, program_path(), args));
    return {};
  };
  auto invoke = [](App& app, const std::string& command, Request request) {
    std::shared_ptr<Autostart> autostart = app.state().get<Autostart>();
    if (command == "is_enabled") {
      Result<bool> enabled = autostart->is_enabled();
      if (!enabled) return request.responder.respond(std::move(enabled).take_error());
      return request.responder.resolve(*enabled);
    }
    if (command == "enable" || command == "disable") {
      Result<void> done = command == "enable" ? autostart->enable() : autostart->disable();
      if (!done) return request.responder.respond(std::move(done).take_error());
      return request.responder.resolve(nullptr);
    }
    request.responder.respond(command_not_found(request.command));
  };
  return Plugin{"autostart", setup, invoke, nullptr};
}

}  // namespace tw::shell
