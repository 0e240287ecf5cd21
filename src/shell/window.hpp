// One window with its webview. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/monitor.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tw::shell {

class App;
struct PendingCall;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused };
  Kind kind = Kind::CloseRequested;
  bool focused = false;  // Focused: gained (true) or lost (false)
  // CloseRequested: set by a handler that keeps the window.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// What a window's page bridge carried, logged when the window goes: calls
// that got no answer and events that never reached a page show here.
// Main thread only.
struct BridgeCounts {
  std::uint64_t calls = 0;         // commands the page sent
  std::uint64_t events = 0;        // events queued for the page
  std::uint64_t delivered = 0;     // taken by the page they were pushed into
  std::uint64_t dropped = 0;       // pushed out of a full queue
  std::uint64_t loads = 0;         // page loads that talked to the shell
  std::uint64_t process_ends = 0;  // web process ends seen
  // The calls not answered yet (the rest of `calls` are): their command and
  // when it came, by number.
  std::map<std::uint64_t, std::pair<std::string, std::chrono::steady_clock::time_point>> waiting;
};

class Window {
 public:
  // The page (its web view) is made by load_page, or by the first show.
  Window(App& app, const WindowConfig& config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() const { return app_; }
  GtkWindow* gtk_window() const { return window_; }
  // Makes the web view and loads the page, once, when the app's
  // AccessibilityBusProbe has an answer. Views share the web process of
  // another window's view whose process runs.
  void load_page();

  Result<void> show();
  Result<void> hide();
  Result<void> unminimize();
  Result<void> set_focus();
  Result<bool> is_visible() const;
  Result<void> set_size(PhysicalSize size);
  Result<void> set_position(PhysicalPosition position);
  std::optional<Monitor> current_monitor() const;

  // Queues an event for this window's page.
  void emit(const std::string& event, const json::Value& payload);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_pointer_crossing(GtkWidget*, GdkEventCrossing* event, gpointer self);
  static gboolean on_tooltip_refresh(gpointer self);
  static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer);
  static void on_size_round(GtkWidget* widget, GdkRectangle* area, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_events_pushed(GObject* view, GAsyncResult* result, gpointer push);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  void make_view();
  void replace_view();
  WebKitWebView* related_view() const;
  double scale_factor() const;
  void dispatch_event(WindowEvent& event);
  void pin_size(int width, int height);
  void handle_message(const std::string& text, std::shared_ptr<PendingCall> call);
  void flush_events();
  void events_pushed(std::uint64_t generation, bool taken);
  void requeue_pushed();
  bool from_own_origin() const;
  bool holds_keyboard_focus() const;

  App& app_;
  std::string label_;
  std::string url_;
  bool transparent_ = false;
  std::string shown_event_;
  std::string key_;  // given to the top frame's page script only
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool view_wanted_ = false;  // load_page was called; the view may wait for AccessibilityBusProbe
  WebKitUserContentManager* content_ = nullptr;
  bool view_live_ = false;  // the view's web process runs
  // Callbacks that may come after the window is gone hold this; it points
  // to the window while the window exists. Main thread only.
  std::shared_ptr<Window*> self_ = std::make_shared<Window*>(this);
  // Events wait here until the current page listens; then they are pushed
  // into it, one batch at a time, and a batch it did not take (the page
  // was replaced meanwhile) waits for the next page.
  std::deque<std::pair<std::string, json::Value>> events_;
  std::deque<std::pair<std::string, json::Value>> pushed_;  // the batch on its way
  std::uint64_t push_generation_ = 0;  // a push answered after its page ended is stale
  bool listening_ = false;             // the current page listens for events
  std::shared_ptr<BridgeCounts> counts_ = std::make_shared<BridgeCounts>();
  PageRealms realms_;  // which page load is the current one
  bool fixed_size_ = false;
  // Loading the page again after its web process ended.
  static constexpr std::chrono::milliseconds kFirstReloadDelay{500};
  static constexpr std::chrono::milliseconds kMaxReloadDelay{30000};
  std::chrono::milliseconds reload_delay_{kFirstReloadDelay};
  std::chrono::steady_clock::time_point last_termination_{};
  guint reload_source_ = 0;
  // While the pointer is over the page: its tooltip read again this often.
  static constexpr std::chrono::milliseconds kTooltipRefresh{500};
  guint tooltip_source_ = 0;
};

// The app's own origin; pages from anywhere else reach no command.
inline constexpr const char* kOrigin = "tunewell://localhost";
inline constexpr const char* kScheme = "tunewell";

// The corner radius of a window with a transparent background, in logical
// pixels: the page draws its surface with the same radius.
inline constexpr int kCornerRadius = 12;

// A width x height rectangle with corners rounded by radius, as the rows
// of pixels whose centre lies inside. The caller destroys it.
cairo_region_t* rounded_region(int width, int height, int radius);

// True for an address of the app's own origin.
bool is_own_origin(std::string_view uri);

// The user agent the page sees: the engine's own, naming the platform it
// really runs on. WebKitGTK presents itself as Safari on a Mac, which would
// make the page style itself for macOS.
std::string platform_user_agent(std::string_view engine_default);

// A GDK monitor in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);

}  // namespace tw::shell
