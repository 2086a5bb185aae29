#!/usr/bin/env python3
"""Every TOML example of the README passes `relayd --check-config` as printed, so that a
user's first copy works: without errors and without warnings. A fragment without [[lines]] is
completed with the first example's lines (relayd needs one); the files an example names
(password files, tokens, certificates, keys) are created in a temporary folder, readable by
their owner alone, and the example's paths point there; COM names go through an empty port
map of that folder, so the machine's own map plays no part.
Arguments: SOURCE_DIR BUILD_DIR."""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

ROOT, BUILD = sys.argv[1], sys.argv[2]
RELAYD = os.path.join(BUILD, "tools/relayd/relayd")

FILE_KEY = re.compile(r'^(\s*)(\w+_file)(\s*=\s*")([^"]+)(")', re.MULTILINE)


def toml_blocks(text):
    """(line number of the fence, block text) for every ```toml block."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```toml":
            start = i + 1
            j = start
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            out.append((i + 1, "\n".join(lines[start:j]) + "\n"))
            i = j
        i += 1
    return out


def content_for(key):
    if key == "key_file":
        # The checker reads the armour only (a passphrase is refused); no key is needed.
        return "-----BEGIN PRIVATE KEY-----\nTUFERSBVUCBGT1IgQSBDSEVDSyBPTkxZ\n-----END PRIVATE KEY-----\n"
    if key in ("ca_file", "cert_file"):
        return "-----BEGIN CERTIFICATE-----\nTUFERSBVUCBGT1IgQSBDSEVDSyBPTkxZ\n-----END CERTIFICATE-----\n"
    return secrets.token_hex(16) + "\n"  # a password or a token: long enough for either


def prepare(block, folder, first_lines):
    """The example as a file in folder, its named files created there."""
    if not re.search(r"^\s*\[\[lines\]\]", block, re.MULTILINE):
        block += "\n" + first_lines

    def move(m):
        indent, key, eq, path, close = m.groups()
        local = os.path.join(folder, os.path.basename(path))
        if not os.path.exists(local):
            with open(local, "w") as f:
                f.write(content_for(key))
            os.chmod(local, 0o600)
        return f"{indent}{key}{eq}{local}{close}"

    # Only keys in force (a commented line's path is not read by relayd).
    block = FILE_KEY.sub(move, block)
    path = os.path.join(folder, "relayd.toml")
    with open(path, "w") as f:
        f.write(block)
    os.chmod(path, 0o600)
    return path


def main():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    blocks = toml_blocks(readme)
    # The configuration, operator safety and web page examples at least: a test that found no
    # block would pass on anything.
    assert len(blocks) >= 3, f"only {len(blocks)} TOML blocks found in the README"
    first = blocks[0][1]
    at = re.search(r"^\[\[lines\]\]", first, re.MULTILINE)
    assert at, "the README's first TOML example has no [[lines]]"
    first_lines = first[at.start():]
    failures = []
    tmp = tempfile.mkdtemp(prefix="readme-config-test.")
    try:
        for n, (line, block) in enumerate(blocks):
            folder = os.path.join(tmp, f"example-{n}")
            os.makedirs(os.path.join(folder, "ports"))
            os.chmod(folder, 0o700)
            path = prepare(block, folder, first_lines)
            env = dict(os.environ, RELAYBOARD_PORTS=os.path.join(folder, "ports"))
            r = subprocess.run([RELAYD, "--check-config", path], env=env, capture_output=True, text=True, timeout=60)
            print(f"README.md:{line}: exit {r.returncode}\n{r.stdout}{r.stderr}")
            if r.returncode != 0 or ": OK," not in r.stdout:
                failures.append(f"README.md:{line}: the example fails --check-config:\n{r.stderr}")
            elif "warning:" in r.stderr:
                failures.append(f"README.md:{line}: the example passes with warnings:\n{r.stderr}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)
    print(f"{len(blocks)} TOML examples of the README pass --check-config")


if __name__ == "__main__":
    main()
