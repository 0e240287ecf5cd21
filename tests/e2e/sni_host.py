#!/usr/bin/python3
"""A status notifier watcher and host of our own, and a client of the items.

  sni_host.py serve FILE         be org.kde.StatusNotifierWatcher with a host;
                                 append each registered item's bus name to FILE
  sni_host.py props NAME         print the item's properties, one "key value" a line
  sni_host.py menu NAME          print the menu: "id type label toggle-state" a line
  sni_host.py click NAME ID      send the menu item a "clicked" event
  sni_host.py methods NAME       call each other method of the menu, known and
                                 unknown items; print one answer a line
  sni_host.py activate NAME X Y  call Activate(X, Y)

Runs on the session bus of its environment (a private one in the tests).
"""
import os
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.out = out
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name, or an object path on the caller's connection.
        name = sender if service.startswith("/") else service
        if name not in self.items:
            self.items.append(name)
        with open(self.out, "a") as f:
            f.write(name + "\n")
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def serve(out):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # The host first, as a desktop's panel has it before any item comes.
    host = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)
    watcher = Watcher(bus, out)
    name = dbus.service.BusName(WATCHER, bus)
    watcher.StatusNotifierHostRegistered()
    with open(out, "a"):
        pass
    GLib.MainLoop().run()
    del host, name


def item(name, path="/StatusNotifierItem"):
    return dbus.SessionBus().get_object(name, path)


def props(name):
    values = item(name).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    for key in sorted(values):
        value = values[key]
        if key.endswith("Pixmap"):
            # "WxH:opaque-pixels" per pixmap; the bytes must fill the size.
            shown = []
            for w, h, data in value:
                if len(data) != w * h * 4:
                    shown.append("%dx%d:bad-length-%d" % (w, h, len(data)))
                else:
                    opaque = sum(1 for i in range(0, len(data), 4) if data[i] > 0)
                    shown.append("%dx%d:%d" % (w, h, opaque))
            value = " ".join(shown) or "-"
        elif key == "ToolTip":
            value = "%s|%s" % (value[2], value[3])
        print(key, value)


def menu(name):
    menu_path = item(name).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu_object = item(name, menu_path)
    revision, (root, root_props, children) = menu_object.GetLayout(
        0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    print(0, root_props.get("children-display", "-"), "-", "-")
    for child in children:
        child_id, child_props, _ = child
        print(child_id, child_props.get("type", "standard"),
              child_props.get("label", "-"), child_props.get("toggle-state", "-"))


def click(name, menu_id):
    menu_path = item(name).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    item(name, menu_path).Event(dbus.Int32(menu_id), "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(0), dbus_interface=MENU)


def methods(name):
    menu_path = item(name).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu_object = item(name, menu_path)
    no_names = dbus.Array([], signature="s")

    def show(label, call):
        try:
            print(label, call())
        except dbus.DBusException as error:
            print(label, "error", error.get_dbus_name())

    def labels(entries):
        return " ".join("%d:%s" % (i, props.get("label", props.get("type", "-"))) for i, props in entries)

    show("GetLayout 2", lambda: menu_object.GetLayout(2, 0, no_names, dbus_interface=MENU)[1][1]["label"])
    show("GetLayout 99", lambda: menu_object.GetLayout(99, 0, no_names, dbus_interface=MENU))
    show("GetGroupProperties 1 3 99", lambda: labels(menu_object.GetGroupProperties(
        dbus.Array([1, 3, 99], signature="i"), no_names, dbus_interface=MENU)))
    show("GetProperty 2 label", lambda: menu_object.GetProperty(2, "label", dbus_interface=MENU))
    show("GetProperty 99 label", lambda: menu_object.GetProperty(99, "label", dbus_interface=MENU))
    events = dbus.Array([(1, "hovered", dbus.Int32(0, variant_level=1), dbus.UInt32(0)),
                         (99, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))],
                        signature="(isvu)")
    show("EventGroup", lambda: " ".join(str(i) for i in menu_object.EventGroup(events, dbus_interface=MENU)))
    show("AboutToShow 0", lambda: bool(menu_object.AboutToShow(0, dbus_interface=MENU)))
    show("AboutToShowGroup 0 1", lambda: [list(ids) for ids in menu_object.AboutToShowGroup(
        dbus.Array([0, 1], signature="i"), dbus_interface=MENU)])
    show("Nothing", lambda: menu_object.get_dbus_method("Nothing", MENU)())


def activate(name, x, y):
    item(name).Activate(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "serve":
        serve(args[0])
    elif command == "props":
        props(args[0])
    elif command == "menu":
        menu(args[0])
    elif command == "methods":
        methods(args[0])
    elif command == "click":
        click(args[0], int(args[1]))
    elif command == "activate":
        activate(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
