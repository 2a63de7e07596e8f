#!/usr/bin/python3
"""The destination behind the vision test server: a loopback server speaking TLS
(1.3 by default, 1.2 with --tls12) or plain TCP (--plain).

    vision_target.py --cert C --key K --ready FILE [--tls12 | --plain]

Per connection the client sends two 8-byte big-endian counts, up and down, then `up`
bytes; the server answers with the SHA-256 of what it received, `down` random bytes and
the SHA-256 of those, then ends the connection.
"""

import argparse
import hashlib
import os
import socket
import ssl
import struct
import threading


def exact(s, n):
    out = bytearray()
    while len(out) < n:
        d = s.recv(min(1 << 20, n - len(out)))
        if not d:
            raise EOFError("the client ended early")
        out += d
    return bytes(out)


def serve(c, ctx):
    try:
        s = ctx.wrap_socket(c, server_side=True) if ctx else c
        up, down = struct.unpack(">QQ", exact(s, 16))
        h = hashlib.sha256()
        left = up
        while left:
            d = s.recv(min(1 << 20, left))
            if not d:
                raise EOFError("the client ended early")
            h.update(d)
            left -= len(d)
        s.sendall(h.digest())
        h = hashlib.sha256()
        left = down
        while left:
            d = os.urandom(min(256 * 1024, left))
            h.update(d)
            s.sendall(d)
            left -= len(d)
        s.sendall(h.digest())
        if ctx:
            try:
                s = s.unwrap()
            except (ssl.SSLError, OSError):
                pass
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--ready", required=True)
    ap.add_argument("--tls12", action="store_true")
    ap.add_argument("--plain", action="store_true")
    a = ap.parse_args()
    ctx = None
    if not a.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        if a.tls12:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    tmp = a.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(tmp, a.ready)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
