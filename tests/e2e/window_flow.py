#!/usr/bin/python3
"""The real window on the test bed, driven by WebKitGTK's own WebDriver.

Runs inside the bed's client namespace (the caller starts it with `ip netns exec`). An
Xvfb of its own, then, as the unprivileged desktop user: a session bus, WebKitWebDriver,
and ruvo-vpn's window (with its automation switch) talking to the privileged service.

    window_flow.py --ruvo-vpn PATH --user NAME --env-json JSON --shots DIR

It presses the connect button, waits for the engine's "connected" to show on the page,
prints "connected <title>" and waits for a line on standard input (the caller checks the
traffic meanwhile); then it presses the button again, waits for the page to show the
disconnect, prints "idle <title>" and ends. Screenshots of both screens go to DIR.
"""
import argparse
import json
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

STARTED = []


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
        time.sleep(0.2)
    raise SystemExit("window_flow: timed out waiting for " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruvo-vpn", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--env-json", required=True)
    ap.add_argument("--shots", required=True)
    a = ap.parse_args()
    pw = pwd.getpwnam(a.user)
    base_env = json.loads(a.env_json)
    tmp = tempfile.mkdtemp(prefix="ruvo-e2e-window-")
    os.chmod(tmp, 0o755)
    runtime = os.path.join(tmp, "run")
    os.mkdir(runtime, 0o700)
    os.chown(runtime, pw.pw_uid, pw.pw_gid)
    os.makedirs(a.shots, exist_ok=True)

    def as_user(cmd):
        return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--init-groups"] + cmd

    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    STARTED.append(xvfb)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    env = dict(base_env)
    env.update({"DISPLAY": display, "XDG_RUNTIME_DIR": runtime, "LANG": "ru_RU.UTF-8", "NO_AT_BRIDGE": "1",
                "ASAN_OPTIONS": "detect_leaks=0",
                "UBSAN_OPTIONS": "print_stacktrace=1"})
    bus = subprocess.Popen(as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]), env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    STARTED.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    port = free_port()
    log = open(os.path.join(tmp, "webdriver.log"), "w+")
    driver_proc = subprocess.Popen(as_user(["WebKitWebDriver", "--port=%d" % port]), env=env, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    STARTED.append(driver_proc)
    try:
        def up():
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        wait_for(up, 20, "WebKitWebDriver")
        opts = ArgOptions()
        opts.set_capability("browserName", "ruvo-vpn")
        opts.set_capability("webkitgtk:browserOptions", {"binary": a.ruvo_vpn, "args": ["--automation"]})
        d = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=opts)
        d.set_script_timeout(30)
        try:
            title = lambda: d.execute_script("const t = document.querySelector('#status-title');"
                                             " return t ? t.textContent : '';")
            status = lambda: d.execute_async_script(
                "const done = arguments[0]; window.ruvo.UI.Status().then(s => done(s.state), e => done('!' + e));")
            ring = lambda: d.execute_script("const r = document.querySelector('#ring');"
                                            " return r && r.offsetParent !== null && !r.disabled;")
            wait_for(ring, 60, "the home screen's connect button")
            d.save_screenshot(os.path.join(a.shots, "home-idle.png"))
            d.execute_script("document.querySelector('#ring').click();")
            wait_for(lambda: status() == "connected", 120, "the engine's connected state")
            wait_for(lambda: title() == "Защищено", 20, "the page showing the connection")
            d.save_screenshot(os.path.join(a.shots, "home-connected.png"))
            print("connected " + title(), flush=True)
            sys.stdin.readline()
            wait_for(ring, 20, "the button")
            d.execute_script("document.querySelector('#ring').click();")
            wait_for(lambda: status() == "idle", 60, "the engine's idle state")
            wait_for(lambda: title() == "Не подключено", 20, "the page showing the disconnect")
            d.save_screenshot(os.path.join(a.shots, "home-disconnected.png"))
            print("idle " + title(), flush=True)
        finally:
            d.quit()
    except SystemExit:
        log.flush()
        log.seek(0)
        sys.stderr.write(log.read()[-4000:])
        raise
    finally:
        for p in reversed(STARTED):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
