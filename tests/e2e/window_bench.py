#!/usr/bin/python3
"""Figures of the real window on the test bed, for scripts/bench-window.

Runs inside the bed's client namespace as window_user.py does, for a user who is signed
in already. Prints one line of JSON:

    first_screen_s   start of the program → the first screen visible on the page
    home_ready_s     start → the home screen's connect button ready
    rss_start        resident memory (kB) of the window and of each web engine process
    rss_cycles       the same after the connect/disconnect cycles
    latency_ms       "state" event arrival → the next painted frame, one per event
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import WindowSession  # noqa: E402


def mem(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss"] = int(line.split()[1])
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    out["pss"] = int(line.split()[1])
    except OSError:
        pass
    return out


def family(uid):
    """The window process and the web engine's processes of this user: pid → name."""
    procs = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            st = os.stat("/proc/" + d)
            with open("/proc/%s/comm" % d) as f:
                name = f.read().strip()
        except OSError:
            continue
        if st.st_uid == uid and (name.startswith("ruvo-vpn") or name.startswith("WebKit")) and name != "WebKitWebDriver":
            procs[int(d)] = name
    return procs


def snapshot_mem(uid):
    out = []
    for pid, name in sorted(family(uid).items()):
        m = mem(pid)
        m.update({"pid": pid, "name": name})
        out.append(m)
    return out


def main():
    ap = argparse.ArgumentParser()
    for f in ("--ruvo-vpn", "--user", "--env-json"):
        ap.add_argument(f, required=True)
    ap.add_argument("--cycles", type=int, default=10)
    ap.add_argument("--samples", type=int, default=100)
    a = ap.parse_args()
    with WindowSession(a.ruvo_vpn, a.user, json.loads(a.env_json), lang="ru") as w:
        t0 = w.t_start
        w.wait(lambda: w.js("return [...document.querySelectorAll('.screen')].some(s => s.offsetParent !== null"
                            " && !s.classList.contains('hidden'));"), 30, "the first screen")
        first = time.time() - t0
        ring = lambda: w.js("const r = document.querySelector('#ring'); return r && r.offsetParent !== null && !r.disabled;")
        w.wait(ring, 60, "the home screen")
        home = time.time() - t0
        w.js("window.__bench = []; window.ruvo.on('state', () => { const t = performance.now();"
             " requestAnimationFrame(() => window.__bench.push(performance.now() - t)); });")
        time.sleep(2)
        uid = w.pw.pw_uid
        rss_start = snapshot_mem(uid)
        status = lambda: w.call("Status")["state"]
        for _ in range(a.cycles):
            w.wait(ring, 30, "the button")
            w.click("#ring")
            w.wait(lambda: status() == "connected", 120, "connected")
            time.sleep(1)
            w.wait(ring, 30, "the button")
            w.click("#ring")
            w.wait(lambda: status() == "idle", 60, "idle")
        time.sleep(2)
        rss_cycles = snapshot_mem(uid)
        # More "state" events while connected, until there are enough samples.
        if len(w.js("return window.__bench;")) < a.samples:
            w.click("#ring")
            deadline = time.time() + 180
            while time.time() < deadline and len(w.js("return window.__bench;")) < a.samples:
                time.sleep(1)
            w.click("#ring")
            w.wait(lambda: status() == "idle", 60, "idle")
        lat = w.js("return window.__bench;")[:a.samples]
        print(json.dumps({"first_screen_s": first, "home_ready_s": home, "rss_start": rss_start,
                          "rss_cycles": rss_cycles, "latency_ms": lat}), flush=True)


if __name__ == "__main__":
    main()
