#!/usr/bin/env python3
"""Makes the wine prefix the Windows tests share (wineboot, the Chinese font) and starts its
wineserver, so that the tests after it find both ready.

    prepare_prefix.py WINEPREFIX
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Wine  # noqa: E402

if __name__ == "__main__":
    Wine(sys.argv[1]).ensure()
    print("wine prefix ready:", sys.argv[1])
