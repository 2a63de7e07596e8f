"""The web interface rendered in WebKitGTK (MiniBrowser under a private Xvfb) with the test
bridge fixture: behaviour that needs the real engine (input, events, timers, CSP) and a PNG of
every screen in both languages (RUVO_WEB_SHOTS, default build/web-shots) to look at."""

import json
import os
import pathlib
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import webdriver_util as wd  # noqa: E402

SHOTS = pathlib.Path(os.environ.get("RUVO_WEB_SHOTS", wd.ROOT / "build" / "web-shots"))


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = []
        for ctx in (wd.Display(), wd.PageServer(), wd.Driver()):
            ctx.__enter__()
            cls.stack.append(ctx)
        cls.server = cls.stack[1]
        cls.session = wd.start_session(cls.stack[2])
        try:
            cls.session.set_window_size(440, 800)
        except Exception:  # noqa: BLE001 — some MiniBrowser builds refuse resizing; the default size works too
            pass
        cls.page = wd.Page(cls.session, SHOTS)

    @classmethod
    def tearDownClass(cls):
        cls.session.quit()
        for ctx in reversed(cls.stack):
            ctx.__exit__(None, None, None)

    def open(self, **query):
        q = "&".join("%s=%s" % kv for kv in query.items())
        self.session.get(self.server.base + "index.html?" + q)
        p = self.page
        p.wait("return !!window.__fx && window.__fx.calls.some(c => c[0] === 'UIReady');", what="UIReady")
        return p

    def open_shell(self, **query):
        p = self.open(signedIn=1, **query)
        p.wait_visible("#shell", timeout=6)
        return p

    def assertClean(self, p):
        probs = p.problems()
        self.assertEqual(probs["csp"], [], "CSP violations")
        self.assertEqual(probs["errors"], [], "page errors")

    # ---- start-up and language ---------------------------------------------------------

    def test_locale_from_host_wins_over_engine(self):
        # The engine (MiniBrowser) reports English; the host's Russian locale switches the texts.
        for locale, title in (("ru_KZ", "Вход в Ruvo VPN"), ("en-GB", "Sign in to Ruvo VPN")):
            p = self.open(locale=locale)
            p.wait_visible("#screen-email")
            p.wait("return document.querySelector('.auth-title:not(.hidden)') && "
                   "document.querySelector('#screen-email .auth-title').textContent === %s;" % json.dumps(title), what=title)
            self.assertEqual(p.js("return document.documentElement.lang;"), locale[:2])
            self.assertTrue(p.js("return navigator.language;").lower().startswith("en"), "the engine itself reports English")
            self.assertClean(p)

    def test_splash_then_shell_with_account_loaded(self):
        p = self.open(signedIn=1, lang="ru")
        p.wait_visible("#screen-splash")
        p.wait_visible("#shell", timeout=8)
        self.assertEqual(p.text("#status-title"), "Не подключено")
        self.assertEqual(p.text("#access-chip .chip-text"), "Осталось 16 дней")
        self.assertEqual(len(p.calls("Locations")), 1)

    def test_consent_refusal_keeps_screen_agreement_continues(self):
        p = self.open(consent=1, lang="ru")
        p.wait_visible("#screen-consent")
        p.click("#consent-no")
        p.wait_visible("#consent-msg")
        self.assertTrue(p.visible("#screen-consent"))
        self.assertEqual(p.calls("AcceptDataConsent"), [])
        self.assertEqual(p.calls("AppConfig"), [], "nothing is requested before agreement")
        p.click("#consent-yes")
        p.wait_visible("#screen-email")
        self.assertEqual(len(p.calls("AcceptDataConsent")), 1)

    # ---- sign-in ----------------------------------------------------------------------

    def test_email_code_flow(self):
        p = self.open(lang="ru", resendAfter=900)
        p.wait_visible("#screen-email")
        p.type("#email", "user@gmial.com")
        self.assertFalse(p.js("return document.querySelector('#email-send').disabled;"))
        p.wait_visible("#email-suggest")
        self.assertEqual(p.text("#email-suggest"), "Возможно, вы имели в виду user@gmail.com?")
        p.click("#email-suggest")
        self.assertEqual(p.js("return document.querySelector('#email').value;"), "user@gmail.com")
        p.click("#email-send")
        p.wait_visible("#screen-code")
        self.assertEqual(p.calls("StartLogin")[-1][1], ["user@gmail.com"])
        self.assertEqual(p.text("#code-resend"), "Отправить снова через 600 с")
        # Five digits do nothing, letters and dashes are dropped (typed for real, key by key),
        # the sixth digit verifies at once.
        from selenium.webdriver.common.by import By
        p.s.find_element(By.CSS_SELECTOR, "#code").send_keys("1a1b-1-1c1")
        time.sleep(0.3)
        self.assertEqual(p.js("return document.querySelector('#code').value;"), "11111")
        self.assertEqual(p.calls("VerifyLogin"), [])
        p.s.find_element(By.CSS_SELECTOR, "#code").send_keys("1")
        p.wait_visible("#code-err")
        self.assertEqual(p.calls("VerifyLogin")[-1][1], ["111111"])
        self.assertEqual(p.text("#code-err"), "Неверный код.")
        self.assertFalse(p.visible("#code-hint"))
        self.assertEqual(p.js("return document.querySelector('#code').value;"), "111111", "typed digits are kept")
        # A pasted code with separators keeps all six digits.
        p.js("const n = document.querySelector('#code'); n.focus(); n.select(); document.execCommand('insertText', false, '22-22-22');")
        p.wait("return window.__fx.calls.some(c => c[0] === 'VerifyLogin' && c[1][0] === '222222');", what="pasted code verified")
        p.wait("return document.querySelector('#code-err').textContent === 'Код истёк. Отправьте новый.';")
        self.assertTrue(p.visible("#code-hint"))
        p.shot("code-error-ru")
        p.type("#code", "654321")
        p.wait_visible("#shell", timeout=6)
        self.assertClean(p)

    def test_telegram_poll_stops_on_leaving_and_approval_boots(self):
        p = self.open(lang="ru", tg=1)
        p.wait_visible("#tg-login")
        p.click("#tg-login")
        p.wait_visible("#tg-match")
        self.assertEqual(p.text("#tg-match"), "K7Q2")
        self.assertEqual([c for c in p.calls() if c[0] == "host.openURL" or c[0] == "OpenURL"], [], "the bot link opens only on the button")
        p.wait("return window.__fx.calls.some(c => c[0] === 'PollTelegramLogin');", timeout=5)
        p.click("#tg-email")
        n = len(p.calls("PollTelegramLogin"))
        time.sleep(2.5)
        self.assertEqual(len(p.calls("PollTelegramLogin")), n, "leaving the screen stops polling")
        p.click("#tg-login")
        p.wait_visible("#tg-match")
        p.js("window.__fx.answers.PollTelegramLogin = () => { window.__fx.setSignedIn(true); return 'approved'; };")
        p.wait_visible("#shell", timeout=8)

    def test_code_accepted_with_device_step_error_still_boots(self):
        p = self.open(lang="ru")
        p.wait_visible("#screen-email")
        p.type("#email", "user@example.com")
        p.click("#email-send")
        p.wait_visible("#screen-code")
        p.type("#code", "333333")
        p.wait_visible("#shell", timeout=8)

    def test_email_send_failure_shows_sign_in_error(self):
        p = self.open(lang="en")
        p.wait_visible("#screen-email")
        p.type("#email", "fail@example.com")
        p.click("#email-send")
        p.wait_visible("#email-err")
        self.assertEqual(p.text("#email-err"), "No connection to the server. Check your internet and try again.")

    # ---- home -------------------------------------------------------------------------

    def test_double_press_starts_once_and_ring_locks(self):
        p = self.open_shell(lang="ru")
        p.js("const r = document.querySelector('#ring'); r.click(); r.click();")
        time.sleep(0.3)
        self.assertEqual(len(p.calls("Connect")), 1)
        p.emit("state", {"state": "connecting", "since": "2026-12-18T01:00:00Z", "steps": ["network"]})
        p.wait("return document.querySelector('#ring').disabled;")
        p.click("#ring")
        time.sleep(0.2)
        self.assertEqual(len(p.calls("Connect")), 1)
        self.assertEqual(p.calls("Cancel"), [])

    def test_stop_shows_idle_at_once_and_idle_does_not_flicker(self):
        p = self.open_shell(lang="ru", snap="connected")
        self.assertEqual(p.text("#status-title"), "Защищено")
        # While the user wants to be online an engine idle (country change) is ignored.
        p.emit("state", {"state": "idle", "since": "2026-12-18T01:00:00Z", "reason": "user_requested"})
        self.assertEqual(p.text("#status-title"), "Защищено")
        p.click("#ring")
        self.assertEqual(p.text("#status-title"), "Не подключено")
        self.assertEqual(len(p.calls("Cancel")), 1)

    def test_failover_counts_the_way(self):
        p = self.open_shell(lang="ru", snap="failover")
        p.wait("return document.querySelector('#status-sr').textContent.includes('(3 из 9)');")
        self.assertEqual(p.text("#status-badge"), "Резервный канал")

    def test_two_silent_countries_mean_network_blocks_vpn(self):
        p = self.open_shell(lang="ru")
        p.emit("state", {"state": "error", "since": "2026-12-18T01:00:00Z", "reason": "handshake_failed", "country": "DE"})
        self.assertEqual(p.text("#status-title"), "Германия не ответила")
        p.emit("state", {"state": "error", "since": "2026-12-18T01:01:00Z", "reason": "handshake_failed", "country": "NL"})
        self.assertEqual(p.text("#status-title"), "Сеть не пропускает VPN")

    def test_no_access_ring_opens_topup(self):
        p = self.open_shell(lang="ru", snap="noaccess", access="expired")
        self.assertEqual(p.text("#ring-label"), "Оплатить")
        p.click("#ring")
        p.wait_visible("#page-topup")
        self.assertEqual(p.calls("Connect"), [])

    def test_maintenance_blocks_connect(self):
        p = self.open_shell(lang="ru", maintenance=1)
        p.wait("return window.__fx.settled.includes('AppConfig');")
        p.click("#ring")
        p.wait_visible(".dialog")
        self.assertIn("Обновляем серверы до 04:00.", p.text(".dialog"))
        self.assertEqual(p.calls("Connect"), [])

    # ---- pages ------------------------------------------------------------------------

    def test_choosing_the_same_country_only_returns_home(self):
        p = self.open_shell(lang="ru", snap="connected", country="NL")
        p.click('.tab[data-page="locations"]')
        p.wait_visible("#loc-search")  # nine locations: the search field shows
        p.click('.tile[data-code="NL"]')
        p.wait_visible("#page-home")
        self.assertEqual(p.calls("SetPreferredCountry"), [])
        p.click('.tab[data-page="locations"]')
        p.wait_visible('.tile[data-code="DE"]')
        p.click('.tile[data-code="DE"]')
        p.wait_visible("#page-home")
        self.assertEqual(p.calls("SetPreferredCountry")[-1][1], ["DE"])
        self.assertEqual(p.text("#status-title"), "Подключение…")

    def test_split_changes_reapply_once(self):
        p = self.open_shell(lang="ru", snap="connected")
        p.emit("navigate", "split")
        p.wait_visible('[data-key="ozon"]')
        for key in ("ozon", "vk", "gosuslugi"):
            p.js("document.querySelector('[data-key=\"%s\"] input').click();" % key)
            time.sleep(0.2)
        self.assertEqual(p.calls("ReapplyRoute"), [])
        p.wait("return window.__fx.calls.some(c => c[0] === 'ReapplyRoute');", timeout=8)
        time.sleep(0.5)
        self.assertEqual(len(p.calls("ReapplyRoute")), 1)
        self.assertEqual(p.calls("SaveSplitTunnel")[-1][1], [["gosuslugi"], ["ozon"]])

    def test_card_payment_is_created_once_and_reused_after_restart(self):
        p = self.open_shell(lang="ru", delay=300)
        p.emit("navigate", "topup")
        p.wait_visible("#topup-body .btn-primary")
        p.js("const b = document.querySelector('#topup-body .btn-primary'); b.click(); b.click();")
        p.wait("return !!document.querySelector('.qr');")
        self.assertEqual(len(p.calls("StartTopUp")), 1)
        self.assertEqual(p.calls("StartTopUp")[0][1], ["m1"], "the shortest package is preselected")
        url = p.calls("OpenPayment")[-1][1][0]
        # A restart within 30 min: the same package shows the same page, no new payment.
        p = self.open_shell(lang="ru", keepStorage=1)
        p.emit("navigate", "topup")
        p.wait_visible("#topup-body .btn-primary")
        p.click("#topup-body .btn-primary")
        p.wait("return !!document.querySelector('.qr');")
        self.assertEqual(p.calls("StartTopUp"), [])
        self.assertEqual(p.calls("TopUpStatus")[0][1], ["tu-1"])
        self.assertEqual(p.calls("OpenPayment")[-1][1][0], url)

    def test_history_entry_confirms_payment_when_status_fails(self):
        p = self.open_shell(lang="ru")
        p.emit("navigate", "topup")
        p.wait_visible("#topup-body .btn-primary")
        p.click("#topup-body .btn-primary")
        p.wait("return !!document.querySelector('.qr');")
        # The status call fails; a bonus entry from another provider is not a confirmation.
        p.js("""const fx = window.__fx, bal = fx.answers.Balance;
                fx.answers.TopUpStatus = () => { throw 'network: timeout'; };
                fx.answers.Balance = () => { const b = bal(); b.history.push({id: 'b9', provider: 'bonus', amountMinor: 100, at: new Date().toISOString()}); return b; };
                window.dispatchEvent(new Event('focus'));""")
        time.sleep(0.5)
        self.assertTrue(p.visible(".qr"), "still waiting")
        p.js("""const fx = window.__fx, bal = fx.answers.Balance;
                fx.answers.Balance = () => { const b = bal(); b.history.push({id: 'h2', provider: 'yookassa', amountMinor: 29900, at: new Date().toISOString()}); return b; };
                window.dispatchEvent(new Event('focus'));""")
        p.wait("return document.querySelector('#topup-body').textContent.includes('Оплата подтверждена, срок продлён.');")
        self.assertFalse(p.visible(".qr"))

    def test_diagnostics_never_show_addresses(self):
        p = self.open_shell(lang="ru")
        p.emit("navigate", "diagnostics")
        p.wait("return document.querySelector('.log') && document.querySelector('.log').textContent.length > 0;")
        shown = p.js("return document.querySelector('#diag-body').textContent;")
        for leak in ("203.0.113.7", "198.51.100.", "2001:db8::1", "ruvo.net", "ruvo.gg", "api.ruvo.example", "test@example.com"):
            self.assertNotIn(leak, shown)
        self.assertIn("Связь с сервером: доступен", shown)
        self.assertEqual(p.js("return document.querySelector('.log').textContent.split('\\n').length;"), 80)
        p.click(".diag-buttons .btn-secondary")
        p.wait("return window.__fx.calls.some(c => c[0] === 'host.clipboard');")
        copied = [c for c in p.calls() if c[0] == "host.clipboard"][-1][1][0]
        self.assertNotIn("203.0.113.7", copied)
        # Leaving the page stops its refresh.
        p.emit("navigate", "home")
        n = len(p.calls("LogTail"))
        time.sleep(1.8)
        self.assertEqual(len(p.calls("LogTail")), n)

    def test_devices_on_the_balance_page(self):
        p = self.open_shell(lang="ru")
        p.emit("navigate", "devices")
        p.wait_visible('.device[data-id="dev-2"]')
        p.click('.device[data-id="dev-2"] button')
        p.wait_visible(".dialog")
        p.click(".dialog-buttons .btn-primary")
        p.wait("return window.__fx.calls.some(c => c[0] === 'RevokeDevice');")
        self.assertEqual(p.calls("RevokeDevice")[-1][1], ["dev-2"])
        p.shot("devices-ru")

    def test_settings_toggle_springs_back_on_failure(self):
        p = self.open_shell(lang="ru", saveFail=1)
        p.click('.tab[data-page="settings"]')
        p.wait_visible('[data-field="autoConnect"]')
        p.js("document.querySelector('[data-field=\"autoConnect\"] input').click();")
        p.wait("return document.querySelector('#toast').classList.contains('on');")
        self.assertEqual(p.text("#toast"), "Настройка не сохранилась")
        self.assertFalse(p.js("return document.querySelector('[data-field=\"autoConnect\"] input').checked;"))
        sent = p.calls("SaveSettings")[-1][1][0]
        self.assertTrue(sent["autoConnect"])
        self.assertEqual(sent["deviceName"], "ruvo-test", "the whole settings object is sent")

    def test_auth_lost_returns_to_email(self):
        p = self.open_shell(lang="ru")
        p.emit("auth:lost")
        p.wait_visible("#screen-email")
        self.assertEqual(p.js("return document.querySelector('#email').value;"), "")

    # ---- screenshots of every screen ---------------------------------------------------

    def test_screenshots(self):
        for lang in ("ru", "en"):
            p = self.open(lang=lang, consent=1)
            p.wait_visible("#screen-consent")
            p.shot("consent-" + lang)
            p.click("#consent-yes")
            p.wait_visible("#screen-email")
            p.type("#email", "someone@yandex.ry")
            p.js("document.querySelector('#email').blur();")
            p.shot("email-" + lang)
            p.click("#email-send")
            p.wait_visible("#screen-code")
            p.type("#code", "12")
            p.shot("code-" + lang)

            p = self.open(lang=lang, tg=1)
            p.wait_visible("#tg-login")
            p.click("#tg-login")
            p.wait_visible("#tg-match")
            p.shot("telegram-" + lang)

            p = self.open(lang=lang, signedIn=1, update="required")
            p.wait_visible(".dialog")
            p.shot("update-required-" + lang)

            p = self.open(lang=lang, signedIn=1, delay=400)
            p.wait_visible("#screen-splash")
            time.sleep(0.5)
            p.shot("splash-" + lang)

            for snap in ("idle", "preparing", "connecting", "failover", "connected", "reconnecting", "error", "noaccess", "blocked", "closed"):
                p = self.open_shell(lang=lang, snap=snap, access="expired" if snap == "noaccess" else "paid", update="available" if snap == "idle" else "")
                if snap == "idle":
                    p.wait_visible(".dialog")
                    p.shot("update-dialog-" + lang)
                    p.click(".dialog-buttons .btn-secondary")
                time.sleep(1.2 if snap == "connected" else 0.3)
                p.shot("home-%s-%s" % (snap, lang))
                self.assertClean(p)

            p = self.open_shell(lang=lang, tester=1)
            for tab in ("locations", "balance", "settings"):
                p.click('.tab[data-page="%s"]' % tab)
                time.sleep(0.4)
                p.shot("%s-%s" % (tab, lang))
            for page in ("topup", "split", "protocol", "support", "notices", "diag"):
                p.emit("navigate", page)
                time.sleep(0.6)
                if page == "notices":
                    p.js("document.querySelector('details.notice').open = true;")
                    time.sleep(0.2)
                p.shot("%s-%s" % (page, lang))
            p.emit("navigate", "topup")
            time.sleep(0.3)
            p.js("document.querySelector('#topup-body .btn-primary').click();")
            p.wait("return !!document.querySelector('.qr');")
            p.shot("topup-waiting-" + lang)
            p.emit("app-messages", [{"id": "m-" + lang, "title": "Скидка 20%" if lang == "ru" else "20% off", "body": "Продлите доступ со скидкой." if lang == "ru" else "Extend with a discount.",
                                     "buttons": [{"kind": "sbp", "label": "СБП", "url": "https://pay.ruvo.example/m1"},
                                                 {"kind": "card", "label": "Card", "url": "https://pay.ruvo.example/m1c"},
                                                 {"kind": "open", "label": "Позже" if lang == "ru" else "Later"}],
                                     "maxShows": 3, "shown": 0, "minIntervalSec": 0}])
            p.emit("navigate", "home")
            p.wait_visible(".dialog")
            p.shot("message-" + lang)
            self.assertClean(p)


if __name__ == "__main__":
    unittest.main()
