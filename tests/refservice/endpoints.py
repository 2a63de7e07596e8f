#!/usr/bin/python3
"""The small servers of the test bed besides the API, any subset in one process:

    endpoints.py [--cert C --key K]
                 [--echo ADDR]          HTTPS on ADDR:443 and HTTP on ADDR:80: the caller's
                                        address as plain text
                 [--connectivity ADDR]  HTTP on ADDR:80 (GET or POST /generate_204 -> 204)
                                        and HTTPS on ADDR:443 (the same)
                 [--probe ADDR]         HTTP on ADDR:80: 16384 bytes for a GET of any path
                 [--dns ADDR]           DNS on ADDR:53 over UDP and TCP: A records of
                                        --names, TXT records of --txt
                 [--names FILE]         JSON object name -> IPv4 address
                 [--txt FILE]           JSON object name -> list of TXT records, each a
                                        text (sent as character-strings of at most 255
                                        bytes) or a list of such strings

A UDP answer longer than 512 bytes goes out truncated (TC set, no records), so that the
resolver asks again over TCP, as DNS does.

Prints "ready" once every server listens.
"""

import argparse
import json
import os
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


def txt_rdata(record):
    """One TXT record's data: its character-strings, each at most 255 bytes."""
    parts = record if isinstance(record, list) else [record]
    out = b""
    for part in parts:
        data = part.encode()
        chunks = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
        for c in chunks:
            out += bytes([len(c)]) + c
    return out


class TxtFile:
    """TXT records from a JSON file, read again whenever the file changes."""

    def __init__(self, path):
        self.path, self.stamp, self.records = path, None, {}
        self.lock = threading.Lock()

    def get(self, name, default=None):
        with self.lock:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_ino, st.st_size)
                if stamp != self.stamp:
                    with open(self.path) as f:
                        self.records = {k.lower(): v for k, v in json.load(f).items()}
                    self.stamp = stamp
            except (OSError, ValueError):
                pass
            return self.records.get(name, default)


def dns_answer(query, names, txt=None, udp=True):
    """The answer to one DNS query: A records of known names, TXT records of names with
    TXT data, NXDOMAIN for the rest, an empty NOERROR answer for other types of known
    names."""
    txt = txt or {}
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
    records = txt.get(name) or []
    rcode = 0 if addr or records else 3
    answers, ancount = b"", 0
    if addr and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
        ancount = 1
    elif qtype == 16:
        for r in records:
            data = txt_rdata(r)
            answers += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(data)) + data
            ancount += 1
    tc = 0
    if udp and 12 + len(question) + len(answers) > 512:
        answers, ancount, tc = b"", 0, 0x0200
    head = struct.pack(">HHHHHH", qid, 0x8180 | tc | rcode | (flags & 0x0100), 1, ancount, 0, 0)
    return head + question + answers


def dns(addr, names, txt):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))

    def loop():
        while True:
            q, peer = s.recvfrom(512)
            a = dns_answer(q, names, txt)
            if a:
                s.sendto(a, peer)

    threading.Thread(target=loop, daemon=True).start()

    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((addr, 53))
    t.listen(16)

    def read(c, n):
        data = b""
        while len(data) < n:
            more = c.recv(n - len(data))
            if not more:
                return None
            data += more
        return data

    def serve(c):
        with c:
            c.settimeout(10)
            try:
                while True:
                    head = read(c, 2)
                    if head is None:
                        return
                    q = read(c, struct.unpack(">H", head)[0])
                    if q is None:
                        return
                    a = dns_answer(q, names, txt, udp=False)
                    if not a:
                        return
                    c.sendall(struct.pack(">H", len(a)) + a)
            except OSError:
                return

    def accept():
        while True:
            c, _ = t.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--echo")
    p.add_argument("--connectivity")
    p.add_argument("--probe")
    p.add_argument("--dns")
    p.add_argument("--names")
    p.add_argument("--txt")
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
        dns(a.dns, names, TxtFile(a.txt) if a.txt else None)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
