#!/usr/bin/env python3
"""Captures the first TLS record a browser sends, for the ClientHello fixtures.

    capture_hello.py chromium OUT.bin
    capture_hello.py firefox-esr OUT.bin

Listens on a loopback port, points the browser (headless, a throwaway profile) at
https://capture.ruvo.test:<port>/ mapped to 127.0.0.1, and writes the first record's bytes
(header included). Run by hand when a fixture is refreshed; the tests read only the file.
"""
import os, shutil, socket, subprocess, sys, tempfile

browser, out = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
port = srv.getsockname()[1]
url = f"https://capture.ruvo.test:{port}/"
prof = tempfile.mkdtemp()
if browser.startswith("chrom"):
    cmd = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", f"--user-data-dir={prof}",
           "--host-resolver-rules=MAP capture.ruvo.test 127.0.0.1", url]
else:
    with open(os.path.join(prof, "user.js"), "w") as f:
        f.write('user_pref("network.dns.localDomains", "capture.ruvo.test");\n')
        f.write('user_pref("network.dns.disableIPv6", true);\n')
    cmd = [browser, "--headless", "--no-remote", "--profile", prof, url]
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
srv.settimeout(60)
conn, _ = srv.accept()
conn.settimeout(20)
data = b""
while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
    chunk = conn.recv(65536)
    if not chunk:
        break
    data += chunk
rec = data[: 5 + int.from_bytes(data[3:5], "big")]
open(out, "wb").write(rec)
conn.close()
p.kill()
p.wait()
shutil.rmtree(prof, ignore_errors=True)
print(f"{browser}: {len(rec)} bytes")
