#!/usr/bin/env python3
"""Measures Corvane as an operator runs it, against the relaysim program on COM1.

  bench/corvane_app/run.py [--build build] [--runs 7] [--poll-seconds 10]

Needs Xvfb and xwininfo (scripts/setup --bench installs both). Starts its own X server (Xvfb picks a free
display number), a simulated board (address 1, mixed relays) behind COM1 of a private port map, and
then, several times each:
  - the real Corvane: time from exec to its window being viewable (polled with xwininfo);
  - corvane_app_probe (the same dialog code): time from exec to the dialog exposed, resident
    memory when shown and after polling, CPU of the whole process while polling.
Prints the medians (and min/max) as a table and as one JSON line.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CAPTION = "16路测试软件V8.1"


def start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns (process, number) once it accepts clients.

    -noreset: by default the server resets when its last client leaves and refuses the next
    one for a moment, which is exactly what starting the program again and again does.
    """
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x800x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise SystemExit("Xvfb did not start")
    return xvfb, int(number)


def wait_for(pred, timeout, step=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def viewable(env):
    r = subprocess.run(["xwininfo", "-name", CAPTION], env=env, capture_output=True, text=True)
    return r.returncode == 0 and "IsViewable" in r.stdout


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--poll-seconds", type=float, default=10.0)
    args = ap.parse_args()

    corvane = os.path.abspath(os.path.join(args.build, "corvane", "Corvane"))
    probe = os.path.abspath(os.path.join(args.build, "bench", "corvane_app", "corvane_app_probe"))
    relaysim = os.path.abspath(os.path.join(args.build, "tools", "relaysim", "relaysim"))
    for exe in (corvane, probe, relaysim):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"missing {exe}: build Corvane, corvane_app_probe and relaysim first")

    mapdir = tempfile.mkdtemp(prefix="corvane-bench-")
    procs = []
    try:
        xvfb, display = start_xvfb()
        procs.append(xvfb)
        env = dict(os.environ, DISPLAY=f":{display}", RELAYBOARD_PORTS=mapdir)
        env.pop("QT_QPA_PLATFORM", None)
        sim = subprocess.Popen([relaysim, "--port", "COM1", "--map-dir", mapdir, "--board", "1:0x9C35"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        if not wait_for(lambda: os.path.lexists(os.path.join(mapdir, "COM1")), 10, 0.05):
            raise SystemExit("relaysim did not put COM1 into the port map")

        real_start = []
        for _ in range(args.runs):
            t0 = time.monotonic()
            p = subprocess.Popen([corvane], env=env, stdout=subprocess.DEVNULL)
            ok = wait_for(lambda: viewable(env), 20)
            t1 = time.monotonic()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            wait_for(lambda: not viewable(env), 5)
            if not ok:
                raise SystemExit("Corvane's window did not show")
            real_start.append((t1 - t0) * 1000)

        probe_start, rss_shown, rss_poll, cpu = [], [], [], []
        for _ in range(args.runs):
            t0 = time.monotonic_ns()
            r = subprocess.run([probe, "--poll-seconds", str(args.poll_seconds)], env=env,
                               capture_output=True, text=True, timeout=args.poll_seconds + 60)
            line = next((l for l in r.stdout.splitlines() if l.startswith("{")), None)
            if r.returncode != 0 or line is None:
                raise SystemExit(f"probe failed ({r.returncode}): {r.stdout}{r.stderr}")
            rec = json.loads(line)
            probe_start.append((rec["shown_ns"] - t0) / 1e6)
            rss_shown.append(rec["rss_kb_shown"] / 1024)
            rss_poll.append(rec["rss_kb_polling"] / 1024)
            cpu.append(rec["cpu_pct"])

        result = {
            "startup_to_viewable_ms (Corvane, xwininfo)": summary(real_start),
            "startup_to_exposed_ms (probe)": summary(probe_start),
            "rss_mib_shown": summary(rss_shown),
            "rss_mib_polling": summary(rss_poll),
            "cpu_pct_polling": summary(cpu),
        }
        print(f"{'measure':45} {'median':>9} {'min':>9} {'max':>9}   runs")
        for name, s in result.items():
            print(f"{name:45} {s['median']:9.2f} {s['min']:9.2f} {s['max']:9.2f}   {s['n']}")
        print(json.dumps(result))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(mapdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
