/*
 * Turns the shell's "mixer" window into a floating GTK panel and works out where it opens beside
 * the tray icon. convert_mixer_panel wraps the native window in a MixerPanel and puts it in the
 * app's panel registry, where the tray click handler looks it up. On a click that handler stores
 * the icon's rectangle in Mixer, place_mixer passes it through mixer_frame to size and move the
 * window, and then show_and_make_key shows it. The anchor must be stored before place_mixer runs,
 * or the window stays where it is.
 */
#include "mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/log.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib";
constexpr double kPanelWidth = 340, kMargin = 12, kGap = 4;

// Clamped before the cast, because converting a double outside the int32 range is undefined
// behaviour.
std::int32_t round_position(double value) {
  double rounded = std::round(value);
  return static_cast<std::int32_t>(
      std::clamp(rounded, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t round_size(double value) {
  double rounded = std::round(value);
  // Written as a negated test so that NaN gives 0 too, like a negative size or one such as 0.4
  // that rounds to 0.
  if (!(rounded > 0)) return 0;
  return static_cast<std::uint32_t>(
      std::min(rounded, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::string debug(const tw::shell::PhysicalPosition& p) {
  return fmt::format("PhysicalPosition {{ x: {}, y: {} }}", p.x, p.y);
}
std::string debug(const tw::shell::PhysicalSize& s) {
  return fmt::format("PhysicalSize {{ width: {}, height: {} }}", s.width, s.height);
}

}  // namespace

// Takes its own reference on the window, given back in the destructor, so panel_ stays a valid
// object for the panel's whole life.
MixerPanel::MixerPanel(tw::shell::App& app, std::string label, GtkWindow* panel,
                       GdkWindowTypeHint previous_type)
    : app_(&app),
      label_(std::move(label)),
      panel_(GTK_WINDOW(g_object_ref(panel))),
      previous_type_(previous_type) {}

MixerPanel::~MixerPanel() {
  GtkWindow* panel = panel_;
  // GTK calls belong on the main thread, and the last owner may let go elsewhere. The lambda
  // copies the pointer, not this, which may be gone when it runs.
  tw::shell::run_on_main([panel] { g_object_unref(panel); });
}

bool MixerPanel::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(panel_));
}
void MixerPanel::make_key_window() {
  gtk_window_present(panel_);
}

void MixerPanel::order_front_regardless() {
  gtk_widget_show(GTK_WIDGET(panel_));
  // A widget has a GDK window only once it is realized, hence the show first and the null check
  // here.
  if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(panel_))) gdk_window_raise(window);
}

void MixerPanel::show_and_make_key() {
  // A click before the pages loaded at start makes the page now.
  if (gtk_bin_get_child(GTK_BIN(panel_)) == nullptr) {
    if (tw::shell::Window* window = app_->window(label_)) window->load_page();
  }
  // Asked again, since load_page may just have added the child. Without one nothing is shown, so
  // no empty panel appears.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(panel_));
  if (content == nullptr) return;
  make_first_responder(content);
  order_front_regardless();
  make_key_window();
}

// Only the sign counts: each level above 0 means keep-above, and 0 or less ends it.
void MixerPanel::set_level(long level) {
  set_floating_panel(level > 0);
}

void MixerPanel::set_floating_panel(bool floating) {
  gtk_window_set_keep_above(panel_, floating);
}

// Bit 0 shows the panel on all workspaces, and bit 6 (64) keeps it out of both taskbar and pager.
// Other bits have no effect, and a cleared bit undoes its setting.
void MixerPanel::set_collection_behavior(unsigned long mask) {
  if (mask & 1) {
    gtk_window_stick(panel_);
  } else {
    gtk_window_unstick(panel_);
  }
  gtk_window_set_skip_taskbar_hint(panel_, (mask & 64) != 0);
  gtk_window_set_skip_pager_hint(panel_, (mask & 64) != 0);
}

tw::Result<void> MixerPanel::set_style_mask(unsigned long mask) {
  style_mask_ = mask;
  // The type can only change while the window is unmapped.
  bool shown = is_visible();
  if (shown) gtk_widget_hide(GTK_WIDGET(panel_));
  // Without the bit the window returns to the type it had when the panel was built.
  gtk_window_set_type_hint(
      panel_, (mask & kNonActivatingPanel) ? GDK_WINDOW_TYPE_HINT_UTILITY : previous_type_);
  if (shown) gtk_widget_show(GTK_WIDGET(panel_));
  return {};
}

void MixerPanel::make_first_responder(GtkWidget* view) {
  if (view != nullptr) gtk_widget_grab_focus(view);
}

void convert_mixer_panel(tw::shell::App& app) {
  tw::shell::Window* window = app.window("mixer");
  if (window == nullptr) return;
  GtkWindow* native = window->gtk_window();
  if (native == nullptr) {
    TW_LOG_AT(tw::log::Level::Warn, kTarget, "mixer panel: {}",
              "Failed to get NSWindow: no native window");
    return;
  }
  // The type hint is read here, before set_style_mask below replaces it.
  auto panel =
      std::make_shared<MixerPanel>(app, window->label(), native, gtk_window_get_type_hint(native));
  panel->set_floating_panel(true);
  app.panels().insert(panel);
  if (auto styled = panel->set_style_mask(panel->style_mask() | kNonActivatingPanel); !styled) {
    TW_LOG_AT(tw::log::Level::Warn, kTarget, "mixer panel style: {}", styled.error());
  }
  panel->set_level(kPopUpMenuLevel);
  panel->set_collection_behavior(kPanelCollectionBehavior);
}

// Works in physical pixels; the panel's constants and content_height are multiplied by the
// monitor's scale. Example at scale 1: monitor 1920 x 1080 at the origin, work area from y 30 to
// 1080, icon 24 x 24 at (1800, 0), content height 500. Centring gives x 1642, the right margin
// limits it to 1568, y is 30 + 4 = 34 and the height stays 500.
std::optional<MixerFrame> mixer_frame(const tw::shell::PhysicalRect& anchor, double content_height,
                                      std::span<const tw::shell::Monitor> monitors,
                                      const std::optional<tw::shell::Monitor>& current) {
  const double ax = anchor.position.x, ay = anchor.position.y;
  const double aw = anchor.size.width, ah = anchor.size.height;
  const tw::shell::Monitor* chosen = nullptr;
  for (const tw::shell::Monitor& monitor : monitors) {
    double mx = monitor.position.x, my = monitor.position.y;
    // Only the icon's top-left corner is tested, and the far edges are excluded: with two
    // 1920-wide monitors side by side, x 1920 belongs to the right one alone.
    if (mx <= ax && ax < mx + monitor.size.width && my <= ay && ay < my + monitor.size.height) {
      chosen = &monitor;
      break;
    }
  }
  if (chosen == nullptr && current) chosen = &*current;
  if (chosen == nullptr) return std::nullopt;

  MixerFrame frame;
  frame.monitor = *chosen;
  const double s = chosen->scale_factor;
  const double my = chosen->position.y, mh = chosen->size.height;
  // Margins count from the work area: the panel keeps clear of the
  // desktop's bars, also where a tray reports its icon as a bare point.
  const tw::shell::PhysicalRect area =
      chosen->work_area.value_or(tw::shell::PhysicalRect{chosen->position, chosen->size});
  const double wx = area.position.x, wy = area.position.y;
  const double ww = area.size.width, wh = area.size.height;
  frame.scale = s;
  frame.width = kPanelWidth * s;
  const double margin = kMargin * s;
  // The outer max wins, so in a work area too narrow for the panel the left margin is kept and the
  // right side overflows.
  frame.x = std::max(std::min(ax + aw / 2 - frame.width / 2, wx + ww - frame.width - margin),
                     wx + margin);
  // The icon's centre is compared with the middle of the whole monitor, not of the work area, so
  // bars do not shift the choice.
  if (ay + ah / 2 <= my + mh / 2) {
    frame.y = std::max(ay + ah, wy) + kGap * s;
    frame.height = std::min(content_height * s, wy + wh - frame.y - margin);
  } else {
    // A tray at the bottom of the screen: the panel opens above the icon.
    const double bottom = std::min(ay, wy + wh) - kGap * s;
    frame.height = std::max(0.0, std::min(content_height * s, bottom - wy - margin));
    frame.y = bottom - frame.height;
  }
  return frame;
}

void place_mixer(tw::shell::App& app, tw::shell::Window& window, const Mixer& mixer) {
  // A hidden page has not measured itself yet: the first click places the
  // panel at its start height (fit_mixer follows once it shows), never at
  // the window's unplaced origin, over the bar and under the pointer.
  double content_height = mixer.content_height.get().value_or(kMixerStartHeight);
  std::optional<tw::shell::PhysicalRect> anchor = mixer.anchor.get();
  if (!anchor) return;
  auto monitors = app.available_monitors();
  std::span<const tw::shell::Monitor> listed;
  // If the list could not be had, the span stays empty and mixer_frame falls back to the window's
  // current monitor.
  if (monitors) listed = *monitors;
  std::optional<MixerFrame> frame =
      mixer_frame(*anchor, content_height, listed, window.current_monitor());
  if (!frame) return;
  TW_LOG_AT(tw::log::Level::Info, kTarget,
            "place_mixer: icon {} {}, monitor {} {} scale {}, popup at ({:.0f}, {:.0f}) "
            "{:.0f}x{:.0f}",
            debug(anchor->position), debug(anchor->size), debug(frame->monitor.position),
            debug(frame->monitor.size), frame->scale, frame->x, frame->y, frame->width,
            frame->height);
  // The size is requested before and after the move, so the last request is for the wanted size.
  // Results are ignored: one failed call does not stop the next.
  tw::shell::PhysicalSize size{round_size(frame->width), round_size(frame->height)};
  (void)window.set_size(size);
  (void)window.set_position({round_position(frame->x), round_position(frame->y)});
  (void)window.set_size(size);
}

void hide_mixer(tw::shell::App& app) {
  if (tw::shell::Window* window = app.window("mixer")) (void)window->hide();
}

}  // namespace tunewell
