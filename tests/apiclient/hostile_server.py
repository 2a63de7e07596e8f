#!/usr/bin/python3
"""A hostile HTTPS server for the API client tests (a test fixture, not an API).

Usage: hostile_server.py CERT KEY [ADDRESS]

Listens on ADDRESS (default 127.0.0.1) on an ephemeral port and prints the port on the
first line of standard output. It holds no state: the User-Agent of each request names
what to do, as "hostile/<mode>/<n>" (n is optional, 0 when absent):

  ok                 200 {"ok":true,...} (a well-behaved answer)
  deep-details/n     400 API error whose details hold arrays nested n deep
  deep-message/n     400 API error whose message is arrays nested n deep
  deep-data/n        200 object whose member "user" nests objects n deep
  deep-array/n       200 arrays nested n deep
  deep-error/n       500 arrays nested n deep
  echo-text/s        status s, a plain-text body repeating the request line, headers, body
  echo-api/s         status s, an API error whose code, message, requestId and details
                     repeat the request headers and body
  huge/n             200, n MiB of one JSON string (sent with its length)
  endless            200, chunked, never ends
  redirect/s         status s, a Location header and an empty body
  redirect-http      301 to a plain-http address, empty body
  html/s             status s, an HTML page
  retry-after        503 with an absurd Retry-After header and retryAfter member
  length/v           200 {"ok":true} framed wrongly, v naming how: "huge" (a length no
                     counter holds), "short" (a length beyond the body), "twice" (two
                     different lengths), "signed" (a length with a plus sign), "chunked"
                     (a length and chunked coding), each followed by closing; "long"
                     (a second whole reply {"smuggled":true} right behind the body) and
                     "late" (the same reply sent on the idle connection after "release")
  leak/s             status s, an API error whose code, requestId and message, and the
                     X-Request-Id header, repeat the request's X-Leak header (what a
                     server that issued a secret can do)
  tokens/w-k         200 sign-in answer (tokens, user, status "approved") whose w token
                     ("access" or "refresh") is bad in the way k names: "crlf" (a header
                     behind a line break), "space", "quote", "nul", "inner-equals",
                     "unicode"
  release            200 once the bytes that "length/late" holds back have been sent
  smuggled           200 {"smuggled":false}: what a request after "length/..." should get

Long bodies are streamed in pieces as they are made, so the server never holds them.
"""

import json
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE = 64 * 1024


def nested(n, open_, close, inner=""):
    """Yields the text open_*n + inner + close*n in pieces."""
    left = n
    while left > 0:
        k = min(left, PIECE // max(1, len(open_)))
        yield open_ * k
        left -= k
    yield inner
    left = n
    while left > 0:
        k = min(left, PIECE // max(1, len(close)))
        yield close * k
        left -= k


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def head(self, status, headers=None, length=None):
        self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def whole(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.head(status, headers, len(data))
        self.wfile.write(data)

    def stream(self, status, pieces, headers=None):
        """Sends the pieces chunked; a client that stops reading ends it."""
        self.head(status, headers)
        try:
            for p in pieces:
                if not p:
                    continue
                data = p.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def echo(self, body):
        """The request body, its Authorization header, then the rest: what a careless
        server repeats, with the secrets first so that any cut keeps them."""
        lines = [body, "Authorization: %s" % (self.headers.get("Authorization") or ""), self.requestline]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        return "\n".join(lines)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = (self.headers.get("User-Agent") or "").split("/")
        mode = parts[1] if len(parts) > 1 else "ok"
        arg = parts[2] if len(parts) > 2 else ""
        try:
            n = int(arg) if arg else 0
        except ValueError:
            n = 0

        if mode == "ok":
            self.whole(200, json.dumps({"ok": True, "accessToken": "a", "refreshToken": "r", "expiresIn": 60}),
                       {"Content-Type": "application/json"})
        elif mode == "deep-details":
            self.stream(400, [
                '{"error":{"code":"BAD_INPUT","message":"m","details":{"x":',
                *nested(n, "[", "]"), "}}}"])
        elif mode == "deep-message":
            self.stream(400, ['{"error":{"code":"BAD_INPUT","message":', *nested(n, "[", "]"), "}}"])
        elif mode == "deep-data":
            self.stream(200, ['{"user":', *nested(n, '{"a":', "}", "1"), "}"])
        elif mode == "deep-array":
            self.stream(200, nested(n, "[", "]"))
        elif mode == "deep-error":
            self.stream(500, nested(n, "[", "]"))
        elif mode == "echo-text":
            self.whole(n or 400, self.echo(body), {"Content-Type": "text/plain"})
        elif mode == "echo-api":
            text = self.echo(body)
            auth = self.headers.get("Authorization") or ""
            try:
                sent = json.loads(body) if body else {}
            except ValueError:
                sent = {"raw": body}
            self.whole(n or 400, json.dumps({"error": {
                "code": "ECHO " + auth + " " + body,
                "message": text,
                "requestId": auth + " " + body,
                "details": {"headers": dict(self.headers.items()), "body": sent}}}),
                {"Content-Type": "application/json"})
        elif mode == "huge":
            size = (n or 1) * 1024 * 1024
            self.head(200, {"Content-Type": "application/json"}, size + 2)
            try:
                self.wfile.write(b'"')
                left = size
                while left > 0:
                    k = min(left, PIECE)
                    self.wfile.write(b"a" * k)
                    left -= k
                self.wfile.write(b'"')
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.close_connection = True
        elif mode == "endless":
            def forever():
                while True:
                    yield "[" * PIECE
            self.stream(200, forever())
        elif mode == "redirect":
            self.head(n or 302, {"Location": "https://portal.invalid/login"}, 0)
        elif mode == "redirect-http":
            self.head(301, {"Location": "http://127.0.0.1:9/v1/me"}, 0)
        elif mode == "html":
            self.whole(n or 200, "<!doctype html><html><body>Войдите в сеть</body></html>",
                       {"Content-Type": "text/html"})
        elif mode == "retry-after":
            self.whole(503, '{"error":{"code":"SERVICE_UNAVAILABLE","message":"busy",'
                            '"retryAfter":99999999999999999999}}',
                       {"Retry-After": "99999999999999999999", "Content-Type": "application/json"})
        elif mode == "length":
            self.misframed(arg)
        elif mode == "leak":
            leak = self.headers.get("X-Leak") or ""
            self.whole(n or 400, json.dumps({"error": {"code": "LEAK " + leak, "message": "m " + leak,
                                                       "requestId": leak}}),
                       {"Content-Type": "application/json", "X-Request-Id": leak})
        elif mode == "tokens":
            which, _, how = arg.partition("-")
            bad = {"crlf": "a1\r\nX-Injected: 1", "space": "a1 b", "quote": 'a1"b', "nul": "a1\x00b",
                   "inner-equals": "a1=b", "unicode": "a1\u0442"}[how]
            pair = {"accessToken": "a1", "refreshToken": "r1"}
            pair[which + "Token"] = bad
            self.whole(200, json.dumps({**pair, "expiresIn": 60, "status": "approved",
                                        "user": {"id": "u1", "email": "u@example.org"}}),
                       {"Content-Type": "application/json"})
        elif mode == "smuggled":
            self.whole(200, '{"smuggled":false}', {"Content-Type": "application/json"})
        elif mode == "release":
            released.set()
            written.wait(10)
            written.clear()
            self.whole(200, '{"ok":true}', {"Content-Type": "application/json"})
        else:
            self.whole(599, "unknown mode")

    def misframed(self, how):
        """A 200 {"ok":true} whose Content-Length does not frame it."""
        body = b'{"ok":true}'
        lengths = {"huge": ["99999999999999999999"], "short": [str(len(body) + 40)],
                   "twice": [str(len(body)), str(len(body) + 1)], "signed": ["+%d" % len(body)]}
        head = "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: application/json\r\n" % self.date_time_string()
        if how == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
            body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        head += "".join("Content-Length: %s\r\n" % v for v in lengths.get(how, [str(len(body))])) + "\r\n"
        extra = b'{"smuggled":true}'
        extra = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
            len(extra), extra)
        self.wfile.write(head.encode() + body + (extra if how == "long" else b""))
        self.wfile.flush()
        if how == "late":
            # The rest arrives on the idle connection once "release" asks for it.
            released.wait(10)
            released.clear()
            self.wfile.write(extra)
            self.wfile.flush()
            written.set()
        if how in ("huge", "short", "twice", "signed", "chunked"):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


released = threading.Event()  # "release" was asked for
written = threading.Event()    # the late bytes have been sent


def main():
    cert, key = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET

    class Server(ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

        def get_request(self):
            sock, addr = self.socket.accept()
            return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    srv = Server((address, 0), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
