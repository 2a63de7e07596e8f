#!/usr/bin/python3
"""A REALITY server for the client tests, written apart from the client.

    reality_server.py PRIVATE_KEY_HEX SHORT_ID_HEX SERVER_NAME SITE_CERT SITE_KEY [--bad-hmac]
                      [--forward PORT] [--hostile alert|oversized|stall|site-hangup]

Listens on a loopback port and prints "ready <port>". For each connection it peeks at the
ClientHello and opens the session id with the auth key (X25519 of its private key and the
client's key share, HKDF-SHA256 with the random's first 20 bytes as salt and "REALITY" as
info, AES-256-GCM with the random's last 12 bytes as nonce and the ClientHello with a
zero session id as additional data). When the note opens, names a known short id and a
time within two minutes, it completes a TLS 1.3 handshake of its own (TLS_AES_128_GCM_SHA256,
X25519) with a fresh ed25519 certificate whose signature field is HMAC-SHA512(auth key,
public key), and answers each record of application data with "proxied: " + the data.
Otherwise it is the site behind the server name: Python's ssl with SITE_CERT answers HTTP
requests over HTTP/2 (python3-h2) or HTTP/1.1, as ALPN chose, with a small page, printing
"site GET <path> <protocol>" and "ua <User-Agent>" for each.

With --forward PORT the proxied session is relayed instead to 127.0.0.1:PORT (a VLESS
server): the client's records opened and written there, its answers sealed back in
records of at most 2^14 bytes, each side's end passed on (close_notify, or the end of
the TCP stream); "reality session" is still printed for each, and "site done" when a
connection to the site ends. --hostile makes an authenticated connection misbehave:
"alert" answers the ClientHello with a fatal handshake_failure alert, "oversized" sends
a record longer than 2^14+256 bytes once the session is up, "stall" never answers;
"site-hangup" makes the site close the connection right after its TLS handshake.
"""
import hashlib, hmac, os, socket, ssl, struct, sys, threading, time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.x509.oid import NameOID
import datetime

priv = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
short_id = bytes.fromhex(sys.argv[2]).ljust(8, b"\0")
server_name = sys.argv[3]
site_cert, site_key = sys.argv[4], sys.argv[5]
bad_hmac = "--bad-hmac" in sys.argv


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


forward_port = option("--forward")
hostile = option("--hostile")
out_lock = threading.Lock()


def say(line):
    with out_lock:
        print(line, flush=True)


def recv_exact(conn, n):
    b = b""
    while len(b) < n:
        c = conn.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def peek_client_hello(conn):
    while True:
        data = conn.recv(65536, socket.MSG_PEEK)
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            return data[: 5 + int.from_bytes(data[3:5], "big")]
        time.sleep(0.01)


def parse_client_hello(rec):
    msg = rec[5:]
    assert msg[0] == 1
    body = msg[4:]
    p = 2
    random = body[p : p + 32]
    p += 32
    sid = body[p + 1 : p + 1 + body[p]]
    p += 1 + body[p]
    cl = int.from_bytes(body[p : p + 2], "big")
    suites = [int.from_bytes(body[p + 2 + i : p + 4 + i], "big") for i in range(0, cl, 2)]
    p += 2 + cl
    p += 1 + body[p]
    end = p + 2 + int.from_bytes(body[p : p + 2], "big")
    p += 2
    shares = {}
    while p < end:
        t = int.from_bytes(body[p : p + 2], "big")
        ln = int.from_bytes(body[p + 2 : p + 4], "big")
        ext = body[p + 4 : p + 4 + ln]
        p += 4 + ln
        if t == 51:
            q = 2
            while q < len(ext):
                g = int.from_bytes(ext[q : q + 2], "big")
                kl = int.from_bytes(ext[q + 2 : q + 4], "big")
                shares[g] = ext[q + 4 : q + 4 + kl]
                q += 4 + kl
    return msg, random, sid, suites, shares


def aes_gcm_first(suites):
    for s in suites:
        if s in (0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030, 0x009C, 0x009D):
            return True
        if s in (0x1303, 0xCCA8, 0xCCA9):
            return False
    return True


def authenticate(msg, random, sid, suites, shares):
    """The auth key when the session id is a valid note, else None."""
    share = shares.get(0x001D)
    if share is None or len(share) != 32 or len(sid) != 32:
        return None
    shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(share))
    auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    aad = msg[:39] + b"\0" * 32 + msg[71:]
    aead = AESGCM(auth) if aes_gcm_first(suites) else ChaCha20Poly1305(auth)
    try:
        plain = aead.decrypt(random[20:], sid, aad)
    except Exception:
        return None
    t = struct.unpack(">I", plain[4:8])[0]
    if plain[8:16] != short_id or abs(time.time() - t) > 120:
        return None
    return auth


# ---- the server's own TLS 1.3 (one suite: AES-128-GCM with SHA-256) ----

def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def sha(b):
    return hashlib.sha256(b).digest()


class Keys:
    def __init__(self, secret):
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return n

    def seal(self, inner, content):
        plain = content + bytes([inner])
        header = b"\x17\x03\x03" + struct.pack(">H", len(plain) + 16)
        return header + self.aead.encrypt(self.nonce(), plain, header)

    def open(self, header, body):
        plain = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\0")
        return plain[-1], plain[:-1]


def handshake_msg(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


def temporary_certificate(auth):
    key = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    mac = hmac.new(auth if not bad_hmac else b"not the auth key", pub, hashlib.sha512).digest()
    return key, der[:-64] + mac  # the signature is the DER's last 64 bytes


def read_record(conn):
    header = recv_exact(conn, 5)
    return header, recv_exact(conn, int.from_bytes(header[3:5], "big"))


def serve_reality(conn, rec, auth):
    msg, random, sid, suites, shares = parse_client_hello(rec)
    recv_exact(conn, len(rec))  # the ClientHello, only peeked at so far
    if hostile == "alert":
        conn.sendall(b"\x15\x03\x03\x00\x02\x02\x28")
        return
    if hostile == "stall":
        while conn.recv(65536):
            pass
        return
    assert 0x1301 in suites
    eph = x25519.X25519PrivateKey.generate()
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(shares[0x001D]))
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    exts = struct.pack(">HHH", 43, 2, 0x0304) + struct.pack(">HHHH", 51, 36, 0x001D, 32) + eph_pub
    sh = handshake_msg(2, b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\x13\x01\x00" +
                       struct.pack(">H", len(exts)) + exts)
    transcript = msg + sh
    early = hkdf_extract(b"\0" * 32, b"\0" * 32)
    hs = hkdf_extract(expand_label(early, b"derived", sha(b""), 32), shared)
    c_hs = expand_label(hs, b"c hs traffic", sha(transcript), 32)
    s_hs = expand_label(hs, b"s hs traffic", sha(transcript), 32)
    master = hkdf_extract(expand_label(hs, b"derived", sha(b""), 32), b"\0" * 32)
    key, der = temporary_certificate(auth)
    flight = b""
    for m in (handshake_msg(8, b"\x00\x00"),
              handshake_msg(11, b"\x00" + (len(der) + 5).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der + b"\x00\x00")):
        flight += m
        transcript += m
    sig = key.sign(b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + sha(transcript))
    cv = handshake_msg(15, struct.pack(">HH", 0x0807, len(sig)) + sig)
    flight += cv
    transcript += cv
    fin = handshake_msg(20, hmac.new(expand_label(s_hs, b"finished", b"", 32), sha(transcript), hashlib.sha256).digest())
    flight += fin
    transcript += fin
    server = Keys(s_hs)
    conn.sendall(b"\x16\x03\x03" + struct.pack(">H", len(sh)) + sh + b"\x14\x03\x03\x00\x01\x01" +
                 server.seal(22, flight))
    c_ap = expand_label(master, b"c ap traffic", sha(transcript), 32)
    s_ap = expand_label(master, b"s ap traffic", sha(transcript), 32)
    client = Keys(c_hs)
    expected = hmac.new(expand_label(c_hs, b"finished", b"", 32), sha(transcript), hashlib.sha256).digest()
    while True:
        header, body = read_record(conn)
        if header[0] == 20:
            continue
        inner, content = client.open(header, body)
        if inner != 22 or content != handshake_msg(20, expected):
            say("bad client finished")
            return
        break
    say("reality session")
    client, server = Keys(c_ap), Keys(s_ap)
    if hostile == "oversized":
        conn.sendall(b"\x17\x03\x03" + struct.pack(">H", 2 ** 14 + 257) + os.urandom(2 ** 14 + 257))
    if forward_port:
        return relay(conn, client, server)
    while True:
        try:
            header, body = read_record(conn)
        except EOFError:
            return
        inner, content = client.open(header, body)
        if inner == 21:
            return
        if inner == 23:
            say("proxied " + content.decode(errors="replace"))
            conn.sendall(server.seal(23, b"proxied: " + content))


def relay(conn, client, server):
    """Carries the session's data to and from the VLESS server behind this one."""
    up = socket.create_connection(("127.0.0.1", int(forward_port)))

    def down():
        try:
            while True:
                data = up.recv(16384)
                if not data:
                    break
                conn.sendall(server.seal(23, data))
            conn.sendall(server.seal(21, b"\x01\x00"))  # close_notify
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=down, daemon=True)
    t.start()
    try:
        while True:
            try:
                header, body = read_record(conn)
            except EOFError:
                break
            if header[0] == 20:
                continue
            inner, content = client.open(header, body)
            if inner == 21:
                break
            if inner == 23:
                up.sendall(content)
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    t.join()
    up.close()


PAGE = b"<html><body>an ordinary site</body></html>"


def serve_site(conn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(site_cert, site_key)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    s = ctx.wrap_socket(conn, server_side=True)
    if hostile == "site-hangup":
        s.close()
        return
    if s.selected_alpn_protocol() == "h2":
        return serve_site_h2(s)
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(4096)
        if not c:
            return
        data += c
    line = data.split(b"\r\n", 1)[0].decode()
    method, path = line.split(" ")[:2]
    say(f"site {method} {path} http/1.1")
    ua = [l for l in data.decode(errors="replace").split("\r\n") if l.lower().startswith("user-agent:")]
    say("ua " + (ua[0].split(":", 1)[1].strip() if ua else "None"))
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + str(len(PAGE)).encode() +
              b"\r\n\r\n" + PAGE)
    # Anything more the client sends is logged: a REALITY client must send no proxy data here.
    s.settimeout(2)
    try:
        while True:
            c = s.recv(4096)
            if not c:
                break
            say("site got more " + repr(c[:40]))
    except Exception:
        pass


def serve_site_h2(s):
    import h2.config, h2.connection, h2.events
    h = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h.initiate_connection()
    s.sendall(h.data_to_send())
    s.settimeout(2)
    while True:
        try:
            data = s.recv(65536)
        except Exception:
            return
        if not data:
            return
        for ev in h.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                hd = dict(ev.headers)
                say(f"site {hd.get(':method')} {hd.get(':path')} h2")
                say(f"ua {hd.get('user-agent')}")
                h.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "text/html"),
                                              ("content-length", str(len(PAGE)))])
                h.send_data(ev.stream_id, PAGE, end_stream=True)
            elif isinstance(ev, (h2.events.DataReceived,)):
                say("site got more " + repr(ev.data[:40]))
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return
        s.sendall(h.data_to_send())


def handle(conn):
    try:
        rec = peek_client_hello(conn)
        msg, random, sid, suites, shares = parse_client_hello(rec)
        auth = authenticate(msg, random, sid, suites, shares)
        if auth is not None:
            serve_reality(conn, rec, auth)
        else:
            serve_site(conn)
            if forward_port:
                say("site done")
    except Exception as e:
        say("error " + repr(e))
    finally:
        conn.close()


srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(256)
say(f"ready {srv.getsockname()[1]}")
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
