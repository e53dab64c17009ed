"""End-to-end tests of the browser console (`ringtool console --web`) in real headless
Chromium: a daemon-style door pages, the page shows it, and the sysop answers from the
browser. Run by CTest one test at a time (web_console_test.py NAME), or all without
arguments; BELLRING_BUILD_DIR names the build."""
import base64
import os
import socket
import stat
import subprocess
import sys
import time
import unittest

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher  # noqa: E402

ARTEFACTS = os.path.join(launcher.BUILD, "web-artefacts")
INJECTION = "<img src=x onerror=alert(1)>"


def by(id_):
    return "document.getElementById('%s')" % id_


class Browser(unittest.TestCase):
    """Each test its own door, web console and browser."""

    width, height = 1280, 800

    def setUp(self):
        self.rig = launcher.Rig(self.width, self.height)
        self.rig.start_console()
        self.rig.start_door()
        self.rig.open_page()

    def tearDown(self):
        failed = any(e for _, e in getattr(self._outcome, "errors", []) if e) or \
            any(getattr(self._outcome.result, "failures", []))
        if failed:
            for name, text in self.rig.logs().items():
                print("---- %s\n%s" % (name, text), file=sys.stderr)
        self.rig.close()

    def click(self, id_):
        self.rig.js(by(id_) + ".click()")


class Page(Browser):
    def test_banner_chat_both_ways_glyphs_and_colours(self):
        r = self.rig
        r.page(b"Hello there")
        self.assertEqual(r.js("return %s.textContent" % by("b-reason")), "Hello there")
        self.assertEqual(r.js("return %s.textContent" % by("b-name")), "FIRST LAST")
        self.assertIn("FIRST LAST is paging", r.js("return document.title"))
        r.wait_page("bellring.screenText().includes('Press C to chat')", "the door's page screen")

        self.click("k-chat")
        r.door.wait_remote(b"The SysOp is here")
        r.wait_page("!%s.hidden" % by("chat"), "the chat's typing line")
        # The sysop types box characters: the caller gets their CP437 bytes, and the page
        # shows the glyphs CP437 has for them.
        since = len(r.door.remote)
        r.js(by("chat-text") + ".value = arguments[0]; " + by("chat") + ".requestSubmit()",
             "Hi \u2554\u2550\u2557 there")
        r.door.wait_remote(b"\xc9\xcd\xbb", since)
        glyphs = b"\xc9\xcd\xbb".decode("cp437")
        r.wait_page("bellring.screenText().includes(%r)" % ("Hi " + glyphs), "the glyphs")
        # The sysop's chat colour (bright blue in the door's chat) as the page draws it: the
        # terminal draws its rows at the next animation frame, after its buffer has the text.
        colour = r.wait_page("""(() => {
                for (const row of document.querySelectorAll('.xterm-rows > div'))
                    if (row.textContent.includes('Hi'))
                        for (const s of row.querySelectorAll('span'))
                            if (s.textContent.startsWith('H')) return getComputedStyle(s).color;
                return null; })()""", "the sysop's line drawn")
        self.assertEqual(colour, "rgb(85, 85, 255)")

        r.door.type(b"hello sysop\r")
        r.wait_page("bellring.screenText().includes('hello sysop')", "the caller's words")

        self.click("k-end")  # Ctrl-C ends the chat
        r.door.wait_remote(b"Returning to the BBS...")
        self.assertEqual(r.door.end(), 0)

    def test_reason_is_shown_as_text(self):
        r = self.rig
        r.page(INJECTION.encode())
        self.assertEqual(r.js("return %s.textContent" % by("b-reason")), INJECTION)
        r.wait_page("document.querySelector('#nodes li.paging') !== null", "the list")
        self.assertIn(INJECTION, r.js("return document.querySelector('#nodes li.paging').textContent"))
        self.assertEqual(r.js("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(r.js("return window.alerted || null"))

    def test_esc_in_chat_opens_no_shell(self):
        r = self.rig
        r.page()
        self.click("k-chat")
        r.door.wait_remote(b"The SysOp is here")
        # The ESC of a chat: typed once the page shows the chat (the console knows it then;
        # the caller may see the chat begin before the console has read that it has).
        r.wait_page("!%s.hidden" % by("chat"), "the chat's typing line")
        r.js("bellring.term._core.handler('\\x1b')")  # ESC typed into the terminal
        since = len(r.door.remote)
        r.js("bellring.term._core.handler('still here\\r')")
        r.door.wait_remote(b"here", since)  # the chat goes on: no shell holds the door
        self.assertIsNone(r.console.proc.poll())

    def test_missed_page_unseen_until_marked_seen(self):
        r = self.rig
        r.page(b"Anyone there?")
        r.door.line.shutdown(socket.SHUT_RDWR)  # the caller hangs up while it rings
        r.door.end()
        missed = "document.querySelector('#missed li.unseen')"
        r.wait_page(missed + " !== null", "the missed page, unseen")
        text = r.js("return %s.textContent" % missed)
        for words in ("Node 1: FIRST LAST", "Anyone there?", "hung up"):
            self.assertIn(words, text)
        r.wait_page("document.querySelector('#nodes li.gone') !== null", "the node gone")
        self.assertIn("the caller hung up", r.js("return document.querySelector('#nodes li.gone').textContent"))

        self.click("ack")
        r.wait_page(missed + " === null && document.querySelectorAll('#missed li').length === 1",
                    "the page seen, still listed")
        self.assertTrue(r.js("return %s.hidden" % by("ack")))
        with open(os.path.join(r.consoles, "pages.seen")) as f:
            self.assertRegex(f.read(), r"^\d{4}-\d\d-\d\dT")
        # Seen is kept: the page opened again shows it seen.
        r.driver.refresh()
        r.wait_page("document.querySelectorAll('#missed li').length === 1", "the list again")
        self.assertIsNone(r.js("return " + missed))


# The page's keys that end it, one row each: the button, and what the caller then gets.
ENDINGS = [
    {"name": "abort", "button": "k-abort", "caller": b"The SysOp has aborted the page."},
    {"name": "any_other_key", "button": "k-other", "caller": b"Returning to the BBS..."},
]


def ending_test(row):
    def test(self):
        r = self.rig
        r.page()
        self.click(row["button"])
        r.door.wait_remote(row["caller"])
        self.assertEqual(r.door.end(), 0)
        self.assertNotIn(b"The SysOp is here", r.door.remote)
        r.wait_page("%s.hidden" % by("banner"), "the banner to go")
    return test


for _row in ENDINGS:
    setattr(Page, "test_ending_" + _row["name"], ending_test(_row))


class Music(Browser):
    def test_song_reaches_the_page_as_the_door_plays_it(self):
        r = self.rig
        self.click("sound")
        r.wait_page("%s.textContent === 'Sound on'" % by("sound"), "the sound to be on")
        time.sleep(0.3)  # the server has the sound request before the page starts
        r.js("""const a = bellring.audio;
                const tap = new AudioWorkletNode(a.ctx, 'bellring-tap', {outputChannelCount: [1]});
                a.player.disconnect(); a.player.connect(tap); tap.connect(a.ctx.destination);
                tap.port.onmessage = (e) => { window.recorded = e.data; };
                tap.port.postMessage('start'); window.tap = tap;""")
        r.page()
        first = r.wait_page("bellring.firstSound", "the first sound", 20.0)
        time.sleep(2.6)
        r.js("window.tap.port.postMessage('stop')")
        r.wait_page("window.recorded !== undefined", "the recording")
        b64 = r.js("""const f = window.recorded.samples, s = new Int16Array(f.length);
                      for (let i = 0; i < f.length; i++) s[i] = Math.round(f[i] * 32768);
                      let out = '', b = new Uint8Array(s.buffer);
                      for (let i = 0; i < b.length; i += 32768)
                          out += String.fromCharCode.apply(null, b.subarray(i, i + 32768));
                      return btoa(out);""")
        page = numpy.frombuffer(base64.b64decode(b64), dtype="<i2").astype(numpy.float64)
        with open(r.door_wav, "rb") as f:
            door = numpy.frombuffer(f.read()[44:], dtype="<i2").astype(numpy.float64)

        window = 2 * 49716 - 4000
        p0 = int(numpy.flatnonzero(page)[0])
        d0 = int(numpy.flatnonzero(door)[0])
        self.assertEqual(d0, first["first"])  # the page's first sound is the door's first note
        self.assertGreater(len(page) - p0, window)
        best = max(self.correlation(page[p0:p0 + window], door, d0 + lag, window)
                   for lag in range(-64, 65))
        print("music: correlation %.5f at the best lag, %d underruns" % (best, r.js("return bellring.underruns")))
        self.assertGreaterEqual(best, 0.99)

        # The delay in samples: those the door made after the first note before it went
        # out, and those the page held it (the audio clock's own count) and its output's.
        rate = 49716
        delay = first["sentAfter"] + first["waitedFrames"] + first["outputLatency"] * rate
        ts = first["outputTimestamp"]
        print("music: first note to the page's output %.1f ms by the samples" % (delay * 1000 / rate))
        self.assertLess(delay, 0.5 * rate)

    @staticmethod
    def correlation(a, door, at, n):
        if at < 0 or at + n > len(door):
            return -1.0
        b = door[at:at + n]
        return float(numpy.dot(a, b) / numpy.sqrt(numpy.dot(a, a) * numpy.dot(b, b)))


# What the page shows beyond its own width: every element's box, cut to the boxes of the
# elements that clip it (a scrolling box shows only its own width); and the terminal's type.
LAYOUT = """const W = document.documentElement.clientWidth, bad = [];
    for (const el of document.querySelectorAll('body *')) {
        const s = getComputedStyle(el);
        // Nothing unseen counts (xterm keeps its typing area off the screen on purpose).
        if (s.visibility === 'hidden' || s.opacity === '0') continue;
        let r = el.getBoundingClientRect(), left = r.left, right = r.right;
        for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
            if (getComputedStyle(p).overflowX !== 'visible') {
                const c = p.getBoundingClientRect();
                left = Math.max(left, c.left);
                right = Math.min(right, c.right);
            }
        if (r.width === 0 || r.height === 0 || right <= left) continue;
        if (right > W + 0.5 || left < -0.5)
            bad.push(el.tagName + '.' + el.className + ' ' + left + '..' + right);
    }
    const row = document.querySelector('.xterm-rows > div'), box = document.getElementById('screen');
    return {W, scroll: document.documentElement.scrollWidth, bad,
            font: parseFloat(getComputedStyle(row).fontSize),
            terminal: document.querySelector('.xterm-rows').getBoundingClientRect().width,
            box: box.clientWidth, fit: !document.getElementById('fit').hidden};"""


class Screenshots(unittest.TestCase):
    """The page during a page, at a phone's size and a desktop's, saved for a person to
    look at: nothing on the page wider than its screen, the terminal's type readable (on a
    phone in a box that scrolls sideways), and the phone's choice to fit the 80 columns."""

    SIZES = [(360, 740, True), (1280, 800, False)]
    READABLE_PX = 9

    def test_phone_and_desktop(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        rig = launcher.Rig()
        try:
            rig.start_console()
            rig.start_door()
            rig.open_page()
            rig.page(b"Could you help me with the file area?")
            rig.wait_page("bellring.screenText().includes('Press C to chat')", "the screen")
            for w, h, mobile in self.SIZES:
                rig.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": w, "height": h, "deviceScaleFactor": 1, "mobile": mobile})
                rig.js("window.dispatchEvent(new Event('resize'))")
                time.sleep(0.5)
                got = rig.js(LAYOUT)
                path = os.path.join(ARTEFACTS, "console-%dx%d.png" % (w, h))
                rig.driver.save_screenshot(path)
                print("screenshot: %s (terminal font %.1f px, %.0f px in a box of %d)"
                      % (path, got["font"], got["terminal"], got["box"]))
                self.assertEqual(got["bad"], [], "%dx%d" % (w, h))
                self.assertLessEqual(got["scroll"], got["W"])
                self.assertGreaterEqual(got["font"], self.READABLE_PX, "%dx%d" % (w, h))
                # The desktop has room for all 80 columns at that size: no choice to make.
                self.assertEqual(got["fit"], got["terminal"] > got["box"] + 0.5)
            # On the phone, "Fit width" puts all 80 columns in the box (small), and back.
            rig.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True})
            rig.js("window.dispatchEvent(new Event('resize'))")
            rig.wait_page("!%s.hidden" % by("fit"), "the fit button")
            rig.js(by("fit") + ".click()")
            rig.wait_page("document.querySelector('.xterm-rows').getBoundingClientRect().width <= "
                          "%s.clientWidth + 0.5" % by("screen"), "the terminal fitted")
            self.assertEqual(rig.js(LAYOUT)["bad"], [])
            rig.driver.save_screenshot(os.path.join(ARTEFACTS, "console-360x740-fit.png"))
            rig.js(by("fit") + ".click()")
            rig.wait_page("parseFloat(getComputedStyle(document.querySelector('.xterm-rows > div'))"
                          ".fontSize) >= %d" % self.READABLE_PX, "the readable size again")
        finally:
            rig.close()


def raw_request(port, lines):
    """One HTTP request sent by hand: the status line's code, and everything after it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while True:
        try:
            got = s.recv(65536)
        except socket.timeout:
            break
        if not got:
            break
        data += got
        if b"\r\n\r\n" in data and (data.startswith(b"HTTP/1.1 101") or b"Content-Length" in data):
            head, _, body = data.partition(b"\r\n\r\n")
            length = [int(h.split(b":")[1]) for h in head.split(b"\r\n") if h.lower().startswith(b"content-length")]
            if not length or len(body) >= length[0]:
                break
    s.close()
    return int(data.split(b" ")[1]), data


def ws_lines(target, origin, cookie=None):
    lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:{port}", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
             "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append("Origin: " + origin)
    if cookie:
        lines.append("Cookie: " + cookie)
    return lines


# Who may have what: each row one request, and the status it must get.
ACCESS = [
    {"name": "page_without_token", "lines": ["GET / HTTP/1.1", "Host: 127.0.0.1:{port}"], "status": 401},
    {"name": "page_with_wrong_token", "lines": ["GET /?t={wrong} HTTP/1.1", "Host: 127.0.0.1:{port}"], "status": 403},
    {"name": "script_with_wrong_cookie",
     "lines": ["GET /app.js HTTP/1.1", "Host: 127.0.0.1:{port}", "Cookie: {cookie}={wrong}"], "status": 403},
    {"name": "page_with_token_goes_to_a_cookie",
     "lines": ["GET /?t={token} HTTP/1.1", "Host: 127.0.0.1:{port}"], "status": 303},
    {"name": "page_with_cookie", "lines": ["GET / HTTP/1.1", "Host: 127.0.0.1:{port}", "Cookie: {cookie}={token}"],
     "status": 200},
    {"name": "websocket_without_token", "lines": ws_lines("/ws", "http://127.0.0.1:{port}"), "status": 401},
    {"name": "websocket_with_wrong_token", "lines": ws_lines("/ws?t={wrong}", "http://127.0.0.1:{port}"), "status": 403},
    {"name": "websocket_from_another_origin",
     "lines": ws_lines("/ws", "http://evil.example", "{cookie}={token}"), "status": 403},
    {"name": "websocket_without_origin", "lines": ws_lines("/ws", None, "{cookie}={token}"), "status": 403},
    {"name": "websocket_from_its_page", "lines": ws_lines("/ws", "http://127.0.0.1:{port}", "{cookie}={token}"),
     "status": 101},
]


class Access(unittest.TestCase):
    """The token and the Origin, by plain requests (no browser needed)."""

    @classmethod
    def setUpClass(cls):
        cls.rig = launcher.Rig()
        cls.rig.start_console()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def request(self, lines, token=None):
        c = self.rig.console
        wrong = "0" * 32 if c.token != "0" * 32 else "1" * 32
        fill = {"port": c.port, "token": token or c.token, "wrong": wrong,
                "cookie": "bellring_token_%d" % c.port}
        return raw_request(c.port, [l.format(**fill) for l in lines])

    def test_wrong_tokens_are_rate_limited(self):
        # An address of its own (127.0.0.2), so that the other rows' address is untouched.
        c = self.rig.console
        codes = []
        for t in ["0" * 32] * 5 + [c.token]:
            s = socket.create_connection(("127.0.0.1", c.port), timeout=10, source_address=("127.0.0.2", 0))
            s.sendall(("GET /?t=%s HTTP/1.1\r\nHost: x\r\n\r\n" % t).encode())
            codes.append(int(s.recv(4096).split(b" ")[1]))
            s.close()
        self.assertEqual(codes, [403] * 5 + [429])


def access_test(row):
    def test(self):
        status, data = self.request(row["lines"])
        self.assertEqual(status, row["status"], data[:300])
        if status in (401, 403):
            self.assertNotIn(b"<html", data.lower())
            self.assertNotIn(b"BELLRING", data)
    return test


for _row in ACCESS:
    setattr(Access, "test_" + _row["name"], access_test(_row))


class Token(unittest.TestCase):
    """The token's file: made once, private, kept; a file open to others refused."""

    def test_made_once_private_and_kept(self):
        rig = launcher.Rig()
        try:
            rig.start_console()
            path = os.path.join(rig.config, "bellring", "web-token")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertIn("?t=" + rig.console.token, rig.console.first_line)
            self.assertEqual(len(rig.console.token), 32)
            token = rig.console.token
            rig.console.stop()
            rig.start_console()
            self.assertEqual(rig.console.token, token)
            self.assertNotIn(token, rig.console.first_line)  # shown once only
            rig.console.stop()
            os.chmod(path, 0o644)
            p = subprocess.run([os.path.join(launcher.BUILD, "ringtool"), "console", "--web", "127.0.0.1:0",
                                rig.consoles], env=launcher.clean_env({"XDG_CONFIG_HOME": rig.config}),
                               capture_output=True, timeout=20)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"open to other users", p.stderr)
            self.assertNotIn(token.encode(), p.stdout + p.stderr)
        finally:
            rig.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
