#!/usr/bin/env python3
"""Runs a Windows test program under wine with COM<n> leading to the board simulator: the
test finds the port's name in RELAY_TEST_COM and the simulator's control pipe (as a Windows
path) in RELAY_TEST_CONTROL.

    with_sim.py RELAYSIM WINEPREFIX COM_NUMBER BOARD[,BOARD...] -- EXE [ARGS...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Sim, Wine  # noqa: E402


def main():
    relaysim, prefix, com, boards = sys.argv[1:5]
    if sys.argv[5] != "--":
        raise SystemExit("with_sim.py: -- before the program")
    exe, args = sys.argv[6], sys.argv[7:]
    wine = Wine(prefix)
    wine.ensure()
    sim = Sim(relaysim, boards.split(","))
    try:
        wine.map_com(int(com), sim.device)
        # Wine's drive Z: is the Linux root.
        control = "Z:" + sim.control_path.replace("/", "\\")
        r = wine.run(exe, args, timeout=600,
                     env={"RELAY_TEST_COM": f"COM{com}", "RELAY_TEST_CONTROL": control})
        sys.stdout.write(r.stdout.decode(errors="replace"))
        sys.stderr.write(r.stderr.decode(errors="replace"))
        return r.returncode
    finally:
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
