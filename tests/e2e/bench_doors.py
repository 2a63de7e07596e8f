#!/usr/bin/python3
"""How long ruvo-vpn takes to fetch a route and bring the tunnel up while a censor blocks
the API, on the local test bed: each blocking scenario runs several times in a new
process (after an unblocked connect to another country, so the route is not the cached
one), and the medians are printed. A figure, not a check: nothing here fails on time.

    flock /tmp/ruvo-testbed.lock tests/e2e/bench_doors.py --ruvo-vpn PATH [--runs N]

Prints one line per scenario: the median connect time (from the connect to the tunnel
up, as the self-test measures it), the median whole run (from the program's start to its
end, an upper bound of the time to the tunnel), and the doors the route came through.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testbed"))
import bed  # noqa: E402

ROUTE_OP = "POST%20/v1/vpn/route"
EMAIL = "bench@ruvo.test"

SCENARIOS = [
    ("primary domain's address dropped", ("drop", [bed.tb.API_ADDR])),
    ("primary domain's TLS name reset", ("sni", ["api-alt1.ruvo.test"])),
    ("DNS poisoned for every API name", ("poison-dns", [])),
]


def seconds(text):
    m = re.fullmatch(r"([0-9.]+)(ms|s)", text)
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def sign_in(vpn):
    e = dict(os.environ)
    e.update(bed.env())
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        os.makedirs(e[k], mode=0o700, exist_ok=True)
    p = subprocess.Popen(["ip", "netns", "exec", bed.CLIENT, vpn, "-login", EMAIL], env=e, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.stdout.readline()
    code = bed.admin("GET", "/admin/codes?email=" + EMAIL)[1]["code"]
    p.communicate(code + "\n", timeout=60)
    if p.returncode != 0:
        raise SystemExit("bench: sign-in failed")


def run(vpn, block):
    r = bed.run_in_client([vpn, "-selftest", "DE"], timeout=180)
    if r.returncode != 0:
        raise SystemExit("bench: the unblocked connect failed:\n" + r.stdout)
    before = len(bed.admin("GET", "/admin/requests?op=" + ROUTE_OP)[1])
    bed.tb.censor(*block)
    try:
        t0 = time.monotonic()
        r = bed.run_in_client([vpn, "-selftest", "NL"], timeout=180)
        whole = time.monotonic() - t0
    finally:
        bed.tb.censor("clear")
    routes = bed.admin("GET", "/admin/requests?op=" + ROUTE_OP)[1][before:]
    ok = re.search(r"^selftest NL OK state=connected .* t=(\S+) ", r.stdout, re.M)
    if r.returncode != 0 or not ok or not routes:
        return None
    return seconds(ok.group(1)), whole, routes[-1]["local"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ruvo-vpn", required=True)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    vpn = os.path.abspath(a.ruvo_vpn)
    os.environ.setdefault("RUVO_TESTBED_DIR", "/tmp/ruvo-testbed-bench-doors")
    bed.up()
    try:
        sign_in(vpn)
        for what, block in SCENARIOS:
            results = [run(vpn, block) for _ in range(a.runs)]
            good = [x for x in results if x]
            failed = len(results) - len(good)
            if not good:
                print("%-36s no run fetched a route and brought the tunnel up (%d runs)" % (what, failed))
                continue
            print("%-36s connect median %5.1f s, whole run median %5.1f s, %d/%d runs, doors %s"
                  % (what, statistics.median(x[0] for x in good), statistics.median(x[1] for x in good),
                     len(good), len(results), ",".join(sorted({x[2] for x in good}))), flush=True)
    finally:
        bed.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
