"""Canonical JSON and Ed25519 signing of route manifests, written for the reference
service on its own (it shares no code with the client).

Canonical form: no whitespace, object members sorted by the UTF-8 bytes of their keys,
numbers exactly as their literal text, strings with the short escapes \\b \\t \\n \\f \\r
\\" \\\\, other control characters as \\u00xx (lower-case hex), everything else as its
UTF-8 bytes.

    value = loads(text)                 # numbers kept as Literal (their text)
    canon = canonical(value)            # bytes
    sig = sign(seed_b64url, canon)      # base64url without padding
    verify(pub_b64url, canon, sig)      # True / False
"""

import base64
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


class Literal(str):
    """A JSON number kept as the text it was written with."""


def loads(text):
    """Parses JSON keeping every number as its literal text; a repeated key keeps the
    later member."""
    return json.loads(text, parse_int=Literal, parse_float=Literal, parse_constant=Literal)


_SHORT = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r", 0x22: '\\"', 0x5C: "\\\\"}


def _string(s, out):
    out.append('"')
    for ch in s:
        c = ord(ch)
        if c in _SHORT:
            out.append(_SHORT[c])
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')


def _write(v, out):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, Literal):
        out.append(str(v))
    elif isinstance(v, int):
        out.append(str(v))
    elif isinstance(v, float):
        out.append(repr(v))
    elif isinstance(v, str):
        _string(v, out)
    elif isinstance(v, (list, tuple)):
        out.append("[")
        for i, e in enumerate(v):
            if i:
                out.append(",")
            _write(e, out)
        out.append("]")
    elif isinstance(v, dict):
        out.append("{")
        for i, k in enumerate(sorted(v, key=lambda k: k.encode("utf-8", "surrogatepass"))):
            if i:
                out.append(",")
            _string(k, out)
            out.append(":")
            _write(v[k], out)
        out.append("}")
    else:
        raise TypeError("no canonical form for %r" % type(v))


def canonical(value):
    out = []
    _write(value, out)
    return "".join(out).encode("utf-8")


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def sign(seed_b64url, data):
    key = Ed25519PrivateKey.from_private_bytes(unb64url(seed_b64url))
    return b64url(key.sign(data))


def verify(pub_b64url, data, sig_b64url):
    try:
        Ed25519PublicKey.from_public_bytes(unb64url(pub_b64url)).verify(unb64url(sig_b64url), data)
        return True
    except (InvalidSignature, ValueError):
        return False
