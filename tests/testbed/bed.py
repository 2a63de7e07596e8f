"""Test-side helpers over scripts/testbed: bring the bed up and down, call its admin
endpoint, speak the API from the client namespace, and run commands in the client
namespace. Shared by the bed's smoke check and the end-to-end runner.

    import bed
    bed.up()                                   # scripts/testbed up, in this process
    api = bed.Api()                            # HTTPS from ruvo-client, test CA trusted
    api.call("POST", "/v1/auth/email/start", {"email": "a@ruvo.test"})
    bed.admin("GET", "/admin/counters")        # (status, JSON)
    bed.run_in_client(["ruvo-vpn", "-print-plan"])   # CompletedProcess, bed environment
    bed.down()
"""

import http.client
import importlib.machinery
import importlib.util
import json
import os
import socket
import ssl
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "testbed")

_loader = importlib.machinery.SourceFileLoader("testbed_script", SCRIPT)
_spec = importlib.util.spec_from_loader("testbed_script", _loader)
tb = importlib.util.module_from_spec(_spec)
_loader.exec_module(tb)

up, down, admin, in_netns, env = tb.up, tb.down, tb.admin, tb.in_netns, tb.env
CLIENT, INET, NODE = tb.CLIENT, tb.INET, tb.NODE
PEERS, NAMES = tb.PEERS, tb.NAMES


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__("%d %s" % (status, body))
        self.status, self.body = status, body
        self.code = (body or {}).get("error", {}).get("code") if isinstance(body, dict) else None


def https_get(host, p="/", ns=CLIENT, timeout=10):
    """A GET over HTTPS from namespace `ns`, trusting the bed's CA; returns (status,
    body bytes). The name resolves through the bed's table, not the host's."""

    def call():
        ctx = ssl.create_default_context(cafile=tb.path("ca.pem"))
        raw = socket.create_connection((NAMES[host], 443), timeout=timeout)
        with ctx.wrap_socket(raw, server_hostname=host) as s:
            c = http.client.HTTPConnection(host, timeout=timeout)
            c.sock = s
            c.request("GET", p)
            r = c.getresponse()
            return r.status, r.read()

    return in_netns(ns, call)


class Api:
    """A small API client that talks from the client namespace."""

    def __init__(self, host="api.ruvo.test"):
        self.host = host
        self.token = None

    def call(self, method, p, body=None, headers=None, auth=True):
        def do():
            ctx = ssl.create_default_context(cafile=tb.path("ca.pem"))
            raw = socket.create_connection((NAMES[self.host], 443), timeout=20)
            with ctx.wrap_socket(raw, server_hostname=self.host) as s:
                c = http.client.HTTPConnection(self.host, timeout=20)
                c.sock = s
                h = {"Accept": "application/json"}
                data = None
                if body is not None:
                    data = json.dumps(body).encode()
                    h["Content-Type"] = "application/json"
                if auth and self.token:
                    h["Authorization"] = "Bearer " + self.token
                h.update(headers or {})
                c.request(method, p, body=data, headers=h)
                r = c.getresponse()
                return r.status, r.read()

        status, raw = in_netns(CLIENT, do)
        decoded = json.loads(raw) if raw else None
        if status >= 400:
            raise ApiError(status, decoded)
        return decoded, raw

    def sign_in(self, email, installation_id="inst_testbed0001"):
        ch, _ = self.call("POST", "/v1/auth/email/start", {"email": email, "purpose": "sign_in"})
        status, code = admin("GET", "/admin/codes?email=" + email)
        assert status == 200, code
        s, _ = self.call("POST", "/v1/auth/email/verify",
                         {"challengeId": ch["challengeId"], "email": email, "code": code["code"],
                          "device": {"platform": "linux", "installationId": installation_id}})
        self.token = s["accessToken"]
        return s


def run_in_client(argv, extra_env=None, timeout=120, **kw):
    """Runs argv in the client namespace with the bed's environment."""
    e = dict(os.environ)
    e.update(env())
    e.update(extra_env or {})
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        os.makedirs(e[k], mode=0o700, exist_ok=True)
    return subprocess.run(["ip", "netns", "exec", CLIENT] + list(argv), env=e, capture_output=True, text=True,
                          timeout=timeout, **kw)


class InetCapture:
    """What reaches the internet side of the bed from the client: every IPv4 packet that
    arrives on ruvo-inet's client-facing link from the client's address, recorded by an
    nftables rule in ruvo-inet as (destination, protocol, destination port), and a count
    of those that are neither TCP nor UDP.

        with bed.InetCapture() as cap:
            ...                                   # traffic from ruvo-client
        cap.seen                                  # {("10.200.0.10", "tcp", 443), ...}
    """

    TABLE = "ruvo_e2e_capture"

    def __enter__(self):
        tb.sh("nft", "-f", "-", ns=INET, input="""
table inet %s {
    set seen { type ipv4_addr . inet_proto . inet_service; flags dynamic; size 65535; }
    counter other { }
    chain pre {
        type filter hook prerouting priority -500; policy accept;
        iifname "rv-ic" ip saddr %s meta l4proto { tcp, udp } update @seen { ip daddr . meta l4proto . th dport }
        iifname "rv-ic" ip saddr %s meta l4proto != { tcp, udp } counter name "other"
    }
}
""" % (self.TABLE, tb.CLIENT_ADDR, tb.CLIENT_ADDR))
        self.seen, self.other = set(), 0
        return self

    def __exit__(self, *exc):
        r = tb.sh("nft", "-j", "list", "table", "inet", self.TABLE, ns=INET)
        tb.sh("nft", "delete", "table", "inet", self.TABLE, ns=INET)
        for obj in json.loads(r.stdout)["nftables"]:
            if "set" in obj and obj["set"]["name"] == "seen":
                for e in obj["set"].get("elem", []):
                    if isinstance(e, dict) and "elem" in e:
                        e = e["elem"]["val"]
                    addr, proto, port = e["concat"]
                    self.seen.add((addr, proto, port))
            elif "counter" in obj and obj["counter"]["name"] == "other":
                self.other = obj["counter"]["packets"]
        return False
