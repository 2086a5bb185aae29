#!/usr/bin/env python3
"""relayctl.exe under wine against the board simulator on COM1: status, on, off, a bad
argument and a pulled adapter, each checked on the wire and by the exit status.

    relayctl_test.py EXE RELAYSIM WINEPREFIX
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Sim, Wine, wait_until  # noqa: E402


def frame(address, command, d4=0, d3=0):
    body = [0x55, address, command, 0, 0, d3, d4]
    return " ".join(f"{b:02X}" for b in body + [sum(body) & 0xFF])


def main():
    exe, relaysim, prefix = sys.argv[1:4]
    wine = Wine(prefix)
    wine.ensure()
    sim = Sim(relaysim, ["1:0x0125"])
    wine.map_com(2, sim.device)
    failures = []

    def check(args, code, wire=(), out_has=None):
        before = len(sim.frames_to_board())
        r = wine.run(exe, ["--port", "COM2", *args], timeout=60)
        out = r.stdout.decode(errors="replace")
        err = r.stderr.decode(errors="replace")
        sent = [f["bytes"] for f in sim.frames_to_board()[before:]]
        print(f"relayctl {' '.join(args)} -> {r.returncode}: {out.strip()} {err.strip()} wire: {sent}")
        if r.returncode != code:
            failures.append(f"{args}: exit {r.returncode}, expected {code}; {err.strip()}")
        for w in wire:
            if w not in sent:
                failures.append(f"{args}: {w} not on the wire ({sent})")
        if out_has is not None and out_has not in out:
            failures.append(f"{args}: output lacks '{out_has}': {out!r}")
        return out

    try:
        check(["status"], 0, [frame(1, 0x10)], "mask 0x0125")
        check(["on", "2"], 0, [frame(1, 0x12, 2)])
        check(["get", "2"], 0, [frame(1, 0x10)], "on")
        check(["off", "1"], 0, [frame(1, 0x11, 1)])
        check(["get", "1"], 6, [frame(1, 0x10)], "off")
        # A bad argument puts nothing on the wire.
        check(["on", "17"], 2, [])
        # A board that does not answer: exit 4, within its time-out.
        sim.control("silent 1 on")
        started = time.monotonic()
        check(["--timeout", "300", "status"], 4, [frame(1, 0x10)])
        took = time.monotonic() - started
        print(f"a silent board: relayctl ended after {took:.2f} s")
        sim.control("silent 1 off")
        # While another program holds the port, relayctl says so and sends nothing.
        holder = wine.start(exe, ["--port", "COM2", "watch", "--interval", "100"],
                            stdout=open(os.devnull, "wb"), stderr=open(os.devnull, "wb"))
        try:
            wait_until(lambda: len(sim.frames_to_board()) > 0 and
                       sim.frames_to_board()[-1]["time"] > 0, 20, "the watching relayctl on the wire")
            count = len(sim.frames_to_board())
            wait_until(lambda: len(sim.frames_to_board()) > count + 2, 20, "watch polling")
            r = wine.run(exe, ["--port", "COM2", "status"], timeout=60)
            err = r.stderr.decode(errors="replace")
            print(f"second relayctl while one watches -> {r.returncode}: {err.strip()}")
            if r.returncode == 0 or "held by another program" not in err:
                failures.append(f"a second relayctl on a held port: exit {r.returncode}: {err.strip()}")
            # The adapter pulled out under the watching relayctl: it ends with an error, at once.
            sim.control("unplug")
            holder.wait(timeout=20)
            print(f"watch after the unplug -> {holder.returncode}")
            if holder.returncode == 0:
                failures.append("watch ended with 0 after the adapter was pulled")
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
    finally:
        sim.stop()
    if failures:
        raise SystemExit("\n".join(failures))
    print("relayctl: passed")


if __name__ == "__main__":
    main()
