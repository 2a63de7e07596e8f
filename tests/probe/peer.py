#!/usr/bin/env python3
"""Loopback peers for the probe tests (a test fixture, not part of the product).

    peer.py http          an HTTP server with one behaviour per path
    peer.py dns MODE      a UDP DNS responder: good, wrong-first, wrong-only, silent, late

Binds 127.0.0.1 on an ephemeral port, prints the port on the first line of standard
output, and serves until its standard input closes (the test ended) or 120 s pass.
"""
import http.server
import os
import socket
import socketserver
import sys
import threading
import time

BODY = 16384


def exit_with_parent():
    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    threading.Timer(120, lambda: os._exit(0)).start()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        p = self.path
        self.close_connection = True
        if p == "/probe":
            # The probe must ask for the body as it is.
            if self.headers.get("Accept-Encoding") != "identity":
                self.head(400, 0)
                return
            self.head(200, BODY)
            self.wfile.write(b"x" * BODY)
        elif p == "/exact-nolen":
            self.head(200)
            self.wfile.write(b"x" * BODY)
        elif p == "/missing":
            self.head(404, 9)
            self.wfile.write(b"not found")
        elif p == "/long":
            self.head(200, 20000)
            self.wfile.write(b"x" * 20000)
        elif p == "/short":
            self.head(200, 1000)
            self.wfile.write(b"x" * 1000)
        elif p == "/cut":
            self.head(200, BODY)
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        elif p == "/redirect":
            self.head(302, 0, [("Location", "/probe")])
        elif p == "/stall":
            time.sleep(30)
        elif p == "/stall-body":
            self.head(200, BODY)
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            time.sleep(30)
        else:
            self.head(500, 0)


def serve_http():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


EXPECTED = bytes([0x42, 0xB1, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0])


def reply(query, ident=None, response=True):
    out = bytearray(query)
    if ident is not None:
        out[0:2] = ident
    out[2] = (out[2] | 0x80) if response else (out[2] & 0x7F)
    out[7] = 1  # one answer (its content is never examined)
    return bytes(out)


def serve_dns(mode):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    seen = 0
    while True:
        q, peer = s.recvfrom(2048)
        seen += 1
        # A query of the expected form: identifier, flags, one question, 29 bytes, A/IN.
        if len(q) != 29 or q[:12] != EXPECTED or q[-4:] != b"\x00\x01\x00\x01":
            s.sendto(reply(q, b"\x00\x00"), peer)
            continue
        if mode == "good":
            s.sendto(reply(q), peer)
        elif mode == "wrong-first":
            s.sendto(reply(q, b"\x12\x34"), peer)
            s.sendto(reply(q, response=False), peer)
            s.sendto(b"\x42\xb1\x81", peer)  # too short
            s.sendto(reply(q), peer)
        elif mode == "wrong-only":
            s.sendto(reply(q, b"\x12\x34"), peer)
        elif mode == "late":
            if seen >= 2:
                s.sendto(reply(q), peer)
        # silent: never answers


def main():
    exit_with_parent()
    if sys.argv[1] == "http":
        serve_http()
    else:
        serve_dns(sys.argv[2])


if __name__ == "__main__":
    main()
