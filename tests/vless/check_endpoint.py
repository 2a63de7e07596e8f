#!/usr/bin/python3
"""A connectivity-check endpoint for the probe tests, on 127.0.0.1.

    check_endpoint.py CERT KEY [--status CODE] [--silent-tls]

Serves HTTP/1.1 on one port: GET and POST /generate_204 answer with CODE (204 unless
told) and close; a POST's body is read first and its length printed as "post <n> <ua>".
Serves TLS (Python's ssl, TLS 1.2 or later) with CERT on a second port; with
--silent-tls that port accepts and never answers. Prints "ready <http> <tls>".
"""
import socket, ssl, sys, threading

cert, key = sys.argv[1], sys.argv[2]
status = 204
silent = "--silent-tls" in sys.argv
if "--status" in sys.argv:
    status = int(sys.argv[sys.argv.index("--status") + 1])
reasons = {204: "No Content", 200: "OK"}


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def http(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        length = int(fields.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                return
            body += chunk
        if lines[0].startswith("POST "):
            print("post", len(body), fields.get("user-agent", ""), flush=True)
        conn.sendall(f"HTTP/1.1 {status} {reasons.get(status, 'X')}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())


def tls(conn, ctx):
    if silent:
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()
        return
    try:
        with ctx.wrap_socket(conn, server_side=True) as t:
            t.recv(1)
    except (OSError, ssl.SSLError):
        pass


def serve(sock, fn, *args):
    while True:
        c, _ = sock.accept()
        threading.Thread(target=fn, args=(c, *args), daemon=True).start()


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(cert, key)
h, t = listener(), listener()
threading.Thread(target=serve, args=(h, http), daemon=True).start()
threading.Thread(target=serve, args=(t, tls, ctx), daemon=True).start()
print("ready", h.getsockname()[1], t.getsockname()[1], flush=True)
threading.Event().wait()
