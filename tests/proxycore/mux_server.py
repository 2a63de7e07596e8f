#!/usr/bin/env python3
"""A VLESS server with Mux.Cool for the proxy core's tests, written from the public
protocol descriptions (VLESS version 0; v2ray's Mux.Cool document) and sharing no code
with the client. Plain TCP, no TLS.

    mux_server.py UUID [--udp443-to PORT]

Prints "ready <port>" once it listens on 127.0.0.1. It relays TCP and UDP sub-streams of
Mux.Cool sessions (and plain VLESS TCP/UDP requests) to targets on 127.0.0.1 only; any
other target is refused. UDP to port 443 goes to PORT instead, so that no test needs to
bind a privileged port; every such datagram is counted.

Names a test asks for to see the server misbehave or report:
    stats.test      answers with the JSON statistics below, then ends the session
    oversize.test   answers with a frame whose metadata is longer than 512 bytes
    badaddr.test    answers with a Keep frame whose address is cut short
    truncate.test   writes half a frame, then closes the whole connection

Statistics: "connections" (Mux.Cool connections so far), "maxConcurrent" (the most
sessions open at once on any one connection), "sessions" (sessions opened), "udp443Mux"
(UDP sessions to port 443 inside Mux.Cool), "udp443Plain" (plain VLESS UDP requests to
port 443), "udpDestinations" (distinct UDP destinations, as "host:port", one session
may send to several).
"""
import asyncio
import ipaddress
import json
import socket
import struct
import sys
import uuid as uuidlib

NEW, KEEP, END, KEEPALIVE = 1, 2, 3, 4
OPT_DATA, OPT_ERROR = 1, 2
NET_TCP, NET_UDP = 1, 2

STATS = {"connections": 0, "maxConcurrent": 0, "sessions": 0, "udp443Mux": 0, "udp443Plain": 0,
         "udpDestinations": []}
UDP443_TO = None


def allowed(host):
    try:
        return ipaddress.ip_address(host) == ipaddress.ip_address("127.0.0.1")
    except ValueError:
        return False


def udp_target(host, port):
    if port == 443 and UDP443_TO:
        return host, UDP443_TO
    return host, port


def note_udp(host, port):
    key = f"{host}:{port}"
    if key not in STATS["udpDestinations"]:
        STATS["udpDestinations"].append(key)


async def read_address(reader):
    """VLESS and Mux.Cool share the address form: type 1 IPv4, 2 domain, 3 IPv6."""
    t = (await reader.readexactly(1))[0]
    if t == 1:
        return socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
    if t == 3:
        return socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
    if t == 2:
        n = (await reader.readexactly(1))[0]
        return (await reader.readexactly(n)).decode()
    raise ValueError(f"address type {t}")


def parse_address(m, i):
    """(host, next index) from metadata bytes m at i."""
    t = m[i]
    i += 1
    if t == 1:
        return socket.inet_ntop(socket.AF_INET, m[i:i + 4]), i + 4
    if t == 3:
        return socket.inet_ntop(socket.AF_INET6, m[i:i + 16]), i + 16
    if t == 2:
        n = m[i]
        return m[i + 1:i + 1 + n].decode(), i + 1 + n
    raise ValueError(f"address type {t}")


def encode_address(host):
    try:
        ip = ipaddress.ip_address(host)
        return (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        b = host.encode()
        return b"\x02" + bytes([len(b)]) + b


def frame(sid, status, option=0, extra_meta=b"", data=None):
    if data:
        option |= OPT_DATA
    meta = struct.pack(">HBB", sid, status, option) + extra_meta
    out = struct.pack(">H", len(meta)) + meta
    if data:
        out += struct.pack(">H", len(data)) + data
    return out


class UdpRelay(asyncio.DatagramProtocol):
    def __init__(self, on_reply):
        self.on_reply = on_reply
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.on_reply(data, addr)


class MuxConnection:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.sessions = {}  # id -> ("tcp", target writer) or ("udp", transport, first destination)
        self.tasks = set()
        self.closed = False

    def send(self, data):
        if not self.closed:
            self.writer.write(data)

    def end(self, sid, error=False):
        if self.sessions.pop(sid, None) is not None or error:
            self.send(frame(sid, END, OPT_ERROR if error else 0))

    async def run(self):
        STATS["connections"] += 1
        try:
            while True:
                head = await self.reader.readexactly(2)
                (mlen,) = struct.unpack(">H", head)
                meta = await self.reader.readexactly(mlen)
                sid, status, option = struct.unpack(">HBB", meta[:4])
                data = b""
                if option & OPT_DATA:
                    (dlen,) = struct.unpack(">H", await self.reader.readexactly(2))
                    data = await self.reader.readexactly(dlen)
                if status == NEW:
                    await self.open(sid, meta)
                    if data:
                        self.deliver(sid, meta, data)
                elif status == KEEP:
                    if data:
                        self.deliver(sid, meta, data)
                elif status == END:
                    s = self.sessions.pop(sid, None)
                    if s and s[0] == "tcp":
                        s[1].close()
                    elif s:
                        s[1].close()
                # KeepAlive: nothing to do.
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.closed = True
            for s in self.sessions.values():
                s[1].close()
            for t in self.tasks:
                t.cancel()
            self.writer.close()

    async def open(self, sid, meta):
        net = meta[4]
        (port,) = struct.unpack(">H", meta[5:7])
        host, _ = parse_address(meta, 7)
        STATS["sessions"] += 1
        if host == "stats.test":
            self.send(frame(sid, KEEP, data=json.dumps(STATS).encode()))
            self.send(frame(sid, END))
            return
        if host == "oversize.test":
            self.send(frame(sid, KEEP, extra_meta=b"\x00" * 600))
            return
        if host == "badaddr.test":
            # network UDP, port, IPv4 address type, then only two of the four bytes
            self.send(frame(sid, KEEP, extra_meta=b"\x02\x00\x35\x01\x7f\x00", data=b"x"))
            return
        if host == "truncate.test":
            self.send(frame(sid, KEEP, data=b"cut")[:4])
            await self.writer.drain()
            self.writer.close()
            raise ConnectionError("truncated on purpose")
        if not allowed(host):
            self.end(sid, error=True)
            return
        self.sessions[sid] = None
        STATS["maxConcurrent"] = max(STATS["maxConcurrent"], len(self.sessions))
        if net == NET_TCP:
            try:
                r, w = await asyncio.open_connection(host, port)
            except OSError:
                self.sessions.pop(sid, None)
                self.end(sid, error=True)
                return
            self.sessions[sid] = ("tcp", w)
            t = asyncio.ensure_future(self.pump_tcp(sid, r))
            self.tasks.add(t)
            t.add_done_callback(self.tasks.discard)
        else:
            if port == 443:
                STATS["udp443Mux"] += 1
            note_udp(host, port)
            loop = asyncio.get_running_loop()

            def reply(data, addr, sid=sid):
                src_host, src_port = addr[0], addr[1]
                if UDP443_TO and src_port == UDP443_TO:
                    src_port = 443
                meta = bytes([NET_UDP]) + struct.pack(">H", src_port) + encode_address(src_host)
                self.send(frame(sid, KEEP, extra_meta=meta, data=data))

            transport, _ = await loop.create_datagram_endpoint(lambda: UdpRelay(reply), local_addr=("127.0.0.1", 0))
            self.sessions[sid] = ("udp", transport, (host, port))

    def deliver(self, sid, meta, data):
        s = self.sessions.get(sid)
        if not s:
            return
        if s[0] == "tcp":
            s[1].write(data)
            return
        host, port = s[2]
        if len(meta) > 4:
            # A Keep frame may name this datagram's own destination.
            (port,) = struct.unpack(">H", meta[5:7])
            host, _ = parse_address(meta, 7)
        if not allowed(host):
            return
        note_udp(host, port)
        s[1].sendto(data, udp_target(host, port))

    async def pump_tcp(self, sid, r):
        try:
            while True:
                chunk = await r.read(16384)
                if not chunk:
                    break
                self.send(frame(sid, KEEP, data=chunk))
                await self.writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        if sid in self.sessions:
            self.end(sid)


async def plain_tcp(reader, writer, host, port):
    try:
        r, w = await asyncio.open_connection(host, port)
    except OSError:
        writer.close()
        return

    async def up():
        try:
            while chunk := await reader.read(65536):
                w.write(chunk)
                await w.drain()
        finally:
            w.write_eof() if w.can_write_eof() else None

    async def down():
        while chunk := await r.read(65536):
            writer.write(chunk)
            await writer.drain()
        writer.close()

    await asyncio.gather(up(), down(), return_exceptions=True)


async def plain_udp(reader, writer, host, port):
    if port == 443:
        STATS["udp443Plain"] += 1
    note_udp(host, port)
    loop = asyncio.get_running_loop()

    def reply(data, addr):
        writer.write(struct.pack(">H", len(data)) + data)

    transport, _ = await loop.create_datagram_endpoint(lambda: UdpRelay(reply), local_addr=("127.0.0.1", 0))
    try:
        while True:
            (n,) = struct.unpack(">H", await reader.readexactly(2))
            transport.sendto(await reader.readexactly(n), udp_target(host, port))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        transport.close()
        writer.close()


def handler(user):
    async def handle(reader, writer):
        try:
            version = (await reader.readexactly(1))[0]
            uid = await reader.readexactly(16)
            addons = (await reader.readexactly(1))[0]
            await reader.readexactly(addons)
            cmd = (await reader.readexactly(1))[0]
            if version != 0 or uid != user:
                writer.close()
                return
            if cmd == 3:
                writer.write(b"\x00\x00")
                await MuxConnection(reader, writer).run()
                return
            (port,) = struct.unpack(">H", await reader.readexactly(2))
            host = await read_address(reader)
            if not allowed(host):
                writer.close()
                return
            writer.write(b"\x00\x00")
            if cmd == 1:
                await plain_tcp(reader, writer, host, port)
            elif cmd == 2:
                await plain_udp(reader, writer, host, port)
            else:
                writer.close()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            writer.close()

    return handle


async def main():
    global UDP443_TO
    args = sys.argv[1:]
    user = uuidlib.UUID(args[0]).bytes
    if "--udp443-to" in args:
        UDP443_TO = int(args[args.index("--udp443-to") + 1])
    server = await asyncio.start_server(handler(user), "127.0.0.1", 0)
    print(f"ready {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
