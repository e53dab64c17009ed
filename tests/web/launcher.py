"""The browser console's end-to-end launcher: a door started as a BBS daemon starts it (no
terminal, the caller on a socket pair), `ringtool console --web` on a free loopback port
attached to the door's console folder, and Debian's Chromium in headless mode driven
through chromium-driver. Every test of the browser console starts its programs here."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BUILD = os.environ.get("BELLRING_BUILD_DIR", "")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

CFG = ["BELLRING configuration", "The SysOp is being paged, please wait...", "60",
       "0 2359", "WESTMIN.ROL", "DEMO.BNK"]
DROP = ["TEST BBS", "SYS", "OP", "COM1", "38400 BAUD,N,8,1", "0", "FIRST", "LAST", "LOCAL", "1"]


def wait_until(ok, timeout=15.0, what="a condition"):
    end = time.monotonic() + timeout
    while True:
        v = ok()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BELLRING_")}
    env.update(extra)
    return env


class Door:
    """The real door, headless, its caller's line a socket pair we hold."""

    def __init__(self, folder, consoles, sound_wav):
        self.folder = folder
        ours, theirs = socket.socketpair()
        self.line = ours
        self.line.setblocking(False)
        self.remote = b""
        fd = theirs.fileno()
        env = clean_env({"BELLRING_COM1": "fd:%d" % fd,
                         "BELLRING_CONSOLE_DIR": consoles,
                         "BELLRING_SOUND": "wav:" + sound_wav})
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "bellring")], cwd=folder, env=env,
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(folder, "screen.txt"), "wb"),
            stderr=open(os.path.join(folder, "door-stderr.txt"), "wb"),
            start_new_session=True, pass_fds=(fd,))
        theirs.close()

    def pump(self):
        try:
            while True:
                got = self.line.recv(65536)
                if not got:
                    return
                self.remote += got
        except BlockingIOError:
            pass

    def type(self, data):
        self.line.sendall(data)

    def wait_remote(self, needle, since=0, timeout=15.0):
        def seen():
            self.pump()
            return needle in self.remote[since:]
        wait_until(seen, timeout, "the caller to receive %r" % needle)

    def end(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class WebConsole:
    """`ringtool console --web 127.0.0.1:0 FOLDER`: the port it printed, and its token."""

    def __init__(self, folder, consoles, config, extra_env=None):
        env = clean_env({"XDG_CONFIG_HOME": config})
        env.update(extra_env or {})
        self.out_path = os.path.join(folder, "console-out.txt")
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "ringtool"), "console", "--web", "127.0.0.1:0", consoles],
            env=env, stdin=subprocess.DEVNULL, stdout=open(self.out_path, "wb"),
            stderr=open(os.path.join(folder, "console-stderr.txt"), "wb"))
        line = wait_until(self._line, 15.0, "the console's address")
        self.first_line = line
        self.port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        self.base = "http://127.0.0.1:%d" % self.port
        with open(os.path.join(config, "bellring", "web-token")) as f:
            self.token = f.read().strip()

    def _line(self):
        with open(self.out_path, "rb") as f:
            text = f.read().decode()
        return text.splitlines()[0] if "\n" in text else None

    def get(self, path, headers=None):
        """A plain HTTP request: (status, body)."""
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def browser(profile, width=1280, height=800):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
              "--window-size=%d,%d" % (width, height)]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(options=o, service=Service(executable_path=CHROMEDRIVER))


class Rig:
    """A door, the web console watching its folder, and a browser: each test's own."""

    def __init__(self, width=1280, height=800):
        self.dir = tempfile.mkdtemp(prefix="bellring-web-")
        self.consoles = os.path.join(self.dir, "consoles")
        os.mkdir(self.consoles, 0o700)
        self.config = os.path.join(self.dir, "config")
        with open(os.path.join(self.dir, "BELLRING.CFG"), "w") as f:
            f.write("\r\n".join(CFG) + "\r\n")
        with open(os.path.join(self.dir, "DORINFO1.DEF"), "w") as f:
            f.write("\r\n".join(DROP) + "\r\n")
        for name in ("WESTMIN.ROL", "DEMO.BNK"):
            shutil.copy(os.path.join(BUILD, "demo", name), self.dir)
        self.door_wav = os.path.join(self.dir, "door.wav")
        self.door = None
        self.console = None
        self.driver = None
        self.width, self.height = width, height

    def start_console(self, extra_env=None):
        self.console = WebConsole(self.dir, self.consoles, self.config, extra_env)

    def start_door(self):
        self.door = Door(self.dir, self.consoles, self.door_wav)
        self.door.wait_remote(b"\x1b[s")  # the reason prompt

    def open_page(self):
        self.driver = browser(os.path.join(self.dir, "profile"), self.width, self.height)
        self.driver.get(self.console.base + "/?t=" + self.console.token)
        wait_until(lambda: self.js("return document.getElementById('conn').textContent") == "connected",
                   20.0, "the page's WebSocket")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def screen(self):
        return self.js("return bellring.screenText()")

    def drawn(self):
        """What the terminal's rows show, as the page draws them."""
        return self.js("return document.querySelector('.xterm-rows').innerText")

    def wait_page(self, cond, what, timeout=15.0):
        def ok():
            if self.door:
                self.door.pump()
            return self.js("return (" + cond + ")")
        return wait_until(ok, timeout, what)

    def page(self, reason=b"Hello there"):
        """The caller pages with REASON; the page shows it."""
        self.door.type(reason + b"\r")
        self.wait_page("!document.getElementById('banner').hidden", "the banner")

    def close(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.door and self.door.proc.poll() is None:
            self.door.proc.kill()
            self.door.proc.wait()
        if self.console:
            self.console.stop()
        if os.environ.get("BELLRING_KEEP_WEB_DIRS") is None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        out = {}
        for name in ("door-stderr.txt", "console-stderr.txt", "console-out.txt"):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    out[name] = f.read().decode(errors="replace")
            except OSError:
                pass
        if self.driver:
            try:
                out["browser"] = json.dumps(self.driver.get_log("browser"))[:4000]
            except Exception:
                pass
        return out
