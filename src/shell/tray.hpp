// The tray icon and its menu: a StatusNotifierItem on the session bus while
// a watcher with a host shows it, else an XEmbed icon (GtkStatusIcon).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "shell/monitor.hpp"
#include "support/result.hpp"

namespace tw::shell {

class App;

struct MenuItem {
  enum class Kind { Normal, Check, Separator };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool checked = false;
  bool enabled = true;
};

// A check item of a built menu; usable from any thread.
class CheckMenuItem {
 public:
  virtual ~CheckMenuItem() = default;
  virtual Result<void> set_checked(bool checked) = 0;
  virtual bool is_checked() const = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  PhysicalRect rect;  // the icon on the screen
};

struct TrayConfig {
  std::string id;
  Icon icon;
  bool icon_as_template = false;  // drawn in the panel's own foreground colour
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayEvent&)> on_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The check item built for `id`, or null.
  virtual std::shared_ptr<CheckMenuItem> check_item(const std::string& id) const = 0;
  virtual std::optional<PhysicalRect> rect() const = 0;
  // Runs `callback` once on the main thread when the icon shows in a tray
  // (or a status notifier host), or after a second without one.
  virtual void when_shown(std::function<void()> callback) = 0;
};

// Builds the tray of `app`. Main thread.
Result<std::unique_ptr<Tray>> make_tray(App& app, TrayConfig config);

// A template image in one colour: every pixel takes `rgb`, keeping its alpha.
Icon tinted(const Icon& icon, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// A new pixbuf of the icon, or null when its pixels do not match its size.
GdkPixbuf* pixbuf_of(const Icon& icon);

}  // namespace tw::shell
