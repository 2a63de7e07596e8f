#!/usr/bin/env python3
"""A notification server for tests: owns org.freedesktop.Notifications on the session
bus named by DBUS_SESSION_BUS_ADDRESS, records every Notify call, and on request sends
ActionInvoked or NotificationClosed back, as a desktop does when the user clicks or
dismisses a notification. Prints "ready" once the name is owned.

Control interface (object /org/ruvo/Test, interface org.ruvo.Test):
  Shown() -> s            JSON list of the recorded calls
  Invoke(u id, s key)     emits ActionInvoked(id, key)
  Close(u id, u reason)   emits NotificationClosed(id, reason)
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.shown = []
        self.next_id = 7

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        self.shown.append({
            "id": nid, "app": str(app), "replaces": int(replaces), "icon": str(icon),
            "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
            "hints": {str(k): str(v) for k, v in hints.items()}, "timeout": int(timeout),
        })
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-server", "ruvo", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, "/org/ruvo/Test")
        self.server = server

    @dbus.service.method("org.ruvo.Test", in_signature="", out_signature="s")
    def Shown(self):
        return json.dumps(self.server.shown, ensure_ascii=False)

    @dbus.service.method("org.ruvo.Test", in_signature="us", out_signature="")
    def Invoke(self, nid, key):
        self.server.ActionInvoked(dbus.UInt32(nid), key)

    @dbus.service.method("org.ruvo.Test", in_signature="uu", out_signature="")
    def Close(self, nid, reason):
        self.server.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(reason))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    Control(bus, server)
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    sys.exit(main())
