#!/usr/bin/python3
"""Stateful reference implementation of the service side of the VPN API, for the local
test bed (scripts/testbed). Not a product: state lives in memory and is lost at exit.

    service.py --listen 10.200.0.10:443 [--listen ADDR:PORT ...] --cert api.pem --key api.key \\
               --admin 127.0.0.1:8081 --nodes nodes.json --keys dev_keys.json \\
               [--app-config FILE] [--node-hook "CMD"] [--log FILE]

Every --listen address serves the same API (the doors of the bed). --app-config names a
JSON object whose members the app configuration carries from the start (the admin
config's "appConfig" replaces them).

The API answers over HTTPS; the admin endpoint is plain HTTP and must stay on loopback.
When a route assigns a device to a node, the service runs (once per node, key and
address) the hook command with the arguments

    add <nodeId> <devicePublicKey> <clientAddress>

and, when a device is revoked, "remove <nodeId> <devicePublicKey>", so that the node's
peer accepts or forgets the device.

Admin endpoints (JSON in and out):

  GET  /admin/health                     {"ok": true}
  GET  /admin/codes?email=E              the pending e-mail code {"email","code","challengeId"}
  GET  /admin/config   POST /admin/config  lifetimes and switches (see DEFAULT_CONFIG)
  POST /admin/expire   {"what": "access"|"refresh"|"all", "email": optional}
  GET  /admin/counters                   requests per operation ("POST /v1/vpn/route": n)
  POST /admin/counters/reset
  GET  /admin/requests?op=OP             the last requests of one operation (with the
                                         address that took each one, "local")
  GET  /admin/nodes    POST /admin/nodes  the node list (a list replaces it)
  POST /admin/nodes/<id>                 {"available": false} takes a node out of routes
  POST /admin/route-in-progress          {"count": n, "retryAfter": s}
  POST /admin/drop                       {"op": "GET /v1/devices", "count": n}: the next n
                                         requests of that operation lose their connection
                                         without an answer (count 0 clears it)
  GET  /admin/telegram                   pending Telegram logins
  POST /admin/telegram                   {"loginId", "action": "approve"|"deny", "email"}
  POST /admin/revoke-key                 {"publicKey"}: its next registration gets 409
  POST /admin/devices/<id>               {"status": "revoked"}
  DELETE /admin/devices/<id>             forgets the device (routes answer NOT_FOUND)
  POST /admin/app-messages               {"items": [...]}  (and more: see telemsg.py)
  GET  /admin/telemetry                  telemetry, attempts, disconnects, rejected ones
  GET  /admin/state                      users, devices, leases, disconnects, telemetry
  GET|POST|DELETE /admin/update          the signed update document (see updates.py)

Diagnostic uploads and top-ups (with their admin paths /admin/diag and /admin/topups)
live in accounts.py.
"""

import argparse
import base64
import json
import os
import random
import re
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from ipaddress import IPv4Network
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signing  # noqa: E402
import accounts  # noqa: E402
import telemsg  # noqa: E402
import updates  # noqa: E402

DEFAULT_CONFIG = {
    "accessTtl": 900,  # seconds an access token lives
    "refreshTtl": 30 * 86400,  # seconds a refresh token lives
    "routeTtl": 6 * 3600,  # seconds a route manifest is valid
    "codeTtl": 600,  # seconds an e-mail code is valid
    "resendAfter": 30,  # seconds before a new code is sent for the same address
    "deviceLimit": 5,  # device slots per account
    "signKeyId": "k20260115",  # route-signing key (a kid of the keys file)
    "entitlement": "active",  # status of every account's entitlement
    "killSwitch": None,  # the Me record's killSwitch flag, left out when None
    "appConfig": {},  # members of the app configuration ("killSwitch", "apiDoors", ...)
    "maxAttempts": 5,  # the route policy's reconnect attempts
}

PLAN = {
    "id": "month",
    "name": "Месяц",
    "description": "Доступ на 30 дней",
    "priceMinor": 29900,
    "currency": "RUB",
    "period": "P30D",
    "limits": {
        "billingPeriodDays": 30,
        "concurrentConnectionsPerDevice": 1,
        "speedLimitMbps": None,
        "trafficQuotaBytes": None,
        "throttledSpeedMbps": None,
        "protocols": ["amneziawg", "vless-reality"],
        "countries": [],
    },
    "storeProductId": "",
}

# A site that may bypass the tunnel: a dotted name (any script) or a dotted IPv4 address,
# optionally with a prefix length; no blanks, scheme, path, port or user part.
SPLIT_ENTRY = re.compile(r"(?=[^.\s]+\.)[^\s/:@]{1,253}(?:/\d{1,2})?")

SPLIT_CATALOG = {
    "version": 1,
    "services": [
        {"key": "bank", "title": "Банк", "recommended": True, "domains": ["bank.ruvo.test", "*.bank.ruvo.test"]},
        {"key": "maps", "title": "Карты", "recommended": False, "domains": ["maps.ruvo.test"]},
    ],
}


def now():
    return time.time()


def rfc3339(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def short_id(prefix):
    return prefix + secrets.token_urlsafe(12).replace("-", "x").replace("_", "y")


class ApiError(Exception):
    def __init__(self, status, code, message, details=None, retry_after=None):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.details, self.retry_after = details, retry_after


telemsg.ApiError = ApiError


def mask(email):
    local, _, domain = email.rpartition("@")
    if len(local) <= 1:
        return "*@" + domain
    if len(local) == 2:
        return local[0] + "*@" + domain
    return local[0] + "*" * (len(local) - 2) + local[-1] + "@" + domain


class State:
    """Everything the service remembers, guarded by one lock."""

    def __init__(self, nodes, keys, hook, update_keys=None):
        self.lock = threading.RLock()
        self.updates = updates.Updates(update_keys or {}, ApiError)
        self.hook_lock = threading.Lock()
        self.config = dict(DEFAULT_CONFIG)
        self.keys = keys  # kid -> seed
        self.hook = hook
        self.nodes = nodes  # list of node dicts, in preference order
        self.users = {}  # email -> user
        self.users_by_id = {}
        self.challenges = {}  # challengeId -> challenge
        self.sessions = {}  # sessionId -> session
        self.access = {}  # access token -> sessionId
        self.refresh = {}  # refresh token -> sessionId (current and rotated ones)
        self.installations = {}  # installationId -> installation secret
        self.devices = {}  # deviceId -> device
        self.revoked_keys = set()
        self.leases = {}  # deviceId -> lease
        self.addresses = {}  # (nodeId, deviceId) -> address
        self.node_peers = set()  # (nodeId, publicKey, address) announced to nodes
        self.telegram = {}  # loginId -> login
        self.idem = {}  # (op, subject, key) -> (status, body)
        self.counters = {}
        self.requests = {}  # op -> recent requests
        self.route_in_progress = {"count": 0, "retryAfter": 1}
        self.drops = {}  # operation -> requests left whose connection is dropped
        self.disconnects = []
        self.telemetry = []
        self.attempts = []
        self.support = []
        self.diag = []
        self.app_messages = []
        self.app_events = []
        self.split = {}  # userId -> selection

    # ---- bookkeeping ----

    def note(self, op, handler, body):
        with self.lock:
            self.counters[op] = self.counters.get(op, 0) + 1
            keep = {k: v for k, v in handler.headers.items() if k.lower() != "authorization"}
            if handler.headers.get("Authorization"):
                keep["Authorization"] = "Bearer …"
            recent = self.requests.setdefault(op, [])
            try:
                local = handler.connection.getsockname()[0]
            except OSError:
                local = ""
            recent.append({"at": rfc3339(now()), "path": handler.path, "headers": keep, "body": body,
                           "local": local})
            del recent[:-50]

    # ---- users and sessions ----

    def user_for(self, email):
        u = self.users.get(email)
        if u is None:
            u = {"id": str(uuid.uuid4()), "email": email, "emailMasked": mask(email), "createdAt": rfc3339(now()),
                 "telegramLinked": False}
            self.users[email] = u
            self.users_by_id[u["id"]] = u
            return u, True
        return u, False

    def open_session(self, user, is_new, installation_id):
        sid = str(uuid.uuid4())
        secret = ""
        if installation_id:
            secret = self.installations.get(installation_id) or secrets.token_urlsafe(24)
            self.installations[installation_id] = secret
        s = {"id": sid, "userId": user["id"], "installationId": installation_id or "", "secret": secret,
             "revoked": False, "access": "", "accessExp": 0, "refreshTok": "", "refreshExp": 0, "ops": {}}
        self.sessions[sid] = s
        pair = self.rotate(s)
        out = {"accessToken": pair["accessToken"], "refreshToken": pair["refreshToken"],
               "expiresIn": pair["expiresIn"], "isNewUser": is_new, "user": dict(user)}
        if secret:
            out["installationSecret"] = secret
        return out

    def rotate(self, s):
        s["access"] = "at_" + secrets.token_urlsafe(24)
        s["accessExp"] = now() + self.config["accessTtl"]
        s["refreshTok"] = "rt_" + secrets.token_urlsafe(24)
        s["refreshExp"] = now() + self.config["refreshTtl"]
        self.access[s["access"]] = s["id"]
        self.refresh[s["refreshTok"]] = s["id"]
        return {"accessToken": s["access"], "refreshToken": s["refreshTok"], "expiresIn": self.config["accessTtl"]}

    def authenticate(self, handler):
        h = handler.headers.get("Authorization", "")
        if not h.startswith("Bearer "):
            raise ApiError(401, "UNAUTHORIZED", "нужен токен доступа")
        tok = h[len("Bearer "):].strip()
        with self.lock:
            sid = self.access.get(tok)
            s = self.sessions.get(sid) if sid else None
            if s is None or s["revoked"] or s["access"] != tok:
                raise ApiError(401, "TOKEN_INVALID", "токен не действителен")
            if now() >= s["accessExp"]:
                raise ApiError(401, "TOKEN_EXPIRED", "срок токена истёк")
            u = self.users_by_id.get(s["userId"])
            if u is None:
                raise ApiError(401, "TOKEN_INVALID", "учётной записи нет")
            return s, u

    def entitlement(self, user, device_id=""):
        status = self.config["entitlement"]
        t = now()
        return {"status": status, "deviceId": device_id, "planId": PLAN["id"],
                "activatedAt": rfc3339(t - 86400), "expiresAt": rfc3339(t + (30 if status == "active" else -1) * 86400),
                "quota": None}

    # ---- devices ----

    def device_record(self, d, session):
        return {"id": d["id"], "name": d["name"], "platform": d["platform"], "status": d["status"],
                "createdAt": d["createdAt"], "lastSeenAt": d["lastSeenAt"], "appVersion": d["appVersion"],
                "isCurrent": bool(session) and d["installationId"] == session["installationId"],
                "entitlement": self.entitlement(self.users_by_id[d["userId"]], d["id"])}

    def user_devices(self, user):
        return [d for d in self.devices.values() if d["userId"] == user["id"]]

    # ---- nodes ----

    def node(self, node_id):
        for n in self.nodes:
            if n["nodeId"] == node_id:
                return n
        return None

    def address_for(self, node, device_id):
        key = (node["nodeId"], device_id)
        if key in self.addresses:
            return self.addresses[key]
        net = IPv4Network(node["tunnelNetwork"])
        used = {a for (nid, _), a in self.addresses.items() if nid == node["nodeId"]}
        first = int(node.get("firstClientHost", 10))
        for i, host in enumerate(net.hosts()):
            if i + 1 < first:
                continue
            a = str(host)
            if a not in used and a != node.get("gateway"):
                self.addresses[key] = a
                return a
        raise ApiError(503, "NO_CAPACITY", "на узле нет свободных адресов")

    def run_hook(self, *args):
        if not self.hook:
            return
        with self.hook_lock:
            r = subprocess.run(self.hook + " " + " ".join(_shell_quote(a) for a in args), shell=True,
                               capture_output=True, text=True, timeout=30)
            if r.returncode != 0:
                print("node hook failed: %s %s" % (args, r.stdout + r.stderr), file=sys.stderr, flush=True)


def _shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


# ---------------------------------------------------------------------------------
# The API


class Api:
    def __init__(self, st):
        self.st = st
        self.tm = st.telemsg = telemsg.TeleMsg(st)
        self.routes = [
            ("GET", "/health", False, self.health),
            ("POST", "/v1/auth/email/start", False, self.email_start),
            ("POST", "/v1/auth/email/verify", False, self.email_verify),
            ("POST", "/v1/auth/telegram/start", False, self.telegram_start),
            ("POST", "/v1/auth/telegram/poll", False, self.telegram_poll),
            ("POST", "/v1/auth/refresh", False, self.refresh),
            ("POST", "/v1/auth/logout", True, self.logout),
            ("GET", "/v1/me", True, self.me),
            ("DELETE", "/v1/me", True, self.delete_me),
            ("GET", "/v1/devices", True, self.list_devices),
            ("POST", "/v1/devices", True, self.register_device),
            ("DELETE", "/v1/devices/{}", True, self.revoke_device),
            ("PUT", "/v1/devices/{}/push-token", True, self.nothing),
            ("DELETE", "/v1/devices/{}/push-token", True, self.nothing),
            ("GET", "/v1/plans", False, self.plans),
            ("GET", "/v1/subscription", True, self.subscription),
            ("GET", "/v1/balance", True, self.balance),
            ("POST", "/v1/vpn/route", True, self.route),
            ("POST", "/v1/vpn/telemetry", True, self.telemetry),
            ("POST", "/v1/vpn/disconnect", True, self.disconnect),
            ("POST", "/v1/vpn/attempts", True, self.attempts),
            ("GET", "/v1/vpn/network", True, self.network),
            ("GET", "/v1/locations", True, self.locations),
            ("POST", "/v1/support/messages", True, self.support),
            ("GET", "/v1/app/config", False, self.app_config),
            ("GET", "/v1/split-tunnel/catalog", True, self.split_catalog),
            ("GET", "/v1/account/split-tunnel", True, self.split_get),
            ("PUT", "/v1/account/split-tunnel", True, self.split_put),
            ("GET", "/v1/app/messages", True, self.app_messages),
            ("POST", "/v1/app/messages/{}/events", True, self.app_message_event),
            ("POST", "/diag/log", False, self.diag_log),
            ("GET", "/updates/desktop.json", False, self.update_document),
        ]
        self.account = accounts.AccountSide(st, ApiError)
        self.routes += self.account.routes()

    def match(self, method, path):
        parts = path.strip("/").split("/")
        for m, pattern, auth, fn in self.routes:
            pp = pattern.strip("/").split("/")
            if m != method or len(pp) != len(parts):
                continue
            args = []
            for a, b in zip(pp, parts):
                if a == "{}":
                    args.append(unquote(b))
                elif a != b:
                    break
            else:
                return "%s %s" % (m, pattern), auth, fn, args
        return None

    # ---- sign-in ----

    def health(self, r):
        return 200, {"status": "ok"}

    def email_start(self, r):
        email = str(r.body.get("email", "")).strip().lower()
        if "@" not in email or "." not in email.rpartition("@")[2]:
            raise ApiError(400, "VALIDATION_FAILED", "неверный адрес почты", {"field": "email"})
        st = self.st
        with st.lock:
            t = now()
            for c in st.challenges.values():
                if c["email"] == email and not c["used"] and t < c["resendAt"] and t < c["expiresAt"]:
                    return 200, {"challengeId": c["id"], "expiresIn": int(c["expiresAt"] - t),
                                 "resendAfter": max(0, int(c["resendAt"] - t))}
            c = {"id": str(uuid.uuid4()), "email": email, "code": "%06d" % random.randrange(1000000),
                 "expiresAt": t + st.config["codeTtl"], "resendAt": t + st.config["resendAfter"], "used": False}
            st.challenges[c["id"]] = c
            return 200, {"challengeId": c["id"], "expiresIn": st.config["codeTtl"], "resendAfter": st.config["resendAfter"]}

    def email_verify(self, r):
        b = r.body
        st = self.st
        with st.lock:
            c = st.challenges.get(str(b.get("challengeId", "")))
            if c is None or c["used"] or c["email"] != str(b.get("email", "")).strip().lower():
                raise ApiError(400, "VALIDATION_FAILED", "запрос кода не найден", {"reason": "challenge_unknown"})
            if now() >= c["expiresAt"]:
                raise ApiError(400, "VALIDATION_FAILED", "срок кода истёк", {"reason": "code_expired"})
            if str(b.get("code", "")) != c["code"]:
                raise ApiError(400, "VALIDATION_FAILED", "неверный код", {"reason": "code_invalid"})
            c["used"] = True
            user, is_new = st.user_for(c["email"])
            dev = b.get("device") or {}
            return 200, st.open_session(user, is_new, str(dev.get("installationId", "")))

    def telegram_start(self, r):
        st = self.st
        dev = r.body.get("device") or {}
        login_id = secrets.token_hex(8)
        with st.lock:
            st.telegram[login_id] = {"loginId": login_id, "pollSecret": secrets.token_urlsafe(16), "status": "pending",
                                     "expiresAt": now() + 300, "email": "",
                                     "installationId": str(dev.get("installationId", ""))}
            t = st.telegram[login_id]
            return 200, {"loginId": login_id, "pollSecret": t["pollSecret"],
                         "url": "https://t.me/ruvo_test_bot?start=login_" + login_id, "botUsername": "ruvo_test_bot",
                         "matchCode": "%04d" % random.randrange(10000), "expiresAt": rfc3339(t["expiresAt"]),
                         "pollIntervalMs": 1000}

    def telegram_poll(self, r):
        st = self.st
        with st.lock:
            t = st.telegram.get(str(r.body.get("loginId", "")))
            if t is None or t["pollSecret"] != r.body.get("pollSecret") or now() >= t["expiresAt"]:
                raise ApiError(404, "NOT_FOUND", "вход не найден")
            if t["status"] == "pending":
                return 200, {"status": "pending"}
            del st.telegram[t["loginId"]]
            if t["status"] == "denied":
                return 200, {"status": "denied"}
            user, is_new = st.user_for(t["email"] or "tg-%s@telegram.ruvo.test" % t["loginId"])
            user["telegramLinked"] = True
            out = st.open_session(user, is_new, t["installationId"])
            out["status"] = "approved"
            return 200, out

    def refresh(self, r):
        b = r.body
        tok = str(b.get("refreshToken", ""))
        secret = str(b.get("installationSecret", ""))
        op = str(b.get("operationId", ""))
        st = self.st
        with st.lock:
            sid = st.refresh.get(tok)
            s = st.sessions.get(sid) if sid else None
            if s is None or s["revoked"]:
                raise ApiError(401, "TOKEN_INVALID", "токен обновления не действителен")
            if secret and secret != s["secret"]:
                raise ApiError(401, "TOKEN_INVALID", "секрет установки не совпадает")
            if tok != s["refreshTok"]:
                # A rotated token: the same operation repeated gets its first answer;
                # anything else is reuse, and the whole chain is revoked.
                done = s["ops"].get(op) if op and secret else None
                if done and done["from"] == tok:
                    return 200, done["answer"]
                s["revoked"] = True
                raise ApiError(401, "TOKEN_REUSE_DETECTED", "повторное использование токена обновления")
            if now() >= s["refreshExp"]:
                raise ApiError(401, "TOKEN_EXPIRED", "срок токена обновления истёк")
            st.access.pop(s["access"], None)
            pair = st.rotate(s)
            if op and secret:
                s["ops"] = {op: {"from": tok, "answer": pair}}
            return 200, pair

    def logout(self, r):
        with self.st.lock:
            r.session["revoked"] = True
        return 204, None

    # ---- account ----

    def me(self, r):
        st = self.st
        out = {"user": dict(r.user), "entitlement": st.entitlement(r.user)}
        if st.config.get("killSwitch") is not None:
            out["killSwitch"] = bool(st.config["killSwitch"])
        up = self.account.permission(r)
        if up is not None:
            out["diagUpload"] = up
        return 200, out

    def delete_me(self, r):
        st = self.st
        with st.lock:
            uid = r.user["id"]
            for s in st.sessions.values():
                if s["userId"] == uid:
                    s["revoked"] = True
            for d in [d for d in st.devices.values() if d["userId"] == uid]:
                del st.devices[d["id"]]
                st.leases.pop(d["id"], None)
            st.users.pop(r.user["email"], None)
            st.users_by_id.pop(uid, None)
        return 204, None

    def list_devices(self, r):
        st = self.st
        with st.lock:
            devs = st.user_devices(r.user)
            return 200, {"devices": [st.device_record(d, r.session) for d in devs],
                         "slots": {"limit": st.config["deviceLimit"],
                                   "used": sum(1 for d in devs if d["status"] == "active")}}

    def register_device(self, r):
        b = r.body
        st = self.st
        pub = str(b.get("publicKey", ""))
        inst = str(b.get("installationId", ""))
        try:
            if len(base64.b64decode(pub, validate=True)) != 32:
                raise ValueError
        except ValueError:
            raise ApiError(400, "VALIDATION_FAILED", "неверный публичный ключ", {"field": "publicKey"})
        with st.lock:
            if pub in st.revoked_keys:
                raise ApiError(409, "CONFLICT", "ключ устройства отозван", {"reason": "device_key_revoked"})
            devs = st.user_devices(r.user)
            t = rfc3339(now())
            for d in devs:
                if d["status"] == "active" and inst and d["installationId"] == inst:
                    d.update(publicKey=pub, name=str(b.get("name", d["name"])), appVersion=str(b.get("appVersion", "")),
                             osVersion=str(b.get("osVersion", "")), lastSeenAt=t)
                    return 200, st.device_record(d, r.session)
            if sum(1 for d in devs if d["status"] == "active") >= st.config["deviceLimit"]:
                raise ApiError(409, "DEVICE_LIMIT_REACHED", "все места для устройств заняты", {"reason": "device_limit"})
            d = {"id": str(uuid.uuid4()), "userId": r.user["id"], "name": str(b.get("name", "")) or "Компьютер",
                 "platform": str(b.get("platform", "")), "status": "active", "createdAt": t, "lastSeenAt": t,
                 "appVersion": str(b.get("appVersion", "")), "osVersion": str(b.get("osVersion", "")),
                 "installationId": inst, "publicKey": pub}
            st.devices[d["id"]] = d
            return 201, st.device_record(d, r.session)

    def revoke_device(self, r, device_id):
        st = self.st
        with st.lock:
            d = st.devices.get(device_id)
            if d is None or d["userId"] != r.user["id"]:
                raise ApiError(404, "NOT_FOUND", "устройство не найдено")
            revoke_device_locked(st, d)
        return 204, None

    def nothing(self, r, *args):
        return 204, None

    def plans(self, r):
        return 200, {"plans": [PLAN]}

    def subscription(self, r):
        return 200, {"entitlement": self.st.entitlement(r.user), "plan": PLAN, "autoRenew": False, "source": "balance"}

    def balance(self, r):
        dev = (r.query.get("deviceId") or [""])[0]
        ent = self.st.entitlement(r.user, dev)
        out = {"deviceId": dev, "currency": "RUB",
                     "access": {"status": ent["status"], "expiresAt": ent["expiresAt"],
                                "secondsRemaining": max(0, int(30 * 86400))},
                     "rate": {"priceMinor": PLAN["priceMinor"], "periodDays": 30},
                     "topUp": {"minAmountMinor": 10000, "maxAmountMinor": 1500000,
                               "packages": [{"code": "m1", "months": 1, "days": 30, "priceMinor": 29900,
                                             "creditMinor": 29900, "discountPercent": 0}],
                               "yookassa": {"available": False, "reason": "test_bed"},
                               "apple": {"available": False, "reason": "test_bed", "products": []}}}
        self.account.balance_extra(dev, out)
        return 200, out

    # ---- connection ----

    def route(self, r):
        st = self.st
        b = r.body
        device_id = str(b.get("deviceId", ""))
        pref = b.get("preference") or {}
        excluded = set(b.get("excludeNodeIds") or [])
        with st.lock:
            d = st.devices.get(device_id)
            if d is None or d["userId"] != r.user["id"]:
                raise ApiError(404, "NOT_FOUND", "устройство не найдено")
            if d["status"] != "active":
                raise ApiError(403, "DEVICE_REVOKED", "устройство отозвано")
            if st.config["entitlement"] not in ("active", "grace"):
                raise ApiError(402, "ENTITLEMENT_INACTIVE", "доступ не оплачен")
            if st.route_in_progress["count"] > 0:
                st.route_in_progress["count"] -= 1
                ra = int(st.route_in_progress.get("retryAfter", 1))
                raise ApiError(503, "SERVICE_UNAVAILABLE", "маршрут готовится", {"reason": "route_in_progress"}, ra)
            country = str(pref.get("countryCode", "")).upper()
            mode = pref.get("mode") or ("country" if country else "auto")
            protocol = pref.get("protocol", "")
            cands = [n for n in st.nodes if n.get("available", True) and n["nodeId"] not in excluded
                     and (not protocol or protocol == "auto" or n["protocol"] == protocol)]
            if mode == "country" and country:
                cands = [n for n in cands if n["countryCode"].upper() == country]
            if not cands:
                details = {"countryDown": True} if mode == "country" and country else {}
                raise ApiError(503, "NODE_UNAVAILABLE", "нет доступных узлов", details, 5)
            wanted = str(pref.get("nodeId", ""))
            lease = st.leases.get(device_id)
            first = None
            if wanted:
                first = next((n for n in cands if n["nodeId"] == wanted), None)
            if first is None and lease:
                first = next((n for n in cands if n["nodeId"] == lease["nodeId"]), None)
            ordered = ([first] if first else []) + [n for n in cands if n is not first]
            endpoints = [self.endpoint(n, st.address_for(n, device_id)) for n in ordered]
            t = now()
            assignment = str(uuid.uuid4())
            manifest = {"assignmentId": assignment, "deviceId": device_id, "issuedAt": rfc3339(t),
                        "expiresAt": rfc3339(t + st.config["routeTtl"]), "primary": endpoints[0],
                        "alternatives": endpoints[1:],
                        "policy": {"speedLimitMbps": None, "blockQuic": False,
                                   "splitTunnel": {"mode": "off", "version": 1, "prefixes": [], "count": 0},
                                   "allowLanAccess": True, "reconnect": {"maxAttempts": st.config["maxAttempts"], "backoffMs": 500}}}
            st.leases[device_id] = {"assignmentId": assignment, "nodeId": ordered[0]["nodeId"], "issuedAt": rfc3339(t)}
            d["lastSeenAt"] = rfc3339(t)
            kid = st.config["signKeyId"]
            seed = st.keys[kid]
            announce = [(n["nodeId"], d["publicKey"], st.addresses[(n["nodeId"], device_id)]) for n in ordered]
        for peer in announce:
            if peer not in st.node_peers:
                st.run_hook("add", *peer)
                st.node_peers.add(peer)
        # Sent with whitespace and in writing order: the signature covers the canonical
        # form, not these bytes.
        raw = json.dumps(manifest, ensure_ascii=False, indent=1)
        sig = signing.sign(seed, signing.canonical(signing.loads(raw)))
        body = '{"manifest": %s, "signature": {"alg": "Ed25519", "keyId": "%s", "value": "%s"}}' % (raw, kid, sig)
        return 200, body.encode()

    def endpoint(self, n, address):
        net = IPv4Network(n["tunnelNetwork"])
        if n["protocol"] == "vless-reality":
            # A VLESS node serves its users by user id: the credentials are the node's own,
            # and the device's own address is the tunnel network's first host.
            return {"nodeId": n["nodeId"], "tunnelNetwork": str(net), "countryCode": n["countryCode"],
                    "city": n["city"], "protocol": n["protocol"], "credentials": dict(n["credentials"])}
        creds = {"kind": "amneziawg", "host": n["host"], "port": n["port"], "serverPublicKey": n["publicKey"],
                 "presharedKey": "", "address": address + "/32", "dns": n.get("dns", [n["gateway"]]),
                 "mtu": n.get("mtu", 1420), "persistentKeepalive": 25, "obfuscation": n["obfuscation"]}
        if n.get("probeUrl"):
            creds["probeUrl"] = n["probeUrl"]
        return {"nodeId": n["nodeId"], "tunnelNetwork": str(net), "countryCode": n["countryCode"], "city": n["city"],
                "protocol": n["protocol"], "credentials": creds}

    def telemetry(self, r):
        return self.tm.telemetry(r)

    def disconnect(self, r):
        st = self.st
        b = r.body
        self.tm.check_disconnect(r)
        with st.lock:
            dev = str(b.get("deviceId", ""))
            lease = st.leases.get(dev)
            released = bool(lease) and lease["assignmentId"] == b.get("assignmentId")
            if released:
                del st.leases[dev]
            st.disconnects.append({"deviceId": dev, "assignmentId": b.get("assignmentId"), "reason": b.get("reason"),
                                   "fail": r.headers.get("X-Ruvo-Fail", ""), "tried": r.headers.get("X-Ruvo-Tried", ""),
                                   "released": released})
        return 204, None

    def attempts(self, r):
        return self.tm.attempts(r)

    def network(self, r):
        return 200, {"network": "testbed", "apiAlternateHosts": [], "entryHosts": [], "ttlSeconds": 3600}

    def locations(self, r):
        with self.st.lock:
            return 200, {"locations": [{"countryCode": n["countryCode"], "country": n.get("country", n["countryCode"]),
                                        "city": n["city"], "available": n.get("available", True)}
                                       for n in self.st.nodes]}

    def support(self, r):
        with self.st.lock:
            self.st.support.append(r.body)
            return 201, {"id": str(uuid.uuid4())}

    def app_config(self, r):
        out = {"platform": (r.query.get("platform") or [""])[0], "version": 1}
        out.update(self.st.config["appConfig"] or {})
        return 200, out

    def split_catalog(self, r):
        return 200, SPLIT_CATALOG

    def split_get(self, r):
        with self.st.lock:
            return 200, self.st.split.get(r.user["id"], {"removedRecommended": [], "added": []})

    def split_put(self, r):
        sel = {"removedRecommended": list(r.body.get("removedRecommended") or []), "added": list(r.body.get("added") or [])}
        for i, e in enumerate(sel["added"]):
            if not isinstance(e, str) or not SPLIT_ENTRY.fullmatch(e):
                raise ApiError(400, "VALIDATION_FAILED", "неверный адрес сайта",
                               {"field": "added", "index": i, "reason": "bad_entry"})
        if len(sel["added"]) > 200:
            raise ApiError(400, "VALIDATION_FAILED", "слишком много сайтов", {"field": "added", "reason": "too_many"})
        with self.st.lock:
            self.st.split[r.user["id"]] = sel
        return 200, sel

    def app_messages(self, r):
        return self.tm.app_messages(r)

    def app_message_event(self, r, message_id):
        return self.tm.app_message_event(r, message_id)

    def update_document(self, r):
        with self.st.lock:
            return self.st.updates.desktop(r)

    def diag_log(self, r):
        status, body = self.account.diag_log(r)
        with self.st.lock:
            self.st.diag.append({"query": {k: v[0] for k, v in r.query.items()}, "bytes": len(r.raw)})
        return status, body


def revoke_device_locked(st, d):
    d["status"] = "revoked"
    st.leases.pop(d["id"], None)
    for peer in [p for p in st.node_peers if p[1] == d["publicKey"]]:
        st.node_peers.discard(peer)
        threading.Thread(target=st.run_hook, args=("remove", peer[0], peer[1])).start()


class Req:
    pass


def make_api_handler(api):
    st = api.st

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "ruvo-refservice"
        # Headers and body are two writes; with Nagle's algorithm the body would wait for
        # the client's delayed ACK (about 40 ms) on every reply of a kept-alive connection.
        disable_nagle_algorithm = True
        timeout = 60  # an idle or stuck connection ends its thread

        def log_message(self, fmt, *args):
            print("api %s %s" % (self.address_string(), fmt % args), flush=True)

        def answer(self, status, body, extra=None):
            data = b""
            if body is not None:
                data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
            self.send_response(status)
            self.send_header("X-Request-Id", self.request_id)
            if data or status != 204:
                self.send_header("Content-Type", "application/json")
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)

        def handle_any(self):
            self.request_id = "req_" + secrets.token_hex(6)
            url = urlsplit(self.path)
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            m = api.match(self.command, url.path)
            if m is None:
                return self.answer(404, {"error": {"code": "NOT_FOUND", "message": "нет такой операции",
                                                   "requestId": self.request_id}})
            op, auth, fn, args = m
            with st.lock:
                drop = st.drops.get(op, 0) > 0
                if drop:
                    st.drops[op] -= 1
            if drop:
                # The network failing under the client: no answer, the connection gone.
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            r = Req()
            r.raw, r.headers, r.query = raw, self.headers, parse_qs(url.query)
            idem = None
            try:
                r.body = {}
                if raw and self.headers.get("Content-Encoding", "") != "gzip":
                    try:
                        r.body = json.loads(raw)
                    except ValueError:
                        raise ApiError(400, "VALIDATION_FAILED", "тело не JSON")
                    if not isinstance(r.body, dict):
                        raise ApiError(400, "VALIDATION_FAILED", "тело не объект JSON")
                st.note(op, self, r.body if r.body else None)
                key = self.headers.get("Idempotency-Key", "")
                if auth:
                    r.session, r.user = st.authenticate(self)
                idem = (op, r.user["id"] if auth else "", key) if key else None
                if idem:
                    with st.lock:
                        seen = st.idem.get(idem)
                    if seen:
                        return self.answer(seen[0], seen[1], {"X-Ruvo-Idempotent-Replay": "1"})
                status, body = fn(r, *args)
                if idem:
                    with st.lock:
                        st.idem.setdefault(idem, (status, body))
                        status, body = st.idem[idem]
                return self.answer(status, body)
            except ApiError as e:
                err = {"code": e.code, "message": e.message, "requestId": self.request_id}
                if e.details:
                    err["details"] = e.details
                extra = {}
                if e.retry_after:
                    err["retryAfter"] = e.retry_after
                    extra["Retry-After"] = str(e.retry_after)
                body = {"error": err}
                if idem and e.status < 500 and e.status != 401:
                    with st.lock:
                        st.idem.setdefault(idem, (e.status, body))
                return self.answer(e.status, body, extra)
            except Exception as e:  # a fault of this service: answer it, keep serving
                import traceback
                traceback.print_exc()
                return self.answer(500, {"error": {"code": "INTERNAL_ERROR", "message": str(e),
                                                   "requestId": self.request_id}})

        def do_GET(self):
            self.handle_any()

        do_POST = do_PUT = do_DELETE = do_GET

    return Handler


# ---------------------------------------------------------------------------------
# Admin


def make_admin_handler(st, account):
    class Admin(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body, ensure_ascii=False, indent=1).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            url = urlsplit(self.path)
            q = parse_qs(url.query)
            n = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(n) or b"null") if n else None
            parts = url.path.strip("/").split("/")
            try:
                status, out = self.dispatch(self.command, parts, q, body)
            except (KeyError, ValueError, TypeError) as e:
                status, out = 400, {"error": "%s: %s" % (type(e).__name__, e)}
            self.reply(status, out)

        def dispatch(self, method, parts, q, body):
            if parts[0] != "admin" or len(parts) < 2:
                return 404, {"error": "no such admin path"}
            what = parts[1]
            with st.lock:
                mine = account.admin(method, parts, body)
                if mine is not None:
                    return mine
                if what == "health":
                    return 200, {"ok": True}
                if what == "codes":
                    email = q["email"][0].strip().lower()
                    pending = [c for c in st.challenges.values() if c["email"] == email and not c["used"]]
                    if not pending:
                        return 404, {"error": "no pending code for " + email}
                    c = max(pending, key=lambda c: c["expiresAt"])
                    return 200, {"email": email, "code": c["code"], "challengeId": c["id"]}
                if what == "config":
                    if method == "POST":
                        for k, v in body.items():
                            if k not in DEFAULT_CONFIG:
                                raise KeyError(k)
                            if k == "signKeyId" and v not in st.keys:
                                raise ValueError("unknown key id " + v)
                            st.config[k] = v
                    return 200, st.config
                if what == "expire":
                    which = body.get("what", "all")
                    email = body.get("email")
                    uid = st.users[email]["id"] if email else None
                    count = 0
                    for s in st.sessions.values():
                        if uid and s["userId"] != uid:
                            continue
                        if which in ("access", "all"):
                            s["accessExp"] = 0
                        if which in ("refresh", "all"):
                            s["refreshExp"] = 0
                        count += 1
                    return 200, {"sessions": count}
                if what == "counters":
                    if len(parts) > 2 and parts[2] == "reset":
                        st.counters.clear()
                        st.requests.clear()
                    return 200, st.counters
                if what == "requests":
                    return 200, st.requests.get(q["op"][0], [])
                if what == "nodes":
                    if len(parts) > 2:
                        node = st.node(parts[2])
                        if node is None:
                            return 404, {"error": "no node " + parts[2]}
                        if method == "POST":
                            node.update(body)
                        return 200, node
                    if method == "POST":
                        st.nodes[:] = body
                    return 200, st.nodes
                if what == "drop":
                    st.drops[body["op"]] = int(body.get("count", 1))
                    return 200, st.drops
                if what == "route-in-progress":
                    st.route_in_progress = {"count": int(body.get("count", 1)),
                                            "retryAfter": int(body.get("retryAfter", 1))}
                    return 200, st.route_in_progress
                if what == "telegram":
                    if method == "POST":
                        t = st.telegram[body["loginId"]]
                        t["status"] = {"approve": "approved", "deny": "denied"}[body["action"]]
                        t["email"] = body.get("email", "")
                        return 200, {"loginId": t["loginId"], "status": t["status"]}
                    return 200, [{"loginId": t["loginId"], "status": t["status"]} for t in st.telegram.values()]
                if what == "revoke-key":
                    st.revoked_keys.add(body["publicKey"])
                    for d in st.devices.values():
                        if d["publicKey"] == body["publicKey"] and d["status"] == "active":
                            revoke_device_locked(st, d)
                    return 200, {"revokedKeys": sorted(st.revoked_keys)}
                if what == "devices" and len(parts) > 2:
                    d = st.devices.get(parts[2])
                    if d is None:
                        return 404, {"error": "no device " + parts[2]}
                    if method == "DELETE":
                        del st.devices[d["id"]]
                        st.leases.pop(d["id"], None)
                        return 200, {"deleted": d["id"]}
                    if body.get("status") == "revoked":
                        revoke_device_locked(st, d)
                    else:
                        d.update(body)
                    return 200, d
                if what == "update":
                    return st.updates.admin(method, body or {})
                if what in telemsg.ADMIN_PATHS:
                    return st.telemsg.admin(method, parts, body or {})
                if what == "state":
                    return 200, {
                        "users": list(st.users.values()),
                        "devices": list(st.devices.values()),
                        "leases": st.leases,
                        "disconnects": st.disconnects,
                        "telemetry": st.telemetry,
                        "attempts": st.attempts,
                        "support": st.support,
                        "diag": st.diag,
                        "appEvents": st.app_events,
                        "sessions": sum(1 for s in st.sessions.values() if not s["revoked"]),
                        "nodePeers": sorted(list(p) for p in st.node_peers),
                    }
            return 404, {"error": "no such admin path"}

        def do_GET(self):
            self.handle_any()

        do_POST = do_PUT = do_DELETE = do_GET

    return Admin


def addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    p = argparse.ArgumentParser(description="reference service of the VPN API (test bed)")
    p.add_argument("--listen", required=True, action="append", help="address:port of the HTTPS API (repeatable)")
    p.add_argument("--app-config", default="", help="JSON file: members of the app configuration")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--admin", required=True, help="loopback address:port of the admin endpoint")
    p.add_argument("--nodes", required=True, help="JSON file: the list of nodes")
    p.add_argument("--keys", required=True, help="JSON file of signing seeds (role, kid, seed)")
    p.add_argument("--node-hook", default="", help="command run when a node must accept or forget a device")
    p.add_argument("--ready-file", default="", help="file created once both servers listen")
    a = p.parse_args()

    admin = addr(a.admin)
    if not admin[0].startswith("127."):
        sys.exit("service: the admin endpoint must listen on loopback")
    with open(a.keys) as f:
        all_keys = json.load(f)["keys"]
    keys = {k["kid"]: k["seed"] for k in all_keys if k.get("role") == "route"}
    update_keys = {k["kid"]: k["seed"] for k in all_keys if k.get("role") == "update"}
    with open(a.nodes) as f:
        nodes = json.load(f)
    st = State(nodes, keys, a.node_hook, update_keys)
    if a.app_config:
        with open(a.app_config) as f:
            st.config["appConfig"] = json.load(f)
    api = Api(st)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)
    ThreadingHTTPServer.daemon_threads = True
    servers = []
    for listen in a.listen:
        srv = ThreadingHTTPServer(addr(listen), make_api_handler(api))
        # The handshake runs in the connection's own thread (on its first read), so a peer
        # that connects and stays silent cannot hold up accept.
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(srv)
    api_srv = servers[0]
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    admin_srv = ThreadingHTTPServer(admin, make_admin_handler(st, api.account))
    threading.Thread(target=admin_srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    if a.ready_file:
        open(a.ready_file, "w").close()
    try:
        api_srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
