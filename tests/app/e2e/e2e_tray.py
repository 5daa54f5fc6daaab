#!/usr/bin/env python3
"""A panel's side of the tray (StatusNotifierItem) on the session bus, for the tray's end-to-end test.

  e2e_tray.py watcher FILE   runs a StatusNotifierWatcher with a host; each item that registers is
                             written to FILE as "service object-path"
  e2e_tray.py read FILE      prints the first item's IconName, a digest of its IconPixmap and its
                             tooltip title, one per line
"""
import hashlib
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
</node>"""


def watcher(path):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            if service.startswith("/"):
                service, object_path = sender, service
            else:
                object_path = "/StatusNotifierItem"
            self.items.append(service + object_path)
            with open(path, "a") as out:
                out.write("%s %s\n" % (service, object_path))
            self.StatusNotifierItemRegistered(service + object_path)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        def properties(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.properties()[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties()

        # Qt reads the watcher's properties through introspection, which must list them.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
        def Introspect(self):
            return INTROSPECTION

    keep = Watcher()
    name = dbus.service.BusName(WATCHER, bus)
    host = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % 1, bus)
    GLib.MainLoop().run()
    del keep, name, host


def read(path):
    with open(path) as items:
        service, object_path = items.readline().split()
    bus = dbus.SessionBus()
    item = dbus.Interface(bus.get_object(service, object_path), dbus.PROPERTIES_IFACE)
    props = item.GetAll("org.kde.StatusNotifierItem")
    pixmaps = props.get("IconPixmap", [])
    digest = hashlib.sha1(b"".join(bytes(p[2]) for p in pixmaps)).hexdigest() if pixmaps else "none"
    tooltip = props.get("ToolTip", ("", [], "", ""))
    print(str(props.get("IconName", "")))
    print(digest)
    print(str(tooltip[2]))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("watcher", "read"):
        raise SystemExit(__doc__)
    (watcher if sys.argv[1] == "watcher" else read)(sys.argv[2])
