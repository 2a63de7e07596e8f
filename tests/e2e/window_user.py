#!/usr/bin/python3
"""A user's whole way through the real window on the test bed, in one language.

Runs inside the bed's client namespace (the caller starts it with `ip netns exec`) with a
fresh home, so the window starts signed out:

    window_user.py --ruvo-vpn PATH --user NAME --env-json JSON --shots DIR --lang ru|en --email E

The reference service's admin endpoint lives outside the namespace, so the script asks
its caller: it prints `admin ["GET", "/admin/codes?email=E", null]` and reads one line of
JSON back, `[status, body]`. It ends with `done` on success; any other end is a failure
with its reason on standard error. A PNG of every screen it passes goes to DIR, named
after the screen and the language.
"""
import argparse
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import WindowSession  # noqa: E402

T = {
    "ru": {"wrong": "Неверный код.", "expired": "Код истёк. Отправьте новый.", "resend": "Отправить снова через ",
           "resend_now": "Отправить код снова", "idle": "Не подключено", "sent": "Сообщение отправлено",
           "support": "Поддержка", "advanced": "Дополнительно", "diag": "Диагностика", "signout": "Выйти",
           "title": "Вход в Ruvo VPN"},
    "en": {"wrong": "Wrong code.", "expired": "The code has expired. Send a new one.", "resend": "Send again in ",
           "resend_now": "Send the code again", "idle": "Not connected", "sent": "Message sent",
           "support": "Support", "advanced": "Advanced", "diag": "Diagnostics", "signout": "Sign out",
           "title": "Sign in to Ruvo VPN"},
}


def admin(method, path, body=None):
    print("admin " + json.dumps([method, path, body]), flush=True)
    status, out = json.loads(sys.stdin.readline())
    if status >= 300:
        raise SystemExit("admin %s %s: %s %s" % (method, path, status, out))
    return out


def check(cond, what):
    if not cond:
        raise SystemExit("window_user: " + what)


class Flow:
    def __init__(self, w, a):
        self.w, self.a, self.t = w, a, T[a.lang]
        self.n = 0

    def shot(self, name):
        self.n += 1
        self.w.shot(self.a.shots, "%02d-%s-%s" % (self.n, name, self.a.lang))

    def enter_code(self, code):
        w = self.w
        w.wait(lambda: not w.js("return document.querySelector('#code').disabled;"), 30, "the code field open")
        w.js("const n = document.querySelector('#code'); n.focus(); n.value = arguments[0];"
             " n.dispatchEvent(new Event('input', {bubbles: true}));", code)

    def wait_code_error(self, want):
        w = self.w
        w.wait(lambda: w.visible("#code-err") and w.text("#code-err") == want, 30,
               "the code error %r (it reads %r)" % (want, w.text("#code-err")))

    def wait_resend_ready(self, timeout=40):
        self.w.wait_text("#code-resend", self.t["resend_now"], timeout)

    def pending_code(self):
        return admin("GET", "/admin/codes?email=" + self.a.email)["code"]

    def sign_in(self, first):
        """From the e-mail screen to the home screen; the first time through, also the
        countdown, a wrong code and an expired one."""
        w, t = self.w, self.t
        w.wait_visible("#screen-email", 60)
        w.wait_text("#screen-email .auth-title", t["title"])
        if first:
            self.shot("email")
        w.type("#email", self.a.email)
        w.wait(lambda: not w.js("return document.querySelector('#email-send').disabled;"), 5, "the send button")
        w.click("#email-send")
        w.wait_visible("#screen-code", 45)
        if first:
            left = w.text("#code-resend")
            m = re.fullmatch(re.escape(t["resend"]) + r"(\d+)" + (" с" if self.a.lang == "ru" else " s"), left)
            check(m and 1 <= int(m.group(1)) <= 3, "the countdown shows the service's wait: " + left)
            check(w.js("return document.querySelector('#code-resend').disabled;"), "resend is locked meanwhile")
            self.shot("code-countdown")
            code = self.pending_code()
            self.enter_code("%06d" % ((int(code) + 1) % 1000000))
            self.wait_code_error(t["wrong"])
            check(not w.visible("#code-hint"), "a wrong code asks for no new one")
            self.shot("code-wrong")
            # A code that dies before it is typed.
            admin("POST", "/admin/config", {"codeTtl": 1})
            self.wait_resend_ready()
            check(not w.js("return document.querySelector('#code-resend').disabled;"), "resend is open again")
            w.click("#code-resend")
            w.wait(lambda: w.text("#code-resend").startswith(t["resend"]), 20, "the countdown after a resend")
            code = self.pending_code()
            time.sleep(2.2)
            self.enter_code(code)
            self.wait_code_error(t["expired"])
            w.wait_visible("#code-hint", 5)
            self.shot("code-expired")
            admin("POST", "/admin/config", {"codeTtl": 600})
            self.wait_resend_ready()
            w.click("#code-resend")
            w.wait(lambda: w.text("#code-resend").startswith(t["resend"]), 20, "the countdown after a resend")
        self.enter_code(self.pending_code())
        seen_splash = False
        deadline = time.time() + 60
        while time.time() < deadline and not w.visible("#shell"):
            if not seen_splash and w.visible("#screen-splash"):
                seen_splash = True
                if first:
                    self.shot("splash")
            time.sleep(0.05)
        check(w.visible("#shell"), "the home screen after sign-in")
        check(seen_splash, "the splash came between sign-in and the home screen")
        w.wait_visible("#ring", 20)
        w.wait_text("#status-title", t["idle"])

    def country(self):
        w = self.w
        w.click('.tab[data-page="locations"]')
        w.wait_visible('#loc-list .tile:not([data-code="auto"])', 20)
        self.shot("locations")
        code = w.js("const b = [...document.querySelectorAll('#loc-list .tile')].find(b => b.dataset.code !== 'auto'"
                    " && !b.disabled && !b.classList.contains('chosen')); b.click(); return b.dataset.code;")
        w.wait_visible("#page-home", 10)
        w.wait(lambda: w.call("State")["settings"]["preferredCountry"] == code, 10, "the chosen country stored")
        self.shot("home-country")
        w.click('.tab[data-page="locations"]')
        w.wait_visible('#loc-list .tile.chosen[data-code="%s"]' % code, 10)
        return code

    def settings(self):
        w = self.w
        w.click('.tab[data-page="settings"]')
        w.wait_visible('[data-field="autoConnect"]')
        self.shot("settings")
        before = w.call("State")["settings"]
        check(before["autoConnect"] is False, "autoConnect starts off: %r" % before)
        w.js("document.querySelector('[data-field=\"autoConnect\"] input').click();")
        w.wait(lambda: w.call("State")["settings"]["autoConnect"] is True, 10, "autoConnect saved")
        after = w.call("State")["settings"]
        for k, v in before.items():
            if k != "autoConnect":
                check(after.get(k) == v, "the other settings are kept: %s %r -> %r" % (k, v, after.get(k)))
        # Read back into a freshly drawn page.
        w.click('.tab[data-page="home"]')
        w.click('.tab[data-page="settings"]')
        w.wait(lambda: w.js("return document.querySelector('[data-field=\"autoConnect\"] input').checked;"), 10,
               "the switch drawn on after the round trip")

    def support(self, marker):
        w, t = self.w, self.t
        w.click('.tab[data-page="settings"]')
        w.wait_visible('[data-field="autoConnect"]')
        w.click_row(t["support"])
        w.wait_visible("#support-body textarea")
        w.js("const b = document.querySelector('#support-body');"
             " const s = b.querySelector('input'), m = b.querySelector('textarea');"
             " s.value = arguments[0]; s.dispatchEvent(new Event('input'));"
             " m.value = arguments[1]; m.dispatchEvent(new Event('input'));",
             "Window " + marker, "Text of " + marker + "\nsecond line")
        self.shot("support")
        w.click("#support-body .btn-primary")
        w.wait(lambda: w.text("#support-body h2") == t["sent"], 30, "the sent confirmation")
        self.shot("support-sent")
        got = [m for m in admin("GET", "/admin/state")["support"] if marker in json.dumps(m)]
        check(len(got) == 1, "one message arrived: %r" % got)
        return got[0]

    def diagnostics(self):
        w, t = self.w, self.t
        w.click('.tab[data-page="settings"]')
        w.wait_visible('[data-field="autoConnect"]')
        w.click_row(t["advanced"])
        w.click_row(t["diag"])
        w.wait(lambda: len(w.text("#diag-body pre.report") or "") > 20, 30, "the diagnostics report")
        w.wait(lambda: len(w.text("#diag-body pre.log") or "") > 0, 30, "the log tail")
        self.shot("diagnostics")
        return w.js("return document.querySelector('#diag-body').textContent;")

    def sign_out(self):
        w, t = self.w, self.t
        w.click('.tab[data-page="settings"]')
        w.wait_visible('[data-field="autoConnect"]')
        w.click_row(t["signout"])
        w.wait_visible("#screen-email", 20)
        w.wait(lambda: w.call("State")["loggedIn"] is False, 10, "the window side signed out")
        check(w.js("return document.querySelector('#email').value;") == "", "the address field is empty")
        self.shot("signed-out")

    def lose_session(self):
        """The service ends every token of the account; the next call that needs one
        finds the session lost and the page goes back to the e-mail screen."""
        w = self.w
        admin("POST", "/admin/expire", {"what": "all", "email": self.a.email})
        w.click('.tab[data-page="balance"]')
        w.wait_visible("#screen-email", 60)
        check(w.call("State")["loggedIn"] is False, "signed out after the session was lost")
        self.shot("auth-lost")


def main():
    ap = argparse.ArgumentParser()
    for f in ("--ruvo-vpn", "--user", "--env-json", "--shots", "--lang", "--email"):
        ap.add_argument(f, required=True)
    a = ap.parse_args()
    with WindowSession(a.ruvo_vpn, a.user, json.loads(a.env_json), lang=a.lang) as w:
        f = Flow(w, a)
        w.wait(lambda: w.visible("#screen-email") or w.visible("#screen-consent"), 60, "the first screen")
        # Linux asks no data consent: the first start goes straight to sign-in.
        check(not w.visible("#screen-consent"), "no consent screen on this platform")
        check(w.js("return document.documentElement.lang;") == a.lang, "the page follows the locale")
        f.sign_in(first=True)
        f.shot("home")
        code = f.country()
        f.settings()
        msg = f.support("m-%s-%d" % (a.lang, os.getpid()))
        report = f.diagnostics()
        f.sign_out()
        f.sign_in(first=False)
        f.lose_session()
        print("result " + json.dumps({"country": code, "support": msg, "diagnostics": report}), flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
