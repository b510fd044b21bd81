"""The exchanges' 30-second limits against an agent that never stops sending,
end to end; about two minutes per target, beside test_exchange_timeouts.py."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_exchange import STAGE_ENV, ExchangeCase  # noqa: E402

LIMIT = 30.0
# From the request to the launcher's leaving the connection, as the agent sees it.
OVERRUN = 1.0
# Starting the launcher and, under wine, showing the box come on top.
SLACK = 20.0 if harness.IS_WIN32 else 8.0


class Floods(ExchangeCase):

    def launch_over(self, agent, scheme, timeout):
        with harness.LauncherDir(port=agent.port, scheme=scheme) as folder:
            return self.run_launcher(folder, env=STAGE_ENV, timeout=timeout)

    @staticmethod
    def flood_time(agent):
        """Seconds from the request to the launcher's going, while the agent kept sending."""
        entries = agent.entries()
        request = next(e["time"] for e in entries if e["event"] == "request")
        ended = [e["time"] for e in entries if e["event"] == "flood-end"]
        return ended[0] - request if ended else None

    def test_floods_below_the_caps_end_at_the_limit(self):
        cases = [
            ("interim replies", "https", ["--flood", "/info=continue"]),
            ("interim replies over http", "http", ["--connection", "http", "--flood", "/info=continue"]),
            # 30 000 bytes in 30 s, each in its own TLS record: below the 64 KiB head cap.
            ("a header value dripping", "https", ["--flood", "/info=header@1000"]),
            # Below the 16 KiB cap of a chunk-size line.
            ("a chunk-size line dripping", "https", ["--flood", "/info=chunk-size@300"]),
        ]
        for name, scheme, options in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                run = self.launch_over(agent, scheme, timeout=LIMIT + 60)
                took = self.flood_time(agent)
                self.assert_no_cause_failure(run)
                self.assertIsNotNone(took, agent.entries()[-3:])
                self.assertGreaterEqual(took, LIMIT - 0.5, run)
                self.assertLess(took, LIMIT + OVERRUN, run)
                self.assertLess(run.elapsed, LIMIT + SLACK, run)

    def test_floods_past_the_caps_end_at_the_cap(self):
        cases = [
            # 64 KiB of one-byte records, each parsed as it comes: cheap when the
            # head is not parsed again from its start for every byte.
            ("a header in one-byte records", ["--flood", "/info=header@bytewise"], None),
            ("a chunk-size line of zeros", ["--flood", "/info=chunk-size"], "invalid chunk size line"),
        ]
        for name, options, cause in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                run = self.launch_over(agent, "https", timeout=LIMIT + 30)
                took = self.flood_time(agent)
                if cause is None:
                    self.assert_no_cause_failure(run)
                else:
                    self.assertEqual((run.code, run.stdout), (1, b""), run)
                    self.assertIn(cause.encode(), run.stderr, run)
                self.assertIsNotNone(took, agent.entries()[-3:])
                # At the cap: well before the limit, however busy the machine.
                self.assertLess(took, LIMIT / 2, run)


if __name__ == "__main__":
    unittest.main()
