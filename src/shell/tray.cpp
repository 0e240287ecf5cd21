/*
 * Shows one tray icon with a menu through two channels, a status notifier item and an XEmbed
 * GtkStatusIcon, and keeps them in step. Building creates the GTK menu first, then tries the
 * session bus; the XEmbed icon is made once the bus or the item fails, or when the item reports
 * that no host shows it. A choice made in either menu goes through one method, which updates the
 * stored marks, the check item handle and the opposite menu before the app's callback runs. GTK is
 * touched on the main thread only, and check items post their changes there.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "shell/app.hpp"
#include "shell/sni.hpp"
#include "support/log.hpp"

// Last: X11's macros (Bool, Status, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace tw::shell {
namespace {

constexpr const char* kTarget = "tw_shell";
// Pixmap sizes offered to status notifier hosts; they scale the nearest.
constexpr int kPixmapSizes[] = {22, 32, 64};

// Maps a colour part from 0..1 to a byte, rounding to nearest: 0.5 gives 127.5 + 0.5 = 128, and
// 1.0 gives 255.5, which truncates to 255. The clamp comes first because a float outside the
// byte's range has no defined conversion.
std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255 + 0.5);
}

// Copies a pixbuf into tightly packed RGBA, the layout that pixbuf_of expects back.
Icon icon_of(GdkPixbuf* pixbuf) {
  Icon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Read-only access: gdk_pixbuf_get_pixels could make a mutable copy of a pixbuf that is backed
  // by immutable bytes.
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      // Rows are found by stride, not by width, since a row may end in padding: 22 RGB pixels take
      // 66 bytes while the stride can be 68.
      const guint8* p = pixels + static_cast<std::size_t>(y) * stride + x * channels;
      // A pixbuf without alpha has three channels, so its pixels are given full opacity.
      icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
    }
  }
  return icon;
}

// The icon at the sizes hosts ask for.
std::vector<Icon> pixmaps_of(const Icon& icon) {
  // Stays empty when the icon's pixels do not match its size. Each result is square, so an icon
  // that is not square is stretched to fit.
  std::vector<Icon> list;
  GdkPixbuf* full = pixbuf_of(icon);
  if (full == nullptr) return list;
  for (int size : kPixmapSizes) {
    // An exact match is copied as it is, which keeps its pixels from being resampled.
    if (size == icon.width && size == icon.height) {
      list.push_back(icon);
      continue;
    }
    // Scaling returns null when memory runs out; that size is then left out and the others are
    // still offered.
    if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER)) {
      list.push_back(icon_of(scaled));
      g_object_unref(scaled);
    }
  }
  g_object_unref(full);
  return list;
}

// The foreground colour of the desktop's theme: what a template image
// takes where the tray names no colour of its own.
GdkRGBA theme_foreground() {
  // Opaque black is only the starting value; the style lookup below overwrites it.
  GdkRGBA colour{0, 0, 0, 1};
  GtkStyleContext* style = gtk_style_context_new();
  // No widget exists to ask, so a path holding just a window type lets the theme's rules for
  // windows match this free-standing context.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_style_context_set_path(style, path);
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &colour);
  gtk_widget_path_unref(path);
  g_object_unref(style);
  return colour;
}

// The foreground colour the XEmbed tray of the screen names
// (_NET_SYSTEM_TRAY_COLORS), when one runs and names one.
std::optional<GdkRGBA> tray_named_colour() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The tray manager owns one selection per screen, so screen 0 is looked up as
  // _NET_SYSTEM_TRAY_S0.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  // The tray can exit between finding its window and reading the property. Without the trap the
  // resulting BadWindow error would end the process.
  gdk_x11_display_error_trap_push(display);
  ::Window manager = XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
  std::optional<GdkRGBA> colour;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The reply counts only if it has the full shape: 12 cardinals of 32 bits, which are four
  // colours of three channels. A shorter or differently typed property leaves the colour unset.
  if (manager != None &&
      XGetWindowProperty(x, manager, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 12) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so reading
    // it as uint32_t would pick up the wrong values. The first three are the foreground's red,
    // green and blue, each from 0 to 65535.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    colour = GdkRGBA{values[0] / 65535.0, values[1] / 65535.0, values[2] / 65535.0, 1};
  }
  // Data can be returned even when the checks above reject it, so it is freed on its own
  // condition.
  if (data != nullptr) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return colour;
}

// The widget GTK embeds into an XEmbed tray for a status icon: it carries
// the tray's colours (_NET_SYSTEM_TRAY_COLORS) as its "fg-color".
// Names the icon's window (its WM_CLASS) in place. gtk_status_icon_set_name
// would unrealize and show again the icon the tray may be embedding at that
// moment, which leaves GDK thawing updates it never froze.
void name_tray_window(GtkStatusIcon* icon, const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (xid == 0) return;
  // XClassHint takes non-const char pointers, hence the local copies, which must live until
  // XSetClassHint has sent them.
  std::string res_name = name, res_class = name;
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

// Goes from the icon's X window id to its GdkWindow and from there to the widget, which GTK stores
// as the window's user data. The widget's type is private to GTK, so it is recognised by having an
// "fg-color" property. Null means the icon has no such widget, for instance outside X11, and the
// caller holds no reference to a widget it gets.
GtkWidget* tray_icon_widget(GtkStatusIcon* icon) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (xid == 0) return nullptr;
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
  if (window == nullptr) return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(window, &widget);
  if (widget == nullptr || !GTK_IS_WIDGET(widget)) return nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "fg-color") == nullptr) {
    return nullptr;
  }
  return GTK_WIDGET(widget);
}

// Where a click on a status notifier item took place: hosts that give no
// position send (0, 0); the pointer is there then.
PhysicalPosition click_point(int x, int y) {
  // One non-zero coordinate is enough to trust the host's position. A real click at exactly (0, 0)
  // also falls through, and the pointer's position serves for it as well.
  if (x != 0 || y != 0) return {x, y};
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return {x, y};
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  int scale = 1;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, px, py)) {
    scale = gdk_monitor_get_scale_factor(monitor);
  }
  // GDK gives logical pixels while the event carries physical ones: a pointer at (800, 450) on a
  // monitor of scale 2 becomes (1600, 900).
  return {px * scale, py * scale};
}

class ShellTray;

// The check item handed to the app. The tray may go first; both live on
// the main thread, where set_checked lands.
class ShellCheckItem : public CheckMenuItem, public std::enable_shared_from_this<ShellCheckItem> {
 public:
  // The constructor only records the mark; the tray keeps the item in its map and clears the back
  // pointer through detach() when it is destroyed.
  ShellCheckItem(ShellTray* tray, std::size_t index, bool checked)
      : tray_(tray), index_(index), checked_(checked) {}
  Result<void> set_checked(bool checked) override;
  bool is_checked() const override { return checked_; }
  // Updates the stored mark alone, for a change that the tray already knows of; going through
  // set_checked would post it back to the tray.
  void mirror(bool checked) { checked_ = checked; }
  void detach() { tray_ = nullptr; }

 private:
  ShellTray* tray_;  // main thread
  std::size_t index_;
  // Atomic because is_checked may read it on one thread while the main thread mirrors a click.
  std::atomic<bool> checked_;
};

// The object's address is captured by signal handlers, the timer and the notifier's events, so it
// must stay in place for its whole life. The entries of config_.menu and widgets_ share the same
// index, and that index is also what menu clicks carry.
class ShellTray : public Tray {
 public:
  ShellTray(App& app, TrayConfig config) : app_(app), config_(std::move(config)) {}

  ~ShellTray() override {
    // The timer holds a bare pointer to this object and must not fire after it is gone. Callbacks
    // still waiting in on_shown_ are dropped without being run.
    if (shown_timeout_ != 0) g_source_remove(shown_timeout_);
    // The app may keep its check items longer than the tray; once detached, their later changes
    // stop at the null check.
    for (auto& [id, check] : checks_) check->detach();
    // The notifier's events call into the menu and the icon, so it goes before them.
    sni_.reset();
    if (tray_widget_ != nullptr) {
      g_signal_handlers_disconnect_by_data(tray_widget_, this);
      g_object_unref(tray_widget_);
    }
    if (icon_ != nullptr) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      g_object_unref(icon_);
    }
    if (menu_ != nullptr) {
      // Disconnected before the destroy, because destroying an open menu hides it, and the "hide"
      // handler would then run on a half-destroyed tray.
      g_signal_handlers_disconnect_by_data(menu_, this);
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  Result<void> build() {
    // The pixbuf is made only to check the icon early, so that a wrong size fails the build
    // instead of leaving an empty tray.
    GdkPixbuf* image = pixbuf_of(config_.icon);
    if (image == nullptr) {
      return fail("tray icon: the image is not {}x{} RGBA", config_.icon.width,
                  config_.icon.height);
    }
    g_object_unref(image);
    // The menu has to exist before any icon, since build_status_icon connects to its "show" and
    // "hide" signals.
    if (Result<void> menu = build_menu(); !menu) return menu;
    // Read before the pixmaps are made below, so that they are tinted in the tray's colour from
    // the start and not in the theme's.
    if (config_.icon_as_template) tray_named_ = tray_named_colour();

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      TW_LOG_AT(log::Level::Info, kTarget, "no session bus, XEmbed tray only: {}", error->message);
      g_error_free(error);
      // Having no bus is not an error: the build succeeds with the XEmbed icon alone.
      show_status_icon(true);
      return {};
    }
    StatusNotifierConfig sni{app_.context().identifier, config_.tooltip,
                             pixmaps_of(template_image()), config_.menu};
    StatusNotifierEvents events;
    events.activate = [this](int x, int y) { click(MouseButton::Left, x, y); };
    events.secondary_activate = [this](int x, int y) { click(MouseButton::Middle, x, y); };
    events.context_menu = [this](int x, int y) { popup_at(x, y); };
    events.menu_clicked = [this](std::size_t index) {
      // The event names only the item, so the new mark is the opposite of the one kept here: an
      // unmarked item passes true. For items without a mark chosen() ignores the value, and it
      // also rejects an index out of range.
      bool checked = index < config_.menu.size() && config_.menu[index].checked;
      chosen(index, !checked, /*from_gtk=*/false);
    };
    events.shown_changed = [this](bool shown) {
      show_status_icon(!shown);
      if (shown) mark_shown();
    };
    auto item = StatusNotifierItem::start(bus, std::move(sni), std::move(events));
    g_object_unref(bus);
    if (!item) {
      TW_LOG_AT(log::Level::Warn, kTarget, "{}; XEmbed tray only", item.error());
      show_status_icon(true);
      return {};
    }
    // Set only after start has returned, and left null on the XEmbed-only paths, so the other
    // methods test sni_ before using it.
    sni_ = std::move(*item);
    return {};
  }

  std::shared_ptr<CheckMenuItem> check_item(const std::string& id) const override {
    auto it = checks_.find(id);
    return it == checks_.end() ? nullptr : it->second;
  }

  // Known only while the XEmbed icon is visible, so there is no rectangle when a status notifier
  // host shows the item instead. Position and size are both scaled to physical pixels: a 24x24
  // icon on a monitor of scale 2 is reported as 48x48.
  std::optional<PhysicalRect> rect() const override {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool known = icon_ != nullptr && gtk_status_icon_get_visible(icon_) &&
                 gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr);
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

  // Once the icon has shown, the callback runs at once, inside this call. Before that it is
  // queued, and one timer serves the whole queue: a callback added 600 ms after the first waits at
  // most 400 ms more.
  void when_shown(std::function<void()> callback) override {
    if (shown_) {
      callback();
      return;
    }
    on_shown_.push_back(std::move(callback));
    if (shown_timeout_ == 0) {
      shown_timeout_ = g_timeout_add(
          1000,
          [](gpointer self) {
            auto* tray = static_cast<ShellTray*>(self);
            // Cleared first, so that mark_shown does not remove the source that is being
            // dispatched; returning G_SOURCE_REMOVE ends it.
            tray->shown_timeout_ = 0;
            tray->mark_shown();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  // From the app, on the main thread.
  void set_checked(std::size_t index, bool checked) {
    if (index >= config_.menu.size()) return;
    // The stored mark is updated even though the widget has its own, because a click from the
    // notifier's menu is inverted from this value.
    config_.menu[index].checked = checked;
    if (GtkWidget* widget = widgets_[index]) {
      // Setting the mark emits "activate": keep it from reaching the handler.
      g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item), this);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
      g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item), this);
    }
    if (sni_) sni_->set_checked(index, checked);
  }

 private:
  Result<void> build_menu() {
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes the tray an owner, which the
    // destructor balances with its unref.
    g_object_ref_sink(menu_);
    for (std::size_t index = 0; index < config_.menu.size(); ++index) {
      const MenuItem& item = config_.menu[index];
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          // The first mark is set before "activate" is connected, so it does not count as a choice
          // by the user.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case MenuItem::Kind::Normal:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (widget == nullptr) return fail("menu item {} could not be created", item.id);
      gtk_widget_set_sensitive(widget, item.enabled);
      // One entry is added for every item, null where there is no mark, so that indexes match
      // those of config_.menu.
      widgets_.push_back(item.kind == MenuItem::Kind::Check ? widget : nullptr);
      if (item.kind != MenuItem::Kind::Separator) {
        // The index is stored in the pointer itself, with nothing to allocate or free.
        g_object_set_data(G_OBJECT(widget), "tw-index", GSIZE_TO_POINTER(index));
        g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
      }
      if (item.kind == MenuItem::Kind::Check) {
        // Keyed by id, so check items need distinct ids: of two that share one, only the later can
        // be found.
        checks_[item.id] = std::make_shared<ShellCheckItem>(this, index, item.checked);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
    return {};
  }

  Result<void> build_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_ = gtk_status_icon_new();
    if (icon_ == nullptr) return fail("tray icon could not be created");
    gtk_status_icon_set_title(icon_, config_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, config_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    name_tray_window(icon_, config_.id);
    if (config_.icon_as_template) {
      if ((tray_widget_ = tray_icon_widget(icon_)) != nullptr) {
        // Holds the widget for as long as the colour handler is connected to it; the destructor
        // disconnects before giving the reference up.
        g_object_ref(tray_widget_);
        g_signal_connect_swapped(tray_widget_, "notify::fg-color",
                                 G_CALLBACK(+[](ShellTray* self) { self->tray_colour_changed(); }),
                                 this);
      }
    }
    update_status_image();
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
    // The icon's tooltip can come up after its menu opened (its timer runs
    // from the pointer's arrival) and then covers the menu: no tooltip while
    // the menu is shown.
    g_signal_connect_swapped(menu_, "show",
                             G_CALLBACK(+[](ShellTray* self) { self->menu_shown(true); }), this);
    g_signal_connect_swapped(menu_, "hide",
                             G_CALLBACK(+[](ShellTray* self) { self->menu_shown(false); }), this);
    // The property changes both when a tray takes the icon and when it lets go; only the first
    // counts as shown.
    g_signal_connect_swapped(icon_, "notify::embedded", G_CALLBACK(+[](ShellTray* self) {
                               G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                               if (!gtk_status_icon_is_embedded(self->icon_)) return;
                               // A new tray embeds a new window: name it too.
                               name_tray_window(self->icon_, self->config_.id);
                               self->mark_shown();
                               G_GNUC_END_IGNORE_DEPRECATIONS
                             }),
                             this);
    return {};
  }

  // Reached from the notifier's host, from embedding and from the timer. The first to arrive runs
  // the queue and the others return at once, so each callback is run a single time.
  void mark_shown() {
    if (shown_) return;
    shown_ = true;
    if (shown_timeout_ != 0) {
      g_source_remove(shown_timeout_);
      shown_timeout_ = 0;
    }
    // Let the tray draw the icon first.
    for (auto& callback : on_shown_) run_on_main(std::move(callback));
    on_shown_.clear();
  }

  // A template takes the foreground colour the XEmbed tray names (GTK
  // keeps it as the tray icon's "fg-color"), else the theme's. Status
  // notifier hosts name none; the tray of the same panel usually does.
  GdkRGBA template_colour() const {
    if (tray_named_) return *tray_named_;
    return theme_foreground();
  }

  // The one source of the picture for both channels. An ordinary icon is returned unchanged; a
  // template is tinted afresh on each call, so it follows the current colour.
  Icon template_image() const {
    if (!config_.icon_as_template) return config_.icon;
    GdkRGBA colour = template_colour();
    return tinted(config_.icon, channel(colour.red), channel(colour.green), channel(colour.blue));
  }

  void tray_colour_changed() {
    GdkRGBA* colour = nullptr;
    // The getter returns a copy of the boxed colour, which has to be freed here.
    g_object_get(tray_widget_, "fg-color", &colour, nullptr);
    if (colour == nullptr) return;
    tray_named_ = *colour;
    gdk_rgba_free(colour);
    update_status_image();
    // The notifier has its own pixmaps and would otherwise keep the old colour after a panel theme
    // change.
    if (sni_) sni_->set_pixmaps(pixmaps_of(template_image()));
  }

  void update_status_image() {
    // The status icon takes its own reference to the pixbuf. If none can be made, the picture it
    // has stays.
    if (GdkPixbuf* pixbuf = pixbuf_of(template_image())) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(pixbuf);
    }
  }

  // The XEmbed icon is made the first time it is wanted: hiding a status
  // icon and showing it again upsets GTK.
  void show_status_icon(bool visible) {
    if (icon_ == nullptr) {
      if (!visible) return;
      // A new status icon is visible by default, so nothing more is needed after the build. On
      // failure icon_ stays null and the next request tries again.
      if (Result<void> made = build_status_icon(); !made) {
        TW_LOG_AT(log::Level::Warn, kTarget, "{}", made.error());
      }
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // A click on the status notifier item, at a screen point.
  void click(MouseButton button, int x, int y) {
    if (!config_.on_event) return;
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button = button;
    // A host reports a click as one finished call with no press before it, so the app gets a
    // single Up event.
    event.state = ButtonState::Up;
    // The item's own area is not known, so the rectangle is just the click point, with no size.
    event.rect = PhysicalRect{click_point(x, y), {0, 0}};
    // When the left button is set to open the menu, the menu takes the place of the event.
    if (button == MouseButton::Left && config_.menu_on_left_click) {
      popup_at(event.rect.position.x, event.rect.position.y);
      return;
    }
    config_.on_event(app_, event);
  }

  void popup_at(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root =
        display != nullptr ? gdk_screen_get_root_window(gdk_screen_get_default()) : nullptr;
    if (root == nullptr) return;
    GdkRectangle at{x, y, 1, 1};
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
      int scale = gdk_monitor_get_scale_factor(monitor);
      // The reverse of click_point: GDK wants logical pixels, so (1600, 900) at scale 2 becomes
      // (800, 450).
      at.x /= scale;
      at.y /= scale;
    }
    // Puts the menu's top left corner at the bottom left of the one-pixel rectangle, so it opens
    // downward from the click; GTK may move it to keep it on the screen.
    gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_SOUTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  // An item was chosen in one of the two menus; a check item shows its new
  // mark in both before the handler runs.
  void chosen(std::size_t index, bool checked, bool from_gtk) {
    if (index >= config_.menu.size()) return;
    MenuItem& item = config_.menu[index];
    if (item.kind == MenuItem::Kind::Check) {
      item.checked = checked;
      if (auto it = checks_.find(item.id); it != checks_.end()) it->second->mirror(checked);
      // Only the side that did not originate the click is told. GTK has already switched its own
      // widget, and for a notifier click that widget is set with its handler blocked, or it would
      // report a second choice.
      if (from_gtk) {
        if (sni_) sni_->set_checked(index, checked);
      } else if (GtkWidget* widget = widgets_[index]) {
        g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item), this);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
        g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item), this);
      }
    }
    if (config_.on_menu) config_.on_menu(app_, item.id);
  }

  void menu_shown(bool shown) {
    if (icon_ == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_has_tooltip(icon_, shown ? FALSE : TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // One already up goes at the next query, which now finds none.
    if (GtkWidget* widget = tray_icon_widget(icon_); shown && widget != nullptr) {
      gtk_widget_trigger_tooltip_query(widget);
    }
  }

  static void on_item(GtkMenuItem* widget, gpointer self) {
    auto* tray = static_cast<ShellTray*>(self);
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "tw-index"));
    // GTK switches a check item before this handler runs, so this reads the new mark, not the old
    // one.
    bool checked = GTK_IS_CHECK_MENU_ITEM(widget) &&
                   gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    tray->chosen(index, checked, /*from_gtk=*/true);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<ShellTray*>(self);
    // GDK sends a double click as press, release, press, double press and release, so the app sees
    // a DoubleClick among the plain Clicks. A triple press is dropped, as its plain press has been
    // reported already.
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    TrayEvent tray_event;
    tray_event.kind =
        event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
    // Any button other than 2 or 3 is reported as the left one.
    tray_event.button = event->button == 3   ? MouseButton::Right
                        : event->button == 2 ? MouseButton::Middle
                                             : MouseButton::Left;
    tray_event.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    // An empty rectangle stands in when the icon's geometry is not known.
    tray_event.rect = tray->rect().value_or(PhysicalRect{});
    if (tray->config_.on_event) tray->config_.on_event(tray->app_, tray_event);
    return FALSE;  // the menu still opens on its own signal
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* tray = static_cast<ShellTray*>(self);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_activate(GtkStatusIcon* icon, gpointer self) {
    auto* tray = static_cast<ShellTray*>(self);
    // The popup needs the button and time of the event being handled, so that GTK can grab the
    // pointer for the menu.
    if (tray->config_.menu_on_left_click) on_popup(icon, 1, gtk_get_current_event_time(), self);
  }

  App& app_;
  TrayConfig config_;  // the menu's marks are kept current here
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* tray_widget_ = nullptr;
  std::optional<GdkRGBA> tray_named_;  // the XEmbed tray's foreground colour
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> widgets_;  // per menu item: its check widget, else null
  std::map<std::string, std::shared_ptr<ShellCheckItem>> checks_;
  std::unique_ptr<StatusNotifierItem> sni_;
  bool shown_ = false;  // the icon has shown once
  std::vector<std::function<void()>> on_shown_;
  guint shown_timeout_ = 0;
};

// The mark is stored at once, so is_checked agrees on the calling thread, while both menus follow
// later on the main thread. Success therefore means the change was accepted, not that it is drawn.
Result<void> ShellCheckItem::set_checked(bool checked) {
  checked_ = checked;
  // The captured shared pointer keeps the item alive until the task runs. Whether the tray still
  // exists is checked inside the task, because it may be destroyed while the task waits.
  run_on_main([self = shared_from_this(), checked] {
    if (self->tray_ != nullptr) self->tray_->set_checked(self->index_, checked);
  });
  return {};
}

}  // namespace

// The pixel data must be exactly width * height * 4 bytes, so 22x22 needs 1936. The caller owns
// the result and must unref it.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to that copy, so it does
  // not depend on the icon's lifetime.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Icon tinted(const Icon& icon, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  Icon out = icon;
  // Steps over whole pixels and leaves byte i + 3, the alpha, alone. Bytes left after the last
  // full pixel stay unchanged: with 6 bytes only the first pixel is tinted.
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = red;
    out.rgba[i + 1] = green;
    out.rgba[i + 2] = blue;
  }
  return out;
}

Result<std::unique_ptr<Tray>> make_tray(App& app, TrayConfig config) {
  auto tray = std::make_unique<ShellTray>(app, std::move(config));
  // Building is separate from construction so that it can report an error. A tray that fails
  // halfway is destroyed here, which is why the destructor tests each member before releasing it.
  if (Result<void> built = tray->build(); !built) return std::move(built).take_error();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tw::shell
