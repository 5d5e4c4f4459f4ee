#!/usr/bin/python3
"""A minimal desktop portal for the tray tests: answers the Settings
interface's Read for org.freedesktop.appearance color-scheme (1 = prefers
dark, 2 = prefers light), starting with the value given as the argument.
SIGUSR1 switches between dark and light and emits SettingChanged, as a desktop
does when the user changes the scheme. Prints "ready" once it owns its name.
"""
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
schema = [int(sys.argv[1]) if len(sys.argv) > 1 else 1]


def on_call(conn, sender, path, iface, method, params, invocation):
    ns, key = params.unpack()
    if method == "Read" and ns == "org.freedesktop.appearance" and key == "color-scheme":
        # Read wraps the value in a second variant.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", schema[0])),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, node.interfaces[0], on_call, lambda *a: GLib.Variant("u", 1), None)

    def umschalten():
        schema[0] = 2 if schema[0] == 1 else 1
        bus.emit_signal(None, PATH, IFACE, "SettingChanged",
                        GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", schema[0]))))
        print("scheme", schema[0], flush=True)
        return True

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, umschalten)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
