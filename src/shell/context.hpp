// The fixed description of an app that the shell is built from: identity,
// window definitions, what pages may call, the default window icon and the
// embedded files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/embedded.hpp"

namespace tw::shell {

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

struct Size {
  double width = 0;
  double height = 0;
};

// Sizes in logical points. A property left alone keeps GTK's default.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // a path of the embedded files
  Size size{800, 600};
  std::optional<Size> min_size;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  // The page is made when the window is first shown, not at start.
  bool page_when_shown = false;
  // The event that tells the page its window was shown; a page that loads
  // again while the window is shown (after its web process ended, say)
  // gets it at once, as it missed the one sent at the show.
  std::string shown_event;
};

// Plugin commands ("plugin:NAME|command") a page may call, per window.
// The app's own commands are open to every window a capability names.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user folders and the single-instance bus name
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
  Icon default_icon;
  EmbeddedFiles files;
};

}  // namespace tw::shell
