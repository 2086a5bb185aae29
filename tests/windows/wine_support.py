"""What the Windows tests share: a wine prefix with a Chinese font, COM ports mapped to the
simulator's pseudo-terminals, the board simulator (the Linux relaysim) with its log and control
pipe, and the screen under Xvfb (window lookup, keys and clicks through xdotool, screenshots).

Every wait has a deadline; nothing sleeps and hopes."""
import json
import os
import shutil
import subprocess
import tempfile
import time

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"


def wait_until(predicate, seconds, what, step=0.02):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(step)


class Wine:
    """A wine prefix of its own. The first use makes it (wineboot) and gives it the Chinese
    font; the wineserver's own chatter goes to a log file, not into the test's output."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server = None

    def ensure(self):
        marker = os.path.join(self.prefix, ".relayboard-ready")
        if not os.path.exists(marker):
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.command(["wineserver", "-w"], timeout=120)
            fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
            os.makedirs(fonts, exist_ok=True)
            link = os.path.join(fonts, os.path.basename(FONT))
            if os.path.exists(FONT) and not os.path.lexists(link):
                os.symlink(FONT, link)
            # Smoothed glyphs, as a Windows desktop draws them: small Chinese text stays legible.
            for name, kind, value in (("FontSmoothing", "REG_SZ", "2"), ("FontSmoothingType", "REG_DWORD", "2")):
                self.command(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", name, "/t", kind,
                              "/d", value, "/f"])
            open(marker, "w").close()
        if self.server is None and subprocess.run(["wineserver", "-k0"], env=self.env,
                                                   stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL).returncode != 0:
            # None running yet: one that stays while the tests run, its messages in the log.
            log = open(os.path.join(self.prefix, "wineserver.log"), "ab")
            self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                           stdout=log, stderr=log, start_new_session=True)

    def command(self, argv, timeout=60, check=True):
        with tempfile.TemporaryFile() as out:
            r = subprocess.run(argv, env=self.env, timeout=timeout, check=check, stdout=out,
                               stderr=subprocess.STDOUT)
            out.seek(0)
            r.stdout = out.read()
            return r

    def map_com(self, number, device):
        """COM<number> opens device: in the registry for wine's next start and as the
        dosdevices link that a running wine resolves."""
        self.command(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", f"COM{number}",
                      "/t", "REG_SZ", "/d", device, "/f"])
        link = os.path.join(self.prefix, "dosdevices", f"com{number}")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)

    def start(self, exe, args=(), env=None, **kwargs):
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.Popen(["wine", exe, *args], env=run_env, **kwargs)

    def run(self, exe, args=(), timeout=60, env=None):
        """Runs a program to its end: its exit status and output. The output goes through files,
        not pipes: a wine service started on the way keeps a pipe open, and reading it to its
        end would never end."""
        run_env = dict(self.env)
        run_env.update(env or {})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(["wine", exe, *args], env=run_env, stdout=out, stderr=err)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        if self.server is not None:
            self.server.wait(timeout=60)
            self.server = None


class Sim:
    """relaysim on a pseudo-terminal, with a control pipe and a JSON-lines log."""

    def __init__(self, relaysim, boards, extra=()):
        self.dir = tempfile.mkdtemp(prefix="relaysim-wine.")
        self.control_path = os.path.join(self.dir, "control")
        self.log_path = os.path.join(self.dir, "frames.jsonl")
        self.summary_path = os.path.join(self.dir, "summary.json")
        argv = [relaysim, "--port", "COM1", "--map-dir", self.dir, "--control", self.control_path,
                "--log", self.log_path, "--summary-json"]
        for board in boards:
            argv += ["--board", board]
        argv += list(extra)
        self.out = open(self.summary_path, "wb")
        self.err = open(os.path.join(self.dir, "relaysim.log"), "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err)
        entry = os.path.join(self.dir, "COM1")
        wait_until(lambda: os.path.lexists(entry) and os.path.exists(self.control_path), 10,
                   "relaysim's port entry")
        self.device = os.readlink(entry)

    def control(self, line):
        with open(self.control_path, "w") as fifo:
            fifo.write(line + "\n")

    def records(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def frames_to_board(self):
        return [r for r in self.records() if r.get("dir") == "to_board" and r.get("kind") == "frame"]

    def stop(self):
        """Ends the simulator; its summary (poll periods and more) as a dict."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
        self.out.close()
        self.err.close()
        try:
            with open(self.summary_path) as f:
                text = f.read().strip().splitlines()
            return json.loads(text[-1]) if text else {}
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class Screen:
    """The X display the programs draw on: windows by title, keys, clicks, screenshots."""

    def __init__(self, display=None):
        self.env = dict(os.environ)
        if display:
            self.env["DISPLAY"] = display

    def xdotool(self, *args, check=True):
        r = subprocess.run(["xdotool", *args], env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)}: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    def windows(self, title):
        out = self.xdotool("search", "--onlyvisible", "--name", title, check=False)
        return [int(w) for w in out.split()]

    def window(self, title, seconds=60):
        return wait_until(lambda: (self.windows(title) or [None])[0], seconds, f"a window '{title}'", 0.1)

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", str(window))
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def key(self, window, *keys):
        self.xdotool("windowactivate", "--sync", str(window), check=False)
        self.xdotool("windowfocus", "--sync", str(window), check=False)
        for k in keys:
            self.xdotool("key", "--window", str(window), k)

    def click(self, x, y):
        # The pointer enters the window first and then moves onto the target, as a hand does:
        # a press without the motion before it may reach wine before it knows the pointer is
        # there.
        self.xdotool("mousemove", "--sync", str(x - 3), str(y - 3))
        self.xdotool("mousemove", "--sync", str(x), str(y))
        self.xdotool("click", "1")

    def shot(self, path, window=None):
        target = str(window) if window else "root"
        subprocess.run(["import", "-window", target, path], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def pixels(self, window):
        """The window's pixels as (width, height, rgb bytes)."""
        data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=self.env,
                              check=True, timeout=30, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout
        # P6 header: magic, width, height, maxval, then the raster.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        pos += 1
        return int(fields[1]), int(fields[2]), data[pos:]


def count_colours(rgb, colours):
    """How many pixels have each of the exact colours (the lamps' pure green, red, yellow)."""
    wanted = {bytes(c): name for name, c in colours.items()}
    counts = {name: 0 for name in colours}
    for i in range(0, len(rgb) - 2, 3):
        name = wanted.get(rgb[i:i + 3])
        if name:
            counts[name] += 1
    return counts


def colour_boxes(width, height, rgb, colour, min_side=6):
    """Bounding boxes of the solid areas of one colour (lamps, buttons), top to bottom, left to
    right: connected pixels of exactly that colour whose box is at least min_side wide and high."""
    target = bytes(colour)
    seen = bytearray(width * height)
    boxes = []
    for start in range(width * height):
        if seen[start] or rgb[start * 3:start * 3 + 3] != target:
            continue
        stack = [start]
        seen[start] = 1
        x0 = y0 = 10 ** 9
        x1 = y1 = -1
        while stack:
            p = stack.pop()
            x, y = p % width, p // width
            x0, x1, y0, y1 = min(x0, x), max(x1, x), min(y0, y), max(y1, y)
            for q in (p - 1 if x > 0 else -1, p + 1 if x + 1 < width else -1, p - width, p + width):
                if 0 <= q < width * height and not seen[q] and rgb[q * 3:q * 3 + 3] == target:
                    seen[q] = 1
                    stack.append(q)
        if x1 - x0 + 1 >= min_side and y1 - y0 + 1 >= min_side:
            boxes.append((x0, y0, x1 - x0 + 1, y1 - y0 + 1))
    boxes.sort(key=lambda b: (b[1], b[0]))
    return boxes


def process_cpu_seconds(pid):
    """User plus system CPU time of a Linux process (a wine program is one)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
