#!/usr/bin/env python3
"""Runs a Windows test program under wine in the tests' prefix (made on first use).

    run_wine.py WINEPREFIX EXE [ARGS...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Wine  # noqa: E402


def main():
    prefix, exe, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    wine = Wine(prefix)
    wine.ensure()
    r = wine.run(exe, args, timeout=900)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    sys.stderr.write(r.stderr.decode(errors="replace"))
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
