#!/usr/bin/python3
"""The small servers of the test bed besides the API, any subset in one process:

    endpoints.py [--cert C --key K]
                 [--echo ADDR]          HTTPS on ADDR:443 and HTTP on ADDR:80: the caller's
                                        address as plain text
                 [--connectivity ADDR]  HTTP on ADDR:80 (GET or POST /generate_204 -> 204)
                                        and HTTPS on ADDR:443 (the same)
                 [--probe ADDR]         HTTP on ADDR:80: 16384 bytes for a GET of any path
                 [--dns ADDR]           DNS on ADDR:53 over UDP: A records of --names
                 [--names FILE]         JSON object name -> IPv4 address

Prints "ready" once every server listens.
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROBE_BODY = b"r" * 16384


class Base(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30
    disable_nagle_algorithm = True  # headers and body are two writes: no delayed-ACK wait

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body=b"", ctype="text/plain"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status != 204:
            self.wfile.write(body)

    def drain(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)


class Echo(Base):
    def do_GET(self):
        self.drain()
        self.send(200, (self.client_address[0] + "\n").encode())

    do_POST = do_GET


class Connectivity(Base):
    def do_GET(self):
        self.drain()
        if self.path.split("?")[0] == "/generate_204":
            self.send(204)
        else:
            self.send(404, b"not found\n")

    do_POST = do_GET


class Probe(Base):
    def do_GET(self):
        self.send(200, PROBE_BODY, "application/octet-stream")


def http(addr, port, handler, ctx=None):
    ThreadingHTTPServer.daemon_threads = True
    srv = ThreadingHTTPServer((addr, port), handler)
    if ctx:
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


def dns_answer(query, names):
    """The answer to one DNS query: A records of known names, NXDOMAIN for the rest,
    an empty NOERROR answer for other types of known names."""
    if len(query) < 12:
        return None
    qid, flags, qd = struct.unpack(">HHH", query[:6])
    if flags & 0x8000 or qd != 1:
        return None
    i, labels = 12, []
    while i < len(query) and query[i]:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    if i + 5 > len(query):
        return None
    qtype, _ = struct.unpack(">HH", query[i + 1:i + 5])
    question = query[12:i + 5]
    name = ".".join(labels).lower()
    addr = names.get(name)
    rcode = 0 if addr else 3
    answers = b""
    if addr and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    ancount = 1 if answers else 0
    head = struct.pack(">HHHHHH", qid, 0x8180 | rcode | (flags & 0x0100), 1, ancount, 0, 0)
    return head + question + answers


def dns(addr, names):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))

    def loop():
        while True:
            q, peer = s.recvfrom(512)
            a = dns_answer(q, names)
            if a:
                s.sendto(a, peer)

    threading.Thread(target=loop, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--echo")
    p.add_argument("--connectivity")
    p.add_argument("--probe")
    p.add_argument("--dns")
    p.add_argument("--names")
    a = p.parse_args()
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(a.cert, a.key)
    if a.echo:
        http(a.echo, 80, Echo)
        http(a.echo, 443, Echo, ctx)
    if a.connectivity:
        http(a.connectivity, 80, Connectivity)
        http(a.connectivity, 443, Connectivity, ctx)
    if a.probe:
        http(a.probe, 80, Probe)
    if a.dns:
        names = {}
        if a.names:
            with open(a.names) as f:
                names = {k.lower(): v for k, v in json.load(f).items()}
        dns(a.dns, names)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
