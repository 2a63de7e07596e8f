#!/usr/bin/python3
"""In-app messages through the real window on the test bed, driven by WebKitGTK's own
WebDriver, with a notification server of its own on the desktop user's session bus.

Runs inside the bed's client namespace (the caller starts it with `ip netns exec`), like
window_flow.py: an Xvfb, then, as the unprivileged desktop user, a session bus, the test
notification server (tests/desktop_linux/notification_server.py), WebKitWebDriver and
ruvo-vpn's window.

    message_flow.py --ruvo-vpn PATH --user NAME --env-json JSON --shots DIR \
                    --first-title T1 --second-title T2

It speaks with the caller in lines: it prints a line, then waits for one on standard
input before the next step (the caller checks the reference service meanwhile).

  1. The window, visible: waits for the message titled T1 in a dialog of the page,
     prints "in-app", waits.
  2. The window restarted, visible: prints "restarted", waits (the caller sees a poll
     go by), prints "dialogs N" with the number of message dialogs on the page, waits.
  3. The window started hidden (--background): waits for the notification titled T2,
     prints "notified ID", clicks it, waits for the window to show the message in a
     dialog, presses its button, prints "opened", waits, ends.
"""
import argparse
import ast
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

from window_flow import free_port, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NOTIFICATION_SERVER = os.path.join(os.path.dirname(HERE), "desktop_linux", "notification_server.py")
STARTED = []

DIALOG_TITLES = "return Array.from(document.querySelectorAll('#dialogs .dialog-title')).map(e => e.textContent);"


def say(line):
    print(line, flush=True)
    if not sys.stdin.readline():
        raise SystemExit("message_flow: the caller went away")


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruvo-vpn", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--env-json", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--first-title", required=True)
    ap.add_argument("--second-title", required=True)
    a = ap.parse_args()
    pw = pwd.getpwnam(a.user)
    tmp = tempfile.mkdtemp(prefix="ruvo-e2e-messages-")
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
    env = dict(json.loads(a.env_json))
    env.update({"DISPLAY": display, "XDG_RUNTIME_DIR": runtime, "LANG": "ru_RU.UTF-8", "NO_AT_BRIDGE": "1",
                "ASAN_OPTIONS": "detect_leaks=0",
                "UBSAN_OPTIONS": "print_stacktrace=1"})
    bus = subprocess.Popen(as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]), env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    STARTED.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    server = subprocess.Popen(as_user(["/usr/bin/python3", NOTIFICATION_SERVER]), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    STARTED.append(server)
    if server.stdout.readline().strip() != "ready":
        raise SystemExit("message_flow: the notification server did not start: " + server.stderr.read()[-2000:])

    def control(method, *args):
        out = subprocess.run(as_user(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                      "--object-path", "/org/ruvo/Test", "--method", "org.ruvo.Test." + method] +
                                     [str(x) for x in args]),
                             env=env, capture_output=True, text=True, timeout=10, check=True).stdout
        return out

    def notifications():
        # gdbus prints the one string result as a tuple literal: ('…',)
        return json.loads(ast.literal_eval(control("Shown").strip())[0])

    port = free_port()
    log = open(os.path.join(a.shots, "message-flow-webdriver.log"), "w+")
    driver_proc = subprocess.Popen(as_user(["WebKitWebDriver", "--port=%d" % port]), env=env, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    STARTED.append(driver_proc)

    def up():
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True

    def session(*args):
        opts = ArgOptions()
        opts.set_capability("browserName", "ruvo-vpn")
        opts.set_capability("webkitgtk:browserOptions", {"binary": a.ruvo_vpn, "args": ["--automation"] + list(args)})
        d = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=opts)
        d.set_script_timeout(30)
        return d

    def home(d):
        ring = lambda: d.execute_script("const r = document.querySelector('#ring');"
                                        " return r && r.offsetParent !== null;")
        wait_for(ring, 60, "the home screen")

    try:
        wait_for(up, 20, "WebKitWebDriver")
        # 1. Visible: the message comes to the page.
        d = session()
        try:
            home(d)
            wait_for(lambda: a.first_title in d.execute_script(DIALOG_TITLES), 60, "the message on the page")
            d.save_screenshot(os.path.join(a.shots, "message-in-app.png"))
            say("in-app")
        finally:
            d.quit()
        # 2. Restarted: the message is not shown again.
        d = session()
        try:
            home(d)
            say("restarted")
            say("dialogs %d" % len(d.execute_script(DIALOG_TITLES)))
        finally:
            d.quit()
        # 3. Hidden: the next message is a notification; its click opens the window on it.
        d = session("--background")
        try:
            try:
                shown = wait_for(lambda: [n for n in notifications() if n["summary"] == a.second_title], 60,
                                 "the notification")
            except SystemExit:
                sys.stderr.write("notifications %r; page hidden %r; dialogs %r\n" % (
                    notifications(), d.execute_script("return document.hidden;"), d.execute_script(DIALOG_TITLES)))
                raise
            n = shown[0]
            if "default" not in n["actions"]:
                raise SystemExit("message_flow: the notification has no default action: %r" % n)
            print("notified %d" % n["id"], flush=True)
            control("Invoke", n["id"], "default")
            wait_for(lambda: d.execute_script("return !document.hidden;"), 30, "the window to show")
            wait_for(lambda: a.second_title in d.execute_script(DIALOG_TITLES), 30, "the message opened")
            d.save_screenshot(os.path.join(a.shots, "message-opened.png"))
            d.execute_script("document.querySelector('#dialogs .dialog-buttons button').click();")
            say("opened")
        finally:
            d.quit()
    except SystemExit:
        log.flush()
        log.seek(0)
        sys.stderr.write(log.read()[-12000:])
        raise
    finally:
        for p in reversed(STARTED):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
