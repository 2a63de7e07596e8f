#!/usr/bin/python3
"""Scripted HTTPS server for the API client tests (a test fixture, not an API).

Usage: server.py CERT KEY

Listens on 127.0.0.1 on an ephemeral port and prints the port on the first line of
standard output. Requests to paths under "/__" control the server:

  PUT  /__script  body: a JSON list of steps; replaces the script and clears the log
  GET  /__log     the requests seen since the last script, as a JSON list

Every other request is answered by the first step whose "when" matches it. A step:

  {"when": {":path": "/v1/me", "authorization": "Bearer t1"},  # all must be equal
   "times": 1,              # uses before the step is spent; -1 for ever (default 1)
   "status": 200, "headers": {"Retry-After": "7"}, "body": {...} or "text",
   "bodyBase64": "...",     # a binary body instead of "body"
   "repeat": 1,             # the body text repeated this many times
   "delay": 0.0,            # seconds to wait before answering
   "drop": false}           # close the connection without answering

Without a matching step the answer is 599 with the body "no script step". A "Date"
header in a step replaces the server's own. Each logged request holds method, path
(query included), headers (lower-case names), body (also as bodyBase64) and the
client's port.
"""

import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = []
log = []


def pick(method, path, headers):
    with lock:
        for step in script:
            if step.get("times", 1) == 0:
                continue
            when = step.get("when", {})
            ok = True
            for k, v in when.items():
                if k == ":path":
                    ok = ok and path.split("?")[0] == v
                elif k == ":method":
                    ok = ok and method == v
                else:
                    ok = ok and headers.get(k.lower()) == v
            if ok:
                if step.get("times", 1) > 0:
                    step["times"] = step.get("times", 1) - 1
                return step
    return {"status": 599, "body": "no script step"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def reply(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response_only(status)
        headers = headers or {}
        if not any(k.lower() == "date" for k in headers):
            self.send_header("Date", self.date_time_string())
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def handle_any(self):
        global script, log
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__script":
            with lock:
                script = json.loads(body)
                log = []
            self.reply(204, b"")
            return
        if self.path == "/__log":
            with lock:
                data = json.dumps(log)
            self.reply(200, data, {"Content-Type": "application/json"})
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        step = pick(self.command, self.path, headers)
        with lock:
            log.append({
                "method": self.command,
                "path": self.path,
                "headers": headers,
                "body": body.decode("utf-8", "replace"),
                "bodyBase64": base64.b64encode(body).decode(),
                "port": self.client_address[1],
            })
        if step.get("delay"):
            time.sleep(step["delay"])
        if step.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "bodyBase64" in step:  # binary answers
            out = base64.b64decode(step["bodyBase64"])
        else:
            out = step.get("body", "")
            if not isinstance(out, str):
                out = json.dumps(out)
        out = out * step.get("repeat", 1)
        try:
            self.reply(step.get("status", 200), out, step.get("headers"))
        except OSError:
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-request are part of the tests


def watch_parent(parent):
    # The server must not outlive the test binary that started it, even after a crash.
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    httpd = Server(("127.0.0.1", 0), Handler)
    # The handshake runs on the connection's own thread, not in the accept loop.
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
