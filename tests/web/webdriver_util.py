"""Helpers to render the web interface in WebKitGTK through its own WebDriver.

Two ways to get a page:
  * `PageServer` serves web/ over loopback HTTP the way the window's resource does (the QR
    generator and the Inter fonts copied from their Debian packages), and can inject the test
    bridge fixture (tests/web/fixtures/bridge_fixture.js) at the top of index.html. The page's
    CSP is kept, with the app scheme "ruvo:" swapped for 'self'.
  * `start_session(binary, args)` drives any WebKitGTK program that speaks automation: MiniBrowser
    for the fixture runs, the real window (with its automation switch) for the integration runs.

`Display` starts a private Xvfb. Everything binds to 127.0.0.1 only.
"""

import contextlib
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEB = ROOT / "web"
FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "bridge_fixture.js"
QRCODE_JS = pathlib.Path("/usr/share/javascript/qrcode-generator/qrcode.js")
INTER_DIR = pathlib.Path("/usr/share/fonts/opentype/inter")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
FONT_FILES = {"Inter-Regular.otf", "Inter-Bold.otf", "Inter-Black.otf"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return
        time.sleep(0.05)
    raise TimeoutError("nothing listens on 127.0.0.1:%d" % port)


class Display:
    """A private Xvfb server; sets DISPLAY for the processes started afterwards."""

    def __init__(self, size="1280x1024x24"):
        self.size = size
        self.proc = None
        self.old = None

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        with os.fdopen(r, "rb") as f:
            while not num.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                num += c
        self.old = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = ":" + num.decode().strip()
        return self

    def __exit__(self, *exc):
        if self.old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.old
        self.proc.terminate()
        self.proc.wait(10)


class PageServer:
    """Serves web/ (plus the packaged QR generator and fonts) on loopback."""

    def __init__(self, fixture=True, web=WEB):
        self.fixture = fixture
        self.web = pathlib.Path(web)
        self.httpd = None
        self.thread = None

    @property
    def base(self):
        return "http://127.0.0.1:%d/" % self.httpd.server_address[1]

    def resolve(self, path):
        path = path.split("?", 1)[0].split("#", 1)[0]
        if path in ("", "/"):
            path = "/index.html"
        if path == "/vendor/qrcode.js":
            return QRCODE_JS
        if path.startswith("/fonts/") and path[7:] in FONT_FILES:
            return INTER_DIR / path[7:]
        if path == "/__fixture/bridge_fixture.js" and self.fixture:
            return FIXTURE
        p = (self.web / path.lstrip("/")).resolve()
        if self.web.resolve() not in p.parents:
            return None
        return p

    def page_bytes(self, p):
        data = p.read_bytes()
        if p.name == "index.html" and p.parent == self.web.resolve():
            text = data.decode()
            text = text.replace("ruvo:", "'self'")
            if self.fixture:
                marker = "<meta name=\"viewport\""
                text = text.replace(marker, '<script src="/__fixture/bridge_fixture.js"></script>\n' + marker, 1)
            data = text.encode()
        return data

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                p = server.resolve(self.path)
                if p is None or not p.is_file():
                    self.send_error(404)
                    return
                data = server.page_bytes(p)
                types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css",
                         ".svg": "image/svg+xml", ".otf": "font/otf", ".png": "image/png"}
                self.send_response(200)
                self.send_header("Content-Type", types.get(p.suffix, "application/octet-stream"))
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class Driver:
    """WebKitWebDriver started on a free loopback port. `lang` is the locale the browser
    engine reports (navigator.language), English unless asked otherwise."""

    def __init__(self, lang="en_US.UTF-8"):
        self.port = free_port()
        self.proc = None
        self.lang = lang

    def __enter__(self):
        exe = shutil.which("WebKitWebDriver")
        if not exe:
            raise RuntimeError("WebKitWebDriver is missing (Debian package webkit2gtk-driver)")
        env = dict(os.environ, LANG=self.lang, LANGUAGE=self.lang.split(".")[0])
        env.pop("LC_ALL", None)
        self.proc = subprocess.Popen([exe, "--host=127.0.0.1", "--port=%d" % self.port], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


def start_session(driver, binary=MINIBROWSER, args=("--automation",)):
    """A selenium session on a running `Driver` for a WebKitGTK program."""
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    opts = Options()
    opts.binary_location = binary
    for a in args:
        opts.add_argument(a)
    return webdriver.Remote(command_executor="http://127.0.0.1:%d" % driver.port, options=opts)


class Page:
    """Convenience calls on a selenium session showing the interface."""

    def __init__(self, session, shots=None):
        self.s = session
        self.shots = pathlib.Path(shots) if shots else None

    def js(self, script, *args):
        return self.s.execute_script(script, *args)

    def wait(self, script, timeout=10.0, what=None):
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = self.js(script)
            if last:
                return last
            time.sleep(0.05)
        raise TimeoutError("timed out waiting for %s (last %r)" % (what or script, last))

    def visible(self, css):
        return bool(self.js("const n = document.querySelector(arguments[0]); return !!n && n.offsetParent !== null"
                            " && !n.closest('.hidden');", css))

    def wait_visible(self, css, timeout=10.0):
        return self.wait("const n = document.querySelector(%s); return !!n && !n.closest('.hidden') && n.getClientRects().length > 0;"
                         % json.dumps(css), timeout, css)

    def text(self, css):
        return self.js("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", css)

    def click(self, css):
        self.js("document.querySelector(arguments[0]).click();", css)

    def type(self, css, value):
        """Sets a field's value and fires the input event, as typing would."""
        self.js("const n = document.querySelector(arguments[0]); n.focus(); n.value = arguments[1];"
                " n.dispatchEvent(new Event('input', {bubbles: true}));", css, value)

    def calls(self, name=None):
        c = self.js("return window.__fx ? window.__fx.calls : [];") or []
        return [x for x in c if name is None or x[0] == name]

    def emit(self, event, payload=None):
        self.js("window.__fx.emit(arguments[0], arguments[1]);", event, payload)

    def problems(self):
        """CSP violations and uncaught page errors recorded by the fixture."""
        return self.js("return window.__fx ? {csp: window.__fx.csp, errors: window.__fx.errors} : null;")

    def shot(self, name):
        if not self.shots:
            return None
        self.shots.mkdir(parents=True, exist_ok=True)
        path = self.shots / (name + ".png")
        time.sleep(0.25)
        self.s.save_screenshot(str(path))
        return path
