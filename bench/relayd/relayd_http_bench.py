#!/usr/bin/env python3
"""relayd's HTTP front measured from outside: relayd (web only) on four simulated lines of eight
boards (32 boards, poll 200 ms) and a fifth, idle line of one board, relaysim as separate
programs, everything on 127.0.0.1.

  HTTP switch request -> 200 confirmed            (median, p90 over the requests of a run), on
  a busy line (eight boards keep it about 83 % busy with polls: a request mostly waits for the
  poll on the wire first) and on the idle line; beside it relayd's own time from the request
  taken to the board's confirmation (its log), which tells the front's share from the line's
  change on the board -> event on an event stream (includes the wait for the next poll)
  relayd's CPU (share of one core) and RSS: the lines alone, then with 100 open event streams,
  idle and with a change every 0.5 s
  per board change (many of them, the idle rate of the same window subtracted): relayd's CPU
  and context switches (every thread's), with no stream and with 100 streams
  what 100 streams add: RSS, and idle CPU (from the threads' ns counts); a fresh relayd per run
  page load to first lamps in headless chromium  (skipped without chromium)

Each figure is printed per run and as the median of the runs.
Usage: relayd_http_bench.py BUILD_DIR [RUNS]"""
import json
import random
import os
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
LINES, BOARDS = 4, 8
IDLE_LINE = LINES + 1  # one board: the line is free for a command almost always
HZ = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_until(pred, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.02)
    raise SystemExit(f"bench: not within {seconds} s: {what}")


class Rig:
    def __init__(self, tmp):
        self.tmp, self.procs = tmp, []
        self.ports = os.path.join(tmp, "ports")
        os.mkdir(self.ports)
        env = dict(os.environ, RELAYBOARD_PORTS=self.ports)
        self.controls = []
        for n in range(1, IDLE_LINE + 1):
            ctl = os.path.join(tmp, f"ctl{n}")
            argv = [os.path.join(BUILD, "tools/relaysim/relaysim"), "--port", f"COM{n}", "--map-dir", self.ports,
                    "--control", ctl]
            for a in range(1, (BOARDS if n <= LINES else 1) + 1):
                argv += ["--board", f"{a}:0x0000"]
            self.procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.controls.append(ctl)
        wait_until(lambda: all(os.path.exists(os.path.join(self.ports, f"COM{n}")) for n in range(1, IDLE_LINE + 1)),
                   "relaysim port entries")
        self.port = free_port()
        conf = os.path.join(tmp, "relayd.toml")
        with open(conf, "w") as f:
            f.write(f"[http]\nport = {self.port}\nmax_connections = 200\nmax_connections_per_client = 200\n"
                    "max_event_streams = 150\n\n[state]\npath = \"relayd.db\"\n")
            for n in range(1, IDLE_LINE + 1):
                f.write(f'\n[[lines]]\nname = "line{n}"\nport = "COM{n}"\npoll_interval_ms = 200\n')
                for a in range(1, (BOARDS if n <= LINES else 1) + 1):
                    f.write(f"[[lines.boards]]\naddress = {a}\n")
        self.log = os.path.join(tmp, "relayd.log")
        with open(self.log, "w") as log:
            self.relayd = subprocess.Popen([os.path.join(BUILD, "tools/relayd/relayd"), "--config", conf],
                                           env=env, stdout=log, stderr=log)
        self.procs.append(self.relayd)
        self.url = f"http://127.0.0.1:{self.port}"
        wait_until(self.all_online, "all 33 boards online")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=20) as r:
            return json.loads(r.read())

    def all_online(self):
        try:
            doc = self.get("/api/v1/lines")
        except OSError:
            return False
        return all(b["online"] for l in doc["lines"] for b in l["boards"])

    def put(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="PUT",
                                     headers={"Content-Type": "application/json", "X-Requested-With": "bench"})
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status

    def confirm_ms(self, line):
        """relayd's own times, request taken to confirmed, of the HTTP commands on a line so far
        (its log, in whole ms)."""
        out = []
        with open(self.log) as f:
            for text in f:
                if f"on line {line} from http" in text and "confirmed" in text and " after " in text:
                    out.append(int(text.rsplit(" after ", 1)[1].split()[0]))
        return out

    def sim(self, line, command):
        with open(self.controls[line - 1], "w") as f:
            f.write(command + "\n")

    def cpu_seconds(self):
        with open(f"/proc/{self.relayd.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ

    def rss_mb(self):
        with open(f"/proc/{self.relayd.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu_ns(self):
        """CPU time of every thread alive now, in ns (the tick count of stat is too coarse for
        the share of one change)."""
        n = 0
        task = f"/proc/{self.relayd.pid}/task"
        for t in os.listdir(task):
            try:
                with open(f"{task}/{t}/schedstat") as f:
                    n += int(f.read().split()[0])
            except OSError:
                pass
        return n

    def ctxt_switches(self):
        """Voluntary and involuntary switches of every thread alive now."""
        n = 0
        task = f"/proc/{self.relayd.pid}/task"
        for t in os.listdir(task):
            try:
                with open(f"{task}/{t}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            n += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile
        return n

    def close(self):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


class Streams:
    """n event streams read on one thread; records when each text first appears on stream 0."""

    def __init__(self, port, n):
        self.sel = selectors.DefaultSelector()
        self.socks, self.first = [], ""
        self.cond = threading.Condition()
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /api/v1/events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, len(self.socks))
            self.socks.append(s)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                if key.data == 0 and data:
                    with self.cond:
                        self.first += data.decode(errors="replace")
                        self.cond.notify_all()

    def wait_for(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        with self.cond:
            while text not in self.first:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"bench: no {text!r} on the event stream")
                self.cond.wait(left)
        return time.monotonic()

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]


def per_change(rig, changes=60, period=0.2):
    """CPU (ms) and context switches that one board change costs relayd: an idle window first,
    then the same length with a change every period, the idle rate taken off."""
    window = changes * period
    c0, x0, t0 = rig.cpu_ns(), rig.ctxt_switches(), time.monotonic()
    time.sleep(window)
    idle_cpu, idle_x, idle_t = rig.cpu_ns() - c0, rig.ctxt_switches() - x0, time.monotonic() - t0
    c0, x0, t0 = rig.cpu_ns(), rig.ctxt_switches(), time.monotonic()
    for i in range(changes):
        rig.sim(1, f"set 1 {0x100 | (i & 0xFF)}")
        time.sleep(period)
    busy_t = time.monotonic() - t0
    cpu = rig.cpu_ns() - c0 - idle_cpu * busy_t / idle_t
    x = rig.ctxt_switches() - x0 - idle_x * busy_t / idle_t
    return cpu / 1e6 / changes, x / changes


def idle_share(rig, seconds):
    """relayd's CPU over a quiet window, in % of one core (from the threads' ns counts)."""
    c0, t0 = rig.cpu_ns(), time.monotonic()
    time.sleep(seconds)
    return 100 * (rig.cpu_ns() - c0) / 1e9 / (time.monotonic() - t0)


def run_once(rig):
    out = {}
    # HTTP switch -> 200 confirmed: requests as a person makes them, at times that fall anywhere
    # in the line's poll cycle (its idle line: only polls to wait for); then back to back, where
    # each request finds the line on the poll that the one before put off.
    lat, burst, idle = [], [], []
    gaps = random.Random(7)
    for i in range(40):
        time.sleep(gaps.uniform(0.05, 0.25))
        t = time.monotonic()
        assert rig.put(f"/api/v1/lines/line1/boards/{1 + i % BOARDS}/channels/{1 + i % 16}", {"on": i % 32 < 16}) == 200
        lat.append(1000 * (time.monotonic() - t))
    inside = rig.confirm_ms("line1")
    for i in range(40):
        time.sleep(gaps.uniform(0.05, 0.25))
        t = time.monotonic()
        assert rig.put(f"/api/v1/lines/line{IDLE_LINE}/boards/1/channels/{1 + i % 16}", {"on": i % 32 < 16}) == 200
        idle.append(1000 * (time.monotonic() - t))
    inside_idle = rig.confirm_ms(f"line{IDLE_LINE}")
    for i in range(40):
        t = time.monotonic()
        assert rig.put(f"/api/v1/lines/line1/boards/{1 + i % BOARDS}/channels/{1 + i % 16}", {"on": i % 32 >= 16}) == 200
        burst.append(1000 * (time.monotonic() - t))
    out["switch_ms_median"], out["switch_ms_p90"] = statistics.median(lat), pct(lat, 0.9)
    out["switch_back_to_back_ms_median"] = statistics.median(burst)
    out["switch_relayd_ms_median"] = statistics.median(inside) if inside else float("nan")
    out["switch_idle_line_ms_median"] = statistics.median(idle)
    out["switch_idle_line_relayd_ms_median"] = statistics.median(inside_idle) if inside_idle else float("nan")

    # A change on the board -> the event on a stream.
    st = Streams(rig.port, 1)
    st.wait_for("event: snapshot")
    ev = []
    for i in range(20):
        mask = 0x4000 | i
        t = time.monotonic()
        rig.sim(2, f"set 3 {mask}")
        ev.append(1000 * (st.wait_for(f'"line":"line2","mask":{mask}') - t))
    st.close()
    out["change_to_event_ms_median"], out["change_to_event_ms_p90"] = statistics.median(ev), pct(ev, 0.9)

    # The lines alone (no stream open), then 100 open event streams.
    c0, t0 = rig.cpu_seconds(), time.monotonic()
    time.sleep(5)
    out["no_streams_cpu_pct"] = 100 * (rig.cpu_seconds() - c0) / (time.monotonic() - t0)
    out["no_streams_rss_mb"] = rig.rss_mb()
    no_streams_idle = idle_share(rig, 10)
    out["change_no_streams_cpu_ms"], out["change_no_streams_ctxt"] = per_change(rig)
    st = Streams(rig.port, 100)
    st.wait_for("event: snapshot")
    wait_until(lambda: len(st.first) > 0, "streams")
    time.sleep(1)  # let the 100 connections settle before the measured window
    c0, t0 = rig.cpu_seconds(), time.monotonic()
    time.sleep(10)
    out["idle_100_streams_cpu_pct"] = 100 * (rig.cpu_seconds() - c0) / (time.monotonic() - t0)
    out["idle_100_streams_rss_mb"] = rig.rss_mb()
    out["streams_100_rss_growth_mb"] = out["idle_100_streams_rss_mb"] - out["no_streams_rss_mb"]
    out["streams_100_idle_cpu_extra_pct"] = idle_share(rig, 10) - no_streams_idle
    out["change_100_streams_cpu_ms"], out["change_100_streams_ctxt"] = per_change(rig)
    c0, t0 = rig.cpu_seconds(), time.monotonic()
    for i in range(20):
        rig.sim(1, f"set 1 {i}")
        time.sleep(0.5)
    out["changing_100_streams_cpu_pct"] = 100 * (rig.cpu_seconds() - c0) / (time.monotonic() - t0)
    out["changing_100_streams_rss_mb"] = rig.rss_mb()
    st.close()
    return out


def page_load(rig):
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        return None
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    tmp = tempfile.mkdtemp(prefix="relayd-bench-chromium.")
    opts = webdriver.ChromeOptions()
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={tmp}"]:
        opts.add_argument(flag)
    d = webdriver.Chrome(service=Service(driver), options=opts)
    times = []
    try:
        for _ in range(5):
            d.get("about:blank")
            t = time.monotonic()
            d.get(rig.url + "/")
            while not d.find_elements(By.CSS_SELECTOR, "#lamp-line4-8-16[data-state='off']"):
                time.sleep(0.005)
            times.append(1000 * (time.monotonic() - t))
    finally:
        d.quit()
        shutil.rmtree(tmp, ignore_errors=True)
    return times


# Goals, and the figures of the thread-per-connection front they replace.
GOALS = {
    "switch_ms_median": "goal <= 1.5 x one exchange (~30 ms); before 28.8",
    "switch_back_to_back_ms_median": "one poll and one command exchange: ~2 x one exchange",
    "switch_relayd_ms_median": "inside relayd: the poll in flight, then the command's exchange",
    "switch_idle_line_ms_median": "goal <= 1.5 x one exchange (~30 ms) on an idle line",
    "streams_100_rss_growth_mb": "goal <= 2; before 5-8.3",
    "streams_100_idle_cpu_extra_pct": "goal within 0.1 of none",
    "change_no_streams_cpu_ms": "before 1.0",
    "change_100_streams_cpu_ms": "goal <= 2; before 6.2",
    "change_100_streams_ctxt": "before 123",
}


def main():
    results = []
    # A fresh relayd per run: what 100 streams cost in memory shows only in a process that never
    # had them (a freed thread leaves its arena behind).
    for r in range(RUNS):
        tmp = tempfile.mkdtemp(prefix="relayd-http-bench.")
        rig = Rig(tmp)
        try:
            res = run_once(rig)
        finally:
            rig.close()
            shutil.rmtree(tmp, ignore_errors=True)
        print(f"run {r + 1}: " + ", ".join(f"{k} {v:.2f}" for k, v in res.items()), flush=True)
        results.append(res)
    tmp = tempfile.mkdtemp(prefix="relayd-http-bench.")
    rig = Rig(tmp)
    try:
        loads = page_load(rig)
    finally:
        rig.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"medians of {RUNS} runs (32 boards on 4 lines and 1 on an idle line, poll 200 ms):")
    for k in results[0]:
        goal = f"   ({GOALS[k]})" if k in GOALS else ""
        print(f"  {k}: {statistics.median(r[k] for r in results):.2f}{goal}")
    if loads:
        print(f"  page_load_to_first_lamps_ms (median of {len(loads)}): {statistics.median(loads):.0f}")
    else:
        print("  page load: chromium not installed, not measured")


if __name__ == "__main__":
    main()
