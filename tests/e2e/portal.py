#!/usr/bin/python3
"""A desktop portal of our own that answers only the appearance setting.

  portal.py FILE   be org.freedesktop.portal.Desktop; color-scheme is the
                   number in FILE (0 none, 1 dark, 2 light), read again and
                   announced with SettingChanged on SIGUSR1

Runs on the session bus of its environment (a private one in the tests).
"""
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


class Settings(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.path = path
        self.scheme = self.read_file()

    def read_file(self):
        with open(self.path) as f:
            return dbus.UInt32(int(f.read().strip() or "0"))

    def value(self, namespace, key):
        if namespace == APPEARANCE and key == "color-scheme":
            return self.scheme
        raise dbus.exceptions.DBusException(
            "org.freedesktop.portal.Error.NotFound", "Requested setting not found")

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        # The old form wraps the value in a second variant.
        return dbus.types.Variant(self.value(namespace, key), variant_level=2)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self.value(namespace, key)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    def reload(self):
        self.scheme = self.read_file()
        self.SettingChanged(APPEARANCE, "color-scheme", self.scheme)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus, sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: settings.reload() or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    loop.run()
    del name


if __name__ == "__main__":
    main()
