#!/usr/bin/python3
"""The tray application end to end, as a desktop user meets it.

Everything is private to the run: a virtual X server, a session bus with a
minimal StatusNotifierWatcher of our own, the accessibility bus, a headless
PipeWire, settings and consent folders. The checks:

  1. the item registers with the watcher; off: grey icon, no label, Active;
  2. Activate(x, y) opens the panel at the click position (a window of the
     application in the accessibility tree);
  3. the main switch, pressed through the accessibility bus, switches
     retuning on: /diagnose says "aktiv" and the stored settings say enabled;
  4. with the panel closed the item follows the controller: gold icon and
     " 432", then after a command " 528" in the 528 hue;
     the menu (dbusmenu) shows the switch and switches retuning off and on;
  5. a web page's question: " 528 ?", NeedsAttention, the asking tooltip;
  6. a restarted watcher gets the item again;
  7. SIGTERM: exit status 0 and no node of ours left;
  8. started without a watcher, the plain tray icon stands in, and a watcher
     that appears later gets the item; the context menu leaves it working;
  9. the icon's shade follows the desktop portal's colour scheme, live;
 10. started before the sound server, the item shows and the program serves
     once the server appears;
 11. a second start exits 1 naming the running one, whose panel opens.

Usage: tray_e2e.py <korvani-tuner> <scripts dir> <folder of this file>
Exit 77 (skipped) when a needed program is missing.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import warnings

# Atspi's per-index action names are deprecated in newer versions, not gone.
warnings.filterwarnings("ignore", category=DeprecationWarning)

PROG, SCRIPTS, HERE = sys.argv[1:4]


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


try:
    import gi

    gi.require_version("Atspi", "2.0")
    sys.path.insert(0, HERE)
    import trayumgebung as tu  # noqa: E402
except (ImportError, ValueError) as e:
    skip("python3-gi / gir1.2-atspi-2.0: %s" % e)
if tu.missing_tool():
    skip(tu.missing_tool() + " not installed")
Failure, wait_for, icon_hue = tu.Failure, tu.wait_for, tu.icon_hue
Gio, GLib = tu.Gio, tu.GLib


def icon_hsv(pixmaps):
    """(hue, saturation, brightness) of the most opaque pixel of the 32 px icon."""
    import colorsys
    w, h, data = next(p for p in pixmaps if p[0] == 32)
    data = bytes(data)
    best = max(range(w * h), key=lambda i: data[4 * i])
    a, r, g, b = data[4 * best:4 * best + 4]
    return colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)


def main():
    run = tu.Run(PROG, SCRIPTS)
    step = "start"
    try:
        run.start_x()
        run.start_bus()
        run.start_a11y()
        run.start_watcher()
        run.start_pipewire()
        run.start_app()

        step = "1 registration"
        line = wait_for("the item's registration", lambda: run.watcher_lines.find("registered"), 20)
        run.item = line[0].split()[1]
        wait_for("the status server", lambda: run.http("GET", "/diagnose")[0] == 200, 10)
        if run.prop("Status") != "Active" or run.prop("XAyatanaLabel") != "":
            raise Failure("off: expected Active and no label, got %r %r" % (run.prop("Status"),
                                                                          run.prop("XAyatanaLabel")))
        if run.prop("ToolTip")[2] != "KORVANI Dedid":
            raise Failure("tooltip: %r" % (run.prop("ToolTip"),))
        sizes = sorted(p[0] for p in run.prop("IconPixmap"))
        hue, sat, alpha = icon_hue(run.prop("IconPixmap"))
        if 32 not in sizes or sat > 0.02 or alpha != 255:
            raise Failure("off icon: sizes %r, saturation %.2f, alpha %d" % (sizes, sat, alpha))
        print("ok: item registered as %s, off: grey icon in sizes %s, no label" % (run.item, sizes))

        step = "2 activate"
        from gi.repository import Atspi

        def app_node():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                a = desktop.get_child_at_index(i)
                if a is not None and a.get_name() == "korvani-tuner":
                    return a
            return None

        def panel_window():
            a = app_node()
            if a is None:
                return None
            for i in range(a.get_child_count()):
                w = a.get_child_at_index(i)
                if w is not None and w.get_state_set().contains(Atspi.StateType.SHOWING):
                    return w
            return None

        t0 = time.monotonic()
        run.call("Activate", 900, 12)
        window = wait_for("the panel window", panel_window, 10, 0.01)
        seen_ms = (time.monotonic() - t0) * 1000
        ext = window.get_extents(Atspi.CoordType.SCREEN)
        if not (ext.width == 320 and abs(ext.x - (900 - 160)) <= 2 and 12 <= ext.y <= 24):
            raise Failure("panel at %d,%d size %dx%d, expected 320 wide under (900, 12)" %
                          (ext.x, ext.y, ext.width, ext.height))
        print("ok: Activate opened the panel at %d,%d, 320 wide (seen on the accessibility bus after %.0f ms)"
              % (ext.x, ext.y, seen_ms))

        step = "3 main switch"

        def find(node, name, depth=0):
            if node is None or depth > 30:
                return None
            if node.get_name() == name:
                return node
            for i in range(node.get_child_count()):
                hit = find(node.get_child_at_index(i), name, depth + 1)
                if hit is not None:
                    return hit
            return None

        switch = wait_for("the main switch", lambda: find(window, "Umstimmung ein oder aus"), 5)
        actions = [switch.get_action_name(i) for i in range(switch.get_n_actions())]
        name = next((a for a in ("Toggle", "Press", "click", "press") if a in actions), None)
        if name is None:
            raise Failure("the main switch has no press action: %r" % actions)
        switch.do_action(actions.index(name))

        def diagnose_aktiv():
            code, body = run.http("GET", "/diagnose")
            return code == 200 and json.loads(body).get("aktiv") is True

        wait_for("/diagnose aktiv", diagnose_aktiv, 15)

        def stored_enabled():
            with open(run.settings) as f:
                return json.load(f).get("enabled") is True

        wait_for("enabled in settings.json", stored_enabled, 5)
        print("ok: the main switch (%s) switched retuning on: /diagnose aktiv, settings enabled" % name)

        step = "4 item follows the controller"
        run.call("Activate", 900, 12)  # closes the panel; the item moves again
        wait_for("the panel to close", lambda: panel_window() is None, 5)
        wait_for("label ' 432'", lambda: run.prop("XAyatanaLabel") == " 432", 5)
        hue, sat, alpha = icon_hue(run.prop("IconPixmap"))
        if abs(hue - 0.11) > 0.01 or sat < 0.5:
            raise Failure("432 icon hue %.3f saturation %.2f, expected gold" % (hue, sat))
        code, body = run.http("POST", "/stimmung", {"preset": "528"},
                              {"X-KORVANI": "1", "Content-Type": "application/json"})
        if code != 200:
            raise Failure("command answered %d %r" % (code, body))
        wait_for("label ' 528'", lambda: run.prop("XAyatanaLabel") == " 528", 5)
        hue, sat, alpha = icon_hue(run.prop("IconPixmap"))
        if abs(hue - 0.515) > 0.01:
            raise Failure("528 icon hue %.3f, expected 0.515" % hue)
        print("ok: closed panel: gold icon with ' 432', then ' 528' in hue %.3f after a command" % hue)

        step = "4b menu"
        def menu():
            r = run.bus.call_sync(run.item, run.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                                  GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000, None)
            return {e[1].get("label", "-"): e for e in r.unpack()[1][2]}

        def click(label):
            run.bus.call_sync(run.item, run.prop("Menu"), "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (menu()[label][0], "clicked", GLib.Variant("i", 0), 0)), None,
                              Gio.DBusCallFlags.NONE, 2000, None)

        eintraege = menu()
        if set(eintraege) != {"KORVANI Dedid öffnen", "Umstimmen", "Info", "-", "Beenden"}:
            raise Failure("menu entries %r" % sorted(eintraege))
        if eintraege["Umstimmen"][1].get("toggle-state") != 1:
            raise Failure("the menu's switch is not on while retuning: %r" % (eintraege["Umstimmen"],))
        click("Umstimmen")
        wait_for("retuning off from the menu", lambda: menu()["Umstimmen"][1].get("toggle-state") == 0
                 and run.prop("XAyatanaLabel") == "", 5)
        click("Umstimmen")
        wait_for("retuning on again from the menu", lambda: run.prop("XAyatanaLabel") == " 528", 5)
        print("ok: the tray's menu (dbusmenu) shows the switch's state and switches retuning off and on")

        step = "5 consent question"
        code, _ = run.http("GET", "/status", headers={"Origin": "https://player.example"})
        if code != 403:
            raise Failure("a new origin got %d, expected 403" % code)
        wait_for("' ?' in the label", lambda: run.prop("XAyatanaLabel") == " 528 ?", 5)
        if run.prop("Status") != "NeedsAttention":
            raise Failure("status %r while a page asks" % run.prop("Status"))
        if run.prop("ToolTip")[2] != "KORVANI Dedid — eine Webseite fragt an":
            raise Failure("tooltip while a page asks: %r" % (run.prop("ToolTip"),))
        print("ok: a page's question shows ' 528 ?', NeedsAttention and the asking tooltip")

        step = "6 watcher restart"
        run.stop_watcher()
        run.start_watcher()
        wait_for("the item's registration with the new watcher", lambda: run.watcher_lines.find("registered"), 10)
        print("ok: a restarted watcher got the item again")

        step = "7 SIGTERM"
        run.app.send_signal(signal.SIGTERM)
        rc = run.app.wait(10)
        if rc != 0:
            raise Failure("exit status %d after SIGTERM" % rc)
        left = subprocess.run(["pw-cli", "ls", "Node"], env=run.env, capture_output=True, text=True).stdout
        if 'node.name = "KORVANI Dedid' in left:
            raise Failure("nodes of ours are left after SIGTERM")
        print("ok: SIGTERM: exit 0, no node of ours left")

        step = "8 no watcher at start"
        run.stop_watcher()
        run.procs.remove(run.app)
        # A desktop that prefers dark: the bar's shade of the icon follows.
        portal = run.spawn(["/usr/bin/python3", os.path.join(HERE, "farbschema_portal.py"), "1"],
                           stdout=subprocess.PIPE)
        portal_lines = tu.LineReader(portal.stdout)
        wait_for("the portal", lambda: portal_lines.find("ready"))
        run.start_app()
        wait_for("the plain tray icon", lambda: "Art: System-Tray" in run.app_output(), 10)
        run.start_watcher()
        eigenes = "registered org.kde.StatusNotifierItem-%d-" % run.app.pid
        wait_for("the registration once a watcher runs", lambda: run.watcher_lines.find(eigenes), 10)
        run.item = run.watcher_lines.find(eigenes)[0].split()[1]
        run.call("ContextMenu", 900, 12)  # our own menu; the program carries on
        wait_for("the item after the menu", lambda: run.prop("Status") in ("Active", "NeedsAttention"), 5)
        print("ok: without a watcher the plain tray icon stands in; a watcher that appears gets the item")

        step = "9 bar brightness"
        # Retuning is on at 528 (stored): the dark bar's shade is the bright one.
        hue, sat, val = icon_hsv(run.prop("IconPixmap"))
        if abs(hue - 0.515) > 0.01 or val < 0.6:
            raise Failure("528 on a dark bar: hue %.3f brightness %.2f" % (hue, val))
        portal.send_signal(signal.SIGUSR1)  # the user switches to light
        wait_for("the light bar's shade", lambda: icon_hsv(run.prop("IconPixmap"))[2] < 0.6, 5)
        print("ok: the icon's shade follows the portal's colour scheme (dark %.2f, then light %.2f)"
              % (val, icon_hsv(run.prop("IconPixmap"))[2]))

        step = "10 no sound server at start"
        run.app.send_signal(signal.SIGTERM)
        run.app.wait(10)
        run.procs.remove(run.app)
        run.stop_pipewire()
        run.start_app()
        eigenes = "registered org.kde.StatusNotifierItem-%d-" % run.app.pid
        wait_for("the item without a sound server", lambda: run.watcher_lines.find(eigenes), 10)
        if run.app.poll() is not None:
            raise Failure("the program ended without a sound server (status %d)" % run.app.returncode)
        run.start_pipewire()
        wait_for("the status server once the sound server is there", lambda: run.http("GET", "/diagnose")[0] == 200,
                 20, 0.2)
        print("ok: started before the sound server, the item shows at once and the program serves once it appears")

        step = "11 second start"
        gemalt = run.app_output().count("Panel gezeichnet")
        zweiter = subprocess.run([PROG], env=run.env, capture_output=True, text=True, timeout=20)
        if zweiter.returncode != 1 or "läuft bereits (PID %d)" % run.app.pid not in zweiter.stderr:
            raise Failure("a second start: status %d, %r" % (zweiter.returncode, zweiter.stderr))
        wait_for("the running one's panel", lambda: run.app_output().count("Panel gezeichnet") > gemalt, 10)
        print("ok: a second start names the running one and brings its panel forward")
        return 0
    except Exception as e:  # a Failure, or a broken bus or tree
        print("FAIL (%s): %s: %s" % (step, type(e).__name__, e))
        print("\n".join("  app: " + l for l in run.app_output().splitlines()[-40:]))
        return 1
    finally:
        run.stop()
        shutil.rmtree(run.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
