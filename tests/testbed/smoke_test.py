#!/usr/bin/python3
"""Smoke check of the test bed and the reference service, without the client: signs in
through the API, registers a device, takes a route, checks the envelope's signature,
brings a tunnel up from the client namespace to each node peer the route names (Debian's
wireguard-go for the plain node, our awg_bench_peer for the obfuscated one) and sees the
traffic leave through the node. Needs root; tears the bed down at the end.

    tests/testbed/smoke_test.py [--bench-peer PATH] [unittest options]
"""

import base64
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "refservice"))
import bed  # noqa: E402
import signing  # noqa: E402

FIXTURES = os.path.join(bed.ROOT, "tests", "fixtures", "trust")


def route_pub(kid):
    with open(os.path.join(FIXTURES, "dev_keys.json")) as f:
        return next(k["pub"] for k in json.load(f)["keys"] if k["kid"] == kid)


def wg_keypair():
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv + "\n", capture_output=True, text=True, check=True).stdout.strip()
    return priv, pub


def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def echo_seen_as():
    status, body = bed.https_get("echo.ruvo.test")
    assert status == 200, status
    return body.decode().strip()


def probe_body_size(gw):
    def call():
        c = http.client.HTTPConnection(gw, 80, timeout=5)
        c.request("GET", "/probe")
        r = c.getresponse()
        n = len(r.read())
        c.close()
        return r.status, n

    return bed.in_netns(bed.CLIENT, call)


def dns_answers(server):
    """Sends one A query for api.ruvo.test and returns (id, response bit, address)."""

    def call():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        q = struct.pack(">HHHHHH", 0x42B1, 0x0100, 1, 0, 0, 0)
        q += b"".join(bytes([len(l)]) + l.encode() for l in "api.ruvo.test".split(".")) + b"\0" + struct.pack(">HH", 1, 1)
        s.sendto(q, (server, 53))
        a = s.recv(512)
        s.close()
        return a

    a = bed.in_netns(bed.CLIENT, call)
    qid, flags = struct.unpack(">HH", a[:4])
    return qid, bool(flags & 0x8000), socket.inet_ntoa(a[-4:])


class CanonicalForm(unittest.TestCase):
    """The service's canonical form against the project's vectors (byte for byte)."""

    def test_vectors(self):
        d = os.path.join(FIXTURES, "canon")
        # The service canonicalises only JSON it wrote itself: text after the value and
        # lone surrogates never occur there.
        skip = {"trailing_ignored", "lone_surrogates"}
        names = sorted(n[:-3] for n in os.listdir(d) if n.endswith(".in") and n[:-3] not in skip)
        self.assertGreater(len(names), 5)
        for n in names:
            with self.subTest(vector=n):
                with open(os.path.join(d, n + ".in"), "rb") as f:
                    value = signing.loads(f.read().decode("utf-8", "replace"))
                with open(os.path.join(d, n + ".out"), "rb") as f:
                    self.assertEqual(signing.canonical(value), f.read())


class Bed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed.up()
        cls.api = bed.Api()
        cls.session = cls.api.sign_in("smoke@ruvo.test")
        cls.priv, cls.pub = wg_keypair()
        cls.device, _ = cls.api.call("POST", "/v1/devices",
                                     {"platform": "linux", "installationId": "inst_testbed0001", "publicKey": cls.pub,
                                      "name": "smoke", "appVersion": "0", "osVersion": "test"})

    @classmethod
    def tearDownClass(cls):
        bed.down()

    def route(self, **pref):
        body = {"deviceId": self.device["id"]}
        if pref:
            body["preference"] = pref
        env, raw = self.api.call("POST", "/v1/vpn/route", body)
        return env, raw

    def endpoint(self, env, node_id):
        m = env["manifest"]
        return next(e for e in [m["primary"]] + m["alternatives"] if e["nodeId"] == node_id)

    def test_bed_dns_answers_a_and_txt_records_read_by_dig(self):
        # dig, an independent DNS implementation, reads the bed's answers from the client
        # side: A records, a TXT record longer than one character-string (split into
        # several), one that makes the UDP answer too long (truncated, so dig asks again
        # over TCP), and the poisoned names of the censor's resolver.
        long_text = "rd1:7:0:1:" + "x" * 600
        bed.tb.set_txt({"_ruvo-keys.ruvo.test": ["short one", ["a", "b"]], "_ruvo-config.ruvo.test": [long_text]})

        def dig(server, name, kind):
            r = bed.tb.sh("dig", "+tries=1", "+time=3", "@" + server, name, kind, ns=bed.CLIENT)
            answers = [l.split(None, 4)[4] for l in r.stdout.splitlines()
                       if l and not l.startswith(";") and len(l.split(None, 4)) == 5]
            return answers, r.stdout

        def strings(rdata):  # dig's presentation form: quoted character-strings
            return re.findall(r'"((?:[^"\\]|\\.)*)"', rdata)

        cases = [
            (bed.tb.DNS_ADDR, "api-alt2.ruvo.test", "A", [[bed.tb.API_ADDR2]]),
            (bed.tb.DNS_ADDR, "_ruvo-keys.ruvo.test", "TXT", [["short one"], ["a", "b"]]),
            (bed.tb.DNS_ADDR, "_ruvo-config.ruvo.test", "TXT",
             [[long_text[:255], long_text[255:510], long_text[510:]]]),
            (bed.tb.CENSOR_DNS_ADDR, "api-alt1.ruvo.test", "A", [[bed.tb.POISON_ADDR]]),
            (bed.tb.CENSOR_DNS_ADDR, "echo.ruvo.test", "A", [[bed.NAMES["echo.ruvo.test"]]]),
        ]
        for server, name, kind, want in cases:
            with self.subTest(server=server, name=name, kind=kind):
                answers, out = dig(server, name, kind)
                got = [strings(a) if kind == "TXT" else [a.split()[-1]] for a in answers]
                self.assertEqual(sorted(got), sorted(want), out)
        _, out = dig(bed.tb.DNS_ADDR, "_ruvo-config.ruvo.test", "TXT")
        self.assertIn("Truncated, retrying in TCP mode", out)
        _, out = dig(bed.tb.DNS_ADDR, "nothing.ruvo.test", "A")
        self.assertIn("status: NXDOMAIN", out)

    def test_route_is_signed_and_names_the_bed_nodes(self):
        _, raw = self.route()
        env = signing.loads(raw.decode())
        sig = env["signature"]
        self.assertEqual((sig["alg"], sig["keyId"]), ("Ed25519", "k20260115"))
        canon = signing.canonical(env["manifest"])
        self.assertTrue(signing.verify(route_pub("k20260115"), canon, sig["value"]))
        self.assertFalse(signing.verify(route_pub("k20260115"), canon.replace(b"nl-awg-1", b"nl-awg-2"), sig["value"]))

        m = env["manifest"]
        self.assertEqual(m["deviceId"], self.device["id"])
        nodes = [m["primary"]["nodeId"]] + [e["nodeId"] for e in m["alternatives"]]
        # The VLESS node is offered only when a test asks for it.
        self.assertEqual(sorted(nodes), sorted([p["nodeId"] for p in bed.PEERS.values()]))
        de = self.endpoint(env, "de-wg-1")["credentials"]
        self.assertEqual((de["host"], int(de["port"])), ("10.200.2.2", 51821))
        self.assertTrue(de["address"].startswith("10.201.0."))
        self.assertEqual(de["probeUrl"], "http://10.201.0.1/probe")

        # A country preference puts that country's node first.
        env, _ = self.route(countryCode="DE")
        self.assertEqual(env["manifest"]["primary"]["nodeId"], "de-wg-1")

    def test_plain_wireguard_through_the_node(self):
        env, _ = self.route(countryCode="DE")
        c = self.endpoint(env, "de-wg-1")["credentials"]
        ifname = "rvwgc0"
        bed.tb.start("client-wg", bed.CLIENT, ["/usr/bin/wireguard-go", "-f", ifname], {"LOG_LEVEL": "error"})
        try:
            bed.tb.wait_for("client wireguard-go", lambda: os.path.exists("/var/run/wireguard/%s.sock" % ifname))
            key = bed.tb.path("client-wg.key")
            with open(key, "w") as f:
                f.write(self.priv + "\n")
            sh("ip", "netns", "exec", bed.CLIENT, "wg", "set", ifname, "private-key", key, "peer",
               c["serverPublicKey"], "endpoint", "%s:%d" % (c["host"], c["port"]), "allowed-ips", "0.0.0.0/0",
               "persistent-keepalive", "25")
            self.through_tunnel(ifname, c)
        finally:
            bed.tb.stop("client-wg")

    def test_obfuscated_node_with_our_peer(self):
        env, _ = self.route(countryCode="NL")
        c = self.endpoint(env, "nl-awg-1")["credentials"]
        self.assertGreater(c["obfuscation"]["jc"], 0)
        conf = "private_key=%s\n" % base64.b64decode(self.priv).hex()
        conf += "".join("%s=%d\n" % (k, c["obfuscation"][k])
                        for k in ("jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"))
        conf += "public_key=%s\nendpoint=%s:%d\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n" % (
            base64.b64decode(c["serverPublicKey"]).hex(), c["host"], c["port"])
        path = bed.tb.path("client-awg.conf")
        with open(path, "w") as f:
            f.write(conf)
        ifname = "rvawgc0"
        pid = bed.tb.start("client-awg", bed.CLIENT, [bed.tb.find_peer_tool(), "--tun", ifname, "--config", path])
        try:
            bed.tb.wait_ready("client-awg", pid)
            self.through_tunnel(ifname, c)
        finally:
            bed.tb.stop("client-awg")

    def test_session_refresh_rotation_and_reuse(self):
        api = bed.Api()
        s = api.sign_in("refresh@ruvo.test", "inst_testbedrefresh")
        secret = s["installationSecret"]
        first = {"refreshToken": s["refreshToken"], "installationSecret": secret, "operationId": "op-1"}
        pair, _ = api.call("POST", "/v1/auth/refresh", first, auth=False)
        self.assertNotEqual(pair["refreshToken"], s["refreshToken"])
        # The same operation presented again (its answer was lost) gets the same answer.
        again, _ = api.call("POST", "/v1/auth/refresh", first, auth=False)
        self.assertEqual(again, pair)
        api.token = pair["accessToken"]
        api.call("GET", "/v1/me")
        bed.admin("POST", "/admin/expire", {"what": "access", "email": "refresh@ruvo.test"})
        with self.assertRaises(bed.ApiError) as e:
            api.call("GET", "/v1/me")
        self.assertEqual((e.exception.status, e.exception.code), (401, "TOKEN_EXPIRED"))
        # The rotated token under another operation is reuse: the whole chain ends.
        with self.assertRaises(bed.ApiError) as e:
            api.call("POST", "/v1/auth/refresh", dict(first, operationId="op-2"), auth=False)
        self.assertEqual(e.exception.code, "TOKEN_REUSE_DETECTED")
        with self.assertRaises(bed.ApiError) as e:
            api.call("POST", "/v1/auth/refresh", {"refreshToken": pair["refreshToken"]}, auth=False)
        self.assertEqual(e.exception.status, 401)

    def test_route_refusals_and_repeats(self):
        api = bed.Api()
        api.sign_in("routes@ruvo.test", "inst_testbedroutes")
        _, pub = wg_keypair()
        reg = {"platform": "linux", "installationId": "inst_testbedroutes", "publicKey": pub, "name": "r",
               "appVersion": "0", "osVersion": "test"}
        dev, _ = api.call("POST", "/v1/devices", reg)

        def refusal(body, headers=None):
            with self.assertRaises(bed.ApiError) as e:
                api.call("POST", "/v1/vpn/route", body, headers)
            err = e.exception.body["error"]
            return e.exception.status, err["code"], err.get("details", {})

        key = {"Idempotency-Key": "idem_route_repeat"}
        a, _ = api.call("POST", "/v1/vpn/route", {"deviceId": dev["id"]}, key)
        b, _ = api.call("POST", "/v1/vpn/route", {"deviceId": dev["id"]}, key)
        self.assertEqual(a["manifest"]["assignmentId"], b["manifest"]["assignmentId"])

        bed.admin("POST", "/admin/route-in-progress", {"count": 1, "retryAfter": 2})
        self.assertEqual(refusal({"deviceId": dev["id"]}), (503, "SERVICE_UNAVAILABLE", {"reason": "route_in_progress"}))
        self.assertEqual(refusal({"deviceId": "no-such-device"})[:2], (404, "NOT_FOUND"))
        self.assertEqual(refusal({"deviceId": dev["id"], "preference": {"countryCode": "DE"},
                                  "excludeNodeIds": ["de-wg-1"]}),
                         (503, "NODE_UNAVAILABLE", {"countryDown": True}))

        bed.admin("POST", "/admin/revoke-key", {"publicKey": pub})
        self.assertEqual(refusal({"deviceId": dev["id"]})[:2], (403, "DEVICE_REVOKED"))
        with self.assertRaises(bed.ApiError) as e:
            api.call("POST", "/v1/devices", reg)
        self.assertEqual((e.exception.status, e.exception.body["error"]["details"]), (409, {"reason": "device_key_revoked"}))
        _, pub2 = wg_keypair()
        dev2, _ = api.call("POST", "/v1/devices", dict(reg, publicKey=pub2))
        self.assertNotEqual(dev2["id"], dev["id"])
        listed, _ = api.call("GET", "/v1/devices")
        self.assertEqual({(d["id"], d["status"], d["isCurrent"]) for d in listed["devices"]},
                         {(dev["id"], "revoked", True), (dev2["id"], "active", True)})

    def through_tunnel(self, ifname, c):
        gw = c["dns"][0]
        net = c["probeUrl"].split("/")[2].rsplit(".", 1)[0] + ".0/24"
        for args in (["addr", "add", c["address"], "dev", ifname], ["link", "set", ifname, "mtu", "1420", "up"],
                     ["route", "add", net, "dev", ifname]):
            sh("ip", "-n", bed.CLIENT, *args)
        self.assertEqual(echo_seen_as(), "10.200.1.2")  # not through the tunnel yet
        sh("ip", "-n", bed.CLIENT, "route", "add", bed.NAMES["echo.ruvo.test"] + "/32", "dev", ifname)
        deadline = time.time() + 10
        while True:  # the first packets wait for the handshake
            try:
                seen = echo_seen_as()
                break
            except OSError:
                if time.time() > deadline:
                    raise
        self.assertEqual(seen, "10.200.2.2")
        self.assertEqual(probe_body_size(gw), (200, 16384))
        self.assertEqual(dns_answers(gw), (0x42B1, True, "10.200.0.10"))
        sh("ip", "-n", bed.CLIENT, "route", "del", bed.NAMES["echo.ruvo.test"] + "/32", "dev", ifname)
        self.assertEqual(echo_seen_as(), "10.200.1.2")


def main():
    argv = list(sys.argv)
    if "--bench-peer" in argv:
        i = argv.index("--bench-peer")
        os.environ["RUVO_AWG_PEER"] = argv[i + 1]
        del argv[i:i + 2]
    os.environ.setdefault("RUVO_TESTBED_DIR", "/tmp/ruvo-testbed-smoke")
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
