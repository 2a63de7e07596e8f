#!/usr/bin/python3
"""The window host in the real web engine.

WebKitGTK's own WebDriver (WebKitWebDriver, package webkit2gtk-driver) starts the host
binary with --automation, and python3-selenium drives it, under an Xvfb and a session bus
of the test's own. Everything past the X server runs as an unprivileged user (nobody), as
the window process does on a desktop: the program refuses to open its window as root.

Two binaries are driven:
  - the fixture host (fixture_host.cpp with the TEST FIXTURE pages of fixtures/): the
    host's mechanics with a small bridge whose calls and link hand-overs it records;
  - ruvo-vpn itself: its refusal of root, its single instance (over the session bus and,
    without one, the runtime folder's socket) and its own interface, photographed.

Run: browser_test.py --fixture-host PATH --ruvo-vpn PATH --artifacts DIR [unittest args]
"""
import argparse
import atexit
import ctypes
import ctypes.util
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.options import ArgOptions

ARGS = None
USER = "nobody"
STARTED = []  # every process the harness started, ended at exit whatever ends the run


def track(p):
    STARTED.append(p)
    return p


def end_all():
    for p in reversed(STARTED):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                p.kill()
            p.wait(10)


atexit.register(end_all)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=20.0, step=0.1, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def running(binary, desktop):
    """The live processes of `binary` in this desktop (by the home folder they were given)."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and cmd and cmd[0] == binary.encode() and ("HOME=" + desktop.home).encode() in env:
            out.append(int(pid))
    return out


class XEvent(ctypes.Union):
    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def close_like_the_user(display, title):
    """Sends WM_DELETE_WINDOW to every top-level window named `title`, as a window
    manager does when the user clicks the close button (Xvfb has no window manager).
    The number of windows asked."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open display " + display)
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(n))
        protocols = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        asked = 0
        for i in range(n.value):
            w = children[i]
            name = ctypes.c_char_p()
            if x.XFetchName(dpy, w, ctypes.byref(name)) and name.value == title.encode():
                ev = XEvent()
                ev.xclient.type = 33  # ClientMessage
                ev.xclient.window = w
                ev.xclient.message_type = protocols
                ev.xclient.format = 32
                ev.xclient.l[0] = delete
                x.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
                asked += 1
        if children:
            x.XFree(children)
        x.XFlush(dpy)
        return asked
    finally:
        x.XCloseDisplay(dpy)


class Keyboard:
    """Keys and screenshots as the user's: XTest presses keys in the X server, which
    delivers them to the window that has the focus, as a real keyboard does."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xt = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x, xt = self.x, self.xt
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = display
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError("cannot open display " + display)

    def focus(self, title):
        """Gives the keyboard focus to the top-level window named `title` (Xvfb has no
        window manager to do it); whether there was one."""
        x = self.x
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(self.dpy, x.XDefaultRootWindow(self.dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(n))
        found = False
        for i in range(n.value):
            name = ctypes.c_char_p()
            if x.XFetchName(self.dpy, children[i], ctypes.byref(name)) and name.value == title.encode():
                x.XRaiseWindow(self.dpy, children[i])
                x.XSetInputFocus(self.dpy, children[i], 2, 0)  # RevertToParent, CurrentTime
                found = True
        x.XSync(self.dpy, 0)
        return found

    def press(self, *names):
        """Presses the keys in order and lets them go in reverse: press("Control_L", "k")."""
        codes = []
        for name in names:
            code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
            if not code:
                raise AssertionError("no key for " + name)
            codes.append(code)
        for c in codes:
            self.xt.XTestFakeKeyEvent(self.dpy, c, 1, 0)
        for c in reversed(codes):
            self.xt.XTestFakeKeyEvent(self.dpy, c, 0, 0)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.2)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class Listener:
    """A loopback TCP listener that only counts who connects: nothing of the window may
    reach the network, so a test asserts it stays at zero."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.count += 1
            c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class Desktop:
    """An X server, a home and runtime folder for the unprivileged user, and (unless
    bus=False) a session bus of that user: one desktop session of the test's own."""

    def __init__(self, bus=True):
        self.tmp = tempfile.mkdtemp(prefix="ruvo-window-%d-" % os.getpid())
        os.chmod(self.tmp, 0o755)
        pw = pwd.getpwnam(USER)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.home = os.path.join(self.tmp, "home")
        self.runtime = os.path.join(self.tmp, "run")
        for d in (self.home, self.runtime):
            os.mkdir(d, 0o700)
            os.chown(d, self.uid, self.gid)
        # -displayfd picks a display number nobody else uses.
        r, w = os.pipe()
        self.xvfb = track(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                            "-nolisten", "tcp", "-ac"], pass_fds=[w], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True))
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.bus = None
        self.bus_address = None
        if bus:
            self.bus = track(subprocess.Popen(self.as_user(["dbus-daemon", "--session", "--nofork",
                                                            "--print-address=1"]),
                                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                              env=self.env(), start_new_session=True))
            self.bus_address = self.bus.stdout.readline().strip()

    def env(self, extra=None):
        e = {"PATH": "/usr/bin:/bin", "HOME": self.home, "DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
             "XDG_DATA_HOME": self.home + "/data", "XDG_CONFIG_HOME": self.home + "/config",
             "XDG_CACHE_HOME": self.home + "/cache", "LANG": "C.UTF-8",
             # The web engine's libraries keep what they allocate until exit.
             "ASAN_OPTIONS": "detect_leaks=0",
             "UBSAN_OPTIONS": "print_stacktrace=1",
             "NO_AT_BRIDGE": "1"}
        # Without a bus of its own the session has none at all (no autolaunch over X).
        e["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address or "disabled:"
        e.update(extra or {})
        return e

    def as_user(self, cmd):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups"] + cmd

    def run(self, cmd, extra=None, **kw):
        return subprocess.run(self.as_user(cmd), env=self.env(extra), capture_output=True, text=True, **kw)

    def popen(self, cmd, extra=None, **kw):
        return track(subprocess.Popen(self.as_user(cmd), env=self.env(extra), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, start_new_session=True, **kw))

    def close(self):
        for p in (self.bus, self.xvfb):
            if p and p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)


class Session:
    """WebKitWebDriver as the desktop's user, and one WebDriver session on `binary`."""

    def __init__(self, desktop, binary, args=(), extra=None):
        self.desktop = desktop
        self.port = free_port()
        self.log = open(os.path.join(desktop.tmp, "webdriver-%d.log" % self.port), "w+")
        self.driver_proc = track(subprocess.Popen(desktop.as_user(["WebKitWebDriver", "--port=%d" % self.port]),
                                                  env=desktop.env(extra), stdout=self.log, stderr=subprocess.STDOUT,
                                                  start_new_session=True))
        opts = ArgOptions()
        opts.set_capability("browserName", "ruvo-vpn")
        # WebKitWebDriver adds --automation only to its own MiniBrowser: the program is
        # asked for a WebDriver session by the same switch, given here.
        opts.set_capability("webkitgtk:browserOptions", {"binary": binary, "args": ["--automation"] + list(args)})
        url = "http://127.0.0.1:%d" % self.port
        wait_for(lambda: self._up(), what="WebKitWebDriver")
        self.driver = webdriver.Remote(command_executor=url, options=opts)
        self.driver.set_script_timeout(20)

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, body, *args):
        """Runs `body` (which may await) and returns its value; a thrown value comes back
        as {"thrown": text}."""
        wrapper = ("const done = arguments[arguments.length - 1];"
                   "(async () => { %s })().then(v => done({value: v === undefined ? null : v}),"
                   " e => done({thrown: typeof e === 'string' ? e : ('ERROR-OBJECT:' + String(e))}));" % body)
        return self.driver.execute_async_script(wrapper, *args)

    def close(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass
        if self.driver_proc.poll() is None:
            os.killpg(self.driver_proc.pid, signal.SIGTERM)
            self.driver_proc.wait(10)
        self.log.close()


class FixtureHostTest(unittest.TestCase):
    """The host's mechanics against the fixture bridge."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.record = os.path.join(cls.desktop.tmp, "record.jsonl")
        open(cls.record, "w").close()
        os.chown(cls.record, cls.desktop.uid, cls.desktop.gid)
        cls.s = Session(cls.desktop, ARGS.fixture_host, extra={"RUVO_FIXTURE_RECORD": cls.record})
        cls.s.driver.get("ruvo://app/index.html")
        wait_for(lambda: cls.s.js("return window.moduleRan === true"), what="the fixture page")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.desktop.close()

    def setUp(self):
        if not self.s.driver.current_url.startswith("ruvo://app/index.html"):
            self.s.driver.get("ruvo://app/index.html")
            wait_for(lambda: self.s.js("return window.moduleRan === true"), what="the fixture page")

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def bridge_calls(self):
        return [r for r in self.records() if "call" in r]

    def test_bridge_is_there_before_the_page_scripts_and_is_read_only(self):
        self.assertTrue(self.s.js("return window.bridgeAtStart"))
        self.assertEqual(self.s.js("return document.getElementById('status').textContent"), "bridge ready")
        got = self.s.js("""
            const names = Object.keys(window.ruvo.UI).sort();
            try { window.ruvo = null; } catch (e) {}
            try { window.ruvo.UI.Echo = null; } catch (e) {}
            return {names, os: window.ruvo.host.os, echo: typeof window.ruvo.UI.Echo,
                    probe: typeof window.ruvo.UI.Nope};""")
        self.assertEqual(got, {"names": ["Add", "Ask", "Calls", "Echo", "Emit", "Fail", "KeepOnClose"], "os": "linux",
                               "echo": "function",
                               "probe": "undefined"})

    def test_a_call_resolves_with_its_value_and_rejects_with_the_error_text(self):
        got = self.s.js_async("""
            const echo = await window.ruvo.UI.Echo("привет", 7, {a: [true, null]});
            const sum = await window.ruvo.UI.Add(2, 40);
            let rejected;
            try { await window.ruvo.UI.Fail("сервер недоступен"); } catch (e) { rejected = e; }
            const copied = await window.ruvo.host.clipboard("код 123");
            return {echo, sum, rejected, kind: typeof rejected, copied};""")
        self.assertEqual(got, {"value": {"echo": ["привет", 7, {"a": [True, None]}], "sum": 42,
                                         "rejected": "сервер недоступен", "kind": "string", "copied": True}})

    def test_bad_calls_are_rejected_with_a_clear_text_and_reach_nothing(self):
        before = len(self.bridge_calls())
        # Each case posts straight to the handler, as a page that skips window.ruvo could.
        cases = {
            "unknown": ("post", json.dumps({"method": "Nope", "args": []}), "неизвестный метод \"Nope\""),
            "not json": ("post", "{method:", "не JSON"),
            "no method": ("post", json.dumps({"args": []}), "нет имени метода"),
            "args not a list": ("post", json.dumps({"method": "Echo", "args": {"0": 1}}), "не список"),
            "not a text": ("object", None, "ожидается текст JSON"),
            "oversized": ("big", None, "больше 1048576 байт"),
        }
        for name, (kind, text, want) in cases.items():
            with self.subTest(name):
                got = self.s.js_async("""
                    const [kind, text] = [arguments[0], arguments[1]];
                    const h = window.webkit.messageHandlers.ui;
                    const body = kind === "post" ? text
                        : kind === "object" ? {method: "Echo", args: []}
                        : JSON.stringify({method: "Echo", args: ["x".repeat(1 << 20)]});
                    return JSON.parse(await h.postMessage(body));""", kind, text)
                self.assertIn("error", got["value"], got)
                self.assertIn(want, got["value"]["error"])
        # Wrong argument types are the bridge's own check (the real bridge's table does it).
        got = self.s.js_async("return await window.ruvo.UI.Add('2', 40);")
        self.assertEqual(got, {"thrown": "Add: ожидаются два целых числа"})
        # Through window.ruvo the oversized call is refused the same way.
        got = self.s.js_async("return await window.ruvo.UI.Echo('x'.repeat(1 << 20));")
        self.assertEqual(got, {"thrown": "вызов отклонён: больше 1048576 байт"})
        calls = self.bridge_calls()[before:]
        self.assertEqual([c["call"] for c in calls], ["Add"], "only the well-formed call reached the bridge")
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.Calls();"), {"value": before + 1})

    def test_events_from_another_thread_reach_the_page(self):
        got = self.s.js_async("""
            const seen = [];
            const other = (p) => seen.push(["other", p]);
            const fn = (p) => seen.push(["state", p]);
            window.ruvo.on("state", fn);
            window.ruvo.on("navigate", other);
            window.ruvo.off("navigate", other);
            const arrived = new Promise((resolve) => window.ruvo.on("state", resolve));
            await window.ruvo.UI.Emit("navigate", "devices");
            await window.ruvo.UI.Emit("state", {state: "connected", message: "</script>\\u2028\\""});
            await arrived;
            window.ruvo.off("state", fn);
            return seen;""")
        self.assertEqual(got, {"value": [["state", {"state": "connected", "message": "</script>\u2028\""}]]})

    def test_a_question_from_another_thread_shows_a_message_box_and_comes_back_answered(self):
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.Ask('fixture question', 'Открыть?');"),
                         {"value": None})
        # The box is a window of its own; the page keeps answering meanwhile.
        wait_for(lambda: close_like_the_user(self.desktop.display, "fixture question") == 1, what="the message box")
        wait_for(lambda: {"asked": "fixture question", "yes": False} in self.records(), what="the answer")
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.Echo(1);"), {"value": [1]})

    def test_the_menu_bar_answers_its_shortcuts_and_the_keyboard(self):
        kb = Keyboard(self.desktop.display)
        try:
            def chosen():
                return [r["menu"] for r in self.records() if "menu" in r]
            before = len(chosen())
            wait_for(lambda: kb.focus("Ruvo VPN"), what="the window")
            # The shortcuts work while the page has the keyboard.
            kb.press("Control_L", "k")
            wait_for(lambda: chosen()[before:] == ["connect"], what="Ctrl+K")
            kb.press("Control_L", "d")
            wait_for(lambda: chosen()[before:] == ["connect", "disconnect"], what="Ctrl+D")
            # A plain k or d is the page's: no item.
            kb.press("k")
            kb.press("d")
            # F10 opens the first submenu; the items without shortcut are reached by the
            # keyboard as well: the second submenu's second item.
            kb.press("F10")
            kb.press("Right")
            kb.press("Down")
            kb.press("Down")
            os.makedirs(ARGS.artifacts, exist_ok=True)
            kb.screenshot(os.path.join(ARGS.artifacts, "window-menu-open.png"))
            kb.press("Return")
            wait_for(lambda: chosen()[before:] == ["connect", "disconnect", "subscription"], what="the item")
            # And the first submenu's last item, past its separator.
            kb.press("F10")
            kb.press("Up")
            kb.press("Return")
            wait_for(lambda: chosen()[before:] == ["connect", "disconnect", "subscription", "status"],
                     what="the last item")
        finally:
            kb.close()

    def test_zz_a_close_the_hook_prevents_hides_the_window_and_one_it_allows_ends_the_process(self):
        # Last of the class: the second close ends the fixture host.
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.KeepOnClose(true);"), {"value": None})
        self.assertEqual(self.s.js("return document.visibilityState"), "visible")
        self.assertEqual(close_like_the_user(self.desktop.display, "Ruvo VPN"), 1)
        wait_for(lambda: self.s.js("return document.visibilityState") == "hidden", what="the window hidden")
        self.assertIn({"closeRequest": True}, self.records())
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.Echo('still here');"), {"value": ["still here"]})
        self.assertEqual(self.s.js_async("return await window.ruvo.UI.KeepOnClose(false);"), {"value": None})
        self.assertTrue(running(ARGS.fixture_host, self.desktop))
        close_like_the_user(self.desktop.display, "Ruvo VPN")
        wait_for(lambda: {"closeRequest": False} in self.records(), what="the second close request")
        wait_for(lambda: not running(ARGS.fixture_host, self.desktop), timeout=30, what="the host to end")

    def test_navigation_outside_the_app_is_refused_and_a_followed_link_goes_to_the_browser_hook(self):
        listener = Listener()
        try:
            url = "http://127.0.0.1:%d/outside?k=1" % listener.port
            self.s.js("document.getElementById('outside').href = arguments[0];", url)
            self.s.driver.find_element(By.ID, "outside").click()
            wait_for(lambda: any(r.get("open") == url for r in self.records()), what="the link at the hook")
            # A script's own navigation is refused without a browser.
            self.s.js("window.location.href = arguments[0];", url.replace("outside", "scripted"))
            self.s.js("window.open(arguments[0]);", url.replace("outside", "popup"))
            time.sleep(1)
            self.assertTrue(self.s.driver.current_url.startswith("ruvo://app/index.html"))
            self.assertEqual(len(self.s.driver.window_handles), 1)
            self.assertEqual(listener.count, 0)
            # host.openURL hands http(s) links over; other schemes are refused.
            got = self.s.js_async("""
                const ok = await window.ruvo.host.openURL(arguments[0]);
                let refused;
                try { await window.ruvo.host.openURL("file:///etc/passwd"); } catch (e) { refused = e; }
                return {ok, refused};""", url.replace("outside", "host"))
            self.assertEqual(got["value"]["ok"], True)
            self.assertIn("только адреса http и https", got["value"]["refused"])
            opened = [r["open"] for r in self.records() if "open" in r]
            self.assertEqual(opened, [url, url.replace("outside", "host")])
            # A link inside the app is an ordinary navigation.
            self.s.driver.find_element(By.ID, "inside").click()
            wait_for(lambda: self.s.driver.current_url == "ruvo://app/second.html", what="the second page")
        finally:
            listener.close()

    def test_the_policy_blocks_inline_scripts_and_network_access(self):
        listener = Listener()
        try:
            self.assertIsNone(self.s.js("return window.inlineRan === undefined ? null : window.inlineRan"))
            got = self.s.js_async("""
                const url = arguments[0];
                let fetched;
                try { await fetch(url); fetched = "loaded"; } catch (e) { fetched = "refused"; }
                const img = await new Promise((resolve) => {
                    const i = new Image(); i.onload = () => resolve("loaded"); i.onerror = () => resolve("refused");
                    i.src = url + "img.png"; });
                const script = await new Promise((resolve) => {
                    const s = document.createElement("script"); s.onload = () => resolve("loaded");
                    s.onerror = () => resolve("refused"); s.src = url + "x.js"; document.head.appendChild(s); });
                let evaluated;
                try { evaluated = eval("1 + 1"); } catch (e) { evaluated = "refused"; }
                // No frames at all, not even of the app's own pages.
                const frame = await new Promise((resolve) => {
                    const f = document.createElement("iframe"); f.src = "second.html";
                    document.body.appendChild(f);
                    setTimeout(() => {
                        let title = null;
                        try { title = f.contentDocument && f.contentDocument.title; } catch (e) { title = "?"; }
                        resolve(title === "second" ? "loaded" : "refused"); }, 1000); });
                return {fetched, img, script, evaluated, frame};""", "http://127.0.0.1:%d/" % listener.port)
            self.assertEqual(got, {"value": {"fetched": "refused", "img": "refused", "script": "refused",
                                             "evaluated": "refused", "frame": "refused"}})
            time.sleep(0.5)
            self.assertEqual(listener.count, 0)
        finally:
            listener.close()

    def test_style_sheets_module_scripts_and_fonts_load_through_the_scheme(self):
        got = self.s.js_async("""
            await document.fonts.load('16px "FixtureInter"');
            return {color: getComputedStyle(document.body).color, module: window.moduleRan === true,
                    font: [...document.fonts].some(f => f.family.includes("FixtureInter") && f.status === "loaded")};""")
        self.assertEqual(got, {"value": {"color": "rgb(230, 232, 238)", "module": True, "font": True}})

    def test_only_resources_of_the_app_are_served(self):
        self.s.driver.get("ruvo://app/missing.html")
        self.assertEqual(self.s.js("return document.body.innerText.trim()"), "not found")
        # A page that is not the app's has no bridge, and its posts are refused.
        self.s.driver.get("about:blank")
        got = self.s.js_async("""
            const h = window.webkit.messageHandlers.ui;
            return {bridge: typeof window.ruvo,
                    answer: JSON.parse(await h.postMessage(JSON.stringify({method: "Echo", args: []})))};""")
        self.assertEqual(got, {"value": {"bridge": "undefined",
                                         "answer": {"error": "вызов отклонён: страница не приложения"}}})
        self.s.driver.get("ruvo://app/fonts/Inter-Regular.otf")
        self.s.driver.get("ruvo://app/index.html")
        wait_for(lambda: self.s.js("return window.moduleRan === true"), what="the fixture page")
        os.makedirs(ARGS.artifacts, exist_ok=True)
        self.s.driver.save_screenshot(os.path.join(ARGS.artifacts, "fixture-host.png"))


class ProgramTest(unittest.TestCase):
    """ruvo-vpn itself in its window mode."""

    def test_the_window_refuses_root(self):
        d = tempfile.mkdtemp(prefix="ruvo-window-root-%d-" % os.getpid())
        try:
            env = {"PATH": "/usr/bin:/bin", "HOME": d, "XDG_DATA_HOME": d, "XDG_CONFIG_HOME": d,
                   "ASAN_OPTIONS": "detect_leaks=0"}
            p = subprocess.run([ARGS.ruvo_vpn], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("не запускается от имени root", p.stderr)
            self.assertEqual(os.listdir(d), [], "nothing written before the refusal")
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def program_env(self):
        # The API is a loopback port nobody answers on: nothing leaves the machine.
        return {"RUVO_API_URL": "https://127.0.0.1:%d" % free_port(), "RUVO_SERVICE_SOCKET": "/nonexistent/ruvo.sock"}

    def second_start_brings_the_first_forward(self, bus, first_args, second_args):
        desktop = Desktop(bus=bus)
        s = None
        try:
            s = Session(desktop, ARGS.ruvo_vpn, args=first_args, extra=self.program_env())
            s.driver.get("ruvo://app/index.html")
            self.assertEqual(s.js("return document.visibilityState"), "hidden", "started hidden")
            start = time.time()
            p = desktop.run([ARGS.ruvo_vpn] + second_args, extra=self.program_env(), timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr[-3000:])
            # It handed over before anything else ran: no logger, no service, no opener.
            self.assertEqual(p.stdout + p.stderr, "")
            wait_for(lambda: s.js("return document.visibilityState") == "visible", what="the first window shown")
            self.assertLess(time.time() - start, 60)
            return s, desktop
        except BaseException:
            if s:
                print(s.output()[-5000:], file=sys.stderr)
                s.close()
            desktop.close()
            raise

    def test_second_start_over_the_session_bus(self):
        # A notification click's start (-Embedding) is an ordinary second start.
        s, desktop = self.second_start_brings_the_first_forward(True, ["-background"], ["-Embedding"])
        try:
            os.makedirs(ARGS.artifacts, exist_ok=True)
            wait_for(lambda: s.js("return document.readyState") == "complete", what="the page")
            time.sleep(1)
            s.driver.save_screenshot(os.path.join(ARGS.artifacts, "ruvo-vpn-window.png"))
            # The real bridge behind the page: a round trip, and its own argument check.
            got = s.js_async("""
                const UI = window.ruvo.UI;
                const state = await UI.State();
                let wrong;
                try { await UI.SetPreferredCountry(5); } catch (e) { wrong = e; }
                return {methods: Object.keys(UI).length, probe: typeof UI.Nope, version: state.version,
                        loggedIn: state.loggedIn, wrong};""")
            v = got["value"]
            self.assertGreater(v["methods"], 50)
            self.assertEqual((v["probe"], v["version"], v["loggedIn"]), ("undefined", "2.0.11", False))
            self.assertEqual(v["wrong"], "SetPreferredCountry: аргумент 1: ожидался текст")
        finally:
            s.close()
            desktop.close()

    def test_closing_the_window_while_idle_ends_the_process(self):
        desktop = Desktop()
        s = None
        try:
            s = Session(desktop, ARGS.ruvo_vpn, extra=self.program_env())
            s.driver.get("ruvo://app/index.html")
            wait_for(lambda: running(ARGS.ruvo_vpn, desktop), what="the window process")
            # The user closes the window: the close-request hook, with no connection, lets
            # it close; the shutdown hook runs and the process ends.
            self.assertEqual(close_like_the_user(desktop.display, "Ruvo VPN"), 1)
            wait_for(lambda: not running(ARGS.ruvo_vpn, desktop), timeout=30, what="the window process to end")
            with open(os.path.join(desktop.home, "data", "RuvoVPN", "logs", "ruvo-desktop.log")) as f:
                self.assertIn('"msg":"окно закрыто","exit":0', f.read())
        finally:
            if s:
                s.close()
            desktop.close()

    def test_the_menu_bar_navigates_and_writes_the_status_to_the_log(self):
        desktop = Desktop()
        s = None
        kb = Keyboard(desktop.display)
        try:
            s = Session(desktop, ARGS.ruvo_vpn, extra=self.program_env())
            s.driver.get("ruvo://app/index.html")
            wait_for(lambda: s.js("return document.readyState") == "complete", what="the page")
            s.js("window.navs = []; window.ruvo.on('navigate', (n) => window.navs.push(n));")
            wait_for(lambda: kb.focus("Ruvo VPN"), what="the window")
            # F10 opens Connection; Left wraps round to Help, Right goes on to Account.
            for keys, want in ((["Left", "Down"], ["diagnostics"]),
                               (["Left", "Down", "Down"], ["diagnostics", "update"]),
                               (["Right", "Down"], ["diagnostics", "update", "devices"]),
                               (["Right", "Down", "Down"], ["diagnostics", "update", "devices", "subscription"])):
                kb.press("F10")
                for k in keys:
                    kb.press(k)
                kb.press("Return")
                wait_for(lambda: s.js("return window.navs") == want, what="navigation to " + want[-1])
            # Connection's last item writes the engine's status to the desktop log.
            kb.press("F10")
            kb.press("Up")
            os.makedirs(ARGS.artifacts, exist_ok=True)
            kb.screenshot(os.path.join(ARGS.artifacts, "ruvo-vpn-menu-open.png"))
            kb.press("Return")
            log = os.path.join(desktop.home, "data", "RuvoVPN", "logs", "ruvo-desktop.log")

            def status_line():
                with open(log) as f:
                    return [json.loads(line) for line in f if "состояние по запросу пользователя" in line]
            lines = wait_for(status_line, what="the status in the log")
            self.assertEqual(lines[0]["state"], "idle")
            for key in ("reason", "nodeId", "country", "protocol", "attempt", "reconnects", "interfaceIndex"):
                self.assertIn(key, lines[0])
        except BaseException:
            if s:
                print(s.output()[-5000:], file=sys.stderr)
            raise
        finally:
            kb.close()
            if s:
                s.close()
            desktop.close()

    def test_second_start_without_a_session_bus(self):
        # -after-update starts hidden as -background does.
        s, desktop = self.second_start_brings_the_first_forward(False, ["-after-update"], [])
        try:
            # The runtime folder's socket held the instance, the user's alone.
            st = os.stat(os.path.join(desktop.runtime, "gg.ruvo.vpn.desktop.window"))
            self.assertEqual(st.st_uid, desktop.uid)
            self.assertEqual(st.st_mode & 0o077, 0)
        finally:
            s.close()
            desktop.close()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fixture-host", required=True)
    ap.add_argument("--ruvo-vpn", required=True)
    ap.add_argument("--artifacts", required=True)
    ARGS, rest = ap.parse_known_args()
    for tool in ("Xvfb", "WebKitWebDriver", "dbus-daemon", "setpriv"):
        if not shutil.which(tool):
            print("browser_test: %s is missing (scripts/setup installs it)" % tool, file=sys.stderr)
            sys.exit(1)
    if os.geteuid() != 0:
        print("browser_test: needs root to run the window as another user", file=sys.stderr)
        sys.exit(1)
    for binary in (ARGS.fixture_host, ARGS.ruvo_vpn):
        if subprocess.run(["setpriv", "--reuid=" + USER, "--regid=nogroup", "--clear-groups", "test", "-x", binary]).returncode:
            print("browser_test: %s cannot run %s (every folder on its path must be open to others)" % (USER, binary),
                  file=sys.stderr)
            sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
