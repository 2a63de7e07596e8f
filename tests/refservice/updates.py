"""The update document of the reference service, GET /updates/desktop.json, signed here
with the update-signing seeds of the keys file (Ed25519 over the payload's bytes exactly
as they are served), apart from the client's code.

Admin: POST /admin/update with

  {"payload": {...}}        the payload, written indented with raw unicode, signed
  "keyId": "upd-dev-0001"   the signing key (a kid of the keys file's update keys)
  "signatureForm": "url"    "url" (unpadded base64url) or "std" (standard, padded)
  "tamper": true            the served payload's version is changed after signing
  "status": 503             answer this status (with a short text body) instead
  "raw": "..."              serve this text as the document, as it is
  "pad": n                  n blanks inside the document, before its closing brace (an
                            oversized answer)

GET /admin/update shows it; DELETE /admin/update removes it (the path answers 404 then).
"""

import base64
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def _b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def _unb64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class Updates:
    def __init__(self, seeds, api_error):
        self.seeds = seeds  # kid -> seed (base64url)
        self.ApiError = api_error
        self.setting = None
        self.served = 0

    def document(self):
        s = self.setting
        if s.get("raw") is not None:
            return s["raw"].encode("utf-8")
        kid = s.get("keyId", "upd-dev-0001")
        if kid not in self.seeds:
            raise ValueError("no update key " + kid)
        text = json.dumps(s["payload"], indent=1, ensure_ascii=False)
        sig = Ed25519PrivateKey.from_private_bytes(_unb64url(self.seeds[kid])).sign(text.encode("utf-8"))
        value = base64.b64encode(sig).decode() if s.get("signatureForm") == "std" else _b64url(sig)
        if s.get("tamper"):
            p = dict(s["payload"])
            p["version"] = "99.0.0"
            text = json.dumps(p, indent=1, ensure_ascii=False)
        sig_obj = {"alg": s.get("alg", "ed25519"), "keyId": kid, "value": value}
        doc = '{"payload": %s, "signature": %s%s}' % (text, json.dumps(sig_obj), " " * int(s.get("pad", 0)))
        return doc.encode("utf-8")

    def desktop(self, r):
        self.served += 1
        if self.setting is None:
            raise self.ApiError(404, "NOT_FOUND", "обновлений нет")
        status = int(self.setting.get("status", 200))
        if status != 200:
            return status, b"update channel says no"
        return 200, self.document()

    def admin(self, method, body):
        if method == "DELETE":
            self.setting = None
        elif method == "POST":
            self.setting = dict(body)
            if self.setting.get("raw") is None and int(self.setting.get("status", 200)) == 200:
                self.document()  # a setting that cannot be served is refused now
        return 200, {"setting": self.setting, "served": self.served}
