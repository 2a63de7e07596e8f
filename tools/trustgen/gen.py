#!/usr/bin/python3
"""Writes the trust-chain test vectors under tests/fixtures/trust.

An independent reference for the client's verification code: canonical JSON is
produced here with Python's json module and signatures with python3-cryptography,
from the development keys in tests/fixtures/trust/dev_keys.json. Ed25519 signatures
are deterministic, so running this again reproduces the committed files byte for byte.

    /usr/bin/python3 tools/trustgen/gen.py
"""

import base64
import hashlib
import json
import os
import re
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "trust")

# The instant every vector is checked at (server clock).
NOW = "2026-06-01T12:00:00Z"


def b64u(data, pad=False):
    s = base64.urlsafe_b64encode(data).decode()
    return s if pad else s.rstrip("=")


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def private_from_seed(seed):
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_b64u(priv):
    raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64u(raw)


def fixture_key(name):
    """A key that exists only inside test keysets: derived from its name."""
    return private_from_seed(hashlib.sha256(("ruvo-fixture-key:" + name).encode()).digest())


def load_dev_keys():
    with open(os.path.join(OUT, "dev_keys.json"), encoding="utf-8") as f:
        doc = json.load(f)
    keys = {}
    for k in doc["keys"]:
        priv = private_from_seed(b64u_decode(k["seed"]))
        assert public_b64u(priv) == k["pub"], k["kid"]
        keys[(k["role"], k["label"])] = (k["kid"], priv)
    return keys


# ---- canonical JSON -------------------------------------------------------------

class Number(str):
    """A JSON number kept as the literal text it was written with."""


_MARK = "\u0001num:"


def _mark_numbers(v):
    if isinstance(v, Number):
        return _MARK + str.__str__(v) + _MARK
    if isinstance(v, list):
        return [_mark_numbers(x) for x in v]
    if isinstance(v, dict):
        return {k: _mark_numbers(x) for k, x in v.items()}
    return v


def dumps(obj, **kw):
    """json.dumps that writes Number values as their literal text."""
    text = json.dumps(_mark_numbers(obj), **kw)
    return re.sub(r'"\\u0001num:([-+.0-9eE]+)\\u0001num:"', r"\1", text)


def _fix_surrogates(s):
    # Lone UTF-16 surrogates (from unpaired \u escapes) read as U+FFFD.
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)


def _fix(value):
    if isinstance(value, Number):
        return value
    if isinstance(value, str):
        return _fix_surrogates(value)
    if isinstance(value, list):
        return [_fix(v) for v in value]
    if isinstance(value, dict):
        return {_fix_surrogates(k): _fix(v) for k, v in value.items()}
    return value


def read_first(data):
    """The first JSON value of `data` (bytes); whatever follows it is ignored."""
    text = data.decode("utf-8", errors="replace")
    text = text.lstrip(" \t\r\n")
    decoder = json.JSONDecoder(parse_float=Number, parse_int=Number,
                               object_pairs_hook=lambda pairs: _dedupe(pairs))
    value, _ = decoder.raw_decode(text)
    return _fix(value)


def _dedupe(pairs):
    out = {}
    for k, v in pairs:  # a later member replaces an earlier one
        out[k] = v
    return out


SHORT = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def canon_string(s):
    parts = ['"']
    for ch in s:
        if ch in SHORT:
            parts.append(SHORT[ch])
        elif ord(ch) < 0x20:
            parts.append("\\u%04x" % ord(ch))
        else:
            parts.append(ch)
    parts.append('"')
    return "".join(parts)


def canon_value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Number):
        return str.__str__(v)
    if isinstance(v, str):
        return canon_string(v)
    if isinstance(v, list):
        return "[" + ",".join(canon_value(x) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(canon_string(k) + ":" + canon_value(x) for k, x in items) + "}"
    raise TypeError(type(v))


def canonical(data):
    return canon_value(read_first(data)).encode("utf-8")


# ---- output helpers -------------------------------------------------------------

def write(rel, data):
    path = os.path.join(OUT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)


# ---- canonical vectors ----------------------------------------------------------

CANON_CASES = [
    ("whitespace_and_order", b'{ "b" : [ 1 , 2 ] ,\n\t"a" : { "y" : null , "x" : true } }'),
    ("numbers_literal", b'{"one":1.0,"kilo":1e3,"Kilo":1E+3,"neg0":-0,"small":-1.25e-7,"big":123456789012345678901234567890}'),
    ("case_sort", b'{"b":1,"B":2,"a":3,"A":4,"_":5,"Z":6}'),
    ("byte_order_sort", '{"é":1,"z":2,"\u00e0":3,"\U0001F600":4,"\uffff":5}'.encode("utf-8")),
    ("duplicate_keys", b'{"a":1,"b":2,"a":{"c":3,"c":4}}'),
    ("string_rule", b'["tab\\there","quote\\"","bs\\\\","ctl\\u001f","ctl\\u0001\\u0000","nl\\n\\r\\b\\f",'
                    b'"slash\\/","del\\u007f","ls\\u2028ps\\u2029","emoji\\ud83d\\ude00","raw \xf0\x9f\x98\x80",'
                    b'"upper\\u00E9"]'),
    ("invalid_utf8", b'{"k\xff":"a\xfeb","ok":"\xc3\xa9"}'),
    ("lone_surrogates", b'["\\ud800x","\\udc00","\\ud83d\\u0041"]'),
    ("trailing_ignored", b'{"a":1} trailing {"b":2}'),
    ("scalar_string", b'  "just a string"  '),
    ("nested", b'[[],{},[{}],{"a":[{"b":[]}]}]'),
]


def gen_canon():
    cases = []
    for name, data in CANON_CASES:
        write("canon/%s.in" % name, data)
        write("canon/%s.out" % name, canonical(data))
        cases.append(name)
    return cases


# ---- route manifests ------------------------------------------------------------

def base_manifest(**over):
    m = {
        "assignmentId": "asg-7f3a",
        "deviceId": "dev-1",
        "issuedAt": "2026-06-01T11:30:00Z",
        "expiresAt": "2026-06-01T12:30:00.250Z",
        "primary": {
            "nodeId": "node-fi-1",
            "tunnelNetwork": "10.8.0.0/24",
            "countryCode": "FI",
            "city": "Helsinki",
            "protocol": "amneziawg",
            "credentials": {
                "kind": "amneziawg",
                "host": "127.0.0.1",
                "port": 51820,
                "serverPublicKey": "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                "presharedKey": "cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLWxvbmc=",
                "address": "10.8.0.7/32",
                "dns": ["10.8.0.1"],
                "mtu": 1280,
                "persistentKeepalive": 25,
                "obfuscation": {"jc": 4, "jmin": 40, "jmax": 70, "s1": 0, "s2": 0,
                                "h1": 1, "h2": 2, "h3": 3, "h4": 4294967295, "i1": "<b 0x01>"},
                "probeUrl": "http://127.0.0.1:8080/probe",
            },
        },
        "alternatives": [
            {
                "nodeId": "node-nl-2",
                "countryCode": "NL",
                "protocol": "vless-reality",
                "credentials": {
                    "kind": "vless-reality", "host": "vless.ruvo.test", "port": 443,
                    "uuid": "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "publicKey": "pk", "shortId": "ab",
                    "serverName": "www.ruvo.test", "fingerprint": "chrome", "flow": "",
                    "mux": {"enabled": False}, "spiderX": "/", "dns": ["1.1.1.1"],
                    "transports": [{"type": "tcp"}, {"type": "ws", "serverName": "ws.ruvo.test"}],
                },
            }
        ],
        "policy": {
            "speedLimitMbps": 0,
            "blockQuic": False,
            "splitTunnel": {"mode": "bypass", "domainGroups": ["ru"], "version": 7,
                            "prefixes": ["10.1.2.3/16", "192.168.0.0/24"], "count": 2},
            "reconnect": {"maxAttempts": 3},
        },
    }
    m.update(over)
    return m


def pretty(obj):
    """A transport form of `obj`: indented, keys reversed, unicode left raw."""
    def rev(v):
        if isinstance(v, dict):
            return {k: rev(v[k]) for k in reversed(list(v))}
        if isinstance(v, list):
            return [rev(x) for x in v]
        return v
    return dumps(rev(obj), indent=2, ensure_ascii=False)


def sign_manifest(priv, manifest_text):
    return priv.sign(canonical(manifest_text.encode("utf-8")))


def envelope(manifest_text, kid, sig, alg="Ed25519", with_manifest=True):
    # The manifest text is inserted verbatim, so whitespace and order survive transit.
    sig_obj = json.dumps({"alg": alg, "keyId": kid, "value": sig})
    if not with_manifest:
        return '{"signature": %s}' % sig_obj
    return '{\n  "manifest": %s,\n  "signature": %s\n}\n' % (manifest_text, sig_obj)


def gen_manifests(keys):
    prod_kid, prod = keys[("route", "production")]
    dev_kid, dev = keys[("route", "development")]
    ks_route = fixture_key("route-ks-1")
    cases = []

    def add(name, env_text, expect, device="dev-1", now=NOW, canon_of=None, keyset=None):
        write("manifests/%s.json" % name, env_text)
        case = {"name": name, "file": "manifests/%s.json" % name, "deviceId": device, "now": now,
                "expect": expect}
        if canon_of is not None:
            write("manifests/%s.canonical" % name, canonical(canon_of.encode("utf-8")))
            case["canonical"] = "manifests/%s.canonical" % name
        if keyset:
            case["keyset"] = keyset
        cases.append(case)

    # The main vector: an unknown member with 1.0 (signed as written), a raw non-ASCII
    # city, transport whitespace and reversed member order.
    m = base_manifest(weight=Number("1.0"), note="tab\there \"q\" \x1f \U0001F600")
    m["primary"]["city"] = "Хельсинки"
    text = pretty(m)
    sig = sign_manifest(prod, text)
    add("valid", envelope(text, prod_kid, b64u(sig)), "ok", canon_of=text)
    add("valid_padded_signature", envelope(text, prod_kid, b64u(sig, pad=True)), "ok")
    compact = dumps(m, separators=(",", ":"), ensure_ascii=True)
    add("valid_other_transport_form", envelope(compact, prod_kid, b64u(sig)), "ok", canon_of=compact)
    add("empty_device_skips_check", envelope(text, prod_kid, b64u(sig)), "ok", device="")
    add("device_mismatch", envelope(text, prod_kid, b64u(sig)), "device_mismatch", device="dev-2")
    add("signature_not_base64url", envelope(text, prod_kid, "not*base64url!"), "signature_invalid")
    add("signature_wrong_length", envelope(text, prod_kid, b64u(sig[:63])), "signature_invalid")
    tampered = text.replace("asg-7f3a", "asg-7f3b")
    add("tampered", envelope(tampered, prod_kid, b64u(sig)), "signature_invalid")
    add("weight_as_integer", envelope(text.replace('"weight": 1.0', '"weight": 1'), prod_kid, b64u(sig)),
        "signature_invalid")
    add("alg_lower_case", envelope(text, prod_kid, b64u(sig), alg="ed25519"), "unsupported_algorithm")
    add("no_manifest", envelope(text, prod_kid, b64u(sig), with_manifest=False), "malformed_manifest")
    add("unknown_kid", envelope(text, "k20991231", b64u(sig)), "unknown_key")

    dev_sig = sign_manifest(dev, text)
    add("revoked_development_key", envelope(text, dev_kid, b64u(dev_sig)), "unknown_key")

    def signed(name, expect, **over):
        t = pretty(base_manifest(**over))
        add(name, envelope(t, prod_kid, b64u(sign_manifest(prod, t))), expect)

    # Claim windows around NOW, 60 s tolerance on each side.
    signed("issued_59s_ahead", "ok", issuedAt="2026-06-01T12:00:59Z")
    signed("issued_61s_ahead", "not_yet_valid", issuedAt="2026-06-01T12:01:01Z")
    signed("expired_59s_ago", "ok", issuedAt="2026-06-01T11:00:00Z", expiresAt="2026-06-01T11:59:01Z")
    signed("expired_61s_ago", "expired", issuedAt="2026-06-01T11:00:00Z", expiresAt="2026-06-01T11:58:59Z")
    signed("empty_assignment", "malformed_manifest", assignmentId="")

    # Keyset cases: with a keyset that holds route keys, its keys decide.
    t = pretty(base_manifest())
    add("signed_by_keyset_key", envelope(t, "route-ks-1", b64u(ks_route.sign(canonical(t.encode())))), "ok",
        keyset="keysets/v3.json")
    add("builtin_key_refused_by_keyset", envelope(t, prod_kid, b64u(sign_manifest(prod, t))), "unknown_key",
        keyset="keysets/v3.json")
    return cases


# ---- keysets --------------------------------------------------------------------

def key_obj(kid, purpose, priv=None, nb="2026-01-01T00:00:00Z", na="2027-12-31T00:00:00Z", online=None):
    k = {"kid": kid, "pub": public_b64u(priv or fixture_key(kid)), "purpose": purpose,
         "notBefore": nb, "notAfter": na}
    if online is not None:
        k["online"] = online
    return k


def payload(v, keys, revoked=None, exp="2027-06-01T00:00:00Z", extra=None):
    p = {"t": "ruvo-keyset/1", "v": v, "issuedAt": "2026-05-01T00:00:00Z", "exp": exp, "keys": keys}
    if revoked is not None:
        p["revoked"] = revoked
    if extra:
        p.update(extra)
    return dumps(p, separators=(",", ":")).encode("utf-8")


def blob(root, payload_bytes, kid=None, payload_text=None, sig=None):
    root_kid, priv = root
    return json.dumps({
        "payload": payload_text if payload_text is not None else b64u(payload_bytes),
        "sig": sig if sig is not None else b64u(priv.sign(payload_bytes)),
        "kid": kid or root_kid,
    })


def gen_keysets(keys):
    root_a = keys[("root", "a")]
    root_b = keys[("root", "b")]
    std = [
        key_obj("route-ks-1", "route"),
        key_obj("route-old", "route"),
        key_obj("doors-ks-1", "doors", online=False),
        key_obj("tele-1", "telemetry"),
        key_obj("soon-1", "route", nb="2026-06-02T06:00:00Z"),
        key_obj("shared-1", "doors"),
        key_obj("shared-1", "update"),
    ]
    files = {}

    def put(name, data):
        write("keysets/%s.json" % name, data)
        files[name] = "keysets/%s.json" % name

    put("v1", blob(root_a, payload(1, std)))
    put("v3", blob(root_a, payload(3, std, revoked=["route-old", "gone-1", "gone-1"])))
    put("v3_changed", blob(root_a, payload(3, std[:2], revoked=["route-old"])))
    put("v2", blob(root_b, payload(2, std)))
    put("v4_root_b", blob(root_b, payload(4, std[:1] + [key_obj("domains-ks-1", "domains", online=True)])))
    put("expired_v5", blob(root_a, payload(5, std[:1], exp="2026-05-31T00:00:00Z")))
    put("keys_33", blob(root_a, payload(6, [key_obj("k-%02d" % i, "route") for i in range(33)])))
    put("keys_32", blob(root_a, payload(6, [key_obj("k-%02d" % i, "route") for i in range(32)])))
    put("v_fraction", blob(root_a, payload(Number("6.5"), std)))
    put("v_float_integral", blob(root_a, payload(Number("6.0"), std)))
    put("v_too_big", blob(root_a, payload(9007199254740992, std)))
    put("key_empty_window", blob(root_a, payload(6, [key_obj("w-1", "route", nb="2026-01-01T00:00:00Z",
                                                             na="2026-01-01T00:00:00Z")])))
    put("key_duplicate", blob(root_a, payload(6, [key_obj("d-1", "route"), key_obj("d-1", "route")])))
    put("key_bad_pub", blob(root_a, payload(6, [dict(key_obj("p-1", "route"), pub="short")])))
    put("revoked_bad_id", blob(root_a, payload(6, std, revoked=["bad id!"])))
    put("wrong_type", blob(root_a, payload(6, std, extra={"t": "ruvo-keyset/2"})))
    put("unknown_root", blob(root_a, payload(6, std), kid="zzzz-2026-z"))
    put("bad_signature", blob(root_a, payload(6, std), sig=b64u(root_b[1].sign(payload(6, std)))))
    padded = payload(6, std)
    while len(padded) % 3 == 0:
        padded += b" "
    put("padded_payload", blob(root_a, padded, payload_text=b64u(padded, pad=True)))
    for n in range(1, 12):  # a member whose bytes map to "+" or "/" in standard base64
        std_alpha = payload(6, std, extra={"x": "~" * n})
        if set("+/") & set(base64.b64encode(std_alpha).decode()):
            break
    put("standard_alphabet_payload", blob(root_a, std_alpha,
                                          payload_text=base64.b64encode(std_alpha).decode().rstrip("=")))
    not_utf8 = b'{"t":"ruvo-keyset/1","v":6,"x":"\xff"}'
    put("payload_not_utf8", blob(root_a, not_utf8))
    put("not_an_object", json.dumps(["payload", "sig", "kid"]))
    return files


# ---- signed door lists, domain lists and revocations -----------------------------

def signed_blob(signer, payload_bytes, kid=None, payload_text=None, sig=None):
    """The {payload, sig, kid} envelope that door lists, domain lists and revocations share."""
    signer_kid, priv = signer
    return json.dumps({
        "payload": payload_text if payload_text is not None else b64u(payload_bytes),
        "sig": sig if sig is not None else b64u(priv.sign(payload_bytes)),
        "kid": kid or signer_kid,
    })


def unix(rfc3339):
    import datetime
    return int(datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00")).timestamp())


def shifted(seconds):
    import datetime
    t = datetime.datetime.fromisoformat(NOW.replace("Z", "+00:00")) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


HOUR, DAY = 3600, 86400


def gen_doorlists(keys):
    d1, d2 = keys[("doors", "1")], keys[("doors", "2")]
    m1, m2 = keys[("domains", "1")], keys[("domains", "2")]
    ks_doors = ("doors-ks-1", fixture_key("doors-ks-1"))      # a doors key of keyset v1
    ks_revoked = ("route-old", fixture_key("route-old"))      # revoked by keyset v3
    cases = []

    def enc(obj):
        return dumps(obj, separators=(",", ":")).encode("utf-8")

    def put(name, kind, data, expect, **extra):
        rel = "doorlists/%s.json" % name
        write(rel, data)
        c = {"name": name, "kind": kind, "file": rel, "now": NOW, "expect": expect}
        c.update(extra)
        cases.append(c)

    def doors_payload(v=5, exp=shifted(7 * DAY), doors=None, tunnel=None, omit=()):
        p = {"v": v, "expiresAt": exp,
             "doors": doors if doors is not None else [
                 {"ip": "203.0.113.10", "name": "edge-a.example.net"},
                 {"ip": "203.0.113.11", "dns": "ns.example.org"},
                 {"ip": "198.51.100.12", "name": None, "dns": None}]}
        if tunnel is not None:
            p["tunnelDoors"] = tunnel
        for k in omit:
            p.pop(k, None)
        return enc(p)

    three = ["203.0.113.10", "203.0.113.11", "198.51.100.12"]
    put("doors_valid", "doors", signed_blob(d1, doors_payload(tunnel=[{"ip": "192.0.2.7"}, {"ip": "192.0.2.7"},
                                                                      {"ip": "192.0.2.07"}, {"ip": 5}])),
        "accept", ips=three, tunnel=["192.0.2.7"])
    ten = [{"ip": "203.0.113.%d" % i} for i in range(1, 11)]
    put("doors_ten_keeps_eight", "doors", signed_blob(d1, doors_payload(doors=ten)), "accept",
        ips=["203.0.113.%d" % i for i in range(1, 9)], tunnel=[])
    put("doors_bad_entries_skipped", "doors", signed_blob(d1, doors_payload(doors=[
        {"ip": "203.0.113.1", "name": "Edge.example.net"},   # upper case
        {"ip": "203.0.113.2", "name": "edge_a.example.net"}, # underscore
        {"ip": "203.0.113"},                                 # three parts
        {"ip": "203.0.113.04"},                              # leading zero
        {"ip": "203.0.113.5", "dns": "x"},                   # dns not a host
        {"name": "edge.example.net"},                        # no ip
        "203.0.113.6",                                       # not an object
        {"ip": "203.0.113.7", "name": "edge-b.example.net"},
        {"ip": "203.0.113.7"},                               # duplicate ip
        {"ip": "203.0.113.8"}])), "accept", ips=["203.0.113.7", "203.0.113.8"], tunnel=[])
    put("doors_tunnel_null", "doors", signed_blob(d1, enc({"v": 5, "expiresAt": shifted(7 * DAY),
                                                           "doors": [{"ip": "203.0.113.10"}], "tunnelDoors": None})),
        "accept", ips=["203.0.113.10"], tunnel=[])
    put("doors_private_only", "doors", signed_blob(d1, doors_payload(v=7, doors=[{"ip": "10.1.2.3"},
                                                                             {"ip": "192.168.7.1"}])),
        "accept", ips=["10.1.2.3", "192.168.7.1"], tunnel=[])
    put("doors_tunnel_not_array", "doors", signed_blob(d1, doors_payload(tunnel={"ip": "192.0.2.7"})), "reject_parse")
    put("doors_no_doors", "doors", signed_blob(d1, doors_payload(omit=("doors",))), "reject_parse")
    put("doors_no_expiry", "doors", signed_blob(d1, doors_payload(omit=("expiresAt",))), "reject_parse")
    put("doors_v_fraction", "doors", signed_blob(d1, doors_payload(v=Number("5.5"))), "reject_parse")
    put("doors_v_zero", "doors", signed_blob(d1, doors_payload(v=0)), "reject_parse")
    put("doors_v_too_big", "doors", signed_blob(d1, doors_payload(v=9007199254740992)), "reject_parse")
    put("doors_expired", "doors", signed_blob(d1, doors_payload(exp=shifted(-HOUR))), "reject_expired")
    put("doors_older_v", "doors", signed_blob(d1, doors_payload(v=4)), "reject_older_v", current="doors_valid")
    put("doors_same_v_same_expiry", "doors", signed_blob(d1, doors_payload()), "reject_unchanged",
        current="doors_valid")
    put("doors_same_v_later_expiry", "doors", signed_blob(d1, doors_payload(exp=shifted(8 * DAY))), "accept",
        current="doors_valid", ips=three, tunnel=[])
    put("doors_higher_v_earlier_expiry", "doors", signed_blob(d1, doors_payload(v=6, exp=shifted(DAY))), "accept",
        current="doors_valid", ips=three, tunnel=[])
    put("doors_wrong_signer", "doors", signed_blob(d1, doors_payload(), kid="doors-dev-2"), "reject_signature")
    put("doors_short_signature", "doors", signed_blob(d1, doors_payload(), sig=b64u(b"\x01" * 63)),
        "reject_signature")
    put("doors_unknown_kid", "doors", signed_blob(d1, doors_payload(), kid="doors-zz-9"), "reject_kid")
    put("doors_domains_key", "doors", signed_blob(m1, doors_payload()), "reject_kid")
    put("doors_revoked_kid", "doors", signed_blob(d1, doors_payload()), "reject_revoked", revoked=["doors-dev-1"])
    put("doors_sig_not_string", "doors", json.dumps({"payload": b64u(doors_payload()), "sig": 5,
                                                     "kid": "doors-dev-1"}), "reject_shape")
    padded = doors_payload(doors=[{"ip": "203.0.113.10"}])
    while len(padded) % 3 == 0:
        padded += b" "
    put("doors_padded_payload", "doors", signed_blob(d1, padded, payload_text=b64u(padded, pad=True)), "reject_shape")
    bad_utf8 = b'{"v":5,"expiresAt":"' + shifted(7 * DAY).encode() + b'","doors":[],"x":"\xff"}'
    put("doors_not_utf8", "doors", signed_blob(d1, bad_utf8), "reject_parse")
    put("doors_keyset_key", "doors", signed_blob(ks_doors, doors_payload()), "accept", keyset="v1", ips=three,
        tunnel=[])
    put("doors_keyset_key_without_keyset", "doors", signed_blob(ks_doors, doors_payload()), "reject_kid")
    put("doors_keyset_refuses", "doors", signed_blob(ks_revoked, doors_payload()), "reject_revoked", keyset="v3")

    # Domain lists. domains-dev-2 is the online key, domains-dev-1 is not.
    def domains_payload(v=None, issued=shifted(-HOUR), exp=shifted(7 * DAY), hosts=None, t="ruvo-api-domains/1"):
        p = {"t": t, "v": v if v is not None else unix(shifted(-HOUR)), "expiresAt": exp,
             "domains": [{"host": h} for h in (hosts if hosts is not None else ["api-a.example.net",
                                                                                 "api-b.example.org"])]}
        if issued is not None:
            p["issuedAt"] = issued
        return enc(p)

    two = ["api-a.example.net", "api-b.example.org"]
    put("domains_valid_online", "domains", signed_blob(m2, domains_payload()), "accept", hosts=two)
    put("domains_online_20_days", "domains", signed_blob(m2, domains_payload(exp=shifted(19 * DAY + 23 * HOUR))),
        "reject_window")
    put("domains_offline_20_days", "domains", signed_blob(m1, domains_payload(exp=shifted(19 * DAY + 23 * HOUR))),
        "accept", hosts=two)
    put("domains_online_no_issued", "domains", signed_blob(m2, domains_payload(issued=None)), "reject_window")
    put("domains_online_issued_ahead", "domains", signed_blob(m2, domains_payload(issued=shifted(20 * 60))),
        "reject_window")
    put("domains_online_expiry_far", "domains", signed_blob(m2, domains_payload(issued=shifted(2 * DAY),
                                                                                exp=shifted(16 * DAY))),
        "reject_window")
    put("domains_offline_bad_issued", "domains", signed_blob(m1, enc({"t": "ruvo-api-domains/1",
                                                                      "v": unix(shifted(-HOUR)),
                                                                      "issuedAt": "yesterday",
                                                                      "expiresAt": shifted(7 * DAY),
                                                                      "domains": [{"host": "api-a.example.net"}]})),
        "accept", hosts=["api-a.example.net"])
    put("domains_future_v", "domains", signed_blob(m1, domains_payload(v=unix(shifted(2 * DAY)))), "reject_future_v")
    put("domains_wrong_type", "domains", signed_blob(m1, domains_payload(t="ruvo-api-domains/2")), "reject_parse")
    put("domains_none_valid", "domains", signed_blob(m1, domains_payload(hosts=["Api.example.net", "localhost",
                                                                                "a.b_c.net", "x.1a"])),
        "reject_parse")
    nine = ["api-%d.example.net" % i for i in range(1, 10)]
    put("domains_nine_keeps_eight", "domains", signed_blob(m1, domains_payload(hosts=["api-1.example.net"] + nine +
                                                                               ["bad_host.example.net"])),
        "accept", hosts=nine[:8])
    put("domains_expired", "domains", signed_blob(m1, domains_payload(issued=shifted(-2 * DAY), exp=shifted(-HOUR))),
        "reject_expired")
    put("domains_expired_restored", "domains", signed_blob(m1, domains_payload(issued=shifted(-2 * DAY),
                                                                               exp=shifted(-HOUR))),
        "accept", ignoreExpiry=True, hosts=two)
    put("domains_same_v_same_expiry", "domains", signed_blob(m2, domains_payload()), "reject_unchanged",
        current="domains_valid_online")
    put("domains_older_v", "domains", signed_blob(m2, domains_payload(v=unix(shifted(-2 * HOUR)))), "reject_older_v",
        current="domains_valid_online")
    put("domains_revoked_kid", "domains", signed_blob(m1, domains_payload()), "reject_revoked",
        revoked=["domains-dev-1"])
    put("domains_doors_key", "domains", signed_blob(d1, domains_payload()), "reject_kid")

    # Revocations: only doors-dev-2 may sign them.
    put("revoke_valid", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-1", "v": 3})), "accept",
        revokes="doors-dev-1", lastV=0)
    put("revoke_unchanged", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-1", "v": 3})), "reject_unchanged",
        lastV=3)
    put("revoke_by_non_revoker", "revoke", signed_blob(d1, enc({"revoke": "doors-ks-1", "v": 4})), "reject_kid",
        lastV=0)
    put("revoke_own_signer", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-2", "v": 4})), "reject_parse",
        lastV=0)
    put("revoke_empty", "revoke", signed_blob(d2, enc({"revoke": "", "v": 4})), "reject_parse", lastV=0)
    put("revoke_bad_v", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-1", "v": Number("1.5")})),
        "reject_parse", lastV=0)
    put("revoke_bad_signature", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-1", "v": 4}),
                                                      sig=b64u(d1[1].sign(enc({"revoke": "doors-dev-1", "v": 4})))),
        "reject_signature", lastV=0)
    put("revoke_refused_by_keyset", "revoke", signed_blob(d2, enc({"revoke": "doors-dev-1", "v": 4})), "reject_kid",
        lastV=0, keyset="revoked_revoker")
    write("keysets/revoked_revoker.json",
          blob(keys[("root", "a")], payload(7, [key_obj("route-ks-1", "route")], revoked=["doors-dev-2"])))
    return cases


# ---- out-of-band configuration, compact blobs, TXT chunks and DNS answers ---------

def gen_oob(keys):
    root_a = keys[("root", "a")]
    cfg = ("config-ks-1", fixture_key("config-ks-1"))
    old = ("config-old", fixture_key("config-old"))
    late = ("config-late", fixture_key("config-late"))
    stranger = ("config-zz", fixture_key("config-zz"))
    route_key = ("route-ks-1", fixture_key("route-ks-1"))
    write("keysets/with_config.json", blob(root_a, payload(8, [
        key_obj("config-ks-1", "config"), key_obj("config-old", "config"),
        key_obj("config-late", "config", nb=shifted(3 * DAY)), key_obj("route-ks-1", "route")],
        revoked=["config-old"])))
    cases = []

    def enc(obj):
        return dumps(obj, separators=(",", ":")).encode("utf-8")

    def put(name, data, expect, **extra):
        rel = "oob/%s.json" % name
        write(rel, data)
        c = {"name": name, "file": rel, "now": NOW, "keyset": "with_config", "expect": expect}
        c.update(extra)
        cases.append(c)

    def oob(v=3, exp=shifted(30 * DAY), txt=None, doh=None, rc="default", omit=()):
        p = {"t": "ruvo-oob/1", "v": v, "exp": exp,
             "txt": txt if txt is not None else ["_keys.example.net", "_cfg.alt.example.org", "_keys.example.net"],
             "doh": doh if doh is not None else [
                 {"url": "https://doh.example.net/dns-query", "ips": ["203.0.113.53", "2001:db8::53", "203.0.113.53"],
                  "format": "wire"},
                 {"url": "https://json.example.org", "ips": ["198.51.100.53"], "format": "json"}],
             "rc": {"projectId": "123456789", "appId": "1:123456789:android:abc", "apiKey": None,
                    "params": {"domains": "p_dom", "keyset": "p_keys", "oob": "p_keys", "other": "ignored"}}
             if rc == "default" else rc}
        for k in omit:
            p.pop(k, None)
        return enc(p)

    valid = oob()
    put("oob_valid", signed_blob(cfg, valid), "accept",
        txt=["_keys.example.net", "_cfg.alt.example.org"],
        doh=[{"host": "doh.example.net", "path": "/dns-query", "addrs": ["203.0.113.53", "2001:db8::53"],
              "wire": True, "accept": "application/dns-message"},
             {"host": "json.example.org", "path": "/", "addrs": ["198.51.100.53"], "wire": False,
              "accept": "application/dns-json"}],
        rc={"projectId": "123456789", "appId": "1:123456789:android:abc", "apiKey": "",
            "params": ["p_keys", "p_dom"]})
    put("oob_rc_null", signed_blob(cfg, oob(rc=None)), "accept", txt=["_keys.example.net", "_cfg.alt.example.org"])
    put("oob_no_rc", signed_blob(cfg, oob(omit=("rc",))), "reject_parse")
    put("oob_nine_txt", signed_blob(cfg, oob(txt=["_k%d.example.net" % i for i in range(9)])), "reject_parse")
    put("oob_txt_underscore_last_label", signed_blob(cfg, oob(txt=["keys.exa_mple"])), "reject_parse")
    for name, url in [("port", "https://doh.example.net:8443/dns-query"), ("query", "https://doh.example.net/q?x=1"),
                      ("http", "http://doh.example.net/dns-query"), ("user", "https://u@doh.example.net/"),
                      ("upper_host", "https://DoH.example.net/")]:
        put("oob_doh_" + name, signed_blob(cfg, oob(doh=[{"url": url, "ips": ["203.0.113.53"], "format": "wire"}])),
            "reject_parse")
    for name, ips in [("mapped", ["::ffff:203.0.113.53"]), ("zone", ["fe80::1%eth0"]), ("none", []),
                      ("nine", ["203.0.113.%d" % i for i in range(1, 10)]), ("not_ip", ["doh.example.net"])]:
        put("oob_ips_" + name, signed_blob(cfg, oob(doh=[{"url": "https://doh.example.net/", "ips": ips,
                                                          "format": "json"}])), "reject_parse")
    put("oob_doh_bad_format", signed_blob(cfg, oob(doh=[{"url": "https://doh.example.net/", "ips": ["203.0.113.53"],
                                                         "format": "xml"}])), "reject_parse")
    put("oob_rc_bad_param", signed_blob(cfg, oob(rc={"projectId": "1", "appId": "a", "params": {"oob": "a-b"}})),
        "reject_parse")
    put("oob_rc_no_known_param", signed_blob(cfg, oob(rc={"projectId": "1", "appId": "a", "params": {"x": "y"}})),
        "reject_parse")
    put("oob_wrong_type", signed_blob(cfg, enc({"t": "ruvo-oob/2", "v": 3, "exp": shifted(DAY), "txt": [], "doh": [],
                                                "rc": None})), "reject_parse")
    put("oob_unknown_kid", signed_blob(stranger, valid), "reject_kid")
    put("oob_revoked_kid", signed_blob(old, valid), "reject_revoked")
    put("oob_not_yet_valid_kid", signed_blob(late, valid), "reject_window")
    put("oob_wrong_purpose", signed_blob(route_key, valid), "reject_purpose")
    put("oob_without_keyset", signed_blob(cfg, valid), "reject_kid", keyset="")
    put("oob_bad_signature", signed_blob(cfg, valid, sig=b64u(old[1].sign(valid))), "reject_signature")
    put("oob_expired", signed_blob(cfg, oob(exp=shifted(-HOUR))), "reject_expired")
    put("oob_expired_restored", signed_blob(cfg, oob(exp=shifted(-HOUR))), "accept", ignoreExpiry=True,
        txt=["_keys.example.net", "_cfg.alt.example.org"])
    put("oob_older_v", signed_blob(cfg, oob(v=2)), "reject_older_v", ref="oob_valid")
    put("oob_same_v_same_text", signed_blob(cfg, valid), "reject_unchanged", ref="oob_valid")
    put("oob_same_v_other_text", signed_blob(cfg, oob(exp=shifted(31 * DAY))), "reject_same_v_changed",
        ref="oob_valid")
    put("oob_newer_v", signed_blob(cfg, oob(v=4)), "accept", ref="oob_valid",
        txt=["_keys.example.net", "_cfg.alt.example.org"])
    return cases


def compact(signed_json):
    b = json.loads(signed_json)
    return "%s.%s.%s" % (b["kid"], b["payload"], b["sig"])


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_answer(name, records):
    """A DNS response for (name, TXT, IN) with one answer per record; each record is a
    list of character-strings. Built here by hand, apart from any DNS library."""
    import struct
    msg = struct.pack(">HHHHHH", 0, 0x8180, 1, len(records), 0, 0)
    msg += dns_name(name) + struct.pack(">HH", 16, 1)
    for strings in records:
        rdata = b"".join(bytes([len(s)]) + s for s in strings)
        msg += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 300, len(rdata)) + rdata
    return msg


def gen_txt(keys):
    m1 = keys[("domains", "1")]
    out = {}
    blob7 = signed_blob(m1, dumps({"t": "ruvo-api-domains/1", "v": 7, "expiresAt": shifted(7 * DAY),
                                   "domains": [{"host": "seven-%d.example.net" % i} for i in range(8)]},
                                  separators=(",", ":")).encode())
    blob9 = signed_blob(m1, dumps({"t": "ruvo-api-domains/1", "v": 9, "expiresAt": shifted(7 * DAY),
                                   "domains": [{"host": "nine.example.net"}]}, separators=(",", ":")).encode())
    c7, c9 = compact(blob7), compact(blob9)

    def chunks(v, text, n=None, size=None):
        size = size or -(-len(text) // n)
        n = -(-len(text) // size)
        parts = [text[i * size:(i + 1) * size] for i in range(n)]
        assert "".join(parts) == text and all(parts)
        return ["rd1:%d:%d:%d:%s" % (v, i + 1, n, p) for i, p in enumerate(parts)]

    s7 = chunks(7, c7, size=250)
    s9 = chunks(9, c9, 2)
    assert all(len(c.split(":", 4)[4]) <= 255 for c in s7 + s9)
    out["blob7"] = json.loads(blob7)
    out["blob9"] = json.loads(blob9)
    out["chunks7"] = s7
    out["chunks9"] = s9
    # A wire answer: the version 9 group, the version 7 group out of order with its long
    # chunk split over two character-strings of one record, a record that is no chunk.
    long7 = s7[0].encode()
    def record(c):  # character-strings hold 255 bytes at most
        b = c.encode()
        return [b[:200], b[200:]] if len(b) > 255 else [b]
    records = [record(s9[1])] + [record(c) for c in reversed(s7[1:])] + \
              [record(s7[0]), [b"v=spf1 -all"], record(s9[0])]
    assert len(long7) > 255
    write("oob/answer.dns", dns_answer("_ruvo-keys.ruvo.test", records))
    # The same as a JSON answer, the data quoted as resolvers print it.
    answer = [{"name": "_ruvo-keys.ruvo.test.", "type": 16, "TTL": 300,
               "data": "".join('"%s"' % p.decode() for p in r)} for r in records]
    answer.insert(0, {"name": "_ruvo-keys.ruvo.test.", "type": 5, "data": "other.example.net."})
    write("oob/answer.json", json.dumps({"Status": 0, "Answer": answer}))
    return out


# ---- update documents -------------------------------------------------------------

def gen_updates(keys):
    """Signed update documents: {"payload": <JSON value>, "signature": {alg, keyId, value}},
    the signature over the payload's bytes exactly as they stand in the document."""
    builtin = keys[("update", "1")]
    ks_key = ("upd-ks-1", fixture_key("upd-ks-1"))
    old = ("upd-old", fixture_key("upd-old"))
    late = ("upd-late", fixture_key("upd-late"))
    gone = ("upd-expired", fixture_key("upd-expired"))
    route_key = ("route-ks-1", fixture_key("route-ks-1"))
    write("keysets/with_update.json", blob(keys[("root", "a")], payload(9, [
        key_obj("upd-ks-1", "update"), key_obj("upd-old", "update"),
        key_obj("upd-late", "update", nb=shifted(3 * DAY)),
        key_obj("upd-expired", "update", nb="2026-01-01T00:00:00Z", na=shifted(-3 * DAY)),
        key_obj("route-ks-1", "route")], revoked=["upd-old"])))
    cases = []
    mismatch = "подпись обновления не сошлась: подпись не соответствует содержимому"

    def body(**over):
        p = {"version": "2.1.0", "notes": "Исправления и \"кавычки\"\nвторая строка",
             "publishedAt": "2026-05-30T09:00:00Z",
             "downloads": {"linux-amd64": "https://dl.ruvo.test/ruvo-vpn_2.1.0_amd64.deb",
                           "windows-amd64": "https://dl.ruvo.test/RuvoVPN-2.1.0.exe"}}
        p.update(over)
        return {k: v for k, v in p.items() if v is not None}

    def text(obj):
        # A transport form the client never writes itself: indented, unicode left raw.
        return json.dumps(obj, indent=2, ensure_ascii=False)

    def document(payload_text, sig, kid, alg="ed25519"):
        sig_obj = json.dumps({"alg": alg, "keyId": kid, "value": sig}, ensure_ascii=False)
        return '{\n  "payload": %s,\n  "signature": %s\n}\n' % (payload_text, sig_obj)

    def signed(signer, payload_text, sig_form=None, **kw):
        kid, priv = signer
        sig = priv.sign(payload_text.encode("utf-8"))
        value = sig_form(sig) if sig_form else b64u(sig)
        return document(payload_text, value, kw.get("kid", kid), kw.get("alg", "ed25519"))

    def put(name, data, expect, keyset=None):
        rel = "updates/%s.json" % name
        write(rel, data)
        c = {"name": name, "file": rel, "now": NOW, "expect": expect}
        if keyset:
            c["keyset"] = keyset
        cases.append(c)

    def found(version="2.1.0", available=True, url="https://dl.ruvo.test/ruvo-vpn_2.1.0_amd64.deb",
              notes="Исправления и \"кавычки\"\nвторая строка"):
        e = {"available": available, "version": version, "notes": notes}
        if url:
            e["url"] = url
        return e

    def failed(err):
        return {"available": False, "error": err}

    t = text(body())
    put("available", signed(builtin, t), found())
    put("standard_base64_padded", signed(builtin, t, sig_form=lambda s: base64.b64encode(s).decode()), found())
    for v, avail in [("v2.1.0-beta", True), ("3", True), ("2.0.11+5", False), ("2.0.9", False),
                     (" 2.0.12 ", True), ("2.0.11", False), ("2.0.11.9", False), ("2.0.100", True),
                     ("2.0x.12", True), ("10.0.0", True), ("2", False), ("", False)]:
        name = "version_" + re.sub(r"[^0-9a-z]+", "_", v.strip().lower()).strip("_") if v.strip() else "version_empty"
        put(name, signed(builtin, text(body(version=v))), found(version=v, available=avail))
    put("no_download_for_platform", signed(builtin, text(body(downloads={"windows-amd64": "https://dl.ruvo.test/x.exe"}))),
        found(url=""))
    put("no_downloads", signed(builtin, text(body(downloads=None, notes=None))), found(url="", notes=""))
    compact_form = json.dumps(body(), separators=(",", ":"), ensure_ascii=False)
    put("reformatted_payload", document(compact_form, b64u(builtin[1].sign(t.encode())), builtin[0]), failed(mismatch))
    put("tampered_version", document(t.replace("2.1.0", "9.1.0", 1), b64u(builtin[1].sign(t.encode())), builtin[0]),
        failed(mismatch))
    put("signature_wrong_length", document(t, b64u(builtin[1].sign(t.encode())[:63]), builtin[0]), failed(mismatch))
    put("signature_not_base64", document(t, "не*base64!", builtin[0]),
        failed("подпись обновления не сошлась: подпись повреждена"))
    put("signature_empty", document(t, "", builtin[0]), failed(mismatch))
    put("alg_capitalised", signed(builtin, t, alg="Ed25519"),
        failed("подпись обновления не сошлась: алгоритм \"Ed25519\" не поддерживается"))
    put("unknown_kid", signed(("upd-zz-9", fixture_key("upd-zz-9")), t),
        failed("подпись обновления не сошлась: ключ \"upd-zz-9\" неизвестен"))
    put("wrong_builtin_key", signed(("upd-dev-0001", fixture_key("upd-zz-9")), t), failed(mismatch))
    # With a keyset that holds update keys, its keys decide.
    put("keyset_key", signed(ks_key, t), found(), keyset="with_update")
    put("keyset_key_without_keyset", signed(ks_key, t),
        failed("подпись обновления не сошлась: ключ \"upd-ks-1\" неизвестен"))
    put("keyset_revoked", signed(old, t),
        failed("подпись обновления не сошлась: ключ \"upd-old\" не принят keyset (revoked)"), keyset="with_update")
    put("keyset_not_yet_valid", signed(late, t),
        failed("подпись обновления не сошлась: ключ \"upd-late\" не принят keyset (not_yet_valid)"),
        keyset="with_update")
    put("keyset_expired", signed(gone, t),
        failed("подпись обновления не сошлась: ключ \"upd-expired\" не принят keyset (expired)"), keyset="with_update")
    put("keyset_wrong_purpose", signed(route_key, t),
        failed("подпись обновления не сошлась: ключ \"route-ks-1\" не принят keyset (wrong_purpose)"),
        keyset="with_update")
    put("builtin_refused_by_keyset", signed(builtin, t),
        failed("подпись обновления не сошлась: ключ \"upd-dev-0001\" не принят keyset (unknown)"),
        keyset="with_update")
    put("builtin_under_keyset_without_update_keys", signed(builtin, t), found(), keyset="revoked_revoker")
    # Documents and payloads that do not read.
    unread = "документ обновления не разобран"
    put("not_json", "<html>blocked</html>", failed(unread))
    put("document_array", "[%s]" % signed(builtin, t), failed(unread))
    put("signature_alg_number", '{"payload": %s, "signature": {"alg": 5, "keyId": "upd-dev-0001", "value": ""}}' % t,
        failed(unread))
    put("signature_missing", '{"payload": %s}' % t, failed(unread))
    put("payload_missing", '{"signature": {"alg": "ed25519", "keyId": "upd-dev-0001", "value": "%s"}}'
        % b64u(builtin[1].sign(t.encode())), failed(unread))
    put("trailing_text", signed(builtin, t) + "{}", failed(unread))
    content = "содержимое обновления не разобрано"
    put("payload_string", signed(builtin, json.dumps("2.1.0")), failed(content))
    put("payload_version_number", signed(builtin, text(body(version=None)).replace('{', '{\n  "version": 3,', 1)),
        failed(content))
    put("payload_bad_published_at", signed(builtin, text(body(publishedAt="вчера"))), failed(content))
    put("payload_downloads_list", signed(builtin, text(body(downloads=["https://dl.ruvo.test/x"]))), failed(content))
    put("payload_download_not_text", signed(builtin, text(body(downloads={"linux-amd64": 7}))), failed(content))
    return cases


def main():
    keys = load_dev_keys()
    cases = {
        "now": NOW,
        "canonical": gen_canon(),
        "manifests": gen_manifests(keys),
        "keysets": gen_keysets(keys),
        "doorlists": gen_doorlists(keys),
        "oob": gen_oob(keys),
        "txt": gen_txt(keys),
        "updates": gen_updates(keys),
    }
    write("cases.json", json.dumps(cases, indent=2, ensure_ascii=False) + "\n")
    print("trustgen: wrote %d manifest, %d keyset and %d door-list vectors to %s" %
          (len(cases["manifests"]), len(cases["keysets"]), len(cases["doorlists"]), os.path.relpath(OUT, ROOT)))


if __name__ == "__main__":
    sys.exit(main())
