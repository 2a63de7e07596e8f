#!/usr/bin/python3
"""Signed door and domain lists for the local test bed, valid from now on.

The same independent generator as gen.py (Python's json module and
python3-cryptography over the development keys of tests/fixtures/trust/dev_keys.json,
no code shared with the client), but dated at the moment it runs, so that the bed's
reference service can hand the lists out in its app configuration:

    /usr/bin/python3 tools/trustgen/bedlists.py --doors 198.51.100.10,198.51.100.11 \\
        [--tunnel-doors IP,...] [--domains HOST,...] [--version N] [--days D] > app-config.json

Prints one JSON object with the members "apiDoors" (door list, signed with the
offline doors key doors-dev-1) and, with --domains, "apiDomains" (domain list, signed
with the offline domains key domains-dev-1), each a {payload, sig, kid} envelope.
"""

import argparse
import datetime
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402


def rfc3339(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def enc(obj):
    return json.dumps(obj, separators=(",", ":")).encode("utf-8")


def envelope(signer, payload_bytes):
    return json.loads(gen.signed_blob(signer, payload_bytes))


def app_config(doors, tunnel_doors=(), domains=(), version=None, days=7, now=None):
    """The app configuration members carrying the lists."""
    keys = gen.load_dev_keys()
    now = int(now if now is not None else time.time())
    v = version if version is not None else now - 60
    out = {}
    if doors:
        p = {"v": v, "expiresAt": rfc3339(now + days * 86400), "doors": [{"ip": ip} for ip in doors]}
        if tunnel_doors:
            p["tunnelDoors"] = [{"ip": ip} for ip in tunnel_doors]
        out["apiDoors"] = envelope(keys[("doors", "1")], enc(p))
    if domains:
        p = {"t": "ruvo-api-domains/1", "v": v, "issuedAt": rfc3339(now - 60),
             "expiresAt": rfc3339(now + days * 86400), "domains": [{"host": h} for h in domains]}
        out["apiDomains"] = envelope(keys[("domains", "1")], enc(p))
    return out


def main():
    p = argparse.ArgumentParser(description="signed door and domain lists for the test bed")
    p.add_argument("--doors", default="", help="IP doors, comma-separated")
    p.add_argument("--tunnel-doors", default="", help="tunnel doors, comma-separated")
    p.add_argument("--domains", default="", help="alternate API hosts, comma-separated")
    p.add_argument("--version", type=int, default=None, help="list version (default: a minute ago, unix)")
    p.add_argument("--days", type=int, default=7, help="days until the lists expire")
    a = p.parse_args()
    split = lambda s: [x for x in s.split(",") if x]  # noqa: E731
    json.dump(app_config(split(a.doors), split(a.tunnel_doors), split(a.domains), a.version, a.days), sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
