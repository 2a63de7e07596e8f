"""The account side of the reference service: diagnostic uploads checked against the
upload permission it issued, and top-ups with a payment state machine.

Upload permission: /v1/me carries "diagUpload" {"url", "u", "sid", "e", "s"} for the
signed-in user, url = https://<Host header>/diag/log, s = HMAC-SHA256 of "u|sid|e"
under a per-process secret (base64url, 43 characters). POST /diag/log checks the query
against it (403 when the signature or the expiry does not hold), requires a gzip body
that decompresses to a JSON log document with "resourceLogs" (400 otherwise) and keeps
the decompressed document for the test.

Top-ups: POST /v1/balance/topups/yookassa makes a pending top-up with a UUID and a
confirmation page. The payment provider's verdict is set through the admin endpoint
and lands `after` seconds later; the service learns it when the top-up's status is
asked (GET /v1/balance/topups/<id> re-checks with the provider), and then credits it:
the device's access grows by the package's days and a "history" entry appears in the
balance.

Admin (JSON):
  GET  /admin/diag                      the uploads: query, headers, document
  POST /admin/diag                      {"mode": "on"|"off"|"foreign"|"bad", "status": n,
                                         "retryAfter": s, "ttl": seconds}
  GET  /admin/topups                    every top-up
  POST /admin/topups/<id>               {"status": "succeeded"|"canceled", "after": s,
                                         "reason": text}: the change lands after `after` s
"""

import base64
import gzip
import hashlib
import hmac
import json
import secrets
import time
import uuid
from datetime import datetime, timezone

SECRET = secrets.token_bytes(32)
PACKAGES = [
    {"code": "m12", "months": 12, "days": 0, "priceMinor": 299000, "creditMinor": 299000, "discountPercent": 15},
    {"code": "m1", "months": 1, "days": 30, "priceMinor": 29900, "creditMinor": 29900, "discountPercent": 0},
    {"code": "d90", "months": 0, "days": 90, "priceMinor": 79900, "creditMinor": 79900, "discountPercent": 10},
]


def rfc3339(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sign(u, sid, e):
    mac = hmac.new(SECRET, ("%s|%s|%s" % (u, sid, e)).encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).decode().rstrip("=")


class AccountSide:
    def __init__(self, st, api_error):
        self.st = st
        self.ApiError = api_error
        self.diag_cfg = {"mode": "on", "status": 0, "retryAfter": 0, "ttl": 7 * 86400}
        self.uploads = []
        self.topups = {}
        self.sid = {}
        self.access = {}  # deviceId -> access expiry (seconds)
        self.history = {}  # deviceId -> entries

    def routes(self):
        return [
            ("POST", "/v1/balance/topups/yookassa", True, self.topup_create),
            ("GET", "/v1/balance/topups/{}", True, self.topup_status),
        ]

    # ---- what /v1/me and /v1/balance add ----

    def permission(self, r):
        mode = self.diag_cfg["mode"]
        if mode == "off":
            return None
        uid = r.user["id"]
        u = str(uuid.UUID(int=uuid.UUID(bytes=hashlib.sha256(uid.encode()).digest()[:16]).int))
        sid = self.sid.setdefault(uid, str(uuid.uuid4()))
        e = str(int(time.time()) + int(self.diag_cfg["ttl"]))
        host = r.headers.get("Host", "")
        if mode == "foreign":
            host = "collector.elsewhere.test"
        up = {"url": "https://%s/diag/log" % host, "u": u, "sid": sid, "e": e, "s": sign(u, sid, e)}
        if mode == "bad":
            up["u"] = {"nested": [[[[1]]]]}
        return up

    def settle(self, t):
        """Applies the due state changes of a top-up (caller holds the lock)."""
        due = t.get("due")
        if due and time.time() >= due["at"]:
            t["status"] = due["status"]
            t["cancellationReason"] = due.get("reason", "")
            t.pop("due")
            if t["status"] == "succeeded":
                dev = t["deviceId"]
                base = max(time.time(), self.access.get(dev, time.time() + 30 * 86400))
                self.access[dev] = base + t["days"] * 86400
                self.history.setdefault(dev, []).append(
                    {"id": "h_" + t["topUpId"][:8], "provider": "yookassa", "amountMinor": t["amountMinor"],
                     "at": rfc3339(time.time())})

    def balance_extra(self, dev, out):
        with self.st.lock:
            if dev in self.access:
                out["access"]["expiresAt"] = rfc3339(self.access[dev])
            out["history"] = list(self.history.get(dev, []))
        out["topUp"]["packages"] = PACKAGES
        out["topUp"]["yookassa"] = {"available": True, "reason": ""}

    # ---- top-ups ----

    def topup_create(self, r):
        b = r.body
        dev = str(b.get("deviceId", ""))
        with self.st.lock:
            d = self.st.devices.get(dev)
            if d is None or d["userId"] != r.user["id"]:
                raise self.ApiError(404, "NOT_FOUND", "устройство не найдено")
            method = str(b.get("method", ""))
            if method not in ("", "sbp", "sberpay"):
                raise self.ApiError(400, "VALIDATION_FAILED", "способ оплаты", {"reason": "bad_method"})
            if "packageCode" in b:
                pkg = next((p for p in PACKAGES if p["code"] == b["packageCode"]), None)
                if pkg is None:
                    raise self.ApiError(400, "VALIDATION_FAILED", "нет такого пакета", {"reason": "unknown_package"})
                amount, days = pkg["priceMinor"], pkg["days"] or 30 * pkg["months"]
            else:
                amount = int(b.get("amountMinor", 0))
                if amount < 10000:
                    raise self.ApiError(400, "VALIDATION_FAILED", "мала сумма", {"reason": "amount_too_small"})
                days = amount * 30 // 29900
            tid = str(uuid.uuid4())
            t = {"topUpId": tid, "userId": r.user["id"], "deviceId": dev, "status": "pending",
                 "amountMinor": amount, "days": days, "method": method, "createdAt": rfc3339(time.time())}
            self.topups[tid] = t
        return 201, {"topUpId": tid, "provider": "yookassa", "amountMinor": amount, "creditMinor": amount,
                     "currency": "RUB", "confirmationUrl": "https://pay.ruvo.test/checkout/" + tid,
                     "estimatedSeconds": 30}

    def topup_status(self, r, tid):
        with self.st.lock:
            t = self.topups.get(tid)
            if t is None or t["userId"] != r.user["id"]:
                raise self.ApiError(404, "NOT_FOUND", "пополнение не найдено")
            self.settle(t)
            out = {"topUpId": tid, "status": t["status"]}
            if t.get("cancellationReason"):
                out["cancellationReason"] = t["cancellationReason"]
            return 200, out

    # ---- diagnostic uploads ----

    def diag_log(self, r):
        q = {k: v[0] for k, v in r.query.items()}
        cfg = self.diag_cfg
        if cfg["status"]:
            raise self.ApiError(int(cfg["status"]), "DIAG_REFUSED", "журнал не принят",
                                retry_after=cfg["retryAfter"] or None)
        u, sid, e, s = q.get("u", ""), q.get("sid", ""), q.get("e", ""), q.get("s", "")
        if not hmac.compare_digest(sign(u, sid, e), s) or not e.isdigit() or int(e) < time.time():
            raise self.ApiError(403, "FORBIDDEN", "подпись журнала не принята")
        if r.headers.get("Content-Encoding", "") != "gzip":
            raise self.ApiError(400, "VALIDATION_FAILED", "ожидался gzip")
        try:
            doc = json.loads(gzip.decompress(r.raw))
        except (OSError, ValueError, EOFError):
            raise self.ApiError(400, "VALIDATION_FAILED", "тело не gzip с JSON")
        if not isinstance(doc, dict) or not isinstance(doc.get("resourceLogs"), list):
            raise self.ApiError(400, "VALIDATION_FAILED", "нет resourceLogs")
        with self.st.lock:
            self.uploads.append({"query": q, "bytes": len(r.raw),
                                 "uploadId": r.headers.get("X-Ruvo-Upload-Id", ""), "document": doc})
        return 204, None

    # ---- admin ----

    def admin(self, method, parts, body):
        """The admin paths of this side, or None (caller holds the lock)."""
        what = parts[1]
        if what == "diag":
            if method == "POST":
                for k, v in body.items():
                    if k not in self.diag_cfg:
                        raise KeyError(k)
                    self.diag_cfg[k] = v
                return 200, self.diag_cfg
            return 200, self.uploads
        if what == "topups":
            if len(parts) > 2:
                t = self.topups.get(parts[2])
                if t is None:
                    return 404, {"error": "no top-up " + parts[2]}
                if method == "POST":
                    t["due"] = {"at": time.time() + float(body.get("after", 0)), "status": body["status"],
                                "reason": body.get("reason", "")}
                return 200, t
            return 200, list(self.topups.values())
        return None
