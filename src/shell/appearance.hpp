// The desktop's light or dark preference for the app's windows. Main thread
// only.
//
// GTK, and WebKitGTK with it for the pages' prefers-color-scheme, follow
// gtk-application-prefer-dark-theme and the theme name ("…-dark", "…:dark",
// GTK_THEME), live. The desktop portal's color-scheme is where newer
// desktops keep the preference: where a portal answers, its word sets GTK's
// dark preference, and a change of it sets it again.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>

namespace tw::shell {

// The portal's color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
// Returns GTK's dark preference to use: the desktop's own (gtk_prefers_dark)
// unless the portal states one.
bool prefer_dark(std::optional<std::uint32_t> portal_scheme, bool gtk_prefers_dark);

class DesktopAppearance {
 public:
  // Asks the session bus's portal, when there is one; without a bus or a
  // portal GTK's own settings stay in force.
  DesktopAppearance();
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

 private:
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer self);
  void apply(GVariant* value);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint subscription_ = 0;
  bool gtk_prefers_dark_ = false;  // the desktop's GTK setting before the portal's word
};

}  // namespace tw::shell
