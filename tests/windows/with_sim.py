#!/usr/bin/env python3
"""Runs a Windows test program under wine with COM<n> leading to the board simulator: the
test finds the port's name in RELAY_TEST_COM and the simulator's control pipe (as a Windows
path) in RELAY_TEST_CONTROL. COM<n+1> leads to a plain file, named in RELAY_TEST_NOT_A_PORT:
a COM name that opens but is no serial port.

    with_sim.py RELAYSIM WINEPREFIX COM_NUMBER BOARD[,BOARD...] -- EXE [ARGS...]
"""
import os
import sys
import tempfile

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
    plain = tempfile.NamedTemporaryFile(prefix="relayboard-not-a-port-")
    try:
        wine.map_com(int(com), sim.device)
        wine.map_com(int(com) + 1, plain.name)
        # Wine's drive Z: is the Linux root.
        control = "Z:" + sim.control_path.replace("/", "\\")
        r = wine.run(exe, args, timeout=600,
                     env={"RELAY_TEST_COM": f"COM{com}", "RELAY_TEST_CONTROL": control,
                          "RELAY_TEST_NOT_A_PORT": f"COM{int(com) + 1}"})
        sys.stdout.write(r.stdout.decode(errors="replace"))
        sys.stderr.write(r.stderr.decode(errors="replace"))
        return r.returncode
    finally:
        sim.stop()
        plain.close()


if __name__ == "__main__":
    sys.exit(main())
