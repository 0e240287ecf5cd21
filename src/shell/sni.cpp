/*
 * Shows an icon with a flat menu in the desktop's status area by serving two D-Bus objects on one
 * connection. start() exports them, then waits for the watcher service; once it appears, the item
 * registers, asks whether a host exists and reports the answer through shown_changed. Host calls
 * reach the static on_* functions, which answer from config_ or run handlers from events_.
 * set_pixmaps and set_checked store the new state before signalling it, so a host that reads back
 * sees it. No lock is taken: callbacks run in the main context of the thread that called start(),
 * and other calls belong there too.
 */
#include "shell/sni.hpp"

#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "tw_shell";
// The object paths are fixed, so one connection can carry one item: registering the same interface
// at the same path again fails.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before on_item_call runs, so the argument
// types here must agree with the format strings used there. Every property is read-only, hence no
// setter in the vtable.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Each method here needs a row in on_menu_call, and its "in" and "out" types must match what the
// handler unpacks and returns. Ids are signed ("i") while the revision is unsigned ("u").
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// Builds the a(iiay) value of the icon properties and returns it floating, for the caller's
// container or GDBus to take over. An empty list gives a valid empty array, which serves the icons
// this item does not have.
GVariant* pixmap_list(const std::vector<Icon>& icons) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const Icon& icon : icons) {
    std::vector<std::uint8_t> argb = argb32_network(icon);
    // An icon whose size and bytes disagree is left out, so one bad entry does not spoil the
    // others.
    if (argb.empty()) continue;
    // The bytes are copied into the variant, so argb may go out of scope at the end of the pass.
    // The builder then takes over the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// Menu ids: 0 is the root, item i of the list is i + 1.
std::int32_t menu_id(std::size_t index) {
  // The first item, index 0, becomes id 1, because 0 is taken by the root; click() and the
  // property getters subtract the 1 again.
  return static_cast<std::int32_t>(index + 1);
}

}  // namespace

// Reorders RGBA bytes to ARGB, alpha first, which is a 32-bit ARGB value in network byte order on
// any machine. Returns an empty vector for an icon that has no pixels or the wrong number of
// bytes.
std::vector<std::uint8_t> argb32_network(const Icon& icon) {
  // Negative sides count as 0 before the cast, since casting them directly would give huge sizes.
  const std::size_t pixels = static_cast<std::size_t>(std::max(icon.width, 0)) *
                             static_cast<std::size_t>(std::max(icon.height, 0));
  // A 2 by 2 icon must bring exactly 16 bytes; this check keeps every index in the loop within
  // rgba.
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> argb(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    // A pixel stored as 10, 20, 30, 255 comes out as 255, 10, 20, 30.
    argb[i * 4] = icon.rgba[i * 4 + 3];
    argb[i * 4 + 1] = icon.rgba[i * 4];
    argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
    argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
  }
  return argb;
}

// Takes a reference of its own on the bus, given back in the destructor. Nothing is visible on
// D-Bus until start() exports the objects.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierConfig config,
                                       StatusNotifierEvents events)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      config_(std::move(config)),
      events_(std::move(events)),
      cancel_(g_cancellable_new()) {}

// Also cleans up after a start() that failed halfway: an id of 0 means that step was never reached
// or did not succeed, so it is skipped.
StatusNotifierItem::~StatusNotifierItem() {
  // Pending calls hold a bare pointer to this object. Their callbacks still run after the cancel,
  // but with a cancelled error, which tells them not to touch that pointer.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (host_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
  if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
  if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
  g_object_unref(bus_);
}

// Returns an item that is exported and watching, or the export error. Registration goes on
// afterwards in callbacks, so success here does not mean the icon is shown; shown_changed tells
// that.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(GDBusConnection* bus,
                                                                      StatusNotifierConfig config,
                                                                      StatusNotifierEvents events) {
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(bus, std::move(config), std::move(events)));
  // Export comes before the watch, so that a host told about the item finds its objects already
  // answering. On failure the unique_ptr destroys the item and undoes any partial export.
  if (Result<void> exported = item->export_objects(); !exported) {
    return std::move(exported).take_error();
  }
  // The callbacks keep this raw address. It stays the same when the unique_ptr is moved to the
  // caller, and the destructor ends the subscriptions.
  StatusNotifierItem* self = item.get();
  // GLib calls one of the two handlers soon after this even if nothing changes, so a desktop
  // without a watcher leads to a first "not shown" report.
  self->watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->watcher_appeared();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->watcher_vanished();
      },
      self, nullptr);
  // A host that comes after the item was registered.
  self->host_signal_ = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         gpointer data) { static_cast<StatusNotifierItem*>(data)->check_host(); },
      self, nullptr);
  return item;
}

// Registers the item and then the menu, each step running only if the one before it worked. The
// final test of menu_object_ therefore covers all four steps, and error holds the message of the
// one that failed.
Result<void> StatusNotifierItem::export_objects() {
  static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
  GError* error = nullptr;
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  GDBusNodeInfo* menu_info = item_info ? g_dbus_node_info_new_for_xml(kMenuXml, &error) : nullptr;
  if (menu_info != nullptr) {
    item_object_ = g_dbus_connection_register_object(bus_, kItemPath, item_info->interfaces[0],
                                                     &item_vtable, this, nullptr, &error);
  }
  if (item_object_ != 0) {
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info->interfaces[0],
                                                     &menu_vtable, this, nullptr, &error);
  }
  // The registrations hold their own references to the interface descriptions, so the parsed nodes
  // can be released on success as well as on failure.
  if (item_info != nullptr) g_dbus_node_info_unref(item_info);
  if (menu_info != nullptr) g_dbus_node_info_unref(menu_info);
  if (menu_object_ == 0) {
    Error failed{fmt::format("status notifier item: {}", error ? error->message : "not exported")};
    g_clear_error(&error);
    return failed;
  }
  return {};
}

// Runs each time the watcher gets an owner, so the item registers again after the watcher
// restarts.
void StatusNotifierItem::watcher_appeared() {
  watcher_ = true;
  const char* name = g_dbus_connection_get_unique_name(bus_);
  // A connection that is not to a message bus has no unique name, and then there is nothing to
  // register.
  if (name == nullptr) return;
  // The watcher is given the connection's unique name and looks for the item at the conventional
  // path, which kItemPath has to match. The timeout of -1 means GDBus's default.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          // Cancelled means the item is being or has been destroyed, so data must not be used; any
          // other failure leaves the item alive and is reported as not shown.
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled) {
            TW_LOG_AT(log::Level::Warn, kTarget, "status notifier watcher: {}", error->message);
          }
          g_error_free(error);
          if (!cancelled) static_cast<StatusNotifierItem*>(data)->set_shown(false);
          return;
        }
        g_variant_unref(reply);
        // Registering alone does not make the icon visible, so the next question is whether a host
        // is there to draw it.
        static_cast<StatusNotifierItem*>(data)->check_host();
      },
      this);
}

void StatusNotifierItem::watcher_vanished() {
  watcher_ = false;
  set_shown(false);
}

// Registered: shown when the watcher knows a host.
void StatusNotifierItem::check_host() {
  // Without a watcher there is no one to ask, and watcher_vanished() has already settled the
  // answer.
  if (!watcher_) return;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          // As in registration, data is used only when the call was not cancelled.
          if (!cancelled) static_cast<StatusNotifierItem*>(data)->set_shown(false);
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The property arrives wrapped in a variant, so its type is checked before it is read; a
        // value that is not a boolean counts as no host.
        bool host =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        auto* self = static_cast<StatusNotifierItem*>(data);
        // The watcher may vanish while the reply is on its way; testing watcher_ again keeps a
        // late "yes" from undoing the "not shown" already set.
        self->set_shown(self->watcher_ && host);
      },
      this);
}

// The one place that changes shown_, reached from every outcome above. It logs and calls
// shown_changed only when the answer is new.
void StatusNotifierItem::set_shown(bool shown) {
  // decided_ lets the first answer through even if it equals the starting value of shown_. With no
  // watcher, the first false is reported and a second false is dropped.
  if (decided_ && shown == shown_) return;
  decided_ = true;
  shown_ = shown;
  TW_LOG_AT(log::Level::Info, kTarget, "status notifier item {}",
            shown ? "shown by a host" : "not shown");
  if (events_.shown_changed) events_.shown_changed(shown);
}

// Replaces the whole set of icons. NewIcon carries no data: it tells hosts to read IconPixmap
// again, so config_ must be updated before the signal goes out.
void StatusNotifierItem::set_pixmaps(std::vector<Icon> pixmaps) {
  config_.pixmaps = std::move(pixmaps);
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr,
                                nullptr);
}

// Sets the mark and broadcasts the item's properties. An index past the end is ignored. The layout
// is the same afterwards, so revision_ is left alone and hosts need not fetch the menu again.
void StatusNotifierItem::set_checked(std::size_t index, bool checked) {
  if (index >= config_.menu.size()) return;
  config_.menu[index].checked = checked;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // The item's full property set is sent, not just toggle-state; the second, empty array of the
  // signal says that no property was removed.
  g_variant_builder_add(&updated, "(i@a{sv})", menu_id(index), menu_item_properties(index));
  g_dbus_connection_emit_signal(
      bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
      g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                    g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);
}

// Computes each property from config_ at the time of the read, so nothing has to be kept in step.
// Returns null for an unknown name, which on_item_property turns into a D-Bus error.
GVariant* StatusNotifierItem::item_property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(config_.id.c_str());
  if (name == "Title") return g_variant_new_string(config_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmap_list(config_.pixmaps);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmap_list({});
  // The names stay empty because the icon is delivered as pixels through IconPixmap.
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    // The four parts are icon name, icon pixels, title and text; only the title is filled.
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_list({}), config_.title.c_str(), "");
  }
  // False tells hosts that a primary click should call Activate rather than just open the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Builds the a{sv} dictionary for one item, shared by the layout, the property getters and the
// update signal so that they agree. The index is not checked here; callers must make sure it is in
// range.
GVariant* StatusNotifierItem::menu_item_properties(std::size_t index) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const MenuItem& item = config_.menu[index];
  // A separator has neither text nor an enabled state, so its type is all that is sent.
  if (item.kind == MenuItem::Kind::Separator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  }
  if (item.kind == MenuItem::Kind::Check) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    // The protocol wants an integer here: false becomes 0 and true becomes 1.
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item.checked));
  }
  return g_variant_builder_end(&props);
}

// Builds the root node, id 0, with the items as its children. As the menu is flat, depth matters
// only as zero or not: 0 gives the root alone, while 1, 5 and -1 (no limit) all give the same full
// list.
GVariant* StatusNotifierItem::menu_layout(int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (std::size_t i = 0; i < config_.menu.size(); ++i) {
      // Each child has the same three-part shape as the root, with an empty array where its own
      // children would be, and is wrapped in a variant as "av" requires.
      GVariant* child = g_variant_new("(i@a{sv}@av)", menu_id(i), menu_item_properties(i),
                                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      g_variant_builder_add(&children, "v", child);
    }
  }
  GVariantBuilder root;
  g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root),
                       g_variant_builder_end(&children));
}

// Handles a click by menu id and returns false only when no item has that id. A separator or a
// disabled item is a known target, so it returns true without running anything.
bool StatusNotifierItem::click(std::int32_t id) {
  // The sign is tested before the cast, since a negative id would turn into a huge index. With
  // three items, ids 1 to 3 pass and map to indexes 0 to 2; the root's 0 does not.
  if (id < 1 || static_cast<std::size_t>(id) > config_.menu.size()) return false;
  std::size_t index = static_cast<std::size_t>(id) - 1;
  MenuItem& item = config_.menu[index];
  if (item.kind == MenuItem::Kind::Separator || !item.enabled) return true;
  // As a menu does: the mark flips before the handler runs.
  if (item.kind == MenuItem::Kind::Check) set_checked(index, !item.checked);
  if (events_.menu_clicked) events_.menu_clicked(index);
  return true;
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const char*, const char*, const char*,
                                      const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string name = method;
  // Scroll takes an integer and a string, so it has to leave before the "(ii)" unpacking below,
  // which fits the other three methods. It is acknowledged and has no effect.
  if (name == "Scroll") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  std::int32_t x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  // Answer first: the handlers may take a while, and the host waits.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // An event without a handler is simply ignored; the host has had its reply either way.
  if (name == "Activate" && self->events_.activate) self->events_.activate(x, y);
  if (name == "SecondaryActivate" && self->events_.secondary_activate)
    self->events_.secondary_activate(x, y);
  if (name == "ContextMenu" && self->events_.context_menu) self->events_.context_menu(x, y);
}

GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const char*, const char*,
                                               const char*, const char* property, GError** error,
                                               gpointer data) {
  GVariant* value = static_cast<StatusNotifierItem*>(data)->item_property(property);
  // GDBus requires an error to be set whenever a getter returns null.
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  }
  return value;
}

// True for the root as well as for items: with three items, 0 to 3 are known, while -1 and 4 are
// not. Callers about to compute id - 1 must also test for at least 1.
bool StatusNotifierItem::known_item(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) <= config_.menu.size();
}

// Answers with the subtree under parent: the whole menu for the root, or a single node without
// children for an item. An unknown parent gets an error.
void StatusNotifierItem::menu_get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t parent = 0, depth = 0;
  // The null skips the list of wanted property names, so the reply holds every property regardless
  // of the request.
  g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
  if (!known_item(parent)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", parent);
    return;
  }
  // Parent 2 is the item at index 1. Its id is at least 1 here, because 0 was taken by the other
  // branch and negatives were refused above.
  GVariant* layout = parent == 0
                         ? menu_layout(depth)
                         : g_variant_new("(i@a{sv}@av)", parent, menu_item_properties(parent - 1),
                                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(u@(ia{sv}av))", revision_, layout));
}

// Collects the properties of several items into one reply. Unknown ids and the root are left out
// instead of failing the call: with three items, asking for 0, 2 and 9 returns only item 2.
void StatusNotifierItem::menu_get_group_properties(GVariant* parameters,
                                                   GDBusMethodInvocation* invocation) {
  GVariantIter* ids = nullptr;
  g_variant_get(parameters, "(ai@as)", &ids, nullptr);
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  std::int32_t id = 0;
  while (g_variant_iter_next(ids, "i", &id)) {
    if (id >= 1 && known_item(id)) {
      g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id - 1));
    }
  }
  // g_variant_get allocated this iterator, so it has to be freed here.
  g_variant_iter_free(ids);
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

// Builds the item's full dictionary and picks one entry from it. A bad id and a property the item
// lacks, such as toggle-state on a plain item, end in the same error.
void StatusNotifierItem::menu_get_property(GVariant* parameters,
                                           GDBusMethodInvocation* invocation) {
  std::int32_t id = 0;
  const char* property = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &property);
  GVariant* props = id >= 1 && known_item(id) ? menu_item_properties(id - 1) : nullptr;
  GVariant* value = props != nullptr ? g_variant_lookup_value(props, property, nullptr) : nullptr;
  // The dictionary is still floating, so it is sunk first and then released. The value found in it
  // has a reference of its own and survives this.
  if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
  if (value == nullptr) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no property %s on item %d", property, id);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  // The reply took its own reference to the value; this gives back the one from the lookup.
  g_variant_unref(value);
}

// Acknowledges first and then acts, so a slow click handler does not keep the host waiting. Events
// other than "clicked" are only acknowledged, and a click on an unknown id does nothing.
void StatusNotifierItem::menu_event(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t id = 0;
  const char* event = nullptr;
  g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string_view(event) == "clicked") click(id);
}

// Sorts the batch into unknown ids, which are returned as errors, and clicks, which run after the
// reply. With three items, clicks on 2 and 9 return the list [9] and then click item 2.
void StatusNotifierItem::menu_event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariantIter* events = nullptr;
  g_variant_get(parameters, "(a(isvu))", &events);
  // Clicks are gathered rather than run in the loop, because the reply with the errors must go out
  // before any handler starts.
  std::vector<std::int32_t> clicked;
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  std::int32_t id = 0;
  const char* event = nullptr;
  while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
    if (!known_item(id)) {
      g_variant_builder_add(&errors, "i", id);
    } else if (std::string_view(event) == "clicked") {
      clicked.push_back(id);
    }
  }
  g_variant_iter_free(events);
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  for (std::int32_t item : clicked) click(item);
}

// False means the host need not fetch the menu again before opening it; changed marks have already
// been announced by set_checked.
void StatusNotifierItem::menu_about_to_show(GVariant*, GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

// The group form of the same answer: no ids need an update and none are reported as errors.
void StatusNotifierItem::menu_about_to_show_group(GVariant*, GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
}

void StatusNotifierItem::on_menu_call(GDBusConnection*, const char*, const char*, const char*,
                                      const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  // Every method of the menu interface with its handler; a name not listed
  // is answered as unknown.
  using Handler = void (StatusNotifierItem::*)(GVariant*, GDBusMethodInvocation*);
  static constexpr std::pair<std::string_view, Handler> kMethods[] = {
      {"GetLayout", &StatusNotifierItem::menu_get_layout},
      {"GetGroupProperties", &StatusNotifierItem::menu_get_group_properties},
      {"GetProperty", &StatusNotifierItem::menu_get_property},
      {"Event", &StatusNotifierItem::menu_event},
      {"EventGroup", &StatusNotifierItem::menu_event_group},
      {"AboutToShow", &StatusNotifierItem::menu_about_to_show},
      {"AboutToShowGroup", &StatusNotifierItem::menu_about_to_show_group},
  };
  auto* self = static_cast<StatusNotifierItem*>(data);
  for (const auto& [name, handler] : kMethods) {
    // A string_view against a C string compares the characters, not the addresses.
    if (name == method) {
      (self->*handler)(parameters, invocation);
      return;
    }
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

// These values are the same for every item, so the object pointer is left unused.
GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const char*, const char*,
                                               const char*, const char* property, GError** error,
                                               gpointer) {
  std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // A null pointer with length 0 makes an empty string array: no extra icon folders.
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace tw::shell
