#!/usr/bin/env python3
"""One Windows program under wine, on a COM port that leads to the board simulator, used the
way an operator uses it: open the port, watch the board, click, a board that falls silent, an
adapter pulled out. Checks what reaches the wire (the simulator's log) and what the window
shows (its pixels); leaves a screenshot.

    program_test.py PROGRAM EXE RELAYSIM WINEPREFIX OUTDIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import (Screen, Sim, Wine, colour_boxes, count_colours, process_cpu_seconds,  # noqa: E402
                          wait_until)

GREEN, RED, YELLOW = (0, 255, 0), (255, 0, 0), (255, 255, 0)
LAMP_COLOURS = {"green": GREEN, "red": RED, "yellow": YELLOW}


def frame(address, command, d1=0, d2=0, d3=0, d4=0):
    body = [0x55, address, command, d1, d2, d3, d4]
    return " ".join(f"{b:02X}" for b in body + [sum(body) & 0xFF])


def status_query(address):
    return frame(address, 0x10)


class Program:
    """The program's window on the screen and its process."""

    def __init__(self, wine, screen, exe, workdir):
        # A folder of its own, as an operator's copy: a name file is made beside the program.
        self.exe = os.path.join(workdir, os.path.basename(exe))
        shutil.copy(exe, self.exe)
        self.log = open(os.path.join(workdir, "program.log"), "wb")
        self.proc = wine.start(self.exe, cwd=workdir, stdout=self.log, stderr=self.log)
        self.screen = screen
        self.klass = os.path.basename(exe).lower()
        self.window = wait_until(self.visible_windows, 90, f"the window of {self.klass}", 0.2)[0]
        self.boxes_dismissed = 0

    def visible_windows(self):
        return [int(w) for w in self.screen.xdotool("search", "--onlyvisible", "--class", self.klass,
                                                    check=False).split()]

    def dismiss_start_box(self):
        """A console without its name file says so in a message box first; an operator
        answers it with Enter. Leaves self.window on the main window."""
        def main_window():
            found = None
            for w in self.visible_windows():
                try:
                    _, _, width, height = self.screen.geometry(w)
                except AssertionError:
                    continue  # gone meanwhile
                if height < 250:  # a box, not the window (both may be as narrow)
                    if w not in answered:
                        self.screen.key(w, "Return")
                        answered.add(w)
                    return None  # the main window counts once no box is left
                found = w
            return found
        answered = set()
        self.window = wait_until(main_window, 60, f"the main window of {self.klass}", 0.2)
        self.boxes_dismissed = len(answered)

    def boxes(self, colour, min_side=8):
        w, h, rgb = self.screen.pixels(self.window)
        return colour_boxes(w, h, rgb, colour, min_side)

    def colours(self):
        w, h, rgb = self.screen.pixels(self.window)
        return {name: len(colour_boxes(w, h, rgb, c, 8)) for name, c in LAMP_COLOURS.items()}

    def key(self, *keys):
        self.screen.key(self.window, *keys)

    def click_box(self, box):
        x, y, _, _ = self.screen.geometry(self.window)
        self.screen.click(x + box[0] + box[2] // 2, y + box[1] + box[3] // 2)

    def cpu_seconds(self):
        return process_cpu_seconds(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.screen.xdotool("windowclose", str(self.window), check=False)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def wait_for_frame(sim, text, seconds, after=0):
    try:
        return wait_until(lambda: any(f["bytes"] == text for f in sim.frames_to_board()[after:]), seconds,
                          f"the frame {text} on the wire")
    except AssertionError as e:
        others = sorted({f["bytes"] for f in sim.frames_to_board()[after:]})
        raise AssertionError(f"{e}; frames seen since: {others}")


def wait_for_queries(sim, address, count, seconds):
    wait_until(lambda: sum(f["bytes"] == status_query(address) for f in sim.frames_to_board()) >= count,
               seconds, f"{count} status queries to board {address}")


def expect_lamps(program, colour, count, seconds, what):
    """At least count solid boxes of the colour, and none of the other two lamp colours."""
    def ok():
        c = program.colours()
        others = sum(v for k, v in c.items() if k != colour)
        return c[colour] >= count and others == 0
    try:
        wait_until(ok, seconds, what, 0.2)
    except AssertionError:
        raise AssertionError(f"{what}; lamps seen: {program.colours()}")


def silent_board_turns_yellow_and_back(program, sim):
    sim.control("silent 1 on")
    expect_lamps(program, "yellow", 16, 20, "all sixteen lamps yellow for the silent board")
    sim.control("silent 1 off")
    expect_lamps_mixed(program, 16, 20, "the lamps back once the board answers")


def unplug_is_reported_once_without_a_spin(program, sim, screen, report_seen):
    sim.control("unplug")
    wait_until(report_seen, 20, "the pulled adapter reported", 0.2)
    # Settled: from here on the program must neither spin nor report again.
    time.sleep(0.5)
    cpu0, t0 = program.cpu_seconds(), time.monotonic()
    deadline = t0 + 3
    while time.monotonic() < deadline:
        time.sleep(0.1)
    used = (program.cpu_seconds() - cpu0) / (time.monotonic() - t0)
    print(f"CPU after the unplug: {used * 100:.1f} % of a core")
    assert used < 0.25, f"the program spins after the unplug: {used * 100:.0f} % of a core"
    return used


def corvane(program, sim, screen, out):
    # COM1 and address 1 are selected at start and channel 1 has the focus; the port button
    # follows the 16 channels and all on, all off in the tab order.
    program.key(*["Tab"] * 18, "space")
    wait_for_queries(sim, 1, 5, 30)
    expect_lamps_mixed(program, 16, 20, "the board's channels in green and red")
    screen.shot(os.path.join(out, "Corvane.png"), program.window)
    before = len(sim.frames_to_board())
    # Channel 1 is the top left button, and on: a click switches it off.
    buttons = sorted(program.boxes(GREEN) + program.boxes(RED), key=lambda b: (b[1], b[0]))
    program.click_box(buttons[0])
    wait_for_frame(sim, frame(1, 0x11, 0, 0, 0, 1), 10, before)
    silent_board_turns_yellow_and_back(program, sim)
    boxes = lambda: screen.windows("Application Error")  # noqa: E731
    unplug_is_reported_once_without_a_spin(program, sim, screen, lambda: len(boxes()) >= 1)
    assert len(boxes()) == 1, f"the unplug was reported {len(boxes())} times"
    screen.shot(os.path.join(out, "Corvane-unplugged.png"))


def expect_lamps_mixed(program, count, seconds, what):
    def ok():
        c = program.colours()
        return c["green"] + c["red"] >= count and c["yellow"] == 0
    try:
        wait_until(ok, seconds, what, 0.2)
    except AssertionError:
        raise AssertionError(f"{what}; lamps seen: {program.colours()}")


def reddish_pixels_at_bottom(program, rows):
    """Pixels of dark red text in the window's bottom rows, below the lamps: smoothed glyphs
    are shades between the text's colour and the background."""
    w, h, rgb = program.screen.pixels(program.window)
    count = 0
    for i in range(max(0, h - rows) * w * 3, len(rgb) - 2, 3):
        r, g, b = rgb[i], rgb[i + 1], rgb[i + 2]
        if r >= 100 and r - g >= 80 and r - b >= 80:
            count += 1
    return count


def console(name, program, sim, screen, out, jog=False):
    # A first start without name.txt is reported in a box, then the window opens (V6 keeps no
    # file and says nothing).
    program.dismiss_start_box()
    if name != "MirelleV6":
        assert program.boxes_dismissed >= 1, "no word about the missing name file"
    # The port number box has the focus and shows 1; the open button follows it.
    program.key("Tab", "space")
    wait_for_queries(sim, 1, 5, 30)
    expect_lamps_mixed(program, 16, 20, "the board's channels in green and red")
    screen.shot(os.path.join(out, f"{name}.png"), program.window)
    # Lamps by rows: channel 1 (on), 16, then 2 (off). A click on a green lamp switches the
    # channel off; V7.21 jogs a channel whose lamp is red.
    lamps = sorted(program.boxes(GREEN) + program.boxes(RED), key=lambda b: (b[1], b[0]))
    before = len(sim.frames_to_board())
    if jog:
        program.click_box(lamps[2])
        wait_for_frame(sim, frame(1, 0x21, 0, 0, 0xFA, 2), 10, before)  # jog time 0xFA, as on Linux
    else:
        program.click_box(lamps[0])
        wait_for_frame(sim, frame(1, 0x11, 0, 0, 0, 1), 10, before)
    silent_board_turns_yellow_and_back(program, sim)
    # The status text at the bottom right turns up in dark red (smoothed: shades of it).
    status = lambda: reddish_pixels_at_bottom(program, 40)  # noqa: E731
    assert status() == 0, "a status text before anything went wrong"
    unplug_is_reported_once_without_a_spin(program, sim, screen, lambda: status() > 0)
    screen.shot(os.path.join(out, f"{name}-unplugged.png"), program.window)


def brisolt(program, sim, screen, out):
    program.key("Tab", "space")
    for address in range(8):
        wait_for_queries(sim, address, 3, 30)
    expect_lamps_mixed(program, 128, 20, "all 128 lamps in green and red")
    screen.shot(os.path.join(out, "BrisoltV1.png"), program.window)
    before = len(sim.frames_to_board())
    # After the open button: all on and all off of board 0.
    program.key("Tab", "space")
    wait_for_frame(sim, frame(0, 0x13, 0, 0, 0xFF, 0xFF), 10, before)
    sim.control("silent 3 on")
    wait_until(lambda: program.colours()["yellow"] >= 16, 20, "board 3's sixteen lamps yellow", 0.2)
    status = lambda: count_colours(screen.pixels(program.window)[2], {"s": (192, 0, 0)})["s"]  # noqa: E731
    unplug_is_reported_once_without_a_spin(program, sim, screen, lambda: status() > 0)


def main():
    name, exe, relaysim, prefix, out = sys.argv[1:6]
    os.makedirs(out, exist_ok=True)
    wine = Wine(prefix)
    wine.ensure()
    screen = Screen()
    if name == "BrisoltV1":
        boards = ["0:0x0001", "1:0x0003", "2:0x00F0", "3:0x0F0F", "4:0x8000", "5:0xFFFF", "6:0x0000", "7:0xAAAA"]
    else:
        boards = ["1:0x0125"]
    sim = Sim(relaysim, boards)
    wine.map_com(1, sim.device)
    workdir = tempfile.mkdtemp(prefix=f"{name}-wine.")
    program = None
    try:
        program = Program(wine, screen, exe, workdir)
        if name == "Corvane":
            corvane(program, sim, screen, out)
        elif name == "BrisoltV1":
            brisolt(program, sim, screen, out)
        else:
            console(name, program, sim, screen, out, jog=name == "MirelleV7.21")
        print(f"{name}: passed")
    finally:
        if program:
            program.close()
        summary = sim.stop()
        period = summary.get("period_ms", {})
        line = (f"{name}: poll period median {period.get('median')} ms, p99 {period.get('p99')} ms "
                f"over {period.get('samples')} polls")
        print(line)
        # Kept beside the screenshots: scripts/test prints these figures after the pass.
        with open(os.path.join(out, f"{name}-poll.txt"), "w") as f:
            f.write(line + "\n")
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
