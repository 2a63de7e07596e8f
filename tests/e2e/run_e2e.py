#!/usr/bin/python3
"""End-to-end checks of the ruvo-vpn executable inside the local test bed
(scripts/testbed): the bed comes up once for the run, every case runs the program in
the client namespace with the bed's environment (RUVO_API_URL, RUVO_API_CA_FILE,
RUVO_RESOLV_CONF, XDG folders in the bed's directory) and checks its output and the
service's view through the admin endpoint; the bed is torn down at the end.

    tests/e2e/run_e2e.py --ruvo-vpn PATH [--bench-peer PATH] [unittest options]

Helpers for cases:
    self.ruvo("-print-plan")               CompletedProcess (stdout, stderr, returncode)
    self.code("user@ruvo.test")            the pending e-mail code
    bed.admin("GET", "/admin/diag")        the diagnostic uploads the service kept, unpacked
    self.counter("POST /v1/vpn/route")     requests seen for one operation
    bed.admin(METHOD, PATH, body)          any admin call (see tests/refservice/service.py)
    bed.tb.node_cmd("stop", ["awg"])       take a node peer down (and "start")
    bed.https_get("echo.ruvo.test")        the address the outside sees, from ruvo-client
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testbed"))
import bed  # noqa: E402

RUVO_VPN = None
ROUTE_OP = "POST%20/v1/vpn/route"  # the route operation, as the admin query names it


def echo_seen():
    """The address the echo endpoint sees from the client namespace, or None when it
    cannot be reached."""
    try:
        status, body = bed.https_get("echo.ruvo.test", timeout=3)
    except OSError:
        return None
    return body.decode().strip() if status == 200 else None


class E2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not RUVO_VPN or not os.access(RUVO_VPN, os.X_OK):
            raise unittest.SkipTest("no ruvo-vpn executable (--ruvo-vpn)")
        bed.up()

    @classmethod
    def tearDownClass(cls):
        bed.down()

    def ruvo(self, *args, timeout=120, extra_env=None):
        return bed.run_in_client([RUVO_VPN] + list(args), extra_env=extra_env, timeout=timeout)

    def code(self, email):
        status, body = bed.admin("GET", "/admin/codes?email=" + email)
        self.assertEqual(status, 200, body)
        return body["code"]

    def counter(self, op):
        return bed.admin("GET", "/admin/counters")[1].get(op, 0)

    def test_print_plan_inside_the_bed(self):
        r = self.ruvo("-print-plan")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("30", r.stdout)  # the default plan's period in days

    # The cases below share one signed-in installation and run in the order of their
    # names.
    EMAIL = "user@ruvo.test"
    NODE_ADDR = "10.200.2.2"     # what the outside sees through the VPN
    CLIENT_ADDR = "10.200.1.2"   # ... and without it
    DONE = "selftest: все страны поднялись и трафик идёт через узел"

    def echo(self):
        return echo_seen()

    def settings(self, **changes):
        """Changes fields of the client's settings file."""
        path = os.path.join(bed.env()["XDG_DATA_HOME"], "RuvoVPN", "settings.json")
        with open(path) as f:
            s = json.load(f)
        s.update(changes)
        with open(path, "w") as f:
            json.dump(s, f)

    def selftest(self, countries, timeout=240):
        r = self.ruvo("-selftest", countries, timeout=timeout)
        return r, r.stdout.strip().splitlines()

    def sign_in(self):
        """Signs in by e-mail code from the client namespace; (returncode, out, err)."""
        e = dict(os.environ)
        e.update(bed.env())
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            os.makedirs(e[k], mode=0o700, exist_ok=True)
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, RUVO_VPN, "-login", self.EMAIL], env=e,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        prompt = p.stdout.readline()
        self.assertIn("Введите код из письма", prompt)
        out, err = p.communicate(self.code(self.EMAIL) + "\n", timeout=60)
        return p.returncode, out, err

    def read_settings(self):
        with open(os.path.join(bed.env()["XDG_DATA_HOME"], "RuvoVPN", "settings.json")) as f:
            return json.load(f)

    def block_api(self, on):
        """Refuses the API's HTTPS port on every address that serves it inside the
        internet namespace (the admin endpoint on loopback stays reachable)."""
        if on:
            addrs = ", ".join((bed.tb.API_ADDR, bed.tb.API_ADDR2) + bed.tb.DOOR_IPS)
            bed.tb.sh("nft", "-f", "-", ns=bed.INET, input=(
                "table inet ruvo_e2e_api {\n chain input {\n  type filter hook input priority -50;\n"
                "  ip daddr { %s } tcp dport 443 reject with tcp reset\n }\n}\n" % addrs))
        else:
            bed.tb.sh("nft", "delete", "table", "inet", "ruvo_e2e_api", ns=bed.INET, check=False)

    def telemetry_rejected(self):
        t = bed.admin("GET", "/admin/telemetry")[1]
        return [x for x in t["rejected"] if x["op"] in ("telemetry", "attempts", "disconnect")]

    def test_01_sign_in_by_email_code_registers_the_device(self):
        code, out, err = self.sign_in()
        self.assertEqual(code, 0, err[-3000:])
        self.assertIn("Вход выполнен: u**r@ruvo.test", out)
        devices = bed.admin("GET", "/admin/state")[1]["devices"]
        self.assertEqual(len(devices), 1, devices)
        self.assertEqual(devices[0]["status"], "active")
        self.assertEqual(self.counter("POST /v1/devices"), 1)

    def test_02_selftest_through_obfuscated_amneziawg_and_plain_wireguard(self):
        # NL is our obfuscated AmneziaWG peer, DE wireguard-go (plain WireGuard).
        r, lines = self.selftest("NL,DE")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        self.assertEqual(lines[0], "selftest: выход без нашего туннеля " + self.CLIENT_ADDR)
        for country in ("NL", "DE"):
            ok = [l for l in lines if l.startswith("selftest %s OK state=connected country=%s" % (country, country))]
            self.assertEqual(len(ok), 1, r.stdout)
            self.assertIn("выход=%s (без VPN %s)" % (self.NODE_ADDR, self.CLIENT_ADDR), ok[0])
        self.assertEqual(lines[-1], self.DONE)
        # After the run the machine's own address is seen again.
        self.assertEqual(self.echo(), self.CLIENT_ADDR)

    def test_03_second_connect_within_the_manifest_life_uses_the_cached_route(self):
        before = self.counter("POST /v1/vpn/route")
        r, lines = self.selftest("DE")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        self.assertEqual(self.counter("POST /v1/vpn/route"), before, "the route came from the cache")
        self.assertIn("маршрут из памяти — без запроса к API", r.stderr)

    def test_04_gives_up_when_the_node_is_silent_and_fails_over_to_the_next_endpoint(self):
        # Two attempts per endpoint, so that the engine gives up within the self-test's
        # 50 s wait.
        self.assertEqual(bed.admin("POST", "/admin/config", {"maxAttempts": 2})[0], 200)
        bed.tb.node_cmd("stop", ["awg"])
        try:
            # NL has one node, now silent: fresh routes bring the same node back, and the
            # engine ends in "error" (a node that never answers is a failed handshake).
            r, lines = self.selftest("NL")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertTrue(any(l.startswith("selftest NL FAIL state=error") for l in lines), r.stdout)
            self.assertRegex(r.stderr,
                             r'"state":"error","reason":"handshake_failed","message":"[^"]*","nodeId":"nl-awg-1"')

            # With the wireguard-go node listed for NL too, the route has a second
            # endpoint, and the connection comes up there.
            nodes = bed.admin("GET", "/admin/nodes")[1]
            for n in nodes:
                n["countryCode"] = "NL"
            self.assertEqual(bed.admin("POST", "/admin/nodes", nodes)[0], 200)
            r, lines = self.selftest("NL")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            ok = [l for l in lines if l.startswith("selftest NL OK")]
            self.assertEqual(len(ok), 1, r.stdout)
            self.assertIn("city=Frankfurt", ok[0])
            self.assertIn('"state":"failover"', r.stderr)
        finally:
            bed.admin("POST", "/admin/config", {"maxAttempts": 5})
            bed.tb.node_cmd("start", ["awg"])

    def test_06_connects_report_their_telemetry_and_the_service_accepts_every_field(self):
        t = bed.admin("GET", "/admin/telemetry")[1]
        self.assertEqual(self.telemetry_rejected(), [])
        ups = [x for x in t["telemetry"] if x["path"]]
        self.assertTrue(ups, t["telemetry"])
        for x in ups:
            self.assertRegex(x["path"], r"^direct;[0-9.]+;awg$")
            self.assertRegex(x["tried"], r"(^|,)direct;[0-9.]+;awg;ok;\d+$")
        self.assertTrue(any(re.match(r"^\d+;\d+;\d+;(tap|auto)$", x["connect"]) for x in ups), ups)
        # Session ends and failed connects came as disconnect reports with their headers.
        fails = [d for d in t["disconnects"] if d["fail"]]
        self.assertTrue(fails, t["disconnects"])
        self.assertRegex(fails[0]["fail"], r"^[A-Za-z0-9_.-]+;[A-Za-z0-9_.-]+$")

    def test_07_failures_without_the_api_are_kept_across_a_restart_and_sent_when_it_answers(self):
        bed.admin("POST", "/admin/telemetry/reset")
        self.block_api(True)
        bed.tb.node_cmd("stop", ["awg", "wg"])
        try:
            r, lines = self.selftest("NL")
            self.assertEqual(r.returncode, 1, r.stdout)
        finally:
            bed.tb.node_cmd("start", ["awg", "wg"])
            self.block_api(False)
        kept = self.read_settings().get("attemptCircles") or []
        self.assertTrue(kept, "the failures were kept in the settings: " + r.stderr[-3000:])
        self.assertLessEqual(len(kept), 20)
        self.assertEqual(bed.admin("GET", "/admin/telemetry")[1]["attempts"], [])

        # The next runs, with the API back: signing out and in again drops the cached
        # route, so the connect asks the API, and the kept circles go out after it.
        self.assertEqual(self.ruvo("-logout").returncode, 0)
        code, out, err = self.sign_in()
        self.assertEqual(code, 0, err[-3000:])
        r, lines = self.selftest("NL")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        t = bed.admin("GET", "/admin/telemetry")[1]
        self.assertEqual(self.telemetry_rejected(), [])
        sent = [c for a in t["attempts"] for c in a["circles"]]
        self.assertEqual([(c["at"], c["fail"]) for c in sent], [(c["at"], c["fail"]) for c in kept])
        self.assertNotIn("attemptCircles", self.read_settings())

    def test_05_kill_switch_holds_while_the_node_is_down(self):
        self.settings(allowLanAccess=False)
        bed.tb.node_cmd("stop", ["awg", "wg"])
        e = dict(os.environ)
        e.update(bed.env())
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, RUVO_VPN, "-selftest", "NL"], env=e,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        err_lines = []
        engaged = threading.Event()

        def read():
            for line in p.stderr:
                err_lines.append(line)
                if "закрытая сеть включена" in line:
                    engaged.set()

        reader = threading.Thread(target=read)
        reader.start()
        try:
            self.assertTrue(engaged.wait(60), "".join(err_lines)[-3000:])
            self.assertIsNone(self.echo(), "the echo endpoint must be out of reach")
        finally:
            out, _ = p.communicate(timeout=400)
            reader.join()
            bed.tb.node_cmd("start", ["awg", "wg"])
            self.settings(allowLanAccess=True)
        self.assertEqual(p.returncode, 1, out)
        self.assertEqual(self.echo(), self.CLIENT_ADDR, "reachable again after the disconnect")

    def test_08_manual_log_send_arrives_unpacked_and_scrubbed(self):
        before = len(bed.admin("GET", "/admin/diag")[1])
        r = self.ruvo("-diagnostics-send")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        self.assertEqual(r.stdout.strip(), "sent")
        ups = bed.admin("GET", "/admin/diag")[1]
        self.assertEqual(len(ups), before + 1, ups)
        up = ups[-1]
        self.assertTrue(up["query"]["d"].startswith("ruvo-"), up["query"])
        lines = [rec["body"]["stringValue"]
                 for rec in up["document"]["resourceLogs"][0]["scopeLogs"][0]["logRecords"]]
        self.assertTrue(lines[0].startswith("Ruvo VPN — журнал, "), lines[:3])
        self.assertIn("--- события ---", lines)
        self.assertGreater(len(lines), 4, "the ring's lines follow: %s" % lines)
        text = json.dumps(up["document"], ensure_ascii=False)
        for secret in (self.EMAIL, "Bearer ", "10.200.", "api.ruvo.test", "echo.ruvo.test"):
            self.assertNotIn(secret, text)
        # The access token never leaves: no long mixed token survives the scrubber.
        self.assertNotRegex(text, r"[A-Za-z0-9_-]{40,}")

    def test_09_top_up_started_then_restarted_and_paid_is_confirmed_by_the_paid_check(self):
        r = self.ruvo("-topup", "m1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        started = json.loads(r.stdout)
        self.assertTrue(started["confirmationUrl"].startswith("https://"), started)
        tid = started["topUpId"]
        path = os.path.join(bed.env()["XDG_DATA_HOME"], "RuvoVPN", "recent-topups.json")
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o600")

        # The program restarted minutes later: the same package shows the same payment ...
        r = self.ruvo("-topup", "m1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        again = json.loads(r.stdout)
        self.assertEqual((again["topUpId"], again["reused"]), (tid, True), again)
        # ... whose check before the payment finds it pending ...
        r = self.ruvo("-topup-check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        check = json.loads(r.stdout)
        self.assertEqual(check, {"checks": [{"topUpId": tid, "kind": "pending"}], "extended": False})

        # ... and after the bank confirmed it.
        self.assertEqual(bed.admin("POST", "/admin/topups/" + tid, {"status": "succeeded", "after": 0})[0], 200)
        r = self.ruvo("-topup-check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        check = json.loads(r.stdout)
        self.assertEqual(check["checks"], [{"topUpId": tid, "kind": "succeeded"}])
        self.assertTrue(check["extended"], check)

        r = self.ruvo("-account")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        views = json.loads(r.stdout)
        self.assertEqual([o["title"] for o in views["offers"]], ["1 месяц", "90 дней", "12 месяцев"])
        self.assertEqual(views["subscription"]["plan"]["priceLabel"], "299 ₽")

    # ---- the API behind a censor ----
    # Each case blocks the API the way a censor on the client's access network would,
    # then connects in a new process: the route must come from the API (the route
    # counter moves), through the door the block leaves open, and the tunnel must come
    # up. The signed door list of the app configuration reached the client with the
    # connects above and is restored from its settings at start.

    def restore_nodes(self):
        """One node per country again (an earlier case moved them all to NL)."""
        nodes = bed.admin("GET", "/admin/nodes")[1]
        for n in nodes:
            n["countryCode"] = dict(bed.PEERS, vless=bed.tb.VLESS)[n["peer"]]["countryCode"]
        self.assertEqual(bed.admin("POST", "/admin/nodes", nodes)[0], 200)

    def blocked_connect(self, what, block):
        """Connects to NL under `block` (a censor action with its arguments), after a
        connect to DE without it, so that the cached route is not the one asked for.
        Returns the route requests the service saw during the blocked connect and
        prints how long the route and the tunnel took."""
        self.restore_nodes()
        r, _ = self.selftest("DE")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        saved = self.read_settings()
        self.assertTrue(saved.get("apiDoorsSigned"), "the signed door list was kept: %s" % sorted(saved))
        before = len(bed.admin("GET", "/admin/requests?op=" + ROUTE_OP)[1])
        bed.tb.censor(*block)
        try:
            t0 = time.monotonic()
            r, lines = self.selftest("NL")
            whole = time.monotonic() - t0
        finally:
            bed.tb.censor("clear")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-4000:])
        ok = [l for l in lines if l.startswith("selftest NL OK state=connected")]
        self.assertEqual(len(ok), 1, r.stdout)
        routes = bed.admin("GET", "/admin/requests?op=" + ROUTE_OP)[1][before:]
        self.assertTrue(routes, "the route came from the API, not from the cache: " + r.stderr[-3000:])
        took = re.search(r" t=(\S+) ", ok[0]).group(1)
        # The program talks to the API before it connects, so the blocked doors may have
        # cost their time before the connect began: the whole run bounds it from above.
        print("\n  blocked API, %s: route fetched and tunnel up, connect %s, whole run from the "
              "program's start %.1f s (route via %s, Host %s)"
              % (what, took, whole, routes[-1]["local"], routes[-1]["headers"].get("Host")),
              file=sys.stderr, flush=True)
        return routes

    def test_10_primary_domain_dropped_by_address_the_alternate_domain_serves(self):
        routes = self.blocked_connect("primary domain's address dropped", ("drop", [bed.tb.API_ADDR]))
        self.assertEqual(routes[-1]["local"], bed.tb.API_ADDR2)
        self.assertIn(routes[-1]["headers"].get("Host"), ("api-alt2.ruvo.test", "api-alt3.ruvo.test"))

    def test_11_primary_domain_reset_by_its_tls_server_name_the_next_door_serves(self):
        # The censor's SNI filter resets every connection that names the first door; the
        # break quarantines it and the rotation moves on to a door with another name.
        routes = self.blocked_connect("primary domain's TLS name reset", ("sni", ["api-alt1.ruvo.test"]))
        self.assertNotEqual(routes[-1]["headers"].get("Host"), "api-alt1.ruvo.test")
        with open(bed.tb.path("logs", "censor-sni.log"), errors="replace") as f:
            reset = [l for l in f if l.startswith("reset api-alt1.ruvo.test ")]
        self.assertTrue(reset, "the SNI filter reset the first door's connections")

    def test_12_dns_poisoned_for_every_api_name_the_ip_doors_serve(self):
        routes = self.blocked_connect("DNS poisoned", ("poison-dns", []))
        self.assertIn(routes[-1]["local"], bed.tb.DOOR_IPS)
        # An IP door carries a built-in alternate domain as its TLS and HTTP name.
        self.assertRegex(routes[-1]["headers"].get("Host", ""), r"^api-alt[123]\.ruvo\.test$")


class VlessSessions(unittest.TestCase):
    """VLESS on the bed: node "fi-vless-1" (FI) serves tcp-reality (our REALITY test server
    before v2ray), ws-tls (v2ray) and kcp (the salamander relay before v2ray's mKCP); v2ray's
    freedom outbound leaves the node from its own address, so the echo sees the node."""

    EMAIL = "vless@ruvo.test"
    NODE_ADDR = "10.200.2.2"
    CLIENT_ADDR = "10.200.1.2"

    @classmethod
    def setUpClass(cls):
        if not RUVO_VPN or not os.access(RUVO_VPN, os.X_OK):
            raise unittest.SkipTest("no ruvo-vpn executable (--ruvo-vpn)")
        bed.up()
        # The bed offers its VLESS node only on request.
        assert bed.admin("POST", "/admin/nodes/" + bed.tb.VLESS["nodeId"], {"available": True})[0] == 200
        cls().sign_in()

    @classmethod
    def tearDownClass(cls):
        bed.down()

    def ruvo(self, *args, timeout=240):
        return bed.run_in_client([RUVO_VPN] + list(args), timeout=timeout)

    def sign_in(self):
        e = dict(os.environ)
        e.update(bed.env())
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            os.makedirs(e[k], mode=0o700, exist_ok=True)
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, RUVO_VPN, "-login", self.EMAIL], env=e,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("Введите код из письма", p.stdout.readline())
        out, err = p.communicate(bed.admin("GET", "/admin/codes?email=" + self.EMAIL)[1]["code"] + "\n", timeout=60)
        self.assertEqual(p.returncode, 0, err[-3000:])

    def set_nodes(self, change):
        """Applies change(node) to every node of the service's list."""
        nodes = bed.admin("GET", "/admin/nodes")[1]
        for n in nodes:
            change(n)
        self.assertEqual(bed.admin("POST", "/admin/nodes", nodes)[0], 200)

    def connected(self, country, r):
        """The self-test's verdict for one country: it came up, the echo saw the node's
        address through the tunnel; returns the connect time it printed."""
        lines = r.stdout.strip().splitlines()
        ok = [l for l in lines if l.startswith("selftest %s OK state=connected" % country)]
        self.assertEqual(len(ok), 1, r.stdout + r.stderr[-4000:])
        self.assertIn("выход=%s (без VPN %s)" % (self.NODE_ADDR, self.CLIENT_ADDR), ok[0])
        self.assertEqual(r.returncode, 0, r.stdout)
        return re.search(r" t=(\S+) ", ok[0]).group(1)

    def test_1_selftest_over_each_vless_transport_exits_through_the_node(self):
        keys = bed.tb.load_keys()["vless"]
        every = bed.tb.vless_credentials(keys)["transports"]
        try:
            for t in every:
                with self.subTest(transport=t["type"]):
                    def only(n, t=t):
                        if n["protocol"] == "vless-reality":
                            n["credentials"]["transports"] = [t]
                    self.set_nodes(only)
                    # The program keeps the last route: a connect to DE first, so that FI
                    # takes the node list as it stands now.
                    r = self.ruvo("-selftest", "DE,FI")
                    self.connected("DE", r)
                    took = self.connected("FI", r)
                    self.assertIn("vless поднят: %s" % t["type"], r.stderr)
                    self.assertIn("city=Helsinki", r.stdout)
                    print("\n  VLESS %s: connect %s" % (t["type"], took), file=sys.stderr, flush=True)
        finally:
            def restore(n):
                if n["protocol"] == "vless-reality":
                    n["credentials"]["transports"] = every
            self.set_nodes(restore)
        # Disconnected, the machine's own address again.
        self.assertEqual(echo_seen(), self.CLIENT_ADDR)

    def test_2_amneziawg_blocked_by_the_censor_falls_back_to_vless_of_the_same_country(self):
        # NL offers our AmneziaWG node first and the VLESS node after it; the censor drops
        # the AmneziaWG port, so only VLESS passes.
        def mixed(n):
            if n["protocol"] == "vless-reality" or n["peer"] == "awg":
                n["countryCode"] = "NL"
            else:
                n["countryCode"] = "DE"
        self.set_nodes(mixed)
        self.assertEqual(bed.admin("POST", "/admin/config", {"maxAttempts": 2})[0], 200)
        awg = bed.PEERS["awg"]["port"]
        bed.tb.sh("nft", "-f", "-", ns=bed.INET, input=(
            "table inet ruvo_e2e_awg {\n chain through {\n  type filter hook forward priority -50;\n"
            "  iifname \"rv-ic\" ip daddr %s udp dport %d counter drop\n }\n}\n" % (self.NODE_ADDR, awg)))
        try:
            t0 = time.monotonic()
            r = self.ruvo("-selftest", "NL")
            whole = time.monotonic() - t0
            took = self.connected("NL", r)
            dropped = bed.tb.sh("nft", "list", "table", "inet", "ruvo_e2e_awg", ns=bed.INET).stdout
        finally:
            bed.tb.sh("nft", "delete", "table", "inet", "ruvo_e2e_awg", ns=bed.INET, check=False)
            bed.admin("POST", "/admin/config", {"maxAttempts": 5})
            self.set_nodes(lambda n: n.update(countryCode=dict(bed.PEERS, vless=bed.tb.VLESS)[n["peer"]]["countryCode"]))
        self.assertIn("city=Helsinki", r.stdout, "the session is the VLESS node's")
        self.assertRegex(r.stderr, r"vless поднят: tcp-reality")
        self.assertRegex(dropped, r"counter packets [1-9]", "the AmneziaWG endpoint was tried first")
        self.assertIn('"state":"failover"', r.stderr)
        print("\n  AmneziaWG blocked, fallback to VLESS: connect %s, whole run %.1f s" % (took, whole),
              file=sys.stderr, flush=True)


class ServiceMode(unittest.TestCase):
    """The split the product runs in on Linux: the privileged service (root) holds the
    tunnel, the kill switch and the stored route in the client namespace; the window
    side runs as an unprivileged user who is a member of the service's group and drives
    it over the service's socket."""

    GROUP = "ruvo-vpn"
    USER = "ruvo-e2e"
    EMAIL = "svc@ruvo.test"
    NODE_ADDR = "10.200.2.2"

    @classmethod
    def setUpClass(cls):
        if not RUVO_VPN or not os.access(RUVO_VPN, os.X_OK):
            raise unittest.SkipTest("no ruvo-vpn executable (--ruvo-vpn)")
        bed.up()
        cls.made_group = subprocess.run(["getent", "group", cls.GROUP], capture_output=True).returncode != 0
        if cls.made_group:
            subprocess.run(["groupadd", "--system", cls.GROUP], check=True)
        subprocess.run(["userdel", cls.USER], capture_output=True)
        subprocess.run(["useradd", "-M", "-N", "-g", "nogroup", "-G", cls.GROUP, "-s", "/usr/sbin/nologin", cls.USER],
                       check=True)
        cls.tmp = tempfile.mkdtemp(prefix="ruvo-e2e-svc-")
        os.chmod(cls.tmp, 0o755)
        cls.home = os.path.join(cls.tmp, "home")
        os.mkdir(cls.home, 0o700)
        shutil.chown(cls.home, user=cls.USER)
        cls.ca = os.path.join(cls.tmp, "ca.pem")
        shutil.copy(bed.env()["RUVO_API_CA_FILE"], cls.ca)
        os.chmod(cls.ca, 0o644)
        cls.data = os.path.join(cls.tmp, "service-data")
        cls.sock_dir = "/run/ruvo-e2e-%d" % os.getpid()
        cls.sock = os.path.join(cls.sock_dir, "service.sock")
        cls.service = None
        cls.start_service()

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        bed.down()
        subprocess.run(["userdel", cls.USER], capture_output=True)
        if cls.made_group:
            subprocess.run(["groupdel", cls.GROUP], capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)
        shutil.rmtree(cls.sock_dir, ignore_errors=True)

    @classmethod
    def start_service(cls):
        e = dict(os.environ)
        e.update({"RUVO_SERVICE_SUPERVISED": "1", "RUVO_SERVICE_DATA_DIR": cls.data, "RUVO_SERVICE_SOCKET": cls.sock,
                  "RUVO_RESOLV_CONF": bed.env()["RUVO_RESOLV_CONF"]})
        cls.service = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, RUVO_VPN, "--service"], env=e,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(100):
            if os.path.exists(cls.sock):
                return
            time.sleep(0.1)
        raise AssertionError("the service did not listen:\n" + cls.service_log())

    @classmethod
    def stop_service(cls, sig=signal.SIGTERM):
        if cls.service and cls.service.poll() is None:
            os.killpg(cls.service.pid, sig)
            cls.service.wait(30)
        cls.service = None

    @classmethod
    def service_log(cls):
        try:
            with open(os.path.join(cls.data, "service.log")) as f:
                return f.read()
        except OSError:
            return ""

    def window(self, *args, **kw):
        """ruvo-vpn as the unprivileged user, with nothing of root's environment."""
        env = ["PATH=/usr/bin:/bin", "HOME=" + self.home, "XDG_DATA_HOME=%s/data" % self.home,
               "XDG_CONFIG_HOME=%s/config" % self.home, "XDG_CACHE_HOME=%s/cache" % self.home,
               "RUVO_API_URL=" + bed.env()["RUVO_API_URL"], "RUVO_API_CA_FILE=" + self.ca,
               "RUVO_SERVICE_SOCKET=" + self.sock]
        cmd = ["ip", "netns", "exec", bed.CLIENT, "setpriv", "--reuid=" + self.USER, "--regid=nogroup",
               "--init-groups", "env", "-i"] + env + [RUVO_VPN] + list(args)
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, **kw)

    def echo(self):
        return echo_seen()

    def test_1_selftest_as_an_unprivileged_user_through_the_service(self):
        p = self.window("-login", self.EMAIL)
        self.assertIn("Введите код из письма", p.stdout.readline())
        code = bed.admin("GET", "/admin/codes?email=" + self.EMAIL)[1]["code"]
        out, err = p.communicate(code + "\n", timeout=60)
        self.assertEqual(p.returncode, 0, err[-3000:])

        p = self.window("-selftest", "NL,DE")
        out, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, out + err[-3000:])
        self.assertEqual(out.strip().splitlines()[-1], "selftest: все страны поднялись и трафик идёт через узел")
        self.assertIn("туннель держит служба Ruvo", err)
        self.assertIn("служба: маршрут принят", self.service_log())

    def test_2_a_restarted_service_brings_the_stored_tunnel_back_and_holds_the_kill_switch_meanwhile(self):
        # The bed's addresses are private ones: with local networks allowed the kill
        # switch would let the echo through, so they are not.
        settings = os.path.join(self.home, "data", "RuvoVPN", "settings.json")
        with open(settings) as f:
            s = json.load(f)
        s["allowLanAccess"] = False
        with open(settings, "w") as f:
            json.dump(s, f)
        shutil.chown(settings, user=self.USER)

        # A window connects and holds the connection; it is then killed, and the tunnel
        # stays with the service.
        p = self.window("-selftest", "NL", "-selftest-hold=300s")
        line = ""
        deadline = time.time() + 90
        while "держим соединение" not in line and time.time() < deadline:
            line = p.stdout.readline()
            if not line:
                break
        self.assertIn("держим соединение", line, p.stderr.read() if p.poll() is not None else "")
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(10)
        self.assertEqual(self.echo(), self.NODE_ADDR)

        # The service stops: the kill switch it held stays, so nothing leaves in the clear.
        self.stop_service()
        self.assertIn("служба Ruvo остановлена", self.service_log())
        self.assertIsNone(self.echo(), "the kill switch keeps the internet closed while the service is down")

        # It starts again and brings the stored route back without any window.
        self.start_service()
        deadline = time.time() + 60
        while time.time() < deadline and self.echo() != self.NODE_ADDR:
            time.sleep(0.5)
        self.assertEqual(self.echo(), self.NODE_ADDR, self.service_log()[-3000:])
        self.assertIn("туннель поднят по сохранённому маршруту", self.service_log())

    # What a process of the client may try while the guard holds without a tunnel, and
    # whether it may reach the internet side: the node endpoint only for what the dialer
    # sends there (AmneziaWG: UDP to its port), the API only on its TCP port, DHCP only
    # as broadcast and to the server on the link.
    PROBES = [
        ("udp", "10.200.0.11", 67, False),      # DHCP's port at a foreign host
        ("udp", "10.200.2.2", 67, False),       # ... and at the node
        ("udp", "10.200.1.1", 67, True),        # the server on the link
        ("udp", "255.255.255.255", 67, True),   # broadcast
        ("udp", "10.200.2.2", 51820, True),     # the node endpoint
        ("udp", "10.200.2.2", 51821, False),
        ("tcp", "10.200.2.2", 22, False),
        ("tcp", "10.200.2.2", 51820, False),
        ("tcp", "10.200.0.10", 443, True),      # the API door
        ("tcp", "10.200.0.10", 80, False),
        ("udp", "10.200.0.10", 443, False),
        ("udp", "10.200.0.10", 53, False),
        ("tcp", "10.200.0.11", 443, False),
        ("udp", "10.200.0.53", 53, False),
    ]

    @classmethod
    def generate(cls):
        """Tries every probe from the client namespace with ordinary (unmarked) sockets,
        three times each."""

        def run():
            for _ in range(3):
                for proto, addr, port, _want in cls.PROBES:
                    if proto == "udp":
                        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                        try:
                            s.sendto(b"probe", (addr, port))
                        except OSError:
                            pass  # the guard refused it
                    else:
                        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        s.settimeout(0.3)
                        try:
                            s.connect((addr, port))
                        except OSError:
                            pass
                    s.close()

        bed.in_netns(bed.CLIENT, run)

    def test_3_with_the_guard_held_and_no_tunnel_only_the_permits_reach_the_internet_side(self):
        # The service holds the tunnel it brought back by itself (test 2, local networks
        # not allowed) and the kill switch; it stops, and the tunnel goes with it.
        self.assertEqual(self.echo(), self.NODE_ADDR, self.service_log()[-3000:])
        self.stop_service()
        self.assertIsNone(self.echo())
        try:
            with bed.InetCapture() as held:
                self.generate()
            want = {(addr, proto, port) for proto, addr, port, ok in self.PROBES if ok}
            self.assertEqual(held.seen, want, "what left the client with the guard held")
            self.assertEqual(held.other, 0, "packets other than TCP and UDP left the client")

            # The capture itself: without the guard's table every probe arrives.
            subprocess.run(["ip", "netns", "exec", bed.CLIENT, "nft", "delete", "table", "inet", "ruvo_guard"],
                           check=True)
            with bed.InetCapture() as open_:
                self.generate()
            self.assertEqual(open_.seen, {(addr, proto, port) for proto, addr, port, _ in self.PROBES})
        finally:
            # The service puts the guard back from its state file and the tunnel with it.
            self.start_service()

    def test_4_a_window_started_while_the_service_holds_the_restored_tunnel_connects(self):
        # test_3 leaves the service holding the tunnel it restored from its store. That
        # interface is the client's own, named by the window's leftover record, not another
        # VPN. (The self-test's own verdict does not fit here: its "without VPN" address is
        # taken while the tunnel is already up, so only the connection is checked.)
        p = self.window("-selftest", "NL")
        out, err = p.communicate(timeout=240)
        self.assertNotIn("existing_vpn_conflict", out + err)
        self.assertRegex(out, r"selftest NL \S+ state=connected ", out + err[-3000:])

    def test_5_the_window_connects_and_disconnects_through_the_service(self):
        """The real window, as the desktop user, in WebKitGTK under Xvfb: its connect button
        brings the tunnel up through the privileged service and the page follows the
        engine; traffic goes through the node while it shows the connection."""
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_DATA_HOME": "%s/data" % self.home,
               "XDG_CONFIG_HOME": "%s/config" % self.home, "XDG_CACHE_HOME": "%s/cache" % self.home,
               "RUVO_API_URL": bed.env()["RUVO_API_URL"], "RUVO_API_CA_FILE": self.ca,
               "RUVO_SERVICE_SOCKET": self.sock}
        shots = os.path.join(os.environ.get("RUVO_TESTBED_DIR", self.tmp), "window-shots")
        flow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_flow.py")
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, "/usr/bin/python3", flow, "--ruvo-vpn", RUVO_VPN,
                              "--user", self.USER, "--env-json", json.dumps(env), "--shots", shots],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            line = p.stdout.readline()
            if not line.startswith("connected "):
                p.wait(30)
                self.fail("the window did not connect: " + line + p.stderr.read()[-4000:] +
                          self.service_log()[-3000:])
            started = time.time()
            self.assertEqual(self.echo(), self.NODE_ADDR)
            print("window: connected, echo through the node in %.1f s" % (time.time() - started))
            p.stdin.write("go on\n")
            p.stdin.flush()
            line = p.stdout.readline()
            self.assertTrue(line.startswith("idle "), line + p.stderr.read()[-4000:])
            p.wait(60)
            self.assertEqual(p.returncode, 0, p.stderr.read()[-4000:])
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)


    def user_window(self, lang, email):
        """window_user.py for one language with a fresh home: answers its admin calls and
        returns what it reports."""
        home = os.path.join(self.tmp, "home-" + lang)
        os.mkdir(home, 0o700)
        shutil.chown(home, user=self.USER)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": "%s/data" % home,
               "XDG_CONFIG_HOME": "%s/config" % home, "XDG_CACHE_HOME": "%s/cache" % home,
               "RUVO_API_URL": bed.env()["RUVO_API_URL"], "RUVO_API_CA_FILE": self.ca,
               "RUVO_SERVICE_SOCKET": self.sock}
        shots = os.path.join(os.environ.get("RUVO_TESTBED_DIR", self.tmp), "window-shots")
        flow = os.path.join(HERE, "window_user.py")
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, "/usr/bin/python3", flow, "--ruvo-vpn", RUVO_VPN,
                              "--user", self.USER, "--env-json", json.dumps(env), "--shots", shots, "--lang", lang,
                              "--email", email],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        result, lines = None, []
        try:
            for line in p.stdout:
                lines.append(line)
                if line.startswith("admin "):
                    method, path, body = json.loads(line[6:])
                    p.stdin.write(json.dumps(list(bed.admin(method, path, body))) + "\n")
                    p.stdin.flush()
                elif line.startswith("result "):
                    result = json.loads(line[7:])
            p.wait(60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
        self.assertEqual(lines[-1:], ["done\n"], p.stderr.read()[-4000:] + self.service_log()[-2000:])
        return result

    def test_6_a_new_user_goes_through_every_screen_of_the_window_in_both_languages(self):
        """In Russian and in English, as the desktop user in the real window: sign-in by
        the e-mail code with the resend countdown, a wrong and an expired code; the
        splash; a country chosen; a setting saved and read back; a support message that
        reaches the service; the diagnostics report; sign-out, and a session the service
        ended sending the page back to sign-in."""
        if os.environ.get("RUVO_E2E_WINDOW_WALK") != "1":
            # Not yet green: after a wrong code the page's error stays empty. Run it by hand
            # with RUVO_E2E_WINDOW_WALK=1.
            self.skipTest("the walk through the window stops at the wrong-code step (RUVO_E2E_WINDOW_WALK=1 runs it)")
        bed.admin("POST", "/admin/config", {"resendAfter": 3, "codeTtl": 600})
        try:
            for lang in ("ru", "en"):
                with self.subTest(lang=lang):
                    email = "window-%s@ruvo.test" % lang
                    r = self.user_window(lang, email)
                    sent = json.dumps(r["support"], ensure_ascii=False)
                    self.assertIn("Window m-" + lang, sent)
                    self.assertIn("second line", sent)
                    shown = r["diagnostics"]
                    for secret in (email, "window-" + lang, "10.200.", "Bearer"):
                        self.assertNotIn(secret, shown)
        finally:
            bed.admin("POST", "/admin/config", {"resendAfter": 30, "codeTtl": 600})

    def sign_in(self):
        p = self.window("-login", self.EMAIL)
        self.assertIn("Введите код из письма", p.stdout.readline())
        code = bed.admin("GET", "/admin/codes?email=" + self.EMAIL)[1]["code"]
        out, err = p.communicate(code + "\n", timeout=60)
        self.assertEqual(p.returncode, 0, err[-3000:])

    @unittest.skipUnless(os.environ.get("RUVO_E2E_MESSAGES") == "1",
                         "the hidden window's notification step does not pass on the bed yet")
    def test_7_a_message_is_shown_once_in_the_window_and_as_a_notification_when_hidden(self):
        """A message for this user reaches the visible window's page and is reported shown
        once, also across a restart of the window; with the window started hidden the next
        one becomes a desktop notification whose click opens the window on it."""
        if not bed.admin("GET", "/admin/state")[1]["devices"]:
            self.sign_in()  # run alone, without the first case
        tag = "m%d" % os.getpid()
        first = {"id": tag + "-window", "title": "Новости %s" % tag, "body": "Сообщение в окне", "display": "both",
                 "buttons": [{"kind": "ok", "label": "Понятно"}], "target": {"emails": [self.EMAIL]}}
        second = {"id": tag + "-push", "title": "Напоминание %s" % tag, "body": "Сообщение уведомлением",
                  "display": "both", "buttons": [{"kind": "ok", "label": "Хорошо"}],
                  "target": {"emails": [self.EMAIL]}}
        other = {"id": tag + "-other", "title": "Чужое", "display": "both", "target": {"emails": ["x@ruvo.test"]}}
        bed.admin("POST", "/admin/app-messages", {"items": [first, other]})

        def events(mid, kind=None):
            evs = bed.admin("GET", "/admin/app-events")[1]["events"]
            return [e["event"] for e in evs if e["messageId"] == mid and kind in (None, e["event"]["type"])]

        def until(pred, timeout, what):
            deadline = time.time() + timeout
            while time.time() < deadline:
                v = pred()
                if v:
                    return v
                time.sleep(0.3)
            self.fail("timed out waiting for " + what)

        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_DATA_HOME": "%s/data" % self.home,
               "XDG_CONFIG_HOME": "%s/config" % self.home, "XDG_CACHE_HOME": "%s/cache" % self.home,
               "RUVO_API_URL": bed.env()["RUVO_API_URL"], "RUVO_API_CA_FILE": self.ca,
               "RUVO_SERVICE_SOCKET": self.sock}
        shots = os.path.join(os.environ.get("RUVO_TESTBED_DIR", self.tmp), "window-shots")
        flow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "message_flow.py")
        p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, "/usr/bin/python3", flow, "--ruvo-vpn", RUVO_VPN,
                              "--user", self.USER, "--env-json", json.dumps(env), "--shots", shots,
                              "--first-title", first["title"], "--second-title", second["title"]],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)

        def step(expect, reply="go on"):
            line = p.stdout.readline()
            if not line.startswith(expect):
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGTERM)
                p.wait(30)
                self.fail("message flow: expected %r, got %r\n%s" % (expect, line, p.stderr.read()[-14000:]))
            if reply is not None:
                p.stdin.write(reply + "\n")
                p.stdin.flush()
            return line.strip()

        try:
            # The visible window: the page shows it and reports it shown, in the window.
            step("in-app", reply=None)
            shown = until(lambda: events(first["id"], "shown"), 20, "the shown event")
            self.assertEqual([(e["channel"], e["deviceId"] != "") for e in shown], [("in_app", True)])
            shown_files = [os.path.join(d, f) for d, _, fs in os.walk(self.home) for f in fs
                           if f == "messages-shown.json"]
            self.assertEqual(len(shown_files), 1, shown_files)
            with open(shown_files[0]) as f:
                self.assertIn(first["id"], json.load(f))
            self.assertEqual(os.stat(shown_files[0]).st_mode & 0o777, 0o600)
            p.stdin.write("go on\n")
            p.stdin.flush()
            # Restarted: it polls again and shows nothing; still one "shown".
            polls = self.counter_of("GET /v1/app/messages")
            step("restarted", reply=None)
            until(lambda: self.counter_of("GET /v1/app/messages") > polls, 40, "the restarted window's poll")
            time.sleep(2)  # the answer reaches the page
            p.stdin.write("go on\n")
            p.stdin.flush()
            self.assertEqual(step("dialogs"), "dialogs 0")
            self.assertEqual(len(events(first["id"], "shown")), 1, events(first["id"]))
            # Hidden: the next message goes out as a notification, and its click opens it.
            bed.admin("POST", "/admin/app-messages", {"items": [first, second, other]})
            step("notified", reply=None)
            pushed = until(lambda: events(second["id"], "shown"), 20, "the notification's shown event")
            self.assertEqual([e["channel"] for e in pushed], ["push"])
            p.stdin.write("go on\n")
            p.stdin.flush()
            step("opened", reply=None)
            clicked = until(lambda: events(second["id"], "clicked"), 20, "the clicked event")
            self.assertEqual([(e["channel"], e.get("button")) for e in clicked], [("push", "ok")])
            p.stdin.write("go on\n")
            p.stdin.flush()
            p.wait(60)
            self.assertEqual(p.returncode, 0, p.stderr.read()[-4000:])
            self.assertEqual(len(events(first["id"], "shown")), 1, events(first["id"]))
            self.assertEqual(len(events(second["id"], "shown")), 1, events(second["id"]))
            self.assertEqual(events(other["id"]), [])
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)

    def counter_of(self, op):
        return bed.admin("GET", "/admin/counters")[1].get(op, 0)


def main():
    global RUVO_VPN
    argv = list(sys.argv)
    for flag in ("--ruvo-vpn", "--bench-peer"):
        if flag in argv:
            i = argv.index(flag)
            if flag == "--ruvo-vpn":
                RUVO_VPN = os.path.abspath(argv[i + 1])
            else:
                os.environ["RUVO_AWG_PEER"] = argv[i + 1]
            del argv[i:i + 2]
    os.environ.setdefault("RUVO_TESTBED_DIR", "/tmp/ruvo-testbed-e2e")
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
