#!/usr/bin/env python3
"""The Windows zip holds what a user unpacks and starts, and nothing meant for Linux: the six
windows and relayctl as Windows programs, and the README, in one folder.

    zip_test.py BUILD_DIR
"""
import glob
import os
import sys
import zipfile

EXPECTED = {"Corvane.exe", "MirelleV7.3.exe", "MirelleV7.2.exe", "MirelleV7.21.exe", "MirelleV6.exe",
            "BrisoltV1.exe", "relayctl.exe", "README.txt"}


def main():
    zips = sorted(glob.glob(os.path.join(sys.argv[1], "relayboard-*-win64.zip")), key=os.path.getmtime)
    assert zips, "no zip: scripts/build-windows makes it"
    with zipfile.ZipFile(zips[-1]) as z:
        files = [i for i in z.infolist() if not i.is_dir()]
        folder = os.path.splitext(os.path.basename(zips[-1]))[0]
        names = {i.filename for i in files}
        wanted = {f"{folder}/{n}" for n in EXPECTED}
        assert names == wanted, f"missing {sorted(wanted - names)}, unexpected {sorted(names - wanted)}"
        for i in files:
            head = z.read(i.filename)[:2]
            if i.filename.endswith(".exe"):
                assert head == b"MZ", f"{i.filename} is no Windows program"
                # Its version resource, which names the file it belongs to.
                data = z.read(i.filename)
                name = os.path.basename(i.filename)
                for text in ("VS_VERSION_INFO", name):
                    assert text.encode("utf-16-le") in data, f"{name}: no '{text}' in its version resource"
        readme = z.read(f"{folder}/README.txt").decode("utf-8")
        assert "placeholder" not in readme and "COM" in readme, "the README for Windows users is not written"
        print(f"{os.path.basename(zips[-1])}: {len(files)} files, "
              f"{sum(i.file_size for i in files) / 1e6:.1f} MB unpacked, {os.path.getsize(zips[-1]) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
