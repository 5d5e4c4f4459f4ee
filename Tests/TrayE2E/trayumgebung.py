"""The private desktop of the tray tests and measurements: a virtual X
server, a session bus with our own StatusNotifierWatcher, the accessibility
bus, a headless PipeWire, and korvani-tuner on them with settings of its own.
"""
import colorsys
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM_IFACE = "org.kde.StatusNotifierItem"


def missing_tool():
    """The first program the private desktop needs that is not installed, or None."""
    for tool in ("Xvfb", "dbus-daemon", "pipewire", "wireplumber", "pw-cli"):
        if shutil.which(tool) is None:
            return tool
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        return "at-spi2-core"
    return None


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
    def __init__(self, prog, scripts):
        self.prog = prog
        self.scripts = scripts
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
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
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

    def stop_pipewire(self):
        subprocess.run([os.path.join(self.scripts, "pipewire-private.sh"), "stop", os.path.join(self.dir, "pw")],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pw_started = False

    def start_pipewire(self):
        pw = os.path.join(self.dir, "pw")
        rc = subprocess.run([os.path.join(self.scripts, "pipewire-private.sh"), "start", pw], env=self.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc != 0:
            raise Failure("the private PipeWire did not start")
        self.pw_started = True
        out = subprocess.run([os.path.join(self.scripts, "pipewire-private.sh"), "env", pw], env=self.env,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("export "):
                line = line[len("export "):]
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v.strip("'\"")

    def start_app(self, settings=None, args=()):
        """Starts korvani-tuner (without a mode: the tray). The first start
        writes `settings` (default: status server and remote control on);
        later starts keep the stored file and the port."""
        cfg = os.path.join(self.dir, "config")
        self.settings = os.path.join(cfg, "korvani-tuner", "settings.json")
        if not os.path.exists(self.settings):
            os.makedirs(os.path.join(cfg, "korvani-tuner"), exist_ok=True)
            os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
            with open(self.settings, "w") as f:
                json.dump(settings if settings is not None else {"fernsteuerung": True, "statusServer": True}, f)
            self.port = free_port()
            self.env.update({
                "XDG_CONFIG_HOME": cfg, "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                "KORVANI_STATUS_PORT": str(self.port), "QT_QPA_PLATFORM": "xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LANG": "de_DE.UTF-8",
            })
            self.app_log = open(os.path.join(self.dir, "app.log"), "ab")
        self.app = self.spawn([self.prog] + list(args), stdout=self.app_log, stderr=subprocess.STDOUT)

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
            subprocess.run([os.path.join(self.scripts, "pipewire-private.sh"), "stop", os.path.join(self.dir, "pw")],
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


