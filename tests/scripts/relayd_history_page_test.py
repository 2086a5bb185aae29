#!/usr/bin/env python3
"""The page's History view of a board, in headless chromium against relayd (with a state file),
relaysim and mosquitto on 127.0.0.1. Channels are switched through the HTTP API, over MQTT and
once for a while; relayd restarts on the same state file; then the view, opened from the board,
draws one ON bar per period each channel was on (one still on runs to the view's "now"), lists
the changes with their source newest first, narrows the list by channel, source and kind,
pages with "More", keeps the page within a phone's width, and goes back to the live lamps. A
failed fetch leaves nothing old on screen, and a relayd that keeps no history says so instead
of drawing an empty timeline. Screenshots go to BUILD/test-output/relayd-web/history-*.png.
Skips (exit 77) only when chromium or its driver is not installed."""
import os
import re
import shutil
import sys
import tempfile
import time
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relayd_web_test as web  # noqa: E402  (its skip and its rig: one way to run relayd here)
from relayd_web_test import By, OUT, browser, shot, state, wait_until  # noqa: E402


class StateRig(web.Rig):
    """The page test's rig, with relayd's state file in the run's folder (or none: "off")."""
    store = "relayd.db"


def iso(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def bars(d):
    """Every ON bar of the timeline: (channel, from, to) in Unix seconds."""
    out = []
    for r in d.find_elements(By.CSS_SELECTOR, "#timeline rect.bar"):
        out.append((int(r.get_attribute("data-channel")), iso(r.get_attribute("data-from")),
                    iso(r.get_attribute("data-to"))))
    return out


def rows(d):
    return d.find_elements(By.CSS_SELECTOR, "#history-list li.history-row")


def loaded(d):
    return d.find_element(By.ID, "history").get_attribute("data-loaded")


def load(d, what):
    """Waits for the view's answer; it must be the history, with the view's own words if not."""
    try:
        wait_until(lambda: loaded(d) in ("true", "error", "off"), what)
    except AssertionError:
        print("view:", loaded(d), d.find_element(By.ID, "history-status").text, d.get_log("browser"))
        raise
    status = d.find_element(By.ID, "history-status").text
    assert loaded(d) == "true", (what, loaded(d), status)


def list_settled(d, what):
    """The list shows an answer (rows or "none"), not the one before the last change."""
    return wait_until(lambda: d.find_elements(By.CSS_SELECTOR, "#history-list li"), what)


def switch(rig, channel, on, **extra):
    doc = rig.api("PUT", f"/api/v1/lines/bench/boards/1/channels/{channel}", dict({"on": on}, **extra))
    assert doc.get("ok", True), doc


def board_mask(rig):
    return rig.api("GET", "/api/v1/lines/bench/boards/1")["mask"]


def main():
    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="relayd-history-test.")
    rig = StateRig(tmp)
    drivers = []
    try:
        wait_until(lambda: board_mask(rig) == 0x0005, "board 1's first state (channels 1 and 3 on)")
        t_start = time.time()
        switch(rig, 2, True)
        switch(rig, 7, True)
        switch(rig, 2, False)
        rig.mqtt("relayboard/bench/1/9/set", "ON")
        wait_until(lambda: board_mask(rig) & (1 << 8), "channel 9 on over MQTT")
        # A timed switch: on for a second, then relayd's timer turns it off again.
        switch(rig, 5, True, for_s=1)
        wait_until(lambda: board_mask(rig) == 0x0145, "channel 5 back off after its second (1, 3, 7, 9 on)")
        # Enough events for more than one page of the list (50 rows): channel 10 on and off.
        for i in range(30):
            switch(rig, 10, i % 2 == 0)
        assert board_mask(rig) == 0x0145
        t_switched = time.time()

        # Everything above lives in the state file: a new relayd on it shows the same history.
        rig.stop_relayd()
        rig.start_relayd()
        wait_until(lambda: board_mask(rig) == 0x0145, "board 1 polled by the new relayd")

        d = browser(tmp, "history")
        drivers.append(d)
        d.set_window_size(1280, 900)
        d.get(f"http://127.0.0.1:{rig.http_port}/")
        wait_until(lambda: state(d, 1, 7) == "on" and state(d, 1, 2) == "off", "the lamps")
        d.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='history']").click()
        load(d, "the History view loaded")
        assert not d.find_element(By.ID, "lines").is_displayed()
        assert "Pumps" in d.find_element(By.ID, "history-title").text

        # The timeline: a bar per period ON, per channel; none for channels never on.
        got = bars(d)
        by_channel = {}
        for ch, a, b in got:
            by_channel.setdefault(ch, []).append((a, b))
        assert set(by_channel) == {1, 2, 3, 5, 7, 9, 10}, got
        assert len(by_channel[2]) == 1 and len(by_channel[5]) == 1 and len(by_channel[10]) == 15, by_channel
        view_now = max(b for _, _, b in got)
        assert view_now >= t_switched - 1, (view_now, t_switched)
        for ch in (1, 3, 7, 9):  # still on: one bar up to "now"
            assert len(by_channel[ch]) == 1 and by_channel[ch][0][1] == view_now, (ch, by_channel[ch])
        for ch in (2, 5):  # on, then off again, both before the restart
            a, b = by_channel[ch][0]
            assert t_start - 5 <= a < b < t_switched + 1, (ch, a, b)
        assert by_channel[5][0][1] - by_channel[5][0][0] < 30, by_channel[5]
        assert by_channel[7][0][0] < by_channel[9][0][0], "channel 7 went on before channel 9"
        # Bars lie within the drawing: a bar is a rect with a positive width inside the svg.
        svg_width = float(d.find_element(By.ID, "timeline").get_attribute("width"))
        for r in d.find_elements(By.CSS_SELECTOR, "#timeline rect.bar"):
            x, w = float(r.get_attribute("x")), float(r.get_attribute("width"))
            assert w >= 1 and 0 <= x and x + w <= svg_width, (x, w, svg_width)

        d.find_element(By.CSS_SELECTOR, "#history-zoom [data-span='3600000']").click()
        load(d, "the 1 h view on a desktop")
        d.execute_script("window.scrollTo(0, 0)")
        # On a desktop the whole span fits: no sideways scroll, "now" at the right end in view.
        wait_until(lambda: d.execute_script("""const s = document.querySelector('.timeline-scroll');
            return s.scrollWidth <= s.clientWidth;"""), "the 1 h timeline within its box")
        shot(d, "history-desktop-1h-1280x900.png", 1280, 900)
        # A zone where the span begins in an hour that is itself a mark (18:52 from 18:00): the
        # first mark is the next one, not 18:00 left of the drawing.
        ahead = (3 - time.gmtime().tm_hour % 3) % 3
        zone = f"Etc/GMT-{ahead}" if ahead else "Etc/GMT"
        d.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": zone})
        d.find_element(By.CSS_SELECTOR, "#history-zoom [data-span='86400000']").click()
        load(d, "the 24 h view again")
        # Marks every three hours on round local times, midnight among them, written as hours
        # and minutes like the others, each inside the drawing.
        marks = [t.text for t in d.find_elements(By.CSS_SELECTOR, "#timeline text.tick-label")]
        assert marks and all(re.fullmatch(r"\d\d:\d\d", m) and int(m[:2]) % 3 == 0 for m in marks), (zone, marks)
        assert "00:00" in marks, marks
        assert len(marks) == 8, (zone, marks)
        svg_width = float(d.find_element(By.ID, "timeline").get_attribute("width"))
        for t in d.find_elements(By.CSS_SELECTOR, "#timeline text.tick-label"):
            assert 0 <= float(t.get_attribute("x")) <= svg_width, (zone, t.get_attribute("x"), svg_width)
        # Back to the zone the browser started in (an empty override leaves the last one on).
        d.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": web.BROWSER_TZ})
        assert d.execute_script("return Intl.DateTimeFormat().resolvedOptions().timeZone") == web.BROWSER_TZ

        # The list: newest first, the changes with their source.
        list_settled(d, "the first page of the list")
        first = rows(d)
        assert len(first) == 50, len(first)
        times = [r.get_attribute("data-time") for r in first]
        assert times == sorted(times, reverse=True), times
        texts = [r.text for r in first]
        assert any("change" in t and "http" in t for t in texts), texts
        # "More": the next page, after the last row shown, nothing twice.
        d.find_element(By.ID, "history-more").click()
        wait_until(lambda: len(rows(d)) > 50, "the second page")
        ids = [r.get_attribute("data-id") for r in rows(d)]
        assert len(ids) == len(set(ids)), ids
        all_texts = [r.text for r in rows(d)]
        assert any("mqtt" in t for t in all_texts), all_texts
        assert any(r.get_attribute("data-kind") == "timer" for r in rows(d))
        d.execute_script("document.getElementById('history-filters').scrollIntoView()")
        shot(d, "history-desktop-list-1280x900.png", 1280, 900)

        # Filters narrow the list: by channel, by source, by kind.
        d.find_element(By.CSS_SELECTOR, "#filter-channel option[value='2']").click()
        wait_until(lambda: 0 < len(rows(d)) < 10, "the list of channel 2 only")
        for r in rows(d):
            chans = r.find_element(By.CSS_SELECTOR, ".h-channels").text
            assert "2" in chans.replace("Channel", "").replace(" ", "").split(","), r.text
        d.find_element(By.CSS_SELECTOR, "#filter-channel option[value='']").click()
        box = d.find_element(By.ID, "filter-source")
        box.send_keys("mqtt")
        d.find_element(By.ID, "filter-kind").click()  # leaves the box: its change event
        wait_until(lambda: rows(d) and all("mqtt" in r.find_element(By.CSS_SELECTOR, ".h-source").text
                                           for r in rows(d)), "the list of MQTT's rows only")
        assert any(r.get_attribute("data-kind") == "change" for r in rows(d))
        box.clear()
        d.find_element(By.CSS_SELECTOR, "#filter-kind option[value='timer']").click()
        wait_until(lambda: rows(d) and all(r.get_attribute("data-kind") == "timer" for r in rows(d)),
                   "the list of timer events only")

        # A phone: no sideways scroll of the page; the timeline scrolls in its own box.
        d.find_element(By.CSS_SELECTOR, "#filter-kind option[value='']").click()
        list_settled(d, "the whole list again")
        d.set_window_size(390, 844)
        d.execute_script("window.scrollTo(0, 0)")
        wait_until(lambda: d.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            "no horizontal scroll of the page at phone size")
        # The timeline is wider than a phone: it opens at its newest end, with "now" in view.
        wait_until(lambda: d.execute_script("""const s = document.querySelector('.timeline-scroll');
            const now = s.querySelector('line.now').getAttribute('x1');
            return s.scrollWidth > s.clientWidth && now >= s.scrollLeft && now <= s.scrollLeft + s.clientWidth;"""),
            "the timeline drawn again for the phone, its newest end in view")
        shot(d, "history-phone-390x844.png", 390, 844)
        d.execute_script("document.getElementById('history-filters').scrollIntoView()")
        shot(d, "history-phone-list-390x844.png", 390, 844)
        d.find_element(By.CSS_SELECTOR, "#history-zoom [data-span='3600000']").click()
        wait_until(lambda: loaded(d) == "true" and d.find_element(By.CSS_SELECTOR, "#history-zoom [data-span='3600000']")
                   .get_attribute("aria-pressed") == "true", "the 1 h view")
        assert {c for c, _, _ in bars(d)} >= {1, 3, 7, 9}
        d.find_element(By.CSS_SELECTOR, "#history-zoom [data-span='604800000']").click()
        wait_until(lambda: loaded(d) == "true" and d.find_element(
            By.CSS_SELECTOR, "#history-zoom [data-span='604800000']").get_attribute("aria-pressed") == "true",
            "the 7 d view")
        assert {c for c, _, _ in bars(d)} == {1, 2, 3, 5, 7, 9, 10}
        assert d.execute_script("return document.documentElement.scrollWidth <= document.documentElement.clientWidth")
        shot(d, "history-phone-7d-390x844.png", 390, 844)

        # A history that cannot be read, or a health that cannot (the store might be off): an
        # error, and nothing of the earlier answer left.
        d.execute_script("window.realFetch = window.fetch;")
        for failing in ("api/v1/history", "api/v1/health"):
            load(d, "an answer before the failure")
            d.execute_script("""
                const failing = arguments[0];
                window.fetch = function (url) {
                  if (String(url).includes(failing)) return Promise.reject(new Error('network down'));
                  return window.realFetch.apply(this, arguments);
                };""", failing)
            d.find_element(By.ID, "history-refresh").click()
            wait_until(lambda: loaded(d) == "error", f"the failed fetch of {failing} shown")
            status = d.find_element(By.ID, "history-status")
            assert status.is_displayed() and "network down" in status.text, status.text
            assert bars(d) == [] and rows(d) == [], failing
            d.execute_script("window.fetch = window.realFetch;")
            d.find_element(By.ID, "history-refresh").click()

        # A store that cannot write (relayd's health says degraded): the view says so, above what
        # it could still read. (A full disk is hard to make here; the health answer is replaced.)
        load(d, "the view before the degraded store")
        d.execute_script("""
            window.fetch = function (url) {
              if (String(url).includes('api/v1/health')) {
                return Promise.resolve(new Response(JSON.stringify({ status: 'degraded',
                  state: { status: 'degraded', reason: 'disk full' } }), { status: 503 }));
              }
              return window.realFetch.apply(this, arguments);
            };""")
        d.find_element(By.ID, "history-refresh").click()
        load(d, "the view with a degraded store")
        status = d.find_element(By.ID, "history-status")
        assert status.is_displayed() and "disk full" in status.text and "incomplete" in status.text, status.text
        assert bars(d)
        d.execute_script("window.fetch = window.realFetch;")

        # Back to the lamps: still live.
        d.find_element(By.ID, "history-back").click()
        wait_until(lambda: d.find_element(By.ID, "lines").is_displayed(), "the lamps back")
        assert not d.find_element(By.ID, "history").is_displayed()
        switch(rig, 7, False)
        wait_until(lambda: state(d, 1, 7) == "off", "the lamps follow after the History view")
        # The browser's (a phone's) Back leaves the view and stays on the page.
        d.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='history']").click()
        load(d, "the view opened again")
        d.back()
        wait_until(lambda: d.find_element(By.ID, "lines").is_displayed(), "the lamps after Back")
        assert not d.find_element(By.ID, "history").is_displayed() and state(d, 1, 1) == "on"

        # In Chinese.
        z = browser(tmp, "history-zh", lang="zh-CN")
        drivers.append(z)
        z.set_window_size(390, 844)
        z.get(f"http://127.0.0.1:{rig.http_port}/")
        wait_until(lambda: state(z, 1, 1) == "on", "the Chinese page's lamps")
        hb = z.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='history']")
        assert hb.text == "历史", hb.text
        hb.click()
        load(z, "the Chinese History view")
        list_settled(z, "the Chinese list")
        assert "返回" in z.find_element(By.ID, "history-back").text
        assert any(r.find_element(By.CSS_SELECTOR, ".h-kind").text == "变化" for r in rows(z))
        shot(z, "history-phone-zh-390x844.png", 390, 844)

        # A relayd that keeps no history says so; it does not draw an empty timeline.
        rig.stop_relayd()
        rig.store = "off"
        rig.write_config(users=False)
        rig.start_relayd()
        d.get(f"http://127.0.0.1:{rig.http_port}/")
        wait_until(lambda: state(d, 1, 1) == "on", "the lamps of relayd without a store")
        d.find_element(By.CSS_SELECTOR, "#board-bench-1 [data-action='history']").click()
        wait_until(lambda: loaded(d) == "off", "the view of a relayd without a store")
        status = d.find_element(By.ID, "history-status")
        assert status.is_displayed() and "keeps no history" in status.text, status.text
        assert d.find_elements(By.ID, "timeline") == [] and rows(d) == []
        assert not d.find_element(By.ID, "history-filters").is_displayed()
        shot(d, "history-store-off-390x844.png", 390, 844)
        print("ok")
    finally:
        for drv in drivers:
            try:
                drv.quit()
            except Exception:
                pass
        rig.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
