#!/usr/bin/python3
"""A VLESS server with the XTLS vision flow, for tests, written from the public
description of the protocol and sharing nothing with the client under test.

    vision_server.py --cert C --key K --uuid U --ready FILE --reports DIR [--mode M]
                     [--reality PRIVATE_KEY_HEX SHORT_ID_HEX]

It listens on 127.0.0.1 (the port goes to FILE once it accepts), ends an ordinary TLS
connection with the certificate (or, with --reality, a REALITY one: the session id of the
ClientHello opened with the auth key, then a TLS 1.3 handshake of its own with a
temporary ed25519 certificate whose signature field is HMAC-SHA512(auth key, public
key); a connection that does not authenticate is dropped, there being no site behind
this server), reads the VLESS request (version 0, the user id, the
addons with the flow, a command and its destination), connects to the destination on
loopback and relays both ways. A UDP command is carried as plain VLESS UDP (datagrams
with a 2-byte length, no padding) when it comes without a flow, and refused under the
vision flow, as vision servers do. For TCP, with the vision flow:

  client -> target: the padded frames are unpadded; after the frame with command 2 the
    bytes that follow the TLS record holding its end are read raw from the socket.
  target -> client: the response header goes out with the first frame; chunks are
    padded until the inner stream's first whole TLS application-data record, which goes
    with command 2 when the target's ServerHello chose TLS 1.3 (command 1 otherwise), and
    from then on bytes are written raw to the socket. Once the target has answered with
    a ServerHello, its bytes are passed on in runs of whole records while padding lasts,
    so that where the switch falls does not depend on how reads cut the stream.

The TLS records are handed to the TLS object one at a time, so the record boundary of
the switch is exact. When connection n (counted from 1 in the order of acceptance) is
over, DIR/conn-n.json describes it: whether each direction switched to direct copy, the
raw bytes each carried after the switch, and the error that ended it, if any.

Modes break the server's own padding on purpose (the client must fail that connection
alone): "bad-command" (an unknown command), "bad-length" (a frame longer than a buffer),
"no-uuid" (the first frame without the user id), "truncated" (a frame cut short by the
end of the connection). "bad-length" declares more content and padding than a frame's
two 16-bit lengths can make sense of together (over 65535 bytes).
"""

import argparse
import datetime
import hashlib
import hmac
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import uuid as uuidlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

TLS13_VERSIONS = bytes([0x00, 0x2B, 0x00, 0x02, 0x03, 0x04])
APP_DATA = bytes([0x17, 0x03, 0x03])
BUF = 8192


class Closed(Exception):
    pass


class Sniffer:
    """What the first chunks of the inner stream show, both directions together."""

    def __init__(self):
        self.left = 8
        self.tls = False
        self.tls12_up = False
        self.direct_ok = False

    def look(self, b):
        if self.left <= 0 or not b:
            return
        self.left -= 1
        if len(b) < 6:
            return
        if b[0] == 0x16 and b[1] == 3 and b[2] == 3 and b[5] == 2:
            self.tls = self.tls12_up = True
            rec_len = struct.unpack(">H", b[3:5])[0] + 5
            hello = b[:rec_len]
            suite = None
            if len(hello) >= 79:
                sid = hello[43]
                suite = struct.unpack(">H", hello[44 + sid:46 + sid])[0]
            if TLS13_VERSIONS in hello:
                self.direct_ok = suite in (0x1301, 0x1302, 0x1303, 0x1304)
            self.left = 0
        elif b[0] == 0x16 and b[1] == 3 and b[5] == 1:
            self.tls = True


def whole_app_records(b):
    i = 0
    if not b:
        return False
    while i < len(b):
        if len(b) - i < 5 or b[i:i + 3] != APP_DATA:
            return False
        n = struct.unpack(">H", b[i + 3:i + 5])[0]
        if n == 0 or len(b) - i - 5 < n:
            return False
        i += 5 + n
    return True


def whole_records(b):
    """The length of the longest run of whole TLS records at the start of b."""
    i = 0
    while len(b) - i >= 5 and len(b) - i - 5 >= struct.unpack(">H", b[i + 3:i + 5])[0]:
        i += 5 + struct.unpack(">H", b[i + 3:i + 5])[0]
    return i


def split_big(b):
    if len(b) < BUF - 21:
        return [b]
    at = b.rfind(APP_DATA)
    if at < 21 or at > BUF - 21:
        at = len(b) // 2
    return split_big(b[:at]) + split_big(b[at:])


class Padder:
    def __init__(self, uid, sniff, mode):
        self.uid = uid
        self.sniff = sniff
        self.mode = mode
        self.padding = True
        self.first = True

    def frame(self, content, cmd, long_pad):
        n = len(content)
        if long_pad and n < 900:
            pad = random.randrange(500) + 900 - n
        else:
            pad = random.randrange(256)
        pad = max(0, min(pad, BUF - 21 - n))
        head = b""
        if self.first and self.mode != "no-uuid":
            head = self.uid
        declared = n
        if self.first and self.mode == "bad-command":
            cmd = 7
        if self.first and self.mode == "bad-length":
            declared, pad = 0xF000, 0xF000
        if self.first and self.mode == "truncated":
            declared, pad = n + 100, 0
        self.first = False
        return head + bytes([cmd]) + struct.pack(">HH", declared, pad) + content + bytes(pad)

    def pad(self, chunk):
        """The bytes for one chunk from the target, and whether to switch after them."""
        if not self.padding:
            return chunk, False
        s = self.sniff
        whole = whole_app_records(chunk)
        parts = split_big(chunk)
        out = bytearray()
        switch = False
        long_pad = s.tls
        for i, b in enumerate(parts):
            last = i == len(parts) - 1
            if s.tls and whole and b[:3] == APP_DATA:
                switch = switch or s.direct_ok
                cmd = (2 if s.direct_ok else 1) if last else 0
                out += self.frame(b, cmd, True)
                self.padding = False
                long_pad = False
                continue
            if not s.tls12_up and s.left <= 1:
                self.padding = False
                out += self.frame(b, 1, long_pad)
                for rest in parts[i + 1:]:
                    out += rest
                break
            cmd = 0
            if last and not self.padding:
                cmd = 2 if s.direct_ok else 1
            out += self.frame(b, cmd, long_pad)
        return bytes(out), switch


class Unpadder:
    def __init__(self, uid):
        self.uid = uid
        self.need_uid = True
        self.head = bytearray()
        self.cmd = None
        self.content = 0
        self.pad = 0
        self.over = False

    def feed(self, data):
        out = bytearray()
        data = memoryview(data)
        while data:
            if self.over:
                out += data
                break
            if self.need_uid:
                take = 16 - len(self.head)
                self.head += data[:take]
                data = data[take:]
                if len(self.head) < 16:
                    break
                if bytes(self.head) != self.uid:
                    raise ValueError("the padded stream does not start with the user id")
                self.need_uid = False
                self.head = bytearray()
                continue
            if self.content == 0 and self.pad == 0 and self.cmd is None:
                take = 5 - len(self.head)
                self.head += data[:take]
                data = data[take:]
                if len(self.head) < 5:
                    break
                self.cmd = self.head[0]
                self.content, self.pad = struct.unpack(">HH", bytes(self.head[1:5]))
                self.head = bytearray()
                if self.cmd > 2:
                    raise ValueError("unknown padding command %d" % self.cmd)
            if self.content:
                take = min(self.content, len(data))
                out += data[:take]
                data = data[take:]
                self.content -= take
                if self.content:
                    break
            if self.pad:
                take = min(self.pad, len(data))
                data = data[take:]
                self.pad -= take
                if self.pad:
                    break
            if self.cmd == 0:
                self.cmd = None
            else:
                self.over = True
        return bytes(out)


class Outer:
    """The TLS server side over memory BIOs, fed one whole record at a time."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.raw = bytearray()
        self.lock = threading.Lock()
        self.write_raw = False

    def _flush(self):
        data = self.out.read()
        if data and not self.write_raw:
            self.sock.sendall(data)

    def _more(self):
        d = self.sock.recv(65536)
        if not d:
            raise Closed()
        self.raw += d

    def _record(self):
        while True:
            if len(self.raw) >= 5:
                n = 5 + struct.unpack(">H", self.raw[3:5])[0]
                if len(self.raw) >= n:
                    rec = bytes(self.raw[:n])
                    del self.raw[:n]
                    return rec
            self._more()

    def handshake(self):
        while True:
            with self.lock:
                try:
                    self.tls.do_handshake()
                    self._flush()
                    return
                except ssl.SSLWantReadError:
                    self._flush()
            rec = self._record()
            with self.lock:
                self.inc.write(rec)

    def read_record(self):
        """The plaintext of the next record (b"" for one without data); None at close_notify."""
        rec = self._record()
        with self.lock:
            self.inc.write(rec)
            got = []
            try:
                while True:
                    got.append(self.tls.read(65536))
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return None
            finally:
                self._flush()
        return b"".join(got)

    def take_raw(self):
        rest = bytes(self.raw)
        self.raw = bytearray()
        return rest

    def send(self, data):
        with self.lock:
            if self.write_raw:
                self.sock.sendall(data)
            else:
                self.tls.write(data)
                self._flush()

    def go_raw(self):
        with self.lock:
            self._flush()
            self.write_raw = True

    def close_write(self):
        with self.lock:
            if not self.write_raw:
                try:
                    self.tls.unwrap()
                except ssl.SSLError:
                    pass
                self._flush()
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def tls13_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def digest(b):
    return hashlib.sha256(b).digest()


def hs_msg(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


class Direction:
    """One direction's TLS 1.3 record protection (TLS_AES_128_GCM_SHA256)."""

    def __init__(self, secret):
        self.aead = AESGCM(tls13_label(secret, b"key", b"", 16))
        self.iv = tls13_label(secret, b"iv", b"", 12)
        self.seq = 0

    def _nonce(self):
        seq = self.seq.to_bytes(12, "big")
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, seq))

    def seal(self, kind, content):
        inner = content + bytes([kind])
        head = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return head + self.aead.encrypt(self._nonce(), inner, head)

    def open(self, rec):
        inner = self.aead.decrypt(self._nonce(), rec[5:], rec[:5]).rstrip(b"\0")
        return inner[-1], inner[:-1]


class RealityOuter(Outer):
    """A REALITY server side instead of Python's TLS: the same interface as Outer."""

    def __init__(self, sock, key_hex, short_id_hex):
        self.sock = sock
        self.raw = bytearray()
        self.lock = threading.Lock()
        self.write_raw = False
        self.key = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(key_hex))
        self.short_id = bytes.fromhex(short_id_hex).ljust(8, b"\0")

    def _hello(self, rec):
        msg = rec[5:]
        if msg[0] != 1:
            raise ValueError("REALITY: no ClientHello")
        b = msg[4:]
        rnd = b[2:34]
        p = 34
        sid = b[p + 1:p + 1 + b[p]]
        p += 1 + b[p]
        n = struct.unpack(">H", b[p:p + 2])[0]
        suites = [struct.unpack(">H", b[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
        p += 2 + n
        p += 1 + b[p]
        end = p + 2 + struct.unpack(">H", b[p:p + 2])[0]
        p += 2
        x25519_share = None
        while p < end:
            kind, ln = struct.unpack(">HH", b[p:p + 4])
            ext = b[p + 4:p + 4 + ln]
            p += 4 + ln
            if kind == 51:
                q = 2
                while q < len(ext):
                    group, kl = struct.unpack(">HH", ext[q:q + 4])
                    if group == 0x001D:
                        x25519_share = ext[q + 4:q + 4 + kl]
                    q += 4 + kl
        return msg, rnd, sid, suites, x25519_share

    def handshake(self):
        rec = self._record()
        msg, rnd, sid, suites, share = self._hello(rec)
        if share is None or len(share) != 32 or len(sid) != 32 or 0x1301 not in suites:
            raise ValueError("REALITY: not a client of ours")
        peer = x25519.X25519PublicKey.from_public_bytes(share)
        auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=rnd[:20], info=b"REALITY").derive(self.key.exchange(peer))
        # The note is sealed with AES-256-GCM unless the hello puts ChaCha20 before AES-GCM.
        gcm = next((x in (0x1301, 0x1302) for x in suites if x in (0x1301, 0x1302, 0x1303)), True)
        aead = AESGCM(auth) if gcm else ChaCha20Poly1305(auth)
        note = aead.decrypt(rnd[20:], sid, msg[:39] + bytes(32) + msg[71:])
        if note[8:16] != self.short_id or abs(time.time() - struct.unpack(">I", note[4:8])[0]) > 120:
            raise ValueError("REALITY: unknown short id or stale note")
        eph = x25519.X25519PrivateKey.generate()
        shared = eph.exchange(peer)
        eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        exts = struct.pack(">HHH", 43, 2, 0x0304) + struct.pack(">HHHH", 51, 36, 0x001D, 32) + eph_pub
        sh = hs_msg(2, b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\x13\x01\x00" +
                    struct.pack(">H", len(exts)) + exts)
        log = msg + sh
        early = hmac.new(bytes(32), bytes(32), hashlib.sha256).digest()
        hs = hmac.new(tls13_label(early, b"derived", digest(b""), 32), shared, hashlib.sha256).digest()
        c_hs = tls13_label(hs, b"c hs traffic", digest(log), 32)
        s_hs = tls13_label(hs, b"s hs traffic", digest(log), 32)
        master = hmac.new(tls13_label(hs, b"derived", digest(b""), 32), bytes(32), hashlib.sha256).digest()
        cert_key = ed25519.Ed25519PrivateKey.generate()
        name = x509.Name([])
        now = datetime.datetime.now(datetime.timezone.utc)
        der = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(cert_key.public_key())
               .serial_number(7).not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(hours=1)).sign(cert_key, None)
               .public_bytes(serialization.Encoding.DER))
        pub = cert_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        der = der[:-64] + hmac.new(auth, pub, hashlib.sha512).digest()  # over the signature's 64 bytes
        flight = hs_msg(8, b"\x00\x00")
        flight += hs_msg(11, b"\x00" + (len(der) + 5).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der +
                         b"\x00\x00")
        log += flight
        sig = cert_key.sign(b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + digest(log))
        cv = hs_msg(15, struct.pack(">HH", 0x0807, len(sig)) + sig)
        log += cv
        fin = hs_msg(20, hmac.new(tls13_label(s_hs, b"finished", b"", 32), digest(log), hashlib.sha256).digest())
        log += fin
        self.sock.sendall(b"\x16\x03\x03" + struct.pack(">H", len(sh)) + sh + b"\x14\x03\x03\x00\x01\x01" +
                          Direction(s_hs).seal(22, flight + cv + fin))
        want = hs_msg(20, hmac.new(tls13_label(c_hs, b"finished", b"", 32), digest(log), hashlib.sha256).digest())
        rx = Direction(c_hs)
        while True:
            rec = self._record()
            if rec[0] == 20:
                continue
            kind, content = rx.open(rec)
            if kind != 22 or content != want:
                raise ValueError("REALITY: bad client Finished")
            break
        self.rx = Direction(tls13_label(master, b"c ap traffic", digest(log), 32))
        self.tx = Direction(tls13_label(master, b"s ap traffic", digest(log), 32))

    def read_record(self):
        rec = self._record()
        if rec[0] == 20:
            return b""
        kind, content = self.rx.open(rec)
        if kind == 21:
            return None
        return content if kind == 23 else b""

    def send(self, data):
        with self.lock:
            if self.write_raw:
                self.sock.sendall(data)
                return
            for i in range(0, len(data), 16384):
                self.sock.sendall(self.tx.seal(23, data[i:i + 16384]))

    def go_raw(self):
        with self.lock:
            self.write_raw = True

    def close_write(self):
        with self.lock:
            if not self.write_raw:
                try:
                    self.sock.sendall(self.tx.seal(21, b"\x01\x00"))
                except OSError:
                    pass
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Plain:
    """Buffered reads of the decrypted client stream, for the request header."""

    def __init__(self, outer):
        self.outer = outer
        self.buf = bytearray()

    def exact(self, n):
        while len(self.buf) < n:
            rec = self.outer.read_record()
            if rec is None:
                raise Closed()
            self.buf += rec
        got = bytes(self.buf[:n])
        del self.buf[:n]
        return got

    def rest(self):
        got = bytes(self.buf)
        self.buf = bytearray()
        return got


def varint(b, i):
    v, shift = 0, 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        if c < 0x80:
            return v, i
        shift += 7


def parse_addons(b):
    flow, i = "", 0
    while i < len(b):
        key, i = varint(b, i)
        if key & 7 == 2:
            n, i = varint(b, i)
            if key >> 3 == 1:
                flow = b[i:i + n].decode()
            i += n
        elif key & 7 == 0:
            _, i = varint(b, i)
        else:
            raise ValueError("addons: wire type %d" % (key & 7))
    return flow


def relay_udp(outer, rd, host, port, rec):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.connect((host, port))

    def downlink():
        header = b"\x00\x00"
        try:
            while True:
                d = udp.recv(65535)
                outer.send(header + struct.pack(">H", len(d)) + d)
                header = b""
                rec["down"] += len(d)
        except OSError:
            pass

    threading.Thread(target=downlink, daemon=True).start()
    try:
        while True:
            n = struct.unpack(">H", rd.exact(2))[0]
            udp.send(rd.exact(n))
            rec["up"] += n
    except Closed:
        pass
    finally:
        udp.close()


def serve(conn, ctx, uid, mode, report, reality):
    """Relays one connection; `report` is the path its description goes to."""
    rec = {"mode": mode, "uplinkDirect": False, "downlinkDirect": False, "upRaw": 0, "downRaw": 0,
           "up": 0, "down": 0, "flow": None, "error": None}
    target = None
    try:
        outer = RealityOuter(conn, *reality) if reality else Outer(conn, ctx)
        outer.handshake()
        rd = Plain(outer)
        if rd.exact(1) != b"\x00":
            raise ValueError("VLESS version")
        if rd.exact(16) != uid:
            raise ValueError("unknown user")
        alen = rd.exact(1)[0]
        rec["flow"] = parse_addons(rd.exact(alen))
        cmd = rd.exact(1)[0]
        rec["command"] = cmd
        if cmd == 1 and rec["flow"] != "xtls-rprx-vision":
            raise ValueError("TCP from a vision user without the flow: %r" % rec["flow"])
        if cmd == 2 and rec["flow"]:
            raise ValueError("UDP under the flow %r" % rec["flow"])
        if cmd not in (1, 2):
            raise ValueError("command %d" % cmd)
        port = struct.unpack(">H", rd.exact(2))[0]
        atyp = rd.exact(1)[0]
        if atyp == 1:
            host = socket.inet_ntop(socket.AF_INET, rd.exact(4))
        elif atyp == 3:
            host = socket.inet_ntop(socket.AF_INET6, rd.exact(16))
        else:
            host = rd.exact(rd.exact(1)[0]).decode()
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("destination %s is not on loopback" % host)
        if cmd == 2:
            return relay_udp(outer, rd, host, port, rec)
        target = socket.create_connection((host, port), timeout=30)
        target.settimeout(None)
        sniff = Sniffer()
        unpad = Unpadder(uid)
        padder = Padder(uid, sniff, mode)

        def downlink():
            header = b"\x00\x00"
            held = bytearray()  # the start of a record not yet whole

            def plain_rest():
                if held:
                    if outer.write_raw:
                        rec["downRaw"] += len(held)
                    outer.send(bytes(held))
                    held.clear()

            try:
                while True:
                    d = target.recv(BUF)
                    if not d:
                        break
                    rec["down"] += len(d)
                    if outer.write_raw:
                        rec["downRaw"] += len(d)
                        outer.send(d)
                        continue
                    if not padder.padding:
                        outer.send(d)
                        continue
                    if sniff.tls12_up:
                        held += d
                        n = whole_records(held)
                        if n == 0:
                            continue
                        d = bytes(held[:n])
                        del held[:n]
                    sniff.look(d)
                    out, switch = padder.pad(d)
                    outer.send(header + out)
                    header = b""
                    if mode == "truncated":
                        break
                    if switch:
                        outer.go_raw()
                        rec["downlinkDirect"] = True
                    if not padder.padding:
                        plain_rest()
                if padder.padding and held:
                    out, _ = padder.pad(bytes(held))
                    held.clear()
                    outer.send(header + out)
            except (OSError, ssl.SSLError):
                pass
            outer.close_write()

        th = threading.Thread(target=downlink, daemon=True)
        th.start()
        data = rd.rest()
        try:
            while True:
                content = unpad.feed(data)
                if content:
                    sniff.look(content)
                    rec["up"] += len(content)
                    target.sendall(content)
                if unpad.over and unpad.cmd == 2:
                    rec["uplinkDirect"] = True
                    raw = outer.take_raw()
                    while True:
                        if raw:
                            rec["upRaw"] += len(raw)
                            rec["up"] += len(raw)
                            target.sendall(raw)
                        raw = conn.recv(65536)
                        if not raw:
                            break
                    break
                data = outer.read_record()
                if data is None:
                    break
        except Closed:
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        th.join()
    except Exception as e:  # noqa: BLE001 - every failure ends this connection and is reported
        rec["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        for s in (target, conn):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        with open(report + ".tmp", "w") as f:
            f.write(json.dumps(rec))
        os.rename(report + ".tmp", report)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--reports", required=True)
    ap.add_argument("--mode", default="normal",
                    choices=["normal", "bad-command", "bad-length", "no-uuid", "truncated"])
    ap.add_argument("--reality", nargs=2, metavar=("PRIVATE_KEY_HEX", "SHORT_ID_HEX"))
    a = ap.parse_args()
    uid = uuidlib.UUID(a.uuid).bytes
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    tmp = a.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(tmp, a.ready)
    n = 0
    while True:
        c, _ = ls.accept()
        n += 1
        report = os.path.join(a.reports, "conn-%d.json" % n)
        threading.Thread(target=serve, args=(c, ctx, uid, a.mode, report, a.reality), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
