#!/usr/bin/env python3
"""A salamander mKCP server for tests: in front of a plain mKCP server (Debian's v2ray),
written apart from the client and sharing nothing with it.

Datagrams from clients arrive masked with salamander (Hysteria 2's obfuscation: an 8-byte
salt, then the payload XORed with BLAKE2b-256(password + salt)); inside are bare mKCP
segments. The relay unmasks each one, checks that it holds whole mKCP segments, wraps them
in v2ray's original mKCP obfuscation (FNV-1a checksum, length, forward XOR) and sends them
to the server from a socket of its own per client; the server's replies go back the other
way, masked with a fresh salt. A datagram that is not a salamander-masked mKCP datagram is
dropped and counted.

    kcp_salamander_relay.py UPSTREAM_PORT PASSWORD

prints "ready <port>" once it listens on 127.0.0.1, then "forwarded" after the first datagram
it passes on and "rejected <n>" after each one it drops; it runs until it is killed.
"""
import hashlib
import os
import selectors
import socket
import sys

SALT = 8


def salamander_key(password, salt):
    return hashlib.blake2b(password + salt, digest_size=32).digest()


def xor_key(data, key):
    if not data:
        return b""
    stream = (key * (len(data) // 32 + 1))[: len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(data), "big")


def unmask(password, d):
    if len(d) <= SALT:
        return None
    return xor_key(d[SALT:], salamander_key(password, d[:SALT]))


def mask(password, payload):
    salt = os.urandom(SALT)
    return salt + xor_key(payload, salamander_key(password, salt))


def fnv1a(b):
    h = 0x811C9DC5
    for c in b:
        h = ((h ^ c) * 0x01000193) & 0xFFFFFFFF
    return h


def legacy_seal(p):
    body = len(p).to_bytes(2, "big") + p
    d = fnv1a(body).to_bytes(4, "big") + body
    n = len(d)
    pad = (-n) % 4
    x = int.from_bytes(d + bytes(pad), "big")
    # x[i] ^= x[i-4] from the front: a prefix XOR over the 4-byte lanes.
    shift = 32
    while shift < (n + pad) * 8:
        x ^= x >> shift
        shift *= 2
    return x.to_bytes(n + pad, "big")[:n]


def legacy_open(d):
    if len(d) < 6:
        return None
    n = len(d)
    x = int.from_bytes(d, "big") ^ (int.from_bytes(d, "big") >> 32)
    # The first four bytes stay as they are.
    plain = d[:4] + x.to_bytes(n, "big")[4:]
    if fnv1a(plain[4:]) != int.from_bytes(plain[:4], "big"):
        return None
    if int.from_bytes(plain[4:6], "big") != n - 6:
        return None
    return plain[6:]


def whole_segments(b):
    """True when b is one or more complete mKCP segments of one conversation."""
    if not b:
        return False
    conv = None
    while b:
        if len(b) < 4:
            return False
        c, cmd, rest = (b[0] << 8) | b[1], b[2], len(b) - 4
        if conv is None:
            conv = c
        elif c != conv:
            return False
        if cmd == 1:
            if rest < 14 or rest - 14 < ((b[16] << 8) | b[17]):
                return False
            used = 18 + ((b[16] << 8) | b[17])
        elif cmd == 0:
            if rest < 13 or rest - 13 < b[16] * 4:
                return False
            used = 17 + b[16] * 4
        elif cmd in (2, 3):
            if rest < 12:
                return False
            used = 16
        else:
            return False
        b = b[used:]
    return True


def main():
    upstream = ("127.0.0.1", int(sys.argv[1]))
    password = sys.argv[2].encode()
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    front.bind(("127.0.0.1", 0))
    sel = selectors.DefaultSelector()
    sel.register(front, selectors.EVENT_READ, None)
    clients = {}  # client address -> its socket towards the server
    rejected = 0
    forwarded = False
    print("ready", front.getsockname()[1], flush=True)
    while True:
        for key, _ in sel.select():
            if key.data is None:
                try:
                    d, addr = front.recvfrom(65536)
                except BlockingIOError:
                    continue
                inner = unmask(password, d)
                if inner is None or not whole_segments(inner):
                    rejected += 1
                    print("rejected", rejected, flush=True)
                    continue
                up = clients.get(addr)
                if up is None:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                    up.connect(upstream)
                    clients[addr] = up
                    sel.register(up, selectors.EVENT_READ, addr)
                up.send(legacy_seal(inner))
                if not forwarded:
                    forwarded = True
                    print("forwarded", flush=True)
            else:
                try:
                    d = key.fileobj.recv(65536)
                except OSError:
                    continue
                inner = legacy_open(d)
                if inner is not None:
                    front.sendto(mask(password, inner), key.data)


if __name__ == "__main__":
    main()
