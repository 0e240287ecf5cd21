#!/usr/bin/python3
"""A small MPRIS player for tests, on the session bus.

It plays a track of a given length (the position moves with the clock while
it plays), obeys play/pause, next/previous, seeks and rate changes, and
announces its changes like a real player. With --no-title its metadata has no
title; with --freeze it stops answering at its first GetAll, like a hung app;
with --art-url its metadata names that artwork (--art-url-file reads the
address from a file, for "data:" addresses longer than an argument may be);
with --title-bytes the title is repeated to that many bytes, as is the artist
with --artist-bytes. With --silent it only takes its name: it answers nothing
at all, and prints the member and the sender of every call it gets ("call Get
:1.42").
"""
import argparse
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPS = "org.freedesktop.DBus.Properties"
PATH = "/org/mpris/MediaPlayer2"


class Player(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.args = args
        self.track = 0
        self.playing = not args.paused
        self.rate = 1.0
        self.offset_us = 0  # position when the clock last started or stopped
        self.since = time.monotonic()

    # Position in microseconds, capped at the track's length.
    def position(self):
        pos = self.offset_us
        if self.playing:
            pos += int((time.monotonic() - self.since) * 1e6 * self.rate)
        return min(pos, self.args.length_us)

    def set_position(self, us):
        self.offset_us = max(0, min(int(us), self.args.length_us))
        self.since = time.monotonic()

    def metadata(self):
        meta = {
            "mpris:trackid": dbus.ObjectPath("/track/%d" % self.track),
            "mpris:length": dbus.Int64(self.args.length_us),
        }
        if self.args.title is not None:
            meta["xesam:title"] = "%s%s" % (self.args.title, "" if self.track == 0 else " (2)")
        if self.args.artist is not None:
            meta["xesam:artist"] = dbus.Array([self.args.artist], signature="s")
        if self.args.art_url:
            meta["mpris:artUrl"] = self.args.art_url
        return dbus.Dictionary(meta, signature="sv")

    def player_props(self):
        return {
            "PlaybackStatus": "Playing" if self.playing else "Paused",
            "LoopStatus": "None",
            "Rate": dbus.Double(self.rate),
            "Shuffle": False,
            "Metadata": self.metadata(),
            "Volume": dbus.Double(1.0),
            "Position": dbus.Int64(self.position()),
            "MinimumRate": dbus.Double(0.25),
            "MaximumRate": dbus.Double(4.0),
            "CanGoNext": True,
            "CanGoPrevious": True,
            "CanPlay": True,
            "CanPause": True,
            "CanSeek": True,
            "CanControl": True,
        }

    def root_props(self):
        props = {
            "CanQuit": False,
            "CanRaise": False,
            "HasTrackList": False,
            "Identity": self.args.name,
            "SupportedUriSchemes": dbus.Array([], signature="s"),
            "SupportedMimeTypes": dbus.Array([], signature="s"),
        }
        if self.args.desktop_entry:
            props["DesktopEntry"] = self.args.desktop_entry
        return props

    def changed(self, *keys):
        props = self.player_props()
        self.PropertiesChanged(PLAYER, {k: props[k] for k in keys}, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return (self.player_props() if interface == PLAYER else self.root_props())[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if self.args.freeze:
            time.sleep(3600)  # a hung app: nothing is answered any more
        return self.player_props() if interface == PLAYER else self.root_props()

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, prop, value):
        if interface == PLAYER and prop == "Rate" and value > 0:
            self.set_position(self.position())
            self.rate = float(value)
            self.changed("Rate")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.signal(PLAYER, signature="x")
    def Seeked(self, position):
        pass

    def set_playing(self, playing):
        if playing != self.playing:
            self.set_position(self.position())
            self.playing = playing
            self.changed("PlaybackStatus")

    @dbus.service.method(PLAYER)
    def Play(self):
        self.set_playing(True)

    @dbus.service.method(PLAYER)
    def Pause(self):
        self.set_playing(False)

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.set_playing(not self.playing)

    @dbus.service.method(PLAYER)
    def Stop(self):
        self.set_playing(False)

    def skip(self, step):
        self.track = (self.track + step) % 2
        self.set_position(0)
        self.changed("Metadata")

    @dbus.service.method(PLAYER)
    def Next(self):
        self.skip(1)

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.skip(-1)

    @dbus.service.method(PLAYER, in_signature="x")
    def Seek(self, offset):
        self.set_position(self.position() + offset)
        self.Seeked(self.position())

    @dbus.service.method(PLAYER, in_signature="ox")
    def SetPosition(self, track_id, position):
        if track_id == "/track/%d" % self.track and 0 <= position <= self.args.length_us:
            self.set_position(position)
            self.Seeked(self.position())

    @dbus.service.method(ROOT)
    def Raise(self):
        pass

    @dbus.service.method(ROOT)
    def Quit(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True, help="bus name: org.mpris.MediaPlayer2.NAME")
    parser.add_argument("--title", default=None, help="the track's title; none without it")
    parser.add_argument("--length-us", type=int, default=120_000_000)
    parser.add_argument("--paused", action="store_true")
    parser.add_argument("--freeze", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--art-url", default=None)
    parser.add_argument("--art-url-file", default=None)
    parser.add_argument("--desktop-entry", default=None)
    parser.add_argument("--artist", default=None)
    parser.add_argument("--title-bytes", type=int, default=0)
    parser.add_argument("--artist-bytes", type=int, default=0)
    args = parser.parse_args()
    for key, size in (("title", args.title_bytes), ("artist", args.artist_bytes)):
        text = getattr(args, key)
        if size and text:
            setattr(args, key, (text * (size // len(text) + 1))[:size])
    if args.art_url_file:
        with open(args.art_url_file) as source:
            args.art_url = source.read()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if args.silent:
        def seen(_, message):
            if isinstance(message, dbus.lowlevel.MethodCallMessage):
                print("call", message.get_member(), message.get_sender(), flush=True)
                return dbus.lowlevel.HANDLER_RESULT_HANDLED
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

        bus.add_message_filter(seen)
        bus.request_name(ROOT + "." + args.name)
        print("ready", flush=True)
        GLib.MainLoop().run()
        return
    player = Player(bus, args)
    name = dbus.service.BusName(ROOT + "." + args.name, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, player


if __name__ == "__main__":
    main()
