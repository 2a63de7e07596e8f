"""Connection telemetry, attempt circles and in-app messages of the reference service.

Every field and diagnostic header that arrives is checked the way the service's API
defines it; a request that fails a check is answered 400 VALIDATION_FAILED with the
field in "details" and kept among the rejected ones, so a test sees both what arrived
and what was refused:

  GET  /admin/telemetry            {"telemetry", "attempts", "disconnects", "rejected"}
  POST /admin/telemetry/reset      forgets all of it
  POST /admin/app-messages         {"items": [...]}: the messages; each may carry
                                   "target": {"deviceIds": [...], "emails": [...]}
  POST /admin/app-messages-raw     {"body": "TEXT", "status": 200}: /v1/app/messages
                                   answers this text as it is (hostile answers);
                                   {"body": null} returns to the messages
  GET  /admin/app-events           the events received, with the device's show counts
"""

import copy
import re
from datetime import datetime

# The service's error class, bound by service.py at import (it lives there, in the
# running program's module).
ApiError = None
ADMIN_PATHS = ("telemetry", "app-messages", "app-messages-raw", "app-events")

PATH_KINDS = ("tls", "entry", "direct")
PROTOCOLS = ("vless", "awg")
OUTCOMES = ("ok", "cut", "slow", "cancel", "refused", "timeout", "preprobe")
TRIGGERS = ("tap", "auto", "retry")
HOST = re.compile(r"^[a-z0-9.-]{1,64}$")
FAIL_PART = re.compile(r"^[A-Za-z0-9_.-]{1,48}$")
EVENT_TYPES = ("shown", "clicked", "dismissed")
CHANNELS = ("push", "in_app")
MAX_SAMPLES = 100
MAX_CIRCLES = 20
MAX_TRIED = 8


def bad(field, why):
    return ApiError(400, "VALIDATION_FAILED", "%s: %s" % (field, why), {"field": field})


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check_time(field, v):
    if not isinstance(v, str) or not v:
        raise bad(field, "нужно время RFC 3339")
    try:
        datetime.fromisoformat(v.replace("Z", "+00:00"))
    except ValueError:
        raise bad(field, "не время RFC 3339")


def check_path(field, text):
    parts = text.split(";")
    if len(parts) != 3 or parts[0] not in PATH_KINDS or not HOST.match(parts[1]) or parts[2] not in PROTOCOLS:
        raise bad(field, "неверный путь " + repr(text))


def check_tried_record(field, rec):
    parts = rec.split(";") if isinstance(rec, str) else []
    if len(parts) != 5:
        raise bad(field, "неверная запись " + repr(rec))
    check_path(field, ";".join(parts[:3]))
    if parts[3] not in OUTCOMES or not parts[4].isdigit() or int(parts[4]) > 120000:
        raise bad(field, "неверная запись " + repr(rec))


def check_tried_header(text):
    if len(text.encode()) > 600:
        raise bad("X-Ruvo-Tried", "длиннее 600 байт")
    recs = text.split(",")
    if len(recs) > MAX_TRIED:
        raise bad("X-Ruvo-Tried", "больше %d записей" % MAX_TRIED)
    for r in recs:
        check_tried_record("X-Ruvo-Tried", r)


def check_connect_header(text):
    parts = text.split(";")
    ok = len(parts) == 4 and all(p.isdigit() for p in parts[:3]) and parts[3] in TRIGGERS
    if ok:
        ms, rnd, idx = (int(p) for p in parts[:3])
        ok = ms <= 600000 and 1 <= rnd <= 99 and 1 <= idx <= 99
    if not ok:
        raise bad("X-Ruvo-Connect", "неверное значение " + repr(text))


def check_fail_header(text):
    parts = text.split(";")
    if len(parts) != 2 or not all(FAIL_PART.match(p) for p in parts):
        raise bad("X-Ruvo-Fail", "неверное значение " + repr(text))


def check_sample(i, s):
    f = "samples[%d]" % i
    if not isinstance(s, dict):
        raise bad(f, "не объект")
    if not isinstance(s.get("assignmentId"), str):
        raise bad(f + ".assignmentId", "нужна строка")
    check_time(f + ".startedAt", s.get("startedAt"))
    check_time(f + ".endedAt", s.get("endedAt"))
    for k in ("bytesUp", "bytesDown", "reconnects"):
        if not is_int(s.get(k)) or s[k] < 0:
            raise bad(f + "." + k, "нужно целое не меньше 0")
    if "errorClass" in s and (not isinstance(s["errorClass"], str) or not s["errorClass"]):
        raise bad(f + ".errorClass", "пустая строка пишется пропуском")


def check_circle(i, c):
    f = "circles[%d]" % i
    if not isinstance(c, dict):
        raise bad(f, "не объект")
    check_time(f + ".at", c.get("at"))
    for k in ("link", "network"):
        if k in c and (not isinstance(c[k], str) or not c[k]):
            raise bad(f + "." + k, "пустая строка пишется пропуском")
    if not isinstance(c.get("fail"), str) or not FAIL_PART.match(c["fail"]):
        raise bad(f + ".fail", "нужен код отказа")
    tried = c.get("tried")
    if not isinstance(tried, list):
        raise bad(f + ".tried", "нужен список (пустой, а не null)")
    for r in tried:
        check_tried_record(f + ".tried", r)


class TeleMsg:
    """The telemetry and message state of the service; methods run under st.lock."""

    def __init__(self, st):
        self.st = st
        self.rejected = []
        self.raw_messages = None  # (status, text) served instead of the messages
        self.shows = {}  # (deviceId, messageId) -> shown events

    def own_device(self, r, device_id):
        d = self.st.devices.get(device_id) if isinstance(device_id, str) else None
        if d is None or d["userId"] != r.user["id"]:
            raise bad("deviceId", "не устройство этого пользователя")
        return d

    def checked(self, op, r, check):
        with self.st.lock:
            try:
                check()
            except ApiError as e:
                self.rejected.append({"op": op, "error": e.message, "body": r.body,
                                      "headers": {k: v for k, v in r.headers.items() if k.startswith("X-Ruvo-")}})
                raise

    # ---- API ----

    def telemetry(self, r):
        b = r.body

        def check():
            self.own_device(r, b.get("deviceId"))
            samples = b.get("samples")
            if not isinstance(samples, list) or not samples:
                raise bad("samples", "нужен непустой список")
            if len(samples) > MAX_SAMPLES:
                raise bad("samples", "больше %d" % MAX_SAMPLES)
            for i, s in enumerate(samples):
                check_sample(i, s)
            if r.headers.get("X-Ruvo-Path") is not None:
                check_path("X-Ruvo-Path", r.headers["X-Ruvo-Path"])
            if r.headers.get("X-Ruvo-Tried") is not None:
                check_tried_header(r.headers["X-Ruvo-Tried"])
            if r.headers.get("X-Ruvo-Connect") is not None:
                check_connect_header(r.headers["X-Ruvo-Connect"])

        self.checked("telemetry", r, check)
        with self.st.lock:
            self.st.telemetry.append({"body": b, "path": r.headers.get("X-Ruvo-Path", ""),
                                      "tried": r.headers.get("X-Ruvo-Tried", ""),
                                      "connect": r.headers.get("X-Ruvo-Connect", "")})
        return 204, None

    def check_disconnect(self, r):
        b = r.body

        def check():
            self.own_device(r, b.get("deviceId"))
            if not isinstance(b.get("assignmentId"), str) or not b["assignmentId"]:
                raise bad("assignmentId", "нужна строка")
            if not isinstance(b.get("reason"), str) or not b["reason"]:
                raise bad("reason", "нужна строка")
            if r.headers.get("X-Ruvo-Fail") is not None:
                check_fail_header(r.headers["X-Ruvo-Fail"])
            if r.headers.get("X-Ruvo-Tried") is not None:
                check_tried_header(r.headers["X-Ruvo-Tried"])

        self.checked("disconnect", r, check)

    def attempts(self, r):
        b = r.body

        def check():
            self.own_device(r, b.get("deviceId"))
            circles = b.get("circles")
            if not isinstance(circles, list) or not circles:
                raise bad("circles", "нужен непустой список")
            if len(circles) > MAX_CIRCLES:
                raise bad("circles", "больше %d" % MAX_CIRCLES)
            for i, c in enumerate(circles):
                check_circle(i, c)

        self.checked("attempts", r, check)
        with self.st.lock:
            self.st.attempts.append(b)
        return 204, None

    def targeted(self, m, device, email):
        t = m.get("target") or {}
        if t.get("deviceIds") and device["id"] not in t["deviceIds"]:
            return False
        if t.get("emails") and email not in t["emails"]:
            return False
        return True

    def app_messages(self, r):
        q = r.query.get("deviceId") or [""]
        with self.st.lock:
            d = self.own_device(r, q[0])
            if self.raw_messages is not None:
                status, text = self.raw_messages
                return status, text.encode()
            items = []
            for m in self.st.app_messages:
                if not self.targeted(m, d, r.user["email"]):
                    continue
                out = copy.deepcopy(m)
                out.pop("target", None)
                out["shown"] = self.shows.get((d["id"], m.get("id")), 0)
                items.append(out)
            return 200, {"items": items, "pollAfterSec": 300}

    def app_message_event(self, r, message_id):
        b = r.body

        def check():
            if not any(m.get("id") == message_id for m in self.st.app_messages):
                raise ApiError(404, "NOT_FOUND", "нет такого сообщения")
            self.own_device(r, b.get("deviceId"))
            if not isinstance(b.get("eventId"), str) or not b["eventId"]:
                raise bad("eventId", "нужна строка")
            if b.get("type") not in EVENT_TYPES:
                raise bad("type", "неизвестный тип")
            if "channel" in b and b["channel"] not in CHANNELS:
                raise bad("channel", "неизвестный канал")
            if "button" in b and (not isinstance(b["button"], str) or not b["button"]):
                raise bad("button", "пустая строка пишется пропуском")
            check_time("at", b.get("at"))

        self.checked("app-event", r, check)
        with self.st.lock:
            if any(e["event"].get("eventId") == b["eventId"] for e in self.st.app_events):
                return 204, None  # a repeat of an event already counted
            self.st.app_events.append({"messageId": message_id, "event": b})
            if b["type"] == "shown":
                key = (b["deviceId"], message_id)
                self.shows[key] = self.shows.get(key, 0) + 1
        return 204, None

    # ---- admin (under st.lock) ----

    def admin(self, method, parts, body):
        what = parts[1]
        st = self.st
        if what == "telemetry":
            if len(parts) > 2 and parts[2] == "reset":
                st.telemetry.clear()
                st.attempts.clear()
                st.disconnects.clear()
                self.rejected.clear()
            return 200, {"telemetry": st.telemetry, "attempts": st.attempts, "disconnects": st.disconnects,
                         "rejected": self.rejected}
        if what == "app-messages":
            if method == "POST":
                st.app_messages = list(body.get("items", []))
            return 200, st.app_messages
        if what == "app-messages-raw":
            text = body.get("body")
            self.raw_messages = None if text is None else (int(body.get("status", 200)), text)
            return 200, {"raw": self.raw_messages is not None}
        if what == "app-events":
            return 200, {"events": st.app_events,
                         "shows": [{"deviceId": k[0], "messageId": k[1], "count": v} for k, v in self.shows.items()]}
        return None
