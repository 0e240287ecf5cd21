// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported over com.canonical.dbusmenu. It registers with the
// org.kde.StatusNotifierWatcher whenever one runs and reports whether a
// host shows it, so that the XEmbed icon can stand in when none does.
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/tray.hpp"

namespace tw::shell {

struct StatusNotifierConfig {
  std::string id;     // the app's identifier
  std::string title;  // also the tooltip
  std::vector<Icon> pixmaps;
  std::vector<MenuItem> menu;
};

struct StatusNotifierEvents {
  // Screen position of the click, in physical pixels.
  std::function<void(int x, int y)> activate;
  std::function<void(int x, int y)> secondary_activate;
  std::function<void(int x, int y)> context_menu;
  // An item of the menu was clicked; a check item has its new mark already.
  std::function<void(std::size_t index)> menu_clicked;
  // True while a watcher with a host has the item registered.
  std::function<void(bool shown)> shown_changed;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu on `bus` and follows the watcher.
  static Result<std::unique_ptr<StatusNotifierItem>> start(GDBusConnection* bus,
                                                           StatusNotifierConfig config,
                                                           StatusNotifierEvents events);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_checked(std::size_t index, bool checked);
  void set_pixmaps(std::vector<Icon> pixmaps);
  bool shown() const { return shown_; }

 private:
  StatusNotifierItem(GDBusConnection* bus, StatusNotifierConfig config,
                     StatusNotifierEvents events);
  Result<void> export_objects();
  void watcher_appeared();
  void watcher_vanished();
  void set_shown(bool shown);
  void check_host();

  static void on_item_call(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    gpointer self);
  static void on_menu_call(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    gpointer self);

  // The com.canonical.dbusmenu methods: each reads its parameters and
  // answers the invocation.
  void menu_get_layout(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_get_property(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_event(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_event_group(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation);
  // Whether a menu id names the root (0) or an item.
  bool known_item(std::int32_t id) const;

  GVariant* item_property(const std::string& name) const;
  GVariant* menu_item_properties(std::size_t index) const;
  GVariant* menu_layout(int depth) const;
  // Clicks an item by its menu id; false when there is none.
  bool click(std::int32_t id);

  GDBusConnection* bus_;
  StatusNotifierConfig config_;
  StatusNotifierEvents events_;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint watch_ = 0;
  guint host_signal_ = 0;
  GCancellable* cancel_ = nullptr;
  std::uint32_t revision_ = 1;
  bool watcher_ = false;
  bool decided_ = false;  // shown_changed has been told once
  bool shown_ = false;
};

// ARGB32 in network byte order, as StatusNotifierItem pixmaps are sent.
std::vector<std::uint8_t> argb32_network(const Icon& icon);

}  // namespace tw::shell
