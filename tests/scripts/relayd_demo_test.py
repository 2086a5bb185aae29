#!/usr/bin/env python3
"""The relayd demo as the README prints it: `scripts/run relayd`, then the printed
mosquitto_sub and mosquitto_pub commands, the page and the curl command, then Ctrl+C. Passes when the switch command turns
channel 2 of board 1 on as seen by the watch command, the start shows no broker warning, and
no process of the demo is left after SIGINT."""
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT, BUILD = sys.argv[1], sys.argv[2]


class Lines:
    """Collects a pipe's lines on a thread, so waits can have deadlines."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, seconds, what):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {seconds} s; seen:\n" + "\n".join(self.lines))
                self.cond.wait(left)


def demo_processes(tmp, pgid):
    """Processes that belong to the demo: its process group, or anything started with a path
    in the demo's private temporary folder (mosquitto runs in a session of its own)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            if os.getpgid(int(pid)) == pgid or tmp in cmdline:
                found.append(f"{pid}: {cmdline}")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return found


def main():
    tmp = tempfile.mkdtemp(prefix="relayd-demo-test.")
    # The demo's relayd keeps its state where a user's would: here, under the run's folder.
    env = dict(os.environ, TMPDIR=tmp, RELAY_BUILD_DIR=BUILD, XDG_STATE_HOME=os.path.join(tmp, "state"))
    # Its own process group, as a shell gives a job: Ctrl+C goes to the whole group.
    demo = subprocess.Popen([os.path.join(ROOT, "scripts/run"), "relayd"], cwd=ROOT, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    out = Lines(demo.stdout)
    watch = None
    try:
        watch_cmd = out.wait_for(lambda l: "watch:" in l and "mosquitto_sub" in l, 300, "watch command")
        switch_cmd = out.wait_for(lambda l: "switch:" in l and "mosquitto_pub" in l, 5, "switch command")
        watch_argv = shlex.split(watch_cmd.split("watch:", 1)[1])
        switch_argv = shlex.split(switch_cmd.split("switch:", 1)[1])
        # The printed switch command turns channel 2 of board 1 on; its state topic is the
        # command topic without "/set".
        topic = switch_argv[switch_argv.index("-t") + 1]
        assert topic.endswith("/set"), switch_cmd
        state_topic = topic[: -len("/set")]

        watch = subprocess.Popen(watch_argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = Lines(watch.stdout)
        seen.wait_for(lambda l: l == f"{state_topic} OFF", 20, f"'{state_topic} OFF' before the switch")
        subprocess.run(switch_argv, check=True, timeout=20)
        seen.wait_for(lambda l: l == f"{state_topic} ON", 20, f"'{state_topic} ON' after the switch")

        # The page the demo prints answers, and the printed API command switches.
        page = out.wait_for(lambda l: "page:" in l and "http://" in l, 5, "page address")
        url = page.split("page:", 1)[1].strip()
        with urllib.request.urlopen(url, timeout=20) as r:
            assert r.status == 200 and b"relayd" in r.read(), url
        api_cmd = out.wait_for(lambda l: "api:" in l and "curl" in l, 5, "API command")
        api = subprocess.run(shlex.split(api_cmd.split("api:", 1)[1]), capture_output=True, timeout=20)
        assert api.returncode == 0 and b'"command":"channel 2 ON"' in api.stdout, api

        warnings = [l for l in out.lines if "cannot reach the broker" in l]
        assert not warnings, "the demo's start shows a broker warning:\n" + "\n".join(warnings)

        os.killpg(demo.pid, signal.SIGINT)
        try:
            demo.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("scripts/run relayd did not end within 20 s of Ctrl+C")
        deadline = time.monotonic() + 10
        left = demo_processes(tmp, demo.pid)
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = demo_processes(tmp, demo.pid)
        assert not left, "processes of the demo left after Ctrl+C:\n" + "\n".join(left)
        print("demo: switched", state_topic, "and stopped cleanly; exit status", demo.returncode)
    finally:
        if watch:
            watch.kill()
            watch.wait()
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()


if __name__ == "__main__":
    main()
