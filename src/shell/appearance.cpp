/*
 * Keeps GTK's dark preference in step with the desktop portal's colour scheme. The constructor
 * saves GTK's own setting, subscribes to changes and sends one asynchronous read; the reply and
 * later change signals both end in apply, which turns the value into a choice and writes it to the
 * GTK settings. Without GTK settings or a session bus the object stays idle. The callbacks hold a
 * bare pointer to the object, so the destructor has to cut them off.
 */
#include "shell/appearance.hpp"

#include <gtk/gtk.h>

#include "support/log.hpp"

namespace tw::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The value inside any depth of variants (Read wraps it twice, ReadOne once).
GVariant* unwrap(GVariant* value) {
  // Takes a reference of its own, which each round trades for one on the inner value. The caller
  // keeps its reference and must also unref the result.
  g_variant_ref(value);
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

}  // namespace

bool prefer_dark(std::optional<std::uint32_t> portal_scheme, bool gtk_prefers_dark) {
  if (portal_scheme == 1u) return true;
  if (portal_scheme == 2u) return false;
  // Reached for 0, for a number such as 3 and for a value that could not be read.
  return gtk_prefers_dark;
}

DesktopAppearance::DesktopAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  // Saved before apply overwrites the same property: if GTK starts dark and the portal says 2 and
  // later 0, this value brings dark back.
  gtk_prefers_dark_ = dark;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  cancel_ = g_cancellable_new();
  // Subscribed before the read is sent, so a change made while the reply is under way is not
  // missed.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      on_changed, this, nullptr);
  // Only a portal that already runs: the app starts none.
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, on_read, this);
}

DesktopAppearance::~DesktopAppearance() {
  if (cancel_ != nullptr) {
    // The pending read still calls on_read, but with a cancelled error, and that path does not
    // touch self.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopAppearance::on_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // Cancelled means the object is gone; anything else: no portal here.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      TW_LOG_AT(log::Level::Debug, "tw_shell", "appearance: no portal colour scheme ({})",
                error->message);
    }
    g_error_free(error);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  static_cast<DesktopAppearance*>(self)->apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void DesktopAppearance::on_changed(GDBusConnection*, const char*, const char*, const char*,
                                   const char*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters, while value is a new reference that must be
  // released even when the key is another one.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    static_cast<DesktopAppearance*>(self)->apply(value);
  }
  g_variant_unref(value);
}

void DesktopAppearance::apply(GVariant* value) {
  GVariant* inner = unwrap(value);
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  const bool dark = prefer_dark(scheme, gtk_prefers_dark_);
  TW_LOG_AT(log::Level::Info, "tw_shell", "appearance: portal colour scheme {}, {}",
            scheme ? std::to_string(*scheme) : std::string("unreadable"), dark ? "dark" : "light");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace tw::shell
