#!/usr/bin/python3
"""A censor's TLS middlebox for the test bed. nftables in the internet namespace
redirects the client side's HTTPS connections here (scripts/testbed censor sni NAME...);
each one is read up to its first TLS record, and

  - a ClientHello whose server name is one of the blocked names is answered with a TCP
    reset, the way a censor's SNI filter cuts such a connection;
  - anything else is relayed, bytes unchanged, to the address it was going to.

    censor_sni.py --listen 0.0.0.0:8443 --names FILE

FILE holds a JSON list of blocked names (compared case-insensitively); it is read again
for every connection, so the block changes without a restart. Prints "ready" once it
listens.
"""

import argparse
import json
import socket
import struct
import sys
import threading

SO_ORIGINAL_DST = 80  # linux/netfilter_ipv4.h
RECORD_LIMIT = 5 + 16384 + 2048  # one TLS record with room for a compressed/expanded one


def original_dst(conn):
    raw = conn.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
    port = struct.unpack(">H", raw[2:4])[0]
    return socket.inet_ntoa(raw[4:8]), port


def read_record(conn):
    """The first TLS record as sent (header included), or what arrived before the peer
    stopped when it is not a handshake record."""
    data = b""
    while len(data) < 5:
        more = conn.recv(5 - len(data))
        if not more:
            return data
        data += more
    if data[0] != 0x16:
        return data
    need = 5 + struct.unpack(">H", data[3:5])[0]
    while len(data) < min(need, RECORD_LIMIT):
        more = conn.recv(min(need, RECORD_LIMIT) - len(data))
        if not more:
            break
        data += more
    return data


def server_name(record):
    """The host name of a ClientHello's server_name extension, or None."""
    try:
        if len(record) < 9 or record[0] != 0x16 or record[5] != 0x01:
            return None
        body = record[9:5 + struct.unpack(">H", record[3:5])[0]]
        i = 2 + 32  # version, random
        i += 1 + body[i]  # session id
        i += 2 + struct.unpack(">H", body[i:i + 2])[0]  # cipher suites
        i += 1 + body[i]  # compression methods
        end = i + 2 + struct.unpack(">H", body[i:i + 2])[0]
        i += 2
        while i + 4 <= end:
            kind, size = struct.unpack(">HH", body[i:i + 4])
            ext = body[i + 4:i + 4 + size]
            i += 4 + size
            if kind != 0:
                continue
            j = 2
            while j + 3 <= len(ext):
                ntype, nlen = ext[j], struct.unpack(">H", ext[j + 1:j + 3])[0]
                name = ext[j + 3:j + 3 + nlen]
                j += 3 + nlen
                if ntype == 0:
                    return name.decode("ascii", "replace").lower()
        return None
    except (IndexError, struct.error):
        return None


def blocked(names_file):
    try:
        with open(names_file) as f:
            return {n.lower() for n in json.load(f)}
    except (OSError, ValueError):
        return set()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(conn, names_file):
    upstream = None
    try:
        conn.settimeout(10)
        dst = original_dst(conn)
        first = read_record(conn)
        name = server_name(first)
        if name is not None and name in blocked(names_file):
            print("reset %s -> %s:%d" % (name, dst[0], dst[1]), flush=True)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        upstream = socket.create_connection(dst, timeout=10)
        upstream.settimeout(None)
        conn.settimeout(None)
        upstream.sendall(first)
        back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
        back.start()
        pipe(conn, upstream)
        back.join()
    except OSError:
        pass
    finally:
        conn.close()
        if upstream:
            upstream.close()


def main():
    p = argparse.ArgumentParser(description="SNI-filtering middlebox of the test bed's censor")
    p.add_argument("--listen", required=True, help="address:port")
    p.add_argument("--names", required=True, help="JSON file: the list of blocked server names")
    a = p.parse_args()
    host, port = a.listen.rsplit(":", 1)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn, a.names), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
