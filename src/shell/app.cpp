/*
 * Runs the GTK application around the web pages. Builder::run sets the environment, builds the App
 * on its stack and enters the GLib main loop; the first command line then calls App::start, which
 * sets up plugins, windows and the setup hook before pages load. Commands from pages pass the
 * capability check in App::invoke before a plugin or the app's handler gets them. Events and
 * quitting are queued onto the main loop, and the exit hook runs after the loop ends, while the
 * App still exists.
 */
#include "shell/app.hpp"

#include <X11/Xatom.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shell/autostart.hpp"
#include "support/fatal_signal.hpp"
#include "support/log.hpp"
#include "support/xdg.hpp"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "tw_shell";

// Runs once: G_SOURCE_REMOVE makes GLib drop the source, and dropping it calls delete_function,
// which frees the heap copy made by run_on_main. Freeing it here as well would be a double delete.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Keeps GL out of this process (Mesa and its LLVM: about 25 MB) while the
// pages are drawn without compositing, which uses none here: GDK probes GLX
// for its visuals on a display where no GTK app has yet, and WebKit opens
// an EGL display for its DMA-BUF renderer, which draws composited pages
// only. The render node is not named in WebKit's place: with it named, the
// pages no longer follow the desktop's dark setting. Values set by the user
// stay.
void keep_gl_out_of_process() {
  // Unset, empty and "0" all mean that pages are composited, so GL stays available. Builder::run
  // sets the variable just before this call, which therefore has to come after that setenv.
  const char* compositing_off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (compositing_off == nullptr || *compositing_off == '\0' ||
      std::strcmp(compositing_off, "0") == 0) {
    return;
  }
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// Serves tunewell://localhost/<path> from the embedded files.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The embedded files are consulted for the app's own origin alone; a URI with another origin
  // gets a 404 without a lookup.
  Asset asset = is_own_origin(uri)
                    ? serve_asset(app->context().files, webkit_uri_scheme_request_get_path(request))
                    : Asset{404, "text/plain", "not found"};
  if (asset.status != 200) {
    TW_LOG_AT(log::Level::Warn, kTarget, "{} {}", asset.status, uri);
  }
  // Read before the move below, which leaves asset.body with unspecified contents.
  gsize size = asset.body.size();
  // The GBytes points into this heap string instead of copying it, and its free function deletes
  // the string with the last reference. The stream holds such a reference, so the body lives on
  // after this function returns, for as long as WebKit reads it.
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

// Falls back to the bare program name when the link cannot be read, so argv[0] and the autostart
// entry still get a usable value.
std::filesystem::path program_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("tunewell") : path;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  // The function runs in a later turn of the main loop, even when the caller is already on the
  // main thread, so callers cannot count on its effects at return. Default priority puts it ahead
  // of GTK's redraws and ordinary idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                  delete_function);
}

// Cuts from `area` what the struts reserve. Strut widths count from the edges of the whole screen,
// not of a monitor. Example: on a 3840x1080 screen a bottom strut of 40 spans x 1920 to 3839. For
// the monitor at x 1920, 1920 < 3840 and 1920 <= 3839 hold, so bottom becomes min(1080, 1080 - 40)
// = 1040. For the monitor at x 0, 1920 < 1920 fails and its area stays whole.
PhysicalRect free_of_struts(const PhysicalRect& area, PhysicalSize screen,
                            std::span<const Strut> struts) {
  // 64-bit sums keep position plus size from overflowing before the result is narrowed again.
  std::int64_t left = area.position.x, top = area.position.y;
  std::int64_t right = left + area.size.width, bottom = top + area.size.height;
  // The overlap tests use the original bounds, not the shrinking ones, so the result does not
  // depend on the order of the struts.
  const std::int64_t x0 = left, x1 = right, y0 = top, y1 = bottom;
  auto overlaps = [](std::int64_t start, std::int64_t end, std::int64_t from, std::int64_t to) {
    // The two ranges end differently: a strut's end is its last pixel, while the area's end is one
    // past its last.
    return start < to && from <= end;
  };
  for (const Strut& s : struts) {
    if (s.left > 0 && overlaps(s.left_start, s.left_end, y0, y1)) left = std::max(left, s.left);
    if (s.right > 0 && overlaps(s.right_start, s.right_end, y0, y1))
      right = std::min(right, static_cast<std::int64_t>(screen.width) - s.right);
    if (s.top > 0 && overlaps(s.top_start, s.top_end, x0, x1)) top = std::max(top, s.top);
    if (s.bottom > 0 && overlaps(s.bottom_start, s.bottom_end, x0, x1))
      bottom = std::min(bottom, static_cast<std::int64_t>(screen.height) - s.bottom);
  }
  // Struts that leave nothing free are ignored rather than trusted.
  if (right <= left || bottom <= top) return area;
  return PhysicalRect{
      {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
      {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

namespace {

// The struts of the screen's top-level windows that are mapped. A window
// manager folds these into _NET_WORKAREA; without one, nobody does.
std::vector<Strut> screen_struts(GdkDisplay* display) {
  std::vector<Strut> struts;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Atom partial = XInternAtom(x, "_NET_WM_STRUT_PARTIAL", False);
  const Atom plain = XInternAtom(x, "_NET_WM_STRUT", False);
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  // A window may be destroyed between the tree query and the reads below. The X error this raises
  // would end the process under GDK's default handling; the trap swallows it, and the failed read
  // just skips that window.
  gdk_x11_display_error_trap_push(display);
  if (XQueryTree(x, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      // The partial form comes first because it says which stretch of the edge is reserved. The
      // break below stops at the first usable property, so a window that sets both is counted
      // once.
      for (Atom name : {partial, plain}) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // A property that is not set still returns Success, with null data, so both have to be
        // checked. The length of 12 covers the longer of the two forms.
        if (XGetWindowProperty(x, children[i], name, 0, 12, False, XA_CARDINAL, &type, &format,
                               &items, &left, &data) != Success ||
            data == nullptr) {
          continue;
        }
        // Xlib returns format 32 items as an array of long, also where long has 64 bits; reading
        // them as 32-bit integers would give wrong values there.
        const auto* v = reinterpret_cast<const long*>(data);
        if (format == 32 && (items == 12 || items == 4)) {
          Strut s{v[0], v[1], v[2], v[3]};
          if (items == 12) {
            s.left_start = v[4], s.left_end = v[5], s.right_start = v[6], s.right_end = v[7];
            s.top_start = v[8], s.top_end = v[9], s.bottom_start = v[10], s.bottom_end = v[11];
          } else {
            // The four-value form carries no extents, so the ends are opened wide and the strut
            // counts along its entire edge.
            s.left_end = s.right_end = s.top_end = s.bottom_end = INT32_MAX;
          }
          struts.push_back(s);
          XFree(data);
          break;
        }
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return struts;
}

}  // namespace

// GDK reports geometry in logical pixels, so each number is multiplied by the scale factor:
// 1920x1080 at scale 2 becomes 3840x2160. On X11 the struts and the screen size are already in
// device pixels, which is why they are applied after the scaling and not before.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    // Clamping at 0 keeps a negative size from turning into a huge unsigned one.
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<std::uint32_t>(std::max(0, r.width) * scale),
                         static_cast<std::uint32_t>(std::max(0, r.height) * scale)}};
  };
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  const PhysicalRect full = physical(area);
  PhysicalRect free = physical(work);
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const PhysicalSize screen{static_cast<std::uint32_t>(DisplayWidth(x, DefaultScreen(x))),
                              static_cast<std::uint32_t>(DisplayHeight(x, DefaultScreen(x)))};
    free = free_of_struts(free, screen, screen_struts(display));
  }
  return Monitor{model != nullptr ? model : "", full.position, full.size,
                 static_cast<double>(scale), free};
}

// ---- app ----

App::App(Context context, std::vector<Plugin> plugins)
    : context_(std::move(context)), plugins_(std::move(plugins)) {}

// The tray and the windows were built with a reference to this App, so they go first, while its
// other members still exist, and the GTK application goes last. gtk_app_ is null when run gave up
// before creating it.
App::~App() {
  tray_.reset();
  windows_.clear();
  appearance_.reset();
  a11y_bus_.reset();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

// Null for an unknown label. The pointer stays owned by windows_, so it must not be deleted or
// kept beyond the App.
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

// The event and payload are copied into the queued function, and the windows are walked when it
// runs. The windows are thus touched on the main loop, whatever thread emits.
void App::emit(const std::string& event, json::Value payload) {
  run_on_main([this, event, payload = std::move(payload)] {
    for (const auto& window : windows_) window->emit(event, payload);
  });
}

// The code is stored on the main loop before the quit, so run finds it there once
// g_application_run has returned.
void App::exit(int code) {
  run_on_main([this, code] {
    exit_code_ = code;
    if (gtk_app_ != nullptr) g_application_quit(G_APPLICATION(gtk_app_));
  });
}

Result<std::filesystem::path> App::config_dir() const {
  auto base = xdg::config_home();
  if (!base) return fail("no configuration folder");
  return *base / context_.identifier;
}

Result<std::filesystem::path> App::data_dir() const {
  auto base = xdg::data_home();
  if (!base) return fail("no data folder");
  return *base / context_.identifier;
}

// Only composes the path; the logging plugin creates the folder.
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

// On failure the current tray stays; on success it is replaced, and pointers returned earlier
// dangle. To make the pages wait for the icon, call this from a plugin's setup or the setup hook,
// since start looks at tray_ right after them.
Result<Tray*> App::create_tray(TrayConfig config) {
  Result<std::unique_ptr<Tray>> tray = make_tray(*this, std::move(config));
  if (!tray) return std::move(tray).take_error();
  tray_ = std::move(*tray);
  return tray_.get();
}

// Capabilities add up: one that lists the window and grants the command is enough, and a window
// listed in none may call nothing. A listed window may call every command without the "plugin:"
// prefix, while a plugin command needs its full text, such as "plugin:autostart|enable", among the
// permissions of that same capability.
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

// The permission check comes before any dispatch, so plugins and the app's handler see allowed
// requests only. What nobody takes is answered as not found, so the page is not left waiting.
void App::invoke(Request request) {
  if (!allowed(request.window, request.command)) {
    request.responder.reject(
        fmt::format("Command {} not allowed on window {}", request.command, request.window));
    return;
  }
  if (request.command.starts_with("plugin:")) {
    // Example: "plugin:autostart|is_enabled" loses its 7-character prefix, the bar is then at
    // index 9, and the parts are "autostart" and "is_enabled". Without a bar the command counts as
    // not found.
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

// The order matters. The accessibility question goes out first, to be answered early; the scheme
// is registered before any page can ask for it; plugins are set up before the windows and the
// setup hook, which may rely on them. A failing plugin ends the start at once, with its name in
// the error.
Result<void> App::start(const SetupHook& setup) {
  a11y_bus_ = std::make_unique<AccessibilityBusProbe>();
  if (GdkPixbuf* icon = pixbuf_of(context_.default_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* web = web_context_ = webkit_web_context_get_default();
  // Pages come from the embedded files: no cache of pages or resources.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // `this` is passed without a destroy function: the App belongs to run, and serve_scheme casts
  // the pointer back.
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
  appearance_ = std::make_unique<DesktopAppearance>();
  for (const WindowConfig& config : context_.windows) {
    auto window = std::make_unique<Window>(*this, config);
    gtk_application_add_window(gtk_app_, window->gtk_window());
    windows_.push_back(std::move(window));
  }
  Result<void> done = setup ? setup(*this) : Result<void>{};
  // The pages load once the tray icon is up: making the first web view
  // starts the web processes and holds the main loop, and with it the icon.
  auto load_pages = [this] {
    // windows_ was filled from context_.windows in order, so one index serves both; adding or
    // reordering windows on one side would load the wrong pages. Windows marked page_when_shown
    // are left out here.
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      if (!context_.windows[i].page_when_shown) windows_[i]->load_page();
    }
  };
  if (tray_) {
    tray_->when_shown(load_pages);
  } else {
    // Also deferred without a tray, so that start returns before the first web view is made.
    run_on_main(load_pages);
  }
  return done;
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

Builder& Builder::on_exit(ExitHook hook) {
  exit_hook_ = std::move(hook);
  return *this;
}

namespace {

// Carries state between run and the command-line callback, which has no other way to report a
// failed start. It lives on run's stack and borrows the App and the setup hook.
struct Launch {
  App* app;
  const SetupHook* setup;
  bool started = false;
  std::optional<std::string> error;
};

// GLib calls this in the primary instance for its own launch and for launches forwarded from other
// processes. The first local one starts the app; the rest go to second_instance. The result is 0
// even after a failed start, as that failure travels in launch->error.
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
  // Copied before g_strfreev releases the array; the first entry is the program's path.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  launch->app->second_instance(std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

}  // namespace

Result<int> Builder::run(Context context) {
  // The pages are small and drawn in software: without the compositing
  // mode the web process keeps no GL buffers (tens of MB once a window has
  // shown). A value set by the user stays.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // Nor does JavaScriptCore need its JIT for two small pages: the web
  // process keeps much less memory without it, and the interpreter draws
  // the first panel sooner than JIT compiling does.
  setenv("JSC_useJIT", "0", 0);
  // While a page is busy WebKit's own allocator wakes a thread many times a
  // second to give memory back, and each collection wakes a marking thread
  // per core: for two small pages the system allocator and marking on the
  // collecting thread alone cost far less.
  setenv("Malloc", "1", 0);
  setenv("JSC_numberOfGCMarkers", "1", 0);
  keep_gl_out_of_process();
  // Unique only when some plugin wants to hear of further launches; otherwise each process runs as
  // an instance of its own.
  bool unique = false;
  for (const Plugin& plugin : plugins_) unique = unique || bool(plugin.on_second_instance);
  // The plugins are moved out here and the hooks just below, so a Builder is good for a single
  // run.
  App app(std::move(context), std::move(plugins_));
  for (auto& manage : managed_) manage(app.state());
  app.window_event_hook_ = std::move(window_event_hook_);
  app.invoke_handler_ = std::move(invoke_handler_);

  // GTK refuses to create an application with an invalid identifier, so this is checked first and
  // reported as an error.
  if (!g_application_id_is_valid(app.context().identifier.c_str())) {
    return fail("invalid application identifier {}", app.context().identifier);
  }
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  app.gtk_app_ = gtk_application_new(app.context().identifier.c_str(), flags);
  GError* error = nullptr;
  // Registering here, rather than leaving it to g_application_run, lets a failure be caught while
  // another application object can still take its place.
  if (unique && !g_application_register(G_APPLICATION(app.gtk_app_), nullptr, &error)) {
    // No session bus: run as the only instance rather than not at all.
    TW_LOG_AT(log::Level::Warn, kTarget, "single instance unavailable: {}", error->message);
    g_clear_error(&error);
    g_object_unref(app.gtk_app_);
    // The replacement needs no bus name, so it starts without a session bus, but later launches
    // are then not forwarded to it.
    app.gtk_app_ =
        gtk_application_new(app.context().identifier.c_str(),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                           G_APPLICATION_NON_UNIQUE));
  }
  Launch launch{&app, &setup_, false, std::nullopt};
  g_signal_connect(app.gtk_app_, "command-line", G_CALLBACK(on_command_line), &launch);
  // A signal to end is a quit like any other: the exit hook runs and
  // everything the app started ends with it.
  std::vector<guint> signal_sources;
  // GLib delivers these from the main loop and not inside the signal handler, so the callback may
  // allocate and take locks. Keeping the source means a repeated signal is caught too, until the
  // sources are removed below.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
  std::string program = program_path().string();
  // Just the program path is handed over, so a forwarded launch carries that one argument. The
  // pointer refers to `program`, which has to outlive the loop.
  char* argv[] = {program.data(), nullptr};
  int status = g_application_run(G_APPLICATION(app.gtk_app_), 1, argv);
  // Runs before `app` goes out of scope, so the hook can still use its windows, tray and state.
  if (exit_hook_) exit_hook_(app);
  for (guint source : signal_sources) g_source_remove(source);
  if (launch.error) return Error{*launch.error};
  // A nonzero status from GLib wins over the app's own code. After exit(3) the loop normally ends
  // with status 0, so run returns 3.
  return status != 0 ? status : app.exit_code_;
}

// ---- plugins ----

Plugin single_instance_plugin(
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> callback) {
  // Having this callback is what makes run ask for a unique application.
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
                  // When the folder cannot be created the file stays unset and logging goes on to
                  // standard output alone, so this does not stop the start.
                  if (!error) config.file = *folder / (app.context().package_name + ".log");
                  // The result is held back until the fatal-signal lines are set up, which happens
                  // even when this fails, then with an empty path.
                  Result<void> done = log::init(config);
                  // A fault, abort or trap that ends the process leaves its line.
                  log_fatal_signals(done ? config.file : std::filesystem::path(),
                                    app.context().package_name);
                  return done;
                },
                nullptr, nullptr};
}

// The two functions meet in the app's state: setup stores the Autostart there, and invoke fetches
// it for each command. App::start runs setup before it creates windows, so the object is in place
// before a page can ask.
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
    // Answers with the full command, prefix included, not the short name tested above.
    request.responder.respond(command_not_found(request.command));
  };
  return Plugin{"autostart", setup, invoke, nullptr};
}

}  // namespace tw::shell
