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
  5. a web page's question: " 528 ?", NeedsAttention, the asking tooltip;
  6. a restarted watcher gets the item again;
  7. SIGTERM: exit status 0 and no node of ours left.

Usage: tray_e2e.py <korvani-tuner> <scripts dir> <folder of this file>
Exit 77 (skipped) when a needed program is missing.
"""
import colorsys
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import warnings

# Atspi's per-index action names are deprecated in newer versions, not gone.
warnings.filterwarnings("ignore", category=DeprecationWarning)

PROG, SCRIPTS, HERE = sys.argv[1:4]
ITEM_IFACE = "org.kde.StatusNotifierItem"


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


for tool in ("Xvfb", "dbus-daemon", "pipewire", "wireplumber", "pw-cli"):
    if shutil.which(tool) is None:
        skip(tool + " not installed")
if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
    skip("at-spi2-core not installed")
try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Gio, GLib  # noqa: E402
except (ImportError, ValueError) as e:
    skip("python3-gi / gir1.2-atspi-2.0: %s" % e)


class Failure(Exception):
    pass


def wait_for(what, check, seconds=10.0, step=0.05):
    """Polls check() until it returns a true value; bounded."""
    end = time.monotonic() + seconds
    last = None
    while time.monotonic() < end:
        try:
            last = check()
        except Exception as e:  # a bus call during a restart, a socket not yet bound
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise Failure("timed out waiting for %s (last: %r)" % (what, last))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LineReader:
    """Collects the lines of a child's standard output on a thread."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def find(self, prefix):
        with self._lock:
            return [l for l in self.lines if l.startswith(prefix)]


class Run:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvani-tray-e2e-")
        self.procs = []
        self.env = dict(os.environ)
        for k in ("LC_ALL", "LC_MESSAGES", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            self.env.pop(k, None)
        self.pw_started = False
        self.app = None
        self.watcher = None

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, **kw)
        self.procs.append(p)
        return p

    def start_x(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

    def start_bus(self):
        p = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = p.stdout.readline().decode().strip()
        if not address:
            raise Failure("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address  # for Atspi in this process
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def start_a11y(self):
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the accessibility bus", lambda: self.name_has_owner("org.a11y.Bus"))

    def start_watcher(self):
        self.watcher = self.spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE)
        self.watcher_lines = LineReader(self.watcher.stdout)
        wait_for("the watcher", lambda: self.watcher_lines.find("ready"))

    def stop_watcher(self):
        self.watcher.terminate()
        self.watcher.wait(5)

    def start_pipewire(self):
        pw = os.path.join(self.dir, "pw")
        rc = subprocess.run([os.path.join(SCRIPTS, "pipewire-private.sh"), "start", pw], env=self.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc != 0:
            raise Failure("the private PipeWire did not start")
        self.pw_started = True
        out = subprocess.run([os.path.join(SCRIPTS, "pipewire-private.sh"), "env", pw], env=self.env,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("export "):
                line = line[len("export "):]
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v.strip("'\"")

    def start_app(self):
        cfg = os.path.join(self.dir, "config")
        os.makedirs(os.path.join(cfg, "korvani-tuner"))
        os.makedirs(os.path.join(self.dir, "data"))
        self.settings = os.path.join(cfg, "korvani-tuner", "settings.json")
        with open(self.settings, "w") as f:
            json.dump({"fernsteuerung": True, "statusServer": True}, f)
        self.port = free_port()
        self.env.update({
            "XDG_CONFIG_HOME": cfg, "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "KORVANI_STATUS_PORT": str(self.port), "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LANG": "de_DE.UTF-8",
        })
        self.app_log = open(os.path.join(self.dir, "app.log"), "wb")
        self.app = self.spawn([PROG], stdout=self.app_log, stderr=subprocess.STDOUT)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill() if p is self.app else p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if self.pw_started:
            subprocess.run([os.path.join(SCRIPTS, "pipewire-private.sh"), "stop", os.path.join(self.dir, "pw")],
                           env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def app_output(self):
        try:
            with open(os.path.join(self.dir, "app.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ---- D-Bus ----
    def name_has_owner(self, name):
        r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                               Gio.DBusCallFlags.NONE, 2000, None)
        return r.unpack()[0]

    def prop(self, name):
        r = self.bus.call_sync(self.item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", (ITEM_IFACE, name)), GLib.VariantType("(v)"),
                               Gio.DBusCallFlags.NONE, 2000, None)
        return r.unpack()[0]

    def call(self, method, x, y):
        self.bus.call_sync(self.item, "/StatusNotifierItem", ITEM_IFACE, method, GLib.Variant("(ii)", (x, y)),
                           None, Gio.DBusCallFlags.NONE, 2000, None)

    # ---- HTTP ----
    def http(self, method, path, body=None, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()


def icon_hue(pixmaps):
    """(hue, saturation, alpha) of the most opaque pixel of the 32 px icon."""
    w, h, data = next(p for p in pixmaps if p[0] == 32)
    data = bytes(data)
    best = max(range(w * h), key=lambda i: data[4 * i])
    a, r, g, b = data[4 * best:4 * best + 4]
    hue, sat, val = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
    return hue, sat, a


def main():
    run = Run()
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
