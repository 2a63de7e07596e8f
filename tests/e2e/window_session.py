"""The real window for a driver script inside the bed's client namespace: an Xvfb of its
own, then, as the unprivileged desktop user, a session bus, WebKitWebDriver and ruvo-vpn's
window (with its automation switch) talking to the privileged service.

    with WindowSession(ruvo_vpn, user, env, lang="en") as w:
        w.d                     the selenium session
        w.wait(pred, 10, what)  polls pred until it is true
        w.shot(dir, name)       a PNG of the window
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

LOCALES = {"ru": "ru_RU.UTF-8", "en": "en_US.UTF-8"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = pred()
        except Exception:  # the page may be between loads
            v = None
        if v:
            return v
        time.sleep(0.1)
    raise SystemExit("window: timed out waiting for " + what)


class WindowSession:
    def __init__(self, ruvo_vpn, user, env, lang="ru", args=()):
        self.ruvo_vpn, self.user, self.base_env, self.lang, self.args = ruvo_vpn, user, env, lang, list(args)
        self.started = []
        self.d = None

    def as_user(self, cmd):
        pw = self.pw
        return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--init-groups"] + cmd

    def __enter__(self):
        self.pw = pwd.getpwnam(self.user)
        self.tmp = tempfile.mkdtemp(prefix="ruvo-e2e-window-")
        os.chmod(self.tmp, 0o755)
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        os.chown(runtime, self.pw.pw_uid, self.pw.pw_gid)
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.started.append(xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        env = dict(self.base_env)
        env.update({"DISPLAY": display, "XDG_RUNTIME_DIR": runtime, "LANG": LOCALES[self.lang],
                    "LC_ALL": LOCALES[self.lang], "NO_AT_BRIDGE": "1",
                    "ASAN_OPTIONS": "detect_leaks=0", "UBSAN_OPTIONS": "print_stacktrace=1"})
        bus = subprocess.Popen(self.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.started.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.env = env
        port = free_port()
        self.log = open(os.path.join(self.tmp, "webdriver.log"), "w+")
        self.driver_proc = subprocess.Popen(self.as_user(["WebKitWebDriver", "--port=%d" % port]), env=env,
                                            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.started.append(self.driver_proc)

        def up():
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        try:
            wait_for(up, 20, "WebKitWebDriver")
            opts = ArgOptions()
            opts.set_capability("browserName", "ruvo-vpn")
            opts.set_capability("webkitgtk:browserOptions",
                                {"binary": self.ruvo_vpn, "args": ["--automation"] + self.args})
            self.t_start = time.time()
            self.d = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=opts)
            self.d.set_script_timeout(30)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, et, ev, tb):
        if et is not None:
            self.log.flush()
            self.log.seek(0)
            sys.stderr.write(self.log.read()[-4000:])
        try:
            if self.d:
                self.d.quit()
        except Exception:  # noqa: BLE001 — the window may be gone already
            pass
        for p in reversed(self.started):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    # ---- page helpers ---------------------------------------------------------------------

    def wait(self, pred, timeout, what):
        return wait_for(pred, timeout, what)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def call(self, method, *args):
        """A UI method through the page's own bridge: its value, or "!error text"."""
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            " window.ruvo.UI[arguments[0]](...arguments[1]).then(v => done(v === undefined ? null : v),"
            " e => done('!' + (e && e.message ? e.message : e)));", method, list(args))

    def visible(self, sel):
        return self.js("const n = document.querySelector(arguments[0]);"
                       " return !!n && n.offsetParent !== null && !n.classList.contains('hidden');", sel)

    def text(self, sel):
        return self.js("const n = document.querySelector(arguments[0]); return n ? n.textContent.trim() : null;", sel)

    def wait_visible(self, sel, timeout=20):
        return self.wait(lambda: self.visible(sel), timeout, sel)

    def wait_text(self, sel, want, timeout=20):
        return self.wait(lambda: self.text(sel) == want, timeout,
                         "%s to read %r (it reads %r)" % (sel, want, self.text(sel)))

    def click(self, sel):
        self.js("document.querySelector(arguments[0]).click();", sel)

    def click_row(self, label):
        """A settings row by its visible label."""
        ok = self.js("for (const b of document.querySelectorAll('button.row.nav, button.btn-secondary, button.btn-link'))"
                     " if (b.offsetParent !== null && b.textContent.trim().replace(/[›↗⌄]$/, '').trim() === arguments[0])"
                     " { b.click(); return true; } return false;", label)
        if not ok:
            raise SystemExit("window: no row " + label)

    def type(self, sel, value):
        from selenium.webdriver.common.by import By
        el = self.d.find_element(By.CSS_SELECTOR, sel)
        el.clear()
        el.send_keys(value)

    def shot(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        self.d.save_screenshot(os.path.join(folder, name + ".png"))
