"""The exchanges' limits against an agent that misbehaves inside TLS
(tools/tls_peer), and what replies as large as the body cap cost, end to end.
The 30-second cases run side by side: about 45 s on POSIX, a minute under wine."""
import concurrent.futures
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_exchange import (CLOSE, NO_CAUSE_LINE, NO_CAUSE_TEXT, STAGE_ENV, ExchangeCase, boxes,  # noqa: E402
                           custom_line, quoted)

LIMIT = 30.0
# From the request (or the connection, when none came) to the launcher's
# leaving it, as the peer sees it; several launchers and peers share the CPU.
OVERRUN = 2.0
# Starting the launcher and, under wine, showing the box come on top.
SLACK = 20.0 if harness.IS_WIN32 else 8.0
# A failure that the TLS layer reports at once ends well before the limit,
# however busy the machine; one that waits for the limit takes all of it.
AT_ONCE = LIMIT / 2
# The bound for a whole run: five times the 32 MiB body cap.
MAX_RSS = 160e6
BODY_CAP = 32 * 1024 * 1024
TIMEOUT = "timeout"  # the exchange's limit ends it: "failed to get agent info"

ELLIPSIS = "\u2026"

# name, peer options, what ends it on POSIX (OpenSSL) and under wine (SChannel):
# TIMEOUT, or a part of the TLS failure text that the box shows.
INFO_FLOODS = [
    ("HelloRequests after the request", ["--mode", "/info=hellos"], TIMEOUT, "TLS renegotiation failed: "),
    ("HelloRequests before the request", ["--mode", "early-hellos"], TIMEOUT, "TLS renegotiation failed: "),
    ("HelloRequests during the handshake", ["--mode", "handshake-hellos"], TIMEOUT, "(0x80090304)"),
    ("HelloRequests after the server's first flight", ["--mode", "flight-hellos"], TIMEOUT, "(0x80090304)"),
    ("empty records before the request", ["--mode", "early-empties"], "record too small", "(0x80090326)"),
    ("empty records in the reply head", ["--mode", "/info=head-empties"], "record too small", "(0x80090326)"),
    ("empty records in the body", ["--mode", "/info=body-empties"], "record too small", "(0x80090326)"),
    ("warning alerts", ["--mode", "/info=alerts"], "too many warn alerts", "(0x80090304)"),
]
CLOSE_FLOODS = [
    ("HelloRequests after the close request", ["--mode", CLOSE + "=hellos"], TIMEOUT, "TLS renegotiation failed: "),
    ("empty records in the close reply head", ["--mode", CLOSE + "=head-empties"], "record too small",
     "(0x80090326)"),
]


def write_document(head, unit, tail, total=BODY_CAP):
    """head + [unit,unit,...] + tail, `total` bytes at most, written in pieces
    so that the test process stays small (its size is the floor of peak_rss)."""
    path = os.path.join(harness.scratch_root(), "document-%d" % time.monotonic_ns())
    count = (total - len(head) - len(tail) - 2) // (len(unit) + 1)
    piece = (b"," + unit) * 65536
    with open(path, "wb") as f:
        f.write(head + b"[" + unit)
        left = count - 1
        while left > 0:
            step = min(left, 65536)
            f.write(piece[:step * (len(unit) + 1)])
            left -= step
        f.write(b"]" + tail)
    return path


def left_after(agent):
    """Seconds from the request (or the connection) to the launcher's going,
    while the peer kept sending; None when the peer saw no end."""
    entries = agent.entries()
    start = [e["time"] for e in entries if e["event"] == "request"][-1:] or \
        [e["time"] for e in entries if e["event"] == "connection"][-1:]
    ended = [e["time"] for e in entries if e["event"] == "flood-end"]
    return ended[0] - start[0] if ended and start else None


def against_peers(session, client, cases, workers):
    """Runs against a TLS peer of its own for each case's options, `workers`
    at a time: [(run, left_after, log)]. Peers and launcher folders are all
    made first: a copy of the launcher still being written while another
    thread forks would make that copy's exec fail (ETXTBSY)."""
    agents, folders = [], []
    try:
        for case in cases:
            agents.append(harness.Agent(*case[1], script=harness.TLS_PEER_SCRIPT, client_path=client).start())
            folders.append(harness.LauncherDir(port=agents[-1].port).create())
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            runs = list(pool.map(lambda folder: session.run(folder, env=STAGE_ENV, timeout=LIMIT + 60), folders))
        # A peer notices the launcher's going a moment after.
        time.sleep(0.3)
        return [(run, left_after(agent), agent.entries()) for run, agent in zip(runs, agents)]
    finally:
        for folder in folders:
            folder.remove()
        for agent in agents:
            agent.stop()


class TlsLimits(ExchangeCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every flood against a peer of its own, side by side on POSIX, as many
        # at once as there are cores (each launcher and peer takes one); one
        # after the other under wine, whose box watcher sees every box on the
        # display.
        cases = INFO_FLOODS + CLOSE_FLOODS
        workers = 1 if harness.IS_WIN32 else min(len(cases), len(os.sched_getaffinity(0)))
        cls.floods = against_peers(cls.session, cls.client, cases, workers)

    def run_against_peer(self, options):
        return against_peers(self.session, self.client, [("", options)], 1)[0]

    def assert_bounded(self, run, took, expect, entries):
        self.assertIsNotNone(took, entries[-3:])
        if expect == TIMEOUT:
            self.assertGreaterEqual(took, LIMIT - 0.5, run)
        else:
            self.assertLess(took, AT_ONCE, run)
        self.assertLess(took, LIMIT + OVERRUN, run)
        self.assertLess(run.elapsed, LIMIT + SLACK, run)
        self.assertLess(run.cpu, LIMIT + OVERRUN, run)
        self.assertLess(run.peak_rss, 100e6, run)

    def test_floods_in_the_info_exchange_end_within_its_limit(self):
        for (name, _, posix, win32), (run, took, entries) in zip(INFO_FLOODS, self.floods):
            expect = win32 if harness.IS_WIN32 else posix
            with self.subTest(name):
                self.assertEqual((run.code, run.stdout), (1, b""), run)
                self.assertEqual(len(run.boxes), 1, run)
                text = run.boxes[0].text
                if expect == TIMEOUT:
                    self.assertEqual(run.boxes, boxes(("错误", NO_CAUSE_TEXT)), run)
                    self.assertTrue(run.stderr.endswith(NO_CAUSE_LINE), run)
                else:
                    self.assertIn(expect, text, run)
                    self.assertEqual(run.boxes, boxes(("错误", text)), run)
                    # Wine's TLS library may add a line of its own before.
                    self.assertTrue(run.stderr.endswith(custom_line(text)), run)
                self.assert_bounded(run, took, expect, entries)

    def test_floods_in_the_close_exchange_end_within_its_limit(self):
        normal = (quoted(self.client) + "\nstatus: exit code: 0\n").encode("utf-8")
        for (name, _, posix, win32), (run, took, entries) in zip(CLOSE_FLOODS, self.floods[len(INFO_FLOODS):]):
            expect = win32 if harness.IS_WIN32 else posix
            with self.subTest(name):
                self.assertEqual((run.code, run.stdout, run.boxes), (0, normal, []), run)
                line = run.stderr.decode("utf-8").splitlines()[-1]
                self.assertRegex(line, r"^close failure: https://127\.0\.0\.1:\d+%s: " % CLOSE, run)
                if expect == TIMEOUT:
                    self.assertTrue(line.endswith(": timed out"), run)
                else:
                    self.assertIn(": connection error: ", line, run)
                    self.assertIn(expect, line, run)
                self.assert_bounded(run, took, expect, entries)

    def test_one_renegotiation_asked_for_after_the_request(self):
        run, _, entries = self.run_against_peer(["--mode", "/info=renegotiate"])
        if harness.IS_WIN32:
            # Wine's SSPI writes no hello for a renegotiation until the server
            # has sent a record, and the server waits for that hello: the
            # exchange fails at once instead of at its limit.
            self.assertEqual((run.code, run.stdout), (1, b""), run)
            self.assertTrue(run.boxes and run.boxes[0].text.startswith("TLS renegotiation failed: "), run)
            self.assertLess(run.elapsed, LIMIT, run)
        else:
            self.assert_normal_run(run)
            self.assertIn("renegotiated", [e["event"] for e in entries])
            self.assertLess(run.elapsed, LIMIT, run)

    def test_documents_as_large_as_the_body_cap(self):
        client = json.dumps(self.client)[1:-1].encode("utf-8")
        with_path = b'{"client":{"Install":{"path":"%s"}},"padding":' % client
        cases = [
            ("[0,0,...]", write_document(with_path, b"0", b"}"), []),
            ("[0,0,...] gzip-encoded", write_document(with_path, b"0", b"}"), ["--encoding", "/info=gzip"]),
            ("[[],[],...]", write_document(with_path, b"[]", b"}"), []),
            ("an argument list of empty strings",
             write_document(b'{"client":{"Install":{"path":"%s","args":' % client, b'""', b"}}}"), []),
        ]
        for name, document, options in cases:
            with self.subTest(name), harness.Agent(*options, document_file=document) as agent:
                run = self.launch(agent, timeout=120)
                os.unlink(document)
                self.assert_normal_run(run)
                self.assertLess(run.peak_rss, MAX_RSS, run)
                self.assertLess(run.elapsed, 30, run)

    def test_long_string_values_are_cut_in_the_message(self):
        cut = "a" * 200
        message = 'invalid type: string "%s"%s, expected struct ClientInfo' % (cut, ELLIPSIS)
        line = ('error: Custom { kind: InvalidData, error: Error("invalid type: string \\"%s\\"%s, '
                'expected struct ClientInfo", line: 0, column: 0) }\n' % (cut, ELLIPSIS)).encode("utf-8")
        for size in (1000000, 10000000):
            path = os.path.join(harness.scratch_root(), "document-%d" % size)
            with open(path, "wb") as f:
                f.write(b'{"client":{"Install":"' + b"a" * size + b'"}}')
            with self.subTest(size=size), harness.Agent(document_file=path) as agent:
                run = self.launch(agent)
                self.assertEqual((run.code, run.stdout, run.stderr), (1, b"", line), run)
                self.assertEqual(run.boxes, boxes(("错误", message)), run)
                self.assertLess(run.elapsed, LIMIT, run)
                # Its own CPU time, which other programs on the cores do not lengthen.
                self.assertLess(run.cpu, 5.0, run)
            os.unlink(path)


# One token as long as the body cap allows, in the record's path: the
# failures that the reader finds at the end of it, and a good one.
HUGE_TOKENS = [
    ("an integer beyond a double", b'{"client":{"Install":{"path":', b"7", b"}}}"),
    ("a string ended by U+0001", b'{"client":{"Install":{"path":"', b"a", b'\x01"}}}'),
    ("a string never closed", b'{"client":{"Install":{"path":"', b"a", b""),
    ("line feeds after a value", b"[1", b"\n", b"x"),
    ("a number just beyond a double", b'{"client":{"Install":{"path":9.', b"9", b"e308}}}"),
]
# Above the same run with a tiny token: three times the body cap.
MAX_ABOVE_TINY = 3 * BODY_CAP


class HugeTokens(ExchangeCase):
    """A reply that the reader refuses for its one huge token costs no more than
    one that it reads: peak RSS at most three times the body cap above the
    same run with a tiny token."""

    def peak(self, head, unit, tail, total):
        document = harness.write_filled(head, unit, tail, total)
        try:
            with harness.Agent(document_file=document) as agent:
                run = self.launch(agent, timeout=120)
        finally:
            os.unlink(document)
        self.assertEqual(run.code, 1, run)
        return run

    def test_a_failed_read_of_one_huge_token(self):
        for name, head, unit, tail in HUGE_TOKENS:
            with self.subTest(name):
                tiny = self.peak(head, unit, tail, len(head) + len(tail) + 10)
                huge = self.peak(head, unit, tail, BODY_CAP)
                self.assertEqual(huge.stderr, NO_CAUSE_LINE, huge)
                self.assertEqual(huge.boxes, boxes(("错误", NO_CAUSE_TEXT)), huge)
                print("\n%s: peak RSS %.1f MB, %.1f MB with a tiny token" % (name, huge.peak_rss / 1e6,
                                                                           tiny.peak_rss / 1e6), file=sys.stderr)
                self.assertLess(huge.peak_rss - tiny.peak_rss, MAX_ABOVE_TINY, (huge, tiny))
                self.assertLess(huge.elapsed, 30, huge)


if __name__ == "__main__":
    unittest.main()
