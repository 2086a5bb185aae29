#!/usr/bin/env python3
"""relayd's page in a real browser (headless chromium through WebDriver) against relayd,
relaysim and mosquitto on 127.0.0.1: the page shows the boards' states; a click sends the exact
frame (relaysim's log); a change over MQTT or from a second page shows without reload; a silent
board turns yellow; a refused command is shown with its reason; a pulled line comes back; a
page that lost relayd says so, shows every lamp as unknown with no switch offered, and
reconnects; Chinese after the browser's language. A channel that asks first shows a dialog
before anything is sent (cancel: nothing sent; yes: the exact frame, and relayd never refused
it), a board's "All off" too when it would change such a channel; a reply that arrives after a
newer state on the event stream does not bring the old state back; a timed switch's end shows
in the browser's time zone and language, not relayd's; with credentials,
a locked channel is refused for an operator with the reason shown, each channel's last change
and who made it show on hover and in the details, and a viewer's page offers no switch.
Screenshots (phone and desktop size) go to BUILD/test-output/relayd-web/.
Skips (exit 77) only when chromium or its driver is not installed."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from datetime import datetime
from zoneinfo import ZoneInfo

ROOT, BUILD = sys.argv[1], sys.argv[2]
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
    print("chromium or chromedriver not installed: skipped")
    sys.exit(77)

from selenium import webdriver  # noqa: E402  (after the skip: only needed with chromium)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

WAIT = 20.0
# Board 2: channel 3 asks before it switches, channel 4 only an admin switches.
GUARDS = "channels = { 3 = { confirm = true }, 4 = { locked = true } }"
OUT = os.path.join(BUILD, "test-output", "relayd-web")
# relayd writes its own texts in its time zone; the browser lives eight hours away.
SERVER_TZ, BROWSER_TZ = "UTC", "Asia/Shanghai"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(predicate, what, seconds=WAIT):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # the page may be rebuilding: try again until the deadline
            last = e
        time.sleep(0.05)
    raise AssertionError(f"not within {seconds} s: {what} (last: {last!r})")


def frame_hex(address, command, d3, d4):
    b = [0x55, address, command, 0, 0, d3, d4]
    b.append(sum(b) & 0xFF)
    return " ".join(f"{x:02X}" for x in b)


class Rig:
    # relayd's state file, in the run's folder: never the user's own.
    store = "relayd.db"

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.ports = os.path.join(tmp, "ports")
        os.mkdir(self.ports)
        self.env = dict(os.environ, RELAYBOARD_PORTS=self.ports, TZ=SERVER_TZ)
        self.broker_port = free_port()
        self.http_port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.start(["/usr/sbin/mosquitto", "-c", conf])
        self.control = os.path.join(tmp, "control")
        self.sim_log = os.path.join(tmp, "sim.log")
        self.start([os.path.join(BUILD, "tools/relaysim/relaysim"), "--port", "COM1", "--map-dir", self.ports,
                    "--board", "1:0x0005", "--board", "2:0x0000", "--control", self.control, "--log", self.sim_log])
        wait_until(lambda: os.path.exists(os.path.join(self.ports, "COM1")) and os.path.exists(self.control),
                   "relaysim's port entry")
        wait_until(lambda: self.connects(self.broker_port), "mosquitto")
        self.config = os.path.join(tmp, "relayd.toml")
        for user in ("otto", "vera"):
            with open(os.path.join(tmp, user + ".pw"), "w") as f:
                f.write(user + "-pw\n")
            os.chmod(os.path.join(tmp, user + ".pw"), 0o600)
        self.write_config(users=False)
        self.relayd = None
        self.start_relayd()

    def write_config(self, users):
        credentials = """
[[http.users]]
name = "otto"
password_file = "otto.pw"
role = "operator"

[[http.users]]
name = "vera"
password_file = "vera.pw"
role = "viewer"
""" if users else ""
        with open(self.config, "w") as f:
            f.write(f"""[broker]
host = "127.0.0.1"
port = {self.broker_port}
client_id = "relayd-webtest"

[http]
port = {self.http_port}
idle_timeout_s = 6
{credentials}
[[lines]]
name = "bench"
port = "COM1"
poll_interval_ms = 100
offline_after = 2

[[lines.boards]]
address = 1
name = "Pumps <b>&amp;</b> fans"
jog = true
channels = {{ 1 = "Pump", 2 = "Fan", 16 = "Warning lamp" }}

[[lines.boards]]
address = 2
{GUARDS}

[state]
path = "{self.store}"
""")

    def connects(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def start(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=open(
            os.path.join(self.tmp, os.path.basename(argv[0]) + ".err"), "a"), start_new_session=True)
        self.procs.append(p)
        return p

    def start_relayd(self):
        self.relayd = self.start([os.path.join(BUILD, "tools/relayd/relayd"), "--config", self.config,
                                  "--log-level", "debug"])
        wait_until(lambda: self.connects(self.http_port), "relayd's HTTP port")

    def stop_relayd(self):
        self.relayd.send_signal(signal.SIGTERM)
        self.relayd.wait(timeout=20)

    def sim(self, command):
        with open(self.control, "w") as f:
            f.write(command + "\n")

    def frames_to_board(self):
        out = []
        with open(self.sim_log) as f:
            for line in f:
                rec = json.loads(line)
                if rec.get("dir") == "to_board" and rec.get("kind") == "frame" and rec.get("command") != 0x10:
                    out.append(rec["bytes"].upper())
        return out

    def relayd_log(self):
        with open(os.path.join(self.tmp, "relayd.err"), errors="replace") as f:
            return f.read()

    def api(self, method, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "X-Requested-With": "test"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def failed_commands(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/metrics", timeout=30) as r:
            for line in r.read().decode().splitlines():
                if line.startswith('relayd_commands_total{result="failed"}'):
                    return float(line.split()[-1])
        raise AssertionError("no failed-commands count in /metrics")

    def mqtt(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker_port), "-t", topic, "-m", payload],
                       check=True, timeout=20)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def basic(user, password):
    import base64
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def browser(tmp, name, lang="en-US", authorization=None):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={os.path.join(tmp, 'chromium-' + name)}",
                 f"--lang={lang}", "--window-size=390,844"]:
        opts.add_argument(flag)
    opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
    drv = webdriver.Chrome(service=Service(DRIVER, env=dict(os.environ, TZ=BROWSER_TZ)), options=opts)
    if authorization:
        # Every request of the page (fetch and the event stream too) carries the credentials.
        drv.execute_cdp_cmd("Network.enable", {})
        drv.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": authorization}})
    return drv


def dialog_open(driver):
    return driver.find_element(By.ID, "ask").get_attribute("open") is not None


def messages(driver):
    return len(driver.find_elements(By.CSS_SELECTOR, "#messages .message"))


def pending(driver, board, channel):
    return lamp(driver, board, channel).get_attribute("data-pending") == "1"


def lamp(driver, board, channel):
    return driver.find_element(By.ID, f"lamp-bench-{board}-{channel}")


def state(driver, board, channel):
    return lamp(driver, board, channel).get_attribute("data-state")


def shot(driver, name, width, height):
    driver.set_window_size(width, height)
    time.sleep(0.3)  # layout after a resize has no event to wait for; the picture is not asserted
    path = os.path.join(OUT, name)
    driver.save_screenshot(path)
    print("screenshot:", path)


def main():
    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="relayd-web-test.")
    rig = Rig(tmp)
    drivers = []
    try:
        d = browser(tmp, "a")
        drivers.append(d)
        url = f"http://127.0.0.1:{rig.http_port}/"
        t0 = time.monotonic()
        d.get(url)
        wait_until(lambda: state(d, 1, 1) == "on", "board 1 channel 1 on (0x0005)")
        print(f"page load to first lamps: {1000 * (time.monotonic() - t0):.0f} ms")
        # Board 2 may answer its first poll a little later than board 1.
        wait_until(lambda: state(d, 1, 2) == "off" and state(d, 1, 3) == "on" and state(d, 2, 1) == "off",
                   "both boards' first states")
        # The desktop programs' colours; names are text, never markup.
        assert lamp(d, 1, 1).value_of_css_property("background-color") in ("rgba(0, 255, 0, 1)", "rgb(0, 255, 0)")
        assert lamp(d, 1, 2).value_of_css_property("background-color") in ("rgba(255, 0, 0, 1)", "rgb(255, 0, 0)")
        title = d.find_element(By.CSS_SELECTOR, "#board-bench-1 .board-name").text
        assert "Pumps <b>&amp;</b> fans" in title, title
        assert d.find_elements(By.CSS_SELECTOR, "#board-bench-1 .board-name b") == []
        assert "Pump" in lamp(d, 1, 1).text and lamp(d, 1, 3).text.startswith("3")
        assert lamp(d, 1, 3).get_attribute("aria-label") == "Channel 3: on"
        warning = d.find_element(By.ID, "open-warning")
        assert warning.is_displayed() and "without credentials" in warning.text, warning.text
        assert len(d.find_elements(By.CSS_SELECTOR, "#board-bench-1 .jog")) == 16
        assert d.find_elements(By.CSS_SELECTOR, "#board-bench-2 .jog") == []
        shot(d, "phone-390x844.png", 390, 844)

        # A second page, opened before the click, follows without reload.
        d.switch_to.new_window("tab")
        second = d.current_window_handle
        d.get(url)
        wait_until(lambda: state(d, 1, 2) == "off", "second page loaded")
        first = d.window_handles[0]
        d.switch_to.window(first)

        # A click sends exactly one frame and the lamp follows the board's report.
        before = len(rig.frames_to_board())
        lamp(d, 1, 2).click()
        wait_until(lambda: state(d, 1, 2) == "on", "channel 2 on after the click")
        frames = rig.frames_to_board()[before:]
        assert frames == [frame_hex(1, 0x12, 0, 2)], frames
        d.switch_to.window(second)
        wait_until(lambda: state(d, 1, 2) == "on", "channel 2 on in the second page")
        # Keyboard: the lamp is a button reachable with Tab and switched with Enter/Space.
        assert lamp(d, 1, 2).tag_name == "button"

        # A change over MQTT shows on the page.
        d.switch_to.window(first)
        rig.mqtt("relayboard/bench/1/16/set", "ON")
        wait_until(lambda: state(d, 1, 16) == "on", "channel 16 on after the MQTT command")

        # "All off" for a board.
        d.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='all-off']").click()
        wait_until(lambda: all(state(d, 1, c) == "off" for c in range(1, 17)), "board 1 all off")
        assert rig.frames_to_board()[-1] == frame_hex(1, 0x13, 0, 0)
        assert not dialog_open(d)

        # A reply that arrives late, after a newer state came on the event stream, does not bring
        # the old state back. The page's fetch is held in the browser once the reply is there
        # (a slow network), the board changes meanwhile, then the reply is let through.
        d.execute_script("""
            window.heldReplies = [];
            window.realFetch = window.fetch;
            window.fetch = function (url, options) {
              const reply = window.realFetch.apply(this, arguments);
              if (!options || !options.method || options.method === 'GET') return reply;
              return reply.then((r) => new Promise((resolve) => window.heldReplies.push(() => resolve(r))));
            };""")
        lamp(d, 1, 5).click()
        wait_until(lambda: d.execute_script("return window.heldReplies.length") == 1, "the reply held")
        assert rig.frames_to_board()[-1] == frame_hex(1, 0x12, 0, 5), rig.frames_to_board()[-1]
        wait_until(lambda: state(d, 1, 5) == "on", "channel 5 on from the event stream")
        rig.sim("off 1 5")  # switched off at the board itself: a newer state than the reply's
        wait_until(lambda: state(d, 1, 5) == "off", "channel 5 off from the event stream")
        d.execute_script("window.fetch = window.realFetch; window.heldReplies.splice(0).forEach((f) => f());")
        wait_until(lambda: not pending(d, 1, 5), "the late reply taken")
        assert state(d, 1, 5) == "off", "the late reply brought back channel 5 on"

        # A channel that asks first: the page's dialog; cancel sends nothing, yes the exact frame.
        assert state(d, 2, 3) == "off"
        before = len(rig.frames_to_board())
        log_before = len(rig.relayd_log())
        failed_before = rig.failed_commands()
        shown = messages(d)
        lamp(d, 2, 3).click()
        wait_until(lambda: dialog_open(d), "the confirmation dialog")
        question = d.find_element(By.ID, "ask-text").text
        assert "Channel 3" in question and "confirm" in question, question
        # Asked before anything went to relayd: no refusal there (a failed command, a warning
        # and an MQTT error each time), nothing on the wire.
        refusals = [x for x in rig.relayd_log()[log_before:].splitlines() if "must be confirmed" in x or " 428 " in x]
        assert refusals == [], refusals
        shot(d, "phone-confirm-390x844.png", 390, 844)
        d.find_element(By.ID, "ask-cancel").click()
        wait_until(lambda: not dialog_open(d) and not pending(d, 2, 3), "the dialog closed, nothing waiting")
        assert rig.frames_to_board()[before:] == [], rig.frames_to_board()[before:]
        assert state(d, 2, 3) == "off"
        lamp(d, 2, 3).click()
        wait_until(lambda: dialog_open(d), "the confirmation dialog again")
        d.find_element(By.ID, "ask-ok").click()
        wait_until(lambda: state(d, 2, 3) == "on", "channel 3 of board 2 on after the yes")
        assert rig.frames_to_board()[before:] == [frame_hex(2, 0x12, 0, 3)], rig.frames_to_board()[before:]
        # "All off" would switch channel 3: asked first as well.
        before = len(rig.frames_to_board())
        d.find_element(By.CSS_SELECTOR, "#board-bench-2 [data-action='all-off']").click()
        wait_until(lambda: dialog_open(d), "the confirmation dialog for All off")
        assert "Channel 3" in d.find_element(By.ID, "ask-text").text
        assert rig.frames_to_board()[before:] == [], rig.frames_to_board()[before:]
        d.find_element(By.ID, "ask-ok").click()
        wait_until(lambda: state(d, 2, 3) == "off", "board 2 all off after the yes")
        assert rig.frames_to_board()[before:] == [frame_hex(2, 0x13, 0, 0)], rig.frames_to_board()[before:]
        refusals = [x for x in rig.relayd_log()[log_before:].splitlines() if "must be confirmed" in x or " 428 " in x]
        assert refusals == [], refusals
        assert rig.failed_commands() == failed_before, (rig.failed_commands(), failed_before)
        # A channel that asks since a reload the page has not seen: relayd's 428 makes the page
        # ask then, and it is no failure.
        d.execute_script("boards.get('bench').get(2).guards[2] = ''")
        before = len(rig.frames_to_board())
        lamp(d, 2, 3).click()
        wait_until(lambda: dialog_open(d), "the dialog after relayd asked")
        assert "confirmed" in d.find_element(By.ID, "ask-text").text, d.find_element(By.ID, "ask-text").text
        d.find_element(By.ID, "ask-ok").click()
        wait_until(lambda: state(d, 2, 3) == "on" and not pending(d, 2, 3), "channel 3 on after relayd asked")
        assert rig.frames_to_board()[before:] == [frame_hex(2, 0x12, 0, 3)], rig.frames_to_board()[before:]
        assert messages(d) == shown, d.find_element(By.ID, "messages").text

        # A board that stops answering turns yellow; a command for it is refused with the reason.
        rig.sim("silent 2 on")
        wait_until(lambda: state(d, 2, 1) == "silent", "board 2 yellow")
        assert lamp(d, 2, 1).value_of_css_property("background-color") in ("rgba(255, 255, 0, 1)", "rgb(255, 255, 0)")
        lamp(d, 2, 1).click()
        msg = wait_until(lambda: d.find_element(By.ID, "messages").text, "a message for the refused command")
        assert "offline" in msg, msg
        assert state(d, 2, 1) == "silent"
        rig.sim("silent 2 off")
        wait_until(lambda: state(d, 2, 1) == "off", "board 2 back")

        # The line pulled and back.
        rig.sim("unplug")
        wait_until(lambda: d.find_element(By.ID, "line-bench").get_attribute("data-up") == "false", "line down")
        wait_until(lambda: state(d, 1, 1) == "silent", "board 1 yellow while the line is down")
        shot(d, "phone-line-down-390x844.png", 390, 844)
        rig.sim("plug")
        wait_until(lambda: d.find_element(By.ID, "line-bench").get_attribute("data-up") == "true", "line up again")
        wait_until(lambda: state(d, 1, 1) == "off", "board 1 reported again")

        # relayd gone: the page says so; relayd back: it reconnects by itself.
        # Meanwhile no lamp shows a state nobody knows now, and nothing offers a switch.
        rig.stop_relayd()
        wait_until(lambda: d.find_element(By.ID, "conn").get_attribute("data-state") == "lost", "lost relayd shown")
        wait_until(lambda: all(state(d, b, c) == "unknown" for b in (1, 2) for c in range(1, 17)),
                   "every lamp unknown while relayd is lost")
        assert lamp(d, 1, 1).value_of_css_property("background-color") in ("rgba(255, 255, 0, 1)", "rgb(255, 255, 0)")
        for b in (1, 2):
            card = d.find_element(By.ID, f"board-bench-{b}")
            assert card.get_attribute("data-online") == "unknown", card.get_attribute("data-online")
            assert "online" not in card.find_element(By.CSS_SELECTOR, ".board-avail").text
            assert not any(x.is_enabled() for x in card.find_elements(By.CSS_SELECTOR, "button.lamp, .jog, .all, .timed"))
        d.execute_script("window.scrollTo(0, 0)")  # the header's "lost" in the picture
        shot(d, "phone-lost-390x844.png", 390, 844)
        rig.start_relayd()
        wait_until(lambda: d.find_element(By.ID, "conn").get_attribute("data-state") == "live", "reconnected")
        wait_until(lambda: state(d, 1, 1) == "off" and state(d, 2, 3) == "on" and lamp(d, 1, 1).is_enabled(),
                   "the lamps known and switchable again")
        assert d.find_element(By.ID, "board-bench-1").get_attribute("data-online") == "true"
        rig.sim("on 1 7")
        wait_until(lambda: state(d, 1, 7) == "on", "a change after the reconnect")

        # relayd hung, not gone: the stream stays open but its pings stop, and the page stops
        # trusting it as well.
        rig.relayd.send_signal(signal.SIGSTOP)
        try:
            wait_until(lambda: d.find_element(By.ID, "conn").get_attribute("data-state") == "lost",
                       "a hung relayd taken for lost")
            wait_until(lambda: all(state(d, b, c) == "unknown" for b in (1, 2) for c in range(1, 17)),
                       "every lamp unknown while relayd hangs")
        finally:
            rig.relayd.send_signal(signal.SIGCONT)
        wait_until(lambda: d.find_element(By.ID, "conn").get_attribute("data-state") == "live"
                   and state(d, 1, 7) == "on" and lamp(d, 1, 7).is_enabled(), "back after the hang")
        shot(d, "desktop-1280x800.png", 1280, 800)

        # Chinese after the browser's language.
        z = browser(tmp, "zh", "zh-CN")
        drivers.append(z)
        z.get(url)
        wait_until(lambda: state(z, 1, 7) == "on", "the Chinese page loaded")
        assert "吸合" in lamp(z, 1, 7).text and "断开" in lamp(z, 1, 1).text, lamp(z, 1, 1).text
        shot(z, "phone-zh-390x844.png", 390, 844)

        # A timed switch started while both pages are open: its end in the browser's time zone
        # and each page's language (relayd's own text is in its zone, in English).
        assert d.execute_script("return Intl.DateTimeFormat().resolvedOptions().timeZone") == BROWSER_TZ
        rig.api("PUT", "/api/v1/lines/bench/boards/1/channels/9", {"on": True, "for_s": 3600})
        timers = [t for line in rig.api("GET", "/api/v1/lines")["lines"] for b in line["boards"] for t in b["timers"]]
        assert len(timers) == 1 and timers[0]["channel"] == 9, timers
        due = datetime.fromisoformat(timers[0]["due"].replace("Z", "+00:00")).astimezone(ZoneInfo(BROWSER_TZ))
        en = f"goes off at {due.hour % 12 or 12}:{due.minute:02}:{due.second:02} {'AM' if due.hour < 12 else 'PM'}"
        zh = f"{due.hour}:{due.minute:02}:{due.second:02} 自动断开"

        def title(driver):  # ICU puts a narrow space before AM/PM
            return lamp(driver, 1, 9).get_attribute("title").replace("\u202f", " ")
        wait_until(lambda: en in title(d), f"'{en}' on hover")
        wait_until(lambda: zh in title(z), f"'{zh}' on hover in Chinese")
        rig.api("PUT", "/api/v1/lines/bench/boards/1/channels/9", {"on": False})
        wait_until(lambda: "goes off" not in title(d) and state(d, 1, 9) == "off", "the timer gone")

        # A switch back due while the board is silent is owed: still shown, as owed, and done
        # when the board answers again.
        rig.api("PUT", "/api/v1/lines/bench/boards/1/channels/9", {"on": True, "for_s": 2})
        rig.sim("silent 1 on")
        wait_until(lambda: "when the board answers again" in title(d), "the owed switch back shown")
        wait_until(lambda: "板恢复应答后自动断开" in title(z), "the owed switch back shown in Chinese")
        rig.sim("silent 1 off")
        wait_until(lambda: state(d, 1, 9) == "off" and "goes off" not in title(d), "switched back once the board answers")
        assert frame_hex(1, 0x11, 0, 9) in rig.frames_to_board()[-20:], rig.frames_to_board()[-20:]

        # With credentials: an operator's page.
        rig.stop_relayd()
        rig.write_config(users=True)
        rig.start_relayd()
        o = browser(tmp, "otto", authorization=basic("otto", "otto-pw"))
        drivers.append(o)
        o.get(url)
        wait_until(lambda: state(o, 2, 4) == "off" and state(o, 1, 7) == "on", "the operator's page")
        assert not o.find_element(By.ID, "open-warning").is_displayed()
        assert lamp(o, 2, 4).get_attribute("data-guard") == "locked"
        # A locked channel: refused with the reason, nothing on the wire, the lamp as it was.
        before = len(rig.frames_to_board())
        lamp(o, 2, 4).click()
        msg = wait_until(lambda: o.find_element(By.ID, "messages").text, "the refusal shown")
        assert "locked" in msg, msg
        wait_until(lambda: not pending(o, 2, 4), "nothing waiting")
        assert rig.frames_to_board()[before:] == [], rig.frames_to_board()[before:]
        # The lamp as it was. On a busy machine the board may have missed two polls meanwhile and
        # show "?" until it answers again; never on.
        assert state(o, 2, 4) in ("off", "silent"), state(o, 2, 4)
        wait_until(lambda: state(o, 2, 4) == "off", "the locked lamp as it was")
        # A switch by the operator: its time and name on hover and in the details.
        lamp(o, 2, 2).click()
        wait_until(lambda: state(o, 2, 2) == "on", "channel 2 of board 2 on")
        assert rig.frames_to_board()[before:] == [frame_hex(2, 0x12, 0, 2)], rig.frames_to_board()[before:]
        wait_until(lambda: "http (otto)" in lamp(o, 2, 2).get_attribute("title"), "who switched, on hover")
        o.find_element(By.CSS_SELECTOR, "#board-bench-2 [data-action='details']").click()
        row = o.find_element(By.ID, "last-bench-2-2")
        wait_until(lambda: row.is_displayed() and "http (otto)" in row.text, "who switched, in the details")
        # On for a while from the Timed... dialog: the on frame now, the off frame by itself.
        from selenium.webdriver.support.ui import Select
        before = len(rig.frames_to_board())
        o.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='timed']").click()
        wait_until(lambda: o.find_element(By.ID, "timed").get_attribute("open") is not None, "the timed dialog")
        Select(o.find_element(By.ID, "timed-channel")).select_by_value("8")
        Select(o.find_element(By.ID, "timed-state")).select_by_value("on")
        seconds = o.find_element(By.ID, "timed-seconds")
        seconds.clear()
        seconds.send_keys("2")
        o.find_element(By.ID, "timed-start").click()
        # (The on state lasts two seconds: the wire says it happened, not a race with the page.)
        wait_until(lambda: len(rig.frames_to_board()) >= before + 2, "the on frame and the timer's off frame")
        assert rig.frames_to_board()[before:] == [frame_hex(1, 0x12, 0, 8), frame_hex(1, 0x11, 0, 8)], \
            rig.frames_to_board()[before:]
        wait_until(lambda: state(o, 1, 8) == "off", "channel 8 off again by itself")
        wait_until(lambda: "timer (http (otto))" in lamp(o, 1, 8).get_attribute("title"), "the timer's end, on hover")
        shot(o, "desktop-details-1280x800.png", 1280, 800)
        o.set_window_size(390, 844)
        o.execute_script("document.getElementById('board-bench-2').scrollIntoView()")
        shot(o, "phone-details-390x844.png", 390, 844)

        # A viewer's page: the lamps show, nothing offers a switch (the server refuses anyway).
        v = browser(tmp, "vera", authorization=basic("vera", "vera-pw"))
        drivers.append(v)
        v.get(url)
        wait_until(lambda: state(v, 2, 2) == "on", "the viewer's page")
        assert v.find_element(By.ID, "viewer-note").is_displayed()
        assert not lamp(v, 1, 1).is_enabled() and not v.find_element(By.ID, "jog-bench-1-1").is_enabled()
        shot(v, "phone-viewer-390x844.png", 390, 844)
        print("web page: every check passed")
    finally:
        for drv in drivers:
            drv.quit()
        rig.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
