#!/usr/bin/python3
"""End-to-end checks of the ruvo-vpn executable inside the local test bed
(scripts/testbed): the bed comes up once for the run, every case runs the program in
the client namespace with the bed's environment (RUVO_API_URL, RUVO_API_CA_FILE,
RUVO_RESOLV_CONF, XDG folders in the bed's directory) and checks its output and the
service's view through the admin endpoint; the bed is torn down at the end.

    tests/e2e/run_e2e.py --ruvo-vpn PATH [--bench-peer PATH] [unittest options]

Helpers for cases:
    self.ruvo("-print-plan")               CompletedProcess (stdout, stderr, returncode)
    self.code("user@ruvo.test")            the pending e-mail code
    self.counter("POST /v1/vpn/route")     requests seen for one operation
    bed.admin(METHOD, PATH, body)          any admin call (see tests/refservice/service.py)
    bed.tb.node_cmd("stop", ["awg"])       take a node peer down (and "start")
    bed.https_get("echo.ruvo.test")        the address the outside sees, from ruvo-client
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testbed"))
import bed  # noqa: E402

RUVO_VPN = None


class E2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not RUVO_VPN or not os.access(RUVO_VPN, os.X_OK):
            raise unittest.SkipTest("no ruvo-vpn executable (--ruvo-vpn)")
        bed.up()

    @classmethod
    def tearDownClass(cls):
        bed.down()

    def ruvo(self, *args, timeout=120, extra_env=None):
        return bed.run_in_client([RUVO_VPN] + list(args), extra_env=extra_env, timeout=timeout)

    def code(self, email):
        status, body = bed.admin("GET", "/admin/codes?email=" + email)
        self.assertEqual(status, 200, body)
        return body["code"]

    def counter(self, op):
        return bed.admin("GET", "/admin/counters")[1].get(op, 0)

    def test_print_plan_inside_the_bed(self):
        r = self.ruvo("-print-plan")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("30", r.stdout)  # the default plan's period in days


def main():
    global RUVO_VPN
    argv = list(sys.argv)
    for flag in ("--ruvo-vpn", "--bench-peer"):
        if flag in argv:
            i = argv.index(flag)
            if flag == "--ruvo-vpn":
                RUVO_VPN = os.path.abspath(argv[i + 1])
            else:
                os.environ["RUVO_AWG_PEER"] = argv[i + 1]
            del argv[i:i + 2]
    os.environ.setdefault("RUVO_TESTBED_DIR", "/tmp/ruvo-testbed-e2e")
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
