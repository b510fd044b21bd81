"""The exchanges' 30-second limits, end to end; about two minutes per target."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_exchange import CLOSE, ExchangeCase, quoted  # noqa: E402

LIMIT = 30.0
# Starting the launcher and, under wine, showing the box come on top.
SLACK = 20.0 if harness.IS_WIN32 else 8.0


class Timeouts(ExchangeCase):

    def assert_took_the_limit(self, run):
        self.assertGreaterEqual(run.elapsed, LIMIT - 0.5, run)
        self.assertLess(run.elapsed, LIMIT + SLACK, run)

    def test_info_exchange_limits(self):
        cases = [
            ("agent never answers", ["--hang", "/info=head"]),
            ("TLS handshake never completes", ["--connection", "handshake-silent"]),
            ("body stalls half-way", ["--hang", "/info=body"]),
        ]
        for name, options in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                run = self.launch(agent, timeout=LIMIT + 60)
                self.assert_no_cause_failure(run)
                self.assert_took_the_limit(run)

    def test_silent_close_exchange_times_out_and_the_run_succeeds(self):
        with harness.Agent("--hang", CLOSE + "=head", client_path=self.client) as agent:
            run = self.launch(agent, timeout=LIMIT + 60)
            url = agent.url(CLOSE)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.stdout, (quoted(self.client) + "\nstatus: exit code: 0\n").encode(), run)
        self.assertEqual(run.stderr, ("close failure: %s: timed out\n" % url).encode(), run)
        self.assert_took_the_limit(run)


if __name__ == "__main__":
    unittest.main()
