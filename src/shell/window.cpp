#include "shell/window.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "shell/app.hpp"
#include "shell/page_api.hpp"
#include "support/log.hpp"

namespace tw::shell {
namespace {

constexpr const char* kHandler = "tunewell";
constexpr std::size_t kMaxQueuedEvents = 1000;  // per window, while its page does not listen

// The engine makes the script value of each page message in a script
// context that it shares among all messages and releases after 10 s
// without one, making a new one for the next message. An answer's value
// must be made in the context that is the engine's own at that moment: a
// value of a released context corrupts the engine's heap. The context of a
// message is the engine's own for at least 10 s after the message came (its
// coming counts as a use); answers come within the engine's answer time,
// far inside that.
constexpr std::chrono::seconds kMessageContextSafe{8};

}  // namespace

// One page call waiting for its answer: the engine's reply and the script
// context the engine made the call's message in. Main thread only; the
// references are dropped with it.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::chrono::steady_clock::time_point received;
  PendingCall(WebKitScriptMessageReply* of_message, JSCContext* made_in)
      : reply(webkit_script_message_reply_ref(of_message)),
        context(JSC_CONTEXT(g_object_ref(made_in))),
        received(std::chrono::steady_clock::now()) {}
  ~PendingCall() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The call fails with `text`, which the page's promise rejects with.
  void fail(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
  // The call resolves with `value`, made in `in` (a context that is the
  // engine's own now).
  void resolve(JSCContext* in, const json::Value& value) {
    JSCValue* made = jsc_value_new_from_json(in, json::write(value).c_str());
    if (made == nullptr) {
      fail("the answer could not be read");
      return;
    }
    webkit_script_message_reply_return_value(reply, made);
    g_object_unref(made);
  }
};

namespace {

// Answers a call once its context has been the engine's own for too long
// to be sure it still is: a script run in the page makes the engine use its
// shared context, and the value of that run lives in it.
struct LateAnswer {
  std::shared_ptr<PendingCall> call;
  json::Value value;
};

void resolve_late(WebKitWebView* view, std::shared_ptr<PendingCall> call, json::Value value) {
  webkit_web_view_evaluate_javascript(
      view, "null", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LateAnswer> late(static_cast<LateAnswer*>(data));
        GError* error = nullptr;
        JSCValue* current =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (current == nullptr) {
          // The page is gone, and the call with it.
          g_clear_error(&error);
          return;
        }
        late->call->resolve(jsc_value_get_context(current), late->value);
        g_object_unref(current);
      },
      new LateAnswer{std::move(call), std::move(value)});
}

// 128 random bits as hexadecimal text.
std::string random_key() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", random());
  return key;
}

std::int32_t to_logical(double physical, double scale) {
  return static_cast<std::int32_t>(std::lround(physical / scale));
}

}  // namespace

cairo_region_t* rounded_region(int width, int height, int radius) {
  radius = std::max(0, std::min({radius, width / 2, height / 2}));
  cairo_region_t* region = cairo_region_create();
  for (int row = 0; row < height; ++row) {
    // Distance of the row's pixel centre from the corner circle's centre.
    const int from_edge = std::min(row, height - 1 - row);
    int inset = 0;
    if (from_edge < radius) {
      const double dy = radius - (from_edge + 0.5);
      inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
    }
    cairo_rectangle_int_t line{inset, row, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &line);
  }
  return region;
}

std::string platform_user_agent(std::string_view engine_default) {
  std::string agent(engine_default);
  const auto start = agent.find('(');
  const auto end = agent.find(')', start);
  if (start == std::string::npos || end == std::string::npos) return agent;
  if (agent.substr(start, end - start).find("Mac OS X") == std::string::npos) return agent;
  return agent.replace(start + 1, end - start - 1, "X11; Linux x86_64");
}

bool is_own_origin(std::string_view uri) {
  std::string_view origin = kOrigin;
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

Window::Window(App& app, const WindowConfig& config)
    : app_(app), label_(config.label), url_(config.url) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.size.width),
                              static_cast<int>(config.size.height));
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_size->width);
    hints.min_height = static_cast<int>(config.min_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A window the user may not resize keeps GTK's resizing, pinned by
  // min = max hints that set_size moves along.
  fixed_size_ = !config.resizable;
  if (fixed_size_)
    pin_size(static_cast<int>(config.size.width), static_cast<int>(config.size.height));
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_keep_above(window_, config.always_on_top);
  if (config.visible_on_all_workspaces) gtk_window_stick(window_);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config.skip_taskbar);
  gtk_window_set_accept_focus(window_, config.focusable);
  gtk_window_set_focus_on_map(window_, config.focus);
  if (!config.maximizable && !config.minimizable && !config.decorations) {
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  }

  // Without a compositor an RGBA window shows black where it is clear: it
  // stays opaque then, its corners cut by a shape instead.
  shown_event_ = config.shown_event;
  transparent_ = config.transparent && gdk_screen_is_composited(gtk_window_get_screen(window_));
  if (transparent_) {
    GdkScreen* screen = gtk_window_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw_clear), nullptr);
  } else if (config.transparent) {
    g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_round), nullptr);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  gtk_widget_realize(GTK_WIDGET(window_));
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
      native != nullptr && GDK_IS_X11_WINDOW(native)) {
    gdk_window_add_filter(native, on_x_event, this);
  }

  if (config.visible) (void)show();
}

void Window::load_page() {
  if (view_ != nullptr || view_wanted_) return;
  view_wanted_ = true;
  if (app_.a11y_bus_) {
    app_.a11y_bus_->when_answered([this] { make_view(); });
  } else {
    make_view();
  }
}

void Window::make_view() {
  if (content_ == nullptr) {
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                           nullptr);
    key_ = random_key();
    std::string script = page_api_script(label_, kHandler, key_);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content_, "script-message-with-reply-received::tunewell",
                     G_CALLBACK(on_message), this);
  }

  // A related view shares the web process (and so its memory) but keeps
  // its own content manager, and with it its own label.
  WebKitWebView* related = related_view();
  view_ = related != nullptr
              ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                             "related-view", related, nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                             "web-context", app_.web_context(), nullptr));
  view_live_ = true;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (const char* agent = webkit_settings_get_user_agent(settings)) {
    webkit_settings_set_user_agent(settings, platform_user_agent(agent).c_str());
  }
  if (transparent_) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The engine's own menu (Back, Reload, ...) has no place in the app's pages.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "enter-notify-event", G_CALLBACK(on_pointer_crossing), this);
  g_signal_connect(view_, "leave-notify-event", G_CALLBACK(on_pointer_crossing), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  std::string url = url_;
  while (url.starts_with('/')) url.erase(0, 1);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + url).c_str());
}

void Window::replace_view() {
  // A new view rather than a reload of the old one: a view loaded again
  // after its web process ended gets a process of its own, while a new one
  // shares the process of a related view.
  const bool had_focus = gtk_widget_has_focus(GTK_WIDGET(view_));
  if (tooltip_source_ != 0) g_source_remove(std::exchange(tooltip_source_, 0));
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  make_view();
  if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

Window::~Window() {
  const BridgeCounts& c = *counts_;
  TW_LOG_AT(log::Level::Info, "tw_shell",
            "window {}: {} page calls, {} answered, {} unanswered; {} events, {} delivered, {} "
            "waiting, {} dropped; {} page loads, {} web process ends",
            label_, c.calls, c.calls - c.waiting.size(), c.waiting.size(), c.events, c.delivered,
            events_.size() + pushed_.size(), c.dropped, c.loads, c.process_ends);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [number, call] : c.waiting) {
    TW_LOG_AT(log::Level::Info, "tw_shell", "window {}: {} unanswered after {} ms", label_,
              call.first,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - call.second).count());
  }
  *self_ = nullptr;
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_remove_filter(native, on_x_event, this);
  }
  if (reload_source_ != 0) g_source_remove(reload_source_);
  if (tooltip_source_ != 0) g_source_remove(tooltip_source_);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  if (content_ != nullptr) g_object_unref(content_);
}

Result<void> Window::show() {
  load_page();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<void> Window::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<void> Window::unminimize() {
  gtk_window_deiconify(window_);
  return {};
}

Result<void> Window::set_focus() {
  load_page();
  gtk_window_present(window_);
  return {};
}

Result<bool> Window::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

double Window::scale_factor() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

Result<void> Window::set_size(PhysicalSize size) {
  double scale = scale_factor();
  int width = std::max(1, to_logical(size.width, scale));
  int height = std::max(1, to_logical(size.height, scale));
  if (fixed_size_) pin_size(width, height);
  gtk_window_resize(window_, width, height);
  return {};
}

void Window::pin_size(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<void> Window::set_position(PhysicalPosition position) {
  double scale = scale_factor();
  gtk_window_move(window_, to_logical(position.x, scale), to_logical(position.y, scale));
  return {};
}

std::optional<Monitor> Window::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr) return std::nullopt;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (monitor == nullptr) return std::nullopt;
  return monitor_of(monitor);
}

void Window::emit(const std::string& event, const json::Value& payload) {
  events_.emplace_back(event, payload);
  ++counts_->events;
  if (events_.size() > kMaxQueuedEvents) {
    events_.pop_front();
    ++counts_->dropped;
  }
  flush_events();
}

namespace {

// One push of events into a page, answered by the page script.
struct EventsPush {
  std::shared_ptr<Window*> window;
  std::uint64_t generation;
};

}  // namespace

void Window::flush_events() {
  if (!listening_ || !pushed_.empty() || events_.empty() || view_ == nullptr || !view_live_) return;
  pushed_ = std::move(events_);
  events_.clear();
  json::Value list = json::Value::array();
  for (const auto& [event, payload] : pushed_) {
    json::Value entry = json::Value::array();
    entry.push(event);
    entry.push(payload);
    list.push(std::move(entry));
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "realm",
                        g_variant_new_string(realms_.current().c_str()));
  g_variant_builder_add(&arguments, "{sv}", "events",
                        g_variant_new_string(json::write(list).c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverEventsBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      on_events_pushed, new EventsPush{self_, push_generation_});
}

void Window::on_events_pushed(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventsPush> push(static_cast<EventsPush*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  Window* window = *push->window;
  if (error != nullptr && window != nullptr && window->view_live_ &&
      push->generation == window->push_generation_) {
    TW_LOG_AT(log::Level::Warn, "tw_shell", "window {}: events not handed to the page: {}",
              window->label_, error->message);
  }
  g_clear_error(&error);
  if (window != nullptr) window->events_pushed(push->generation, taken);
}

void Window::events_pushed(std::uint64_t generation, bool taken) {
  if (generation != push_generation_) return;  // its page ended; the batch waits again
  if (taken) {
    counts_->delivered += pushed_.size();
    pushed_.clear();
  } else {
    // The page that listened is gone: the batch waits for the next one.
    requeue_pushed();
    listening_ = false;
  }
  flush_events();
}

void Window::requeue_pushed() {
  ++push_generation_;
  while (!pushed_.empty()) {
    events_.push_front(std::move(pushed_.back()));
    pushed_.pop_back();
  }
  while (events_.size() > kMaxQueuedEvents) {
    events_.pop_front();
    ++counts_->dropped;
  }
}

WebKitWebView* Window::related_view() const {
  for (Window* window : app_.windows()) {
    if (window != this && window->view_ != nullptr && window->view_live_) return window->view_;
  }
  return nullptr;
}

bool Window::from_own_origin() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_own_origin(uri);
}

void Window::dispatch_event(WindowEvent& event) {
  if (app_.window_event_hook_) app_.window_event_hook_(*this, event);
}

gboolean Window::on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
  // Each frame starts from clear: what the page leaves translucent must not
  // keep the pixels of the frame before.
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void Window::on_size_round(GtkWidget* widget, GdkRectangle* area, gpointer) {
  cairo_region_t* region = rounded_region(area->width, area->height, kCornerRadius);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

gboolean Window::on_map(GtkWidget*, GdkEvent*, gpointer) {
  // The engine follows the desktop's light or dark setting only in views
  // that are on screen: a change made while the window was hidden reaches
  // its page now.
  g_object_notify(G_OBJECT(gtk_settings_get_default()), "gtk-application-prefer-dark-theme");
  return FALSE;
}

gboolean Window::on_pointer_crossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  auto* window = static_cast<Window*>(self);
  if (event->type == GDK_ENTER_NOTIFY && window->tooltip_source_ == 0) {
    window->tooltip_source_ =
        g_timeout_add(static_cast<guint>(kTooltipRefresh.count()), on_tooltip_refresh, window);
  } else if (event->type == GDK_LEAVE_NOTIFY && event->detail != GDK_NOTIFY_INFERIOR &&
             window->tooltip_source_ != 0) {
    g_source_remove(std::exchange(window->tooltip_source_, 0));
  }
  return FALSE;
}

gboolean Window::on_tooltip_refresh(gpointer self) {
  // The engine reads an element's tooltip when the pointer moves: a button
  // whose title follows its state ("Pause", then "Play") keeps the old text
  // under a resting pointer. A move to where the pointer is reads it again.
  auto* window = static_cast<Window*>(self);
  GtkWidget* widget = GTK_WIDGET(window->view_);
  GdkWindow* area = gtk_widget_get_window(widget);
  if (area == nullptr || !gtk_widget_get_mapped(widget)) return G_SOURCE_CONTINUE;
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(area)));
  double x = 0, y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position_double(area, pointer, &x, &y, &state);
  if (x < 0 || y < 0 || x >= gdk_window_get_width(area) || y >= gdk_window_get_height(area) ||
      (state & GDK_BUTTON1_MASK) != 0) {
    return G_SOURCE_CONTINUE;
  }
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(area, &origin_x, &origin_y);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(area));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = origin_x + x;
  motion->motion.y_root = origin_y + y;
  motion->motion.state = state;
  gdk_event_set_device(motion, pointer);
  gtk_widget_event(widget, motion);
  gdk_event_free(motion);
  return G_SOURCE_CONTINUE;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  window->dispatch_event(event);
  // Windows live as long as the app: a close that no handler keeps hides.
  if (!event.close_prevented) gtk_widget_hide(GTK_WIDGET(window->window_));
  return TRUE;
}

namespace {

// The focus mode of an X focus-out event (core or XInput 2) on a window, or
// nothing for any other event. XInput 2 numbers the modes as the core
// protocol does and adds two for passive grabs.
std::optional<int> focus_out_mode(const XEvent* event) {
  if (event->type == FocusOut) return event->xfocus.mode;
  if (event->type != GenericEvent || event->xcookie.data == nullptr) return std::nullopt;
  static const int xinput = [display = event->xcookie.display] {
    int opcode = -1, first_event = 0, first_error = 0;
    return XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ? opcode
                                                                                            : -1;
  }();
  if (event->xcookie.extension != xinput || event->xcookie.evtype != XI_FocusOut) {
    return std::nullopt;
  }
  return static_cast<const XIFocusOutEvent*>(event->xcookie.data)->mode;
}

void set_focus_out_mode(XEvent* event, int mode) {
  if (event->type == FocusOut) {
    event->xfocus.mode = mode;
  } else {
    static_cast<XIFocusOutEvent*>(event->xcookie.data)->mode = mode;
  }
}

}  // namespace

bool Window::holds_keyboard_focus() const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native == nullptr) return false;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const ::Window own = GDK_WINDOW_XID(native);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // GDK gives the focus to the toplevel or to a window inside it.
  gdk_x11_display_error_trap_push(gdk_window_get_display(native));
  while (focus != 0 && focus != PointerRoot && focus != own) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    focus = parent == root ? 0 : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(native));
  return focus == own;
}

GdkFilterReturn Window::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  // A keyboard grab takes the focus events from the focused window while
  // it lasts: the media keys' passive grab at each press, a menu's grab
  // while the menu is open. The window keeps the keyboard focus all along
  // (it has it back when the grab ends), so such a focus-out is no loss of
  // the focus and GTK is not told. A focus that really moved elsewhere
  // during a grab is a loss; GTK ignores focus-outs made while grabbed, so
  // it is told of that one as of a plain one.
  auto* event = static_cast<XEvent*>(xevent);
  const std::optional<int> mode = focus_out_mode(event);
  if (!mode ||
      (*mode != NotifyGrab && *mode != NotifyWhileGrabbed && *mode != XINotifyPassiveGrab)) {
    return GDK_FILTER_CONTINUE;
  }
  if (static_cast<Window*>(self)->holds_keyboard_focus()) return GDK_FILTER_REMOVE;
  if (*mode == NotifyWhileGrabbed) set_focus_out_mode(event, NotifyNormal);
  return GDK_FILTER_CONTINUE;
}

gboolean Window::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::Focused, true};
  static_cast<Window*>(self)->dispatch_event(event);
  return FALSE;
}

gboolean Window::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::Focused, false};
  static_cast<Window*>(self)->dispatch_event(event);
  return FALSE;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<Window*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // No step in the history (keys, mouse buttons): the page is the app's
  // one page, and leaving it would drop its state.
  const bool history_step =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      is_own_origin(uri) && !history_step) {
    return FALSE;
  }
  TW_LOG_AT(log::Level::Warn, "tw_shell", "window {}: refused navigation to {}", window->label_,
            uri != nullptr ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self) {
  auto* window = static_cast<Window*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  // Its page is gone: a batch on its way waits for the page that comes back.
  window->view_live_ = false;
  window->requeue_pushed();
  window->listening_ = false;
  window->realms_.retire();
  ++window->counts_->process_ends;
  // A page that keeps ending waits longer each time before it loads again.
  const auto now = std::chrono::steady_clock::now();
  window->reload_delay_ = now - window->last_termination_ < std::chrono::minutes(1)
                              ? std::min(window->reload_delay_ * 2, kMaxReloadDelay)
                              : kFirstReloadDelay;
  window->last_termination_ = now;
  TW_LOG_AT(log::Level::Warn, "tw_shell",
            "window {}: the web process {}; the page loads again in {} ms", window->label_, why,
            window->reload_delay_.count());
  if (window->reload_source_ != 0) g_source_remove(window->reload_source_);
  window->reload_source_ = g_timeout_add(
      static_cast<guint>(window->reload_delay_.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Window*>(data);
        w->reload_source_ = 0;
        w->replace_view();
        return G_SOURCE_REMOVE;
      },
      window);
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<Window*>(self);
  auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
  // The value lives in the engine's context of this moment: read it now.
  if (!jsc_value_is_string(value)) {
    call->fail("malformed message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  window->handle_message(text, std::move(call));
  g_free(text);
  return TRUE;
}

void Window::handle_message(const std::string& text, std::shared_ptr<PendingCall> call) {
  Result<PageMessage> message = parse_page_message(text);
  if (!message) {
    call->fail(message.error());
    return;
  }
  // The window's address says which page is loaded; the key says the
  // message comes from that page's top frame and not from a frame inside it.
  if (!from_own_origin() || message->key != key_) {
    call->fail("the page's origin may not call commands");
    return;
  }
  switch (realms_.admit(message->realm)) {
    case PageRealms::Verdict::Stale:
      call->fail(kPageReloaded);
      return;
    case PageRealms::Verdict::Fresh:
      ++counts_->loads;
      // A new page: events wait until it listens.
      listening_ = false;
      // A page loaded again in a shown window missed the event of the show;
      // it waits here until the page listens.
      if (counts_->loads > 1 && !shown_event_.empty() &&
          gtk_widget_get_visible(GTK_WIDGET(window_)))
        emit(shown_event_, json::Value());
      break;
    case PageRealms::Verdict::Current:
      break;
  }
  if (message->kind == PageMessage::Kind::Listen) {
    call->resolve(call->context, json::Value());
    listening_ = true;
    flush_events();
    return;
  }
  const std::uint64_t number = ++counts_->calls;
  counts_->waiting.emplace(number, std::pair{message->command, std::chrono::steady_clock::now()});
  // Answered on the main thread, from any thread.
  Responder responder([call = std::move(call), counts = counts_, window = self_,
                       number](Result<json::Value> answer) mutable {
    run_on_main([call = std::move(call), counts = std::move(counts), window = std::move(window),
                 answer = std::move(answer), number] {
      counts->waiting.erase(number);
      if (!answer) {
        call->fail(answer.error());
      } else if (std::chrono::steady_clock::now() - call->received < kMessageContextSafe) {
        call->resolve(call->context, answer.value());
      } else if (*window != nullptr && (*window)->view_ != nullptr && (*window)->view_live_) {
        resolve_late((*window)->view_, call, answer.value());
      }
      // Else the page is gone with its web process: the call goes unanswered.
    });
  });
  app_.invoke(Request{std::move(message->command), std::move(message->args), label_,
                      std::move(responder), &app_});
}

}  // namespace tw::shell
