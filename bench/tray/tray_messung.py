#!/usr/bin/python3
"""The tray application against the headless service, in one run on one
private desktop (virtual X server, session bus with a watcher, accessibility
bus, headless PipeWire) with a player whose sound is retuned:

  - processor time of each program over the same window length, retuning on,
    the panel closed, alternating tray / service so the machine's load hits
    both alike; the difference is the tray's own cost;
  - resident memory (VmRSS) at the end of each window;
  - the time from a click (Activate on the bus) to the painted panel, as the
    program logs it: the first opening builds the panel, later ones within
    10 s reuse it.

Usage: tray_messung.py <korvani-tuner> <scripts dir> [--sekunden 15] [--runden 2] [--klicks 10]
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Tests", "TrayE2E"))
import trayumgebung as tu  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wait_active(run):
    def aktiv():
        code, body = run.http("GET", "/diagnose")
        return code == 200 and json.loads(body).get("aktiv") is True
    tu.wait_for("retuning on", aktiv, 20)


def window(pid, seconds):
    time.sleep(2)  # the chain settles after its start
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100 * (c1 - c0) / (t1 - t0), rss_mb(pid)


def stop(run):
    run.app.send_signal(signal.SIGTERM)
    run.app.wait(10)
    run.procs.remove(run.app)
    run.app = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prog")
    ap.add_argument("scripts")
    ap.add_argument("--sekunden", type=float, default=15)
    ap.add_argument("--runden", type=int, default=2)
    ap.add_argument("--klicks", type=int, default=10)
    a = ap.parse_args()
    if tu.missing_tool() or not shutil_which("pw-play") or not shutil_which("sox"):
        print("skipped: the private desktop needs Xvfb, dbus, at-spi2-core, PipeWire, pw-play and sox")
        return 0

    run = tu.Run(a.prog, a.scripts)
    tray, dienst, klicks = [], [], []
    try:
        run.start_x()
        run.start_bus()
        # No accessibility bus: a desktop without a screen reader has none
        # active, and Qt's bridge to it costs time of its own.
        run.start_watcher()
        run.start_pipewire()
        tone = os.path.join(run.dir, "tone.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "3600", "sine", "440",
                        "vol", "0.3"], check=True)
        player = run.spawn(["pw-play", tone], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        settings = {"fernsteuerung": True, "statusServer": True, "enabled": True, "everStarted": True}
        for runde in range(a.runden):
            # The tray application, panel closed.
            run.start_app(settings)
            run.env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
            if runde == 0:  # that first start still had it: start again without
                stop(run)
                run.start_app()
            eigenes = "registered org.kde.StatusNotifierItem-%d-" % run.app.pid
            line = tu.wait_for("the item", lambda: run.watcher_lines.find(eigenes), 20)
            run.item = line[-1].split()[1]
            wait_active(run)
            tray.append(window(run.app.pid, a.sekunden))
            if runde == 0:
                klicks = click_times(run, a.klicks)
            stop(run)
            # The headless service on the same settings.
            run.start_app(args=["--dienst"])
            wait_active(run)
            dienst.append(window(run.app.pid, a.sekunden))
            stop(run)
        player.terminate()
    finally:
        run.stop()

    def mean(xs, i):
        return statistics.fmean(x[i] for x in xs)

    print("korvani-tuner, retuning on (a 440 Hz tone playing), %d windows of %.0f s each, alternating"
          % (a.runden, a.sekunden))
    print("| program | CPU % of one core | resident memory |")
    print("|---|---|---|")
    print("| tray application, panel closed | %.2f | %.0f MB |" % (mean(tray, 0), mean(tray, 1)))
    print("| --dienst | %.2f | %.0f MB |" % (mean(dienst, 0), mean(dienst, 1)))
    print("| difference | %+.2f | %+.0f MB |" % (mean(tray, 0) - mean(dienst, 0), mean(tray, 1) - mean(dienst, 1)))
    print("(per window: tray %s; service %s)" % (", ".join("%.2f" % x[0] for x in tray),
                                                 ", ".join("%.2f" % x[0] for x in dienst)))
    if klicks:
        erste, rest = klicks[0], klicks[1:]
        print("click to painted panel: first (built) %.1f ms; reused: median %.1f ms, max %.1f ms over %d"
              % (erste, statistics.median(rest), max(rest), len(rest)) if rest else
              "click to painted panel: %.1f ms" % erste)
    return 0


def click_times(run, n):
    """Opens and closes the panel n times; the program logs each painting."""
    muster = re.compile(r"Panel gezeichnet ([0-9.]+) ms")
    times = []
    for i in range(n):
        before = len(muster.findall(run.app_output()))
        run.call("Activate", 900, 12)
        tu.wait_for("the painted panel", lambda: len(muster.findall(run.app_output())) > before, 10, 0.01)
        times.append(float(muster.findall(run.app_output())[-1]))
        time.sleep(0.3)
        run.call("Activate", 900, 12)  # closes it
        time.sleep(0.3)
    return times


def shutil_which(name):
    import shutil
    return shutil.which(name)


if __name__ == "__main__":
    sys.exit(main())
