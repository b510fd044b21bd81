"""The launcher's two exchanges with the agent, end to end against the
development agent: outcomes, console lines, boxes and the bytes on the wire."""
import errno
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

NO_CAUSE_LINE = b'error: Custom { kind: Other, error: "failed to get agent info" }\n'
NO_CAUSE_TEXT = "failed to get agent info"
INSTALL_FIRST = "请先安装Quorvex考试机"
DATA_MISSING = "配置错误：缺少运行需要的文件"
CLOSE = harness.CLOSE_PATH
REQUEST_TIMEOUT = 30.0
# With the stage given, no stage line comes between the path and status lines.
STAGE_ENV = {"QUORVEX_DEMO": "demo.vekr"}

if harness.IS_WIN32:
    REFUSED_CODE = 10061
    REFUSED_TEXT = None  # the system's own wording, checked by shape only
else:
    REFUSED_CODE = errno.ECONNREFUSED
    REFUSED_TEXT = os.strerror(errno.ECONNREFUSED)


def boxes(*shown):
    """Expected boxes, each (title, text): error boxes, on both targets."""
    return [(title, text, harness.ERROR_BOX_STYLE) for title, text in shown]


def quoted(text):
    # Enough of the quoted form for the ASCII paths these tests use.
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'") + '"'


def custom_line(text):
    return ('error: Custom { kind: Other, error: %s }\n' % quoted(text)).encode("utf-8")


class ExchangeCase(harness.LauncherTestCase):
    client = harness.client_program()

    def launch(self, agent, **kwargs):
        with harness.LauncherDir(port=agent.port) as folder:
            env = dict(STAGE_ENV)
            env.update(kwargs.pop("env", {}))
            return self.run_launcher(folder, env=env, timeout=kwargs.pop("timeout", 60), **kwargs)

    def assert_no_cause_failure(self, run):
        self.assertEqual((run.code, run.stdout, run.stderr), (1, b"", NO_CAUSE_LINE), run)
        self.assertEqual(run.boxes, boxes(("错误", NO_CAUSE_TEXT)), run)

    def assert_normal_run(self, run):
        expected = (quoted(self.client) + "\nstatus: exit code: 0\n").encode("utf-8")
        self.assertEqual((run.code, run.stdout, run.stderr, run.boxes), (0, expected, b"", []), run)

    def assert_screenshot_reads(self, run, text):
        """Under wine: the box kept on screen shows its text, not empty squares."""
        if not harness.IS_WIN32:
            return
        self.assertTrue(run.screenshot, run)
        if text is not None:
            share = harness.readable_share(run.screenshot, text)
            self.assertGreaterEqual(share, harness.OCR_SHARE, "%s: OCR finds %.0f%% of %r" % (run.screenshot, 100 * share, text))


class InfoExchange(ExchangeCase):

    def test_refused_connection_is_outcome_5_without_waiting(self):
        with harness.LauncherDir(port=harness.free_port()) as folder:
            run = self.run_launcher(folder, env=STAGE_ENV, screenshot="refused", screenshot_text=INSTALL_FIRST)
        self.assertEqual((run.code, run.stdout, run.stderr), (5, b"", b""), run)
        self.assertEqual(run.boxes, boxes(("错误", INSTALL_FIRST)), run)
        self.assert_screenshot_reads(run, INSTALL_FIRST)
        # Timed without a box, which stays as long as it is not dismissed: a
        # launcher that waited would take the whole 30-second request timeout.
        with harness.LauncherDir(port=harness.free_port()) as folder:
            run = self.run_launcher(folder, env=STAGE_ENV, boxes=False)
        self.assertEqual(run.code, 5, run)
        self.assertLess(run.elapsed, REQUEST_TIMEOUT, run)

    def test_replies_that_carry_the_document(self):
        cases = [
            ("200", []),
            ("404 with the JSON body", ["--status", "/info=404"]),
            ("500 with the JSON body", ["--status", "/info=500"]),
            ("gzip content-encoding", ["--encoding", "/info=gzip"]),
            ("GZIP marking, plain body parsed as is", ["--encoding", "/info=GZIP-raw"]),
            ("gzip transfer-encoding, framed by close", ["--encoding", "/info=te-gzip"]),
            ("chunked", ["--framing", "/info=chunked"]),
            ("gzip and chunked", ["--encoding", "/info=gzip", "--framing", "/info=chunked"]),
            ("framed by close", ["--framing", "/info=close"]),
            ("nine redirects", ["--redirect", "/info=9"]),
            ("301", ["--redirect", "/info=1@301"]),
            ("303", ["--redirect", "/info=1@303"]),
            ("307", ["--redirect", "/info=1@307"]),
            ("308", ["--redirect", "/info=1@308"]),
        ]
        for name, options in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                run = self.launch(agent)
                self.assert_normal_run(run)
                self.assertEqual([r.method for r in agent.requests()][-1], "POST", agent.requests())

    def test_replies_that_fail_without_a_cause(self):
        with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as partial:
            partial.write(b"HTTP/1.1 200 OK\r\ncontent-")
        self.addCleanup(os.unlink, partial.name)
        cases = [
            ("HTML page", ["--body", "/info=html"]),
            ("text that is not JSON", ["--body", "/info=text:client=C:\\quorvex.exe"]),
            ("gzip body marked GZIP is not decoded", ["--encoding", "/info=GZIP"]),
            ("gzip marking with content-length 0", ["--encoding", "/info=gzip-empty"]),
            ("ten redirects in a row", ["--redirect", "/info=10"]),
            ("redirect to itself", ["--redirect", "/info=loop"]),
            ("bad HTTP version", ["--malformed", "/info=bad-version"]),
            ("HTTP/2 preface", ["--malformed", "/info=h2-preface"]),
            ("bad status code", ["--malformed", "/info=bad-status"]),
            ("bad header line", ["--malformed", "/info=bad-header"]),
            ("huge head", ["--malformed", "/info=huge-head"]),
            ("closed before the head is complete", ["--raw", "/info=" + partial.name]),
            ("a reply before the request", ["--connection", "early"]),
        ]
        for name, options in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                run = self.launch(agent)
                self.assert_no_cause_failure(run)
                self.assertNotIn("POST", [r.method for r in agent.requests()])

    def test_a_document_followed_by_a_bad_token_starts_no_client(self):
        document = b'{"client":{"Install":{"path":%s}}}' % json.dumps(self.client).encode("utf-8")
        for name, after in (("a long string never closed", b'"' + b"a" * 4095), ("a second value", b" 1"),
                            ("a long run of zeros", b"0" * 4095)):
            with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as body:
                body.write(document + after)
            self.addCleanup(os.unlink, body.name)
            with self.subTest(name), harness.Agent(document_file=body.name) as agent:
                run = self.launch(agent)
                self.assert_no_cause_failure(run)
                self.assertNotIn("POST", [r.method for r in agent.requests()])

    def test_redirect_is_followed_with_referer(self):
        with harness.Agent("--redirect", "/info=1", client_path=self.client) as agent:
            run = self.launch(agent)
            self.assert_normal_run(run)
            first, second = agent.requests()[:2]
        self.assertEqual((first.method, first.target), ("GET", "/info"))
        self.assertEqual((second.method, second.target), ("GET", "/hop/1/info"))
        self.assertEqual(second.header("referer"), agent.url("/info"))
        self.assertIsNone(second.header("authorization"))

    def test_ten_redirects_stop_at_the_tenth_url(self):
        with harness.Agent("--redirect", "/info=10", client_path=self.client) as agent:
            self.assert_no_cause_failure(self.launch(agent))
            targets = [r.target for r in agent.requests()]
        self.assertEqual(targets, ["/info"] + ["/hop/%d/info" % i for i in range(1, 10)])

    def test_tls_versions_offered(self):
        for version in ("1.0", "1.1", "1.2"):
            with self.subTest(version), harness.Agent("--tls", version, client_path=self.client) as agent:
                self.assert_normal_run(self.launch(agent))

    def test_tls_failures_show_the_tls_layers_text(self):
        for name, options in [("plain HTTP server", ["--connection", "plain"]),
                              ("agent speaking only TLS 1.3", ["--tls", "1.3"])]:
            with self.subTest(name), harness.Agent(*options) as agent:
                self.assert_tls_failure(self.launch(agent))

    def assert_tls_failure(self, run):
        self.assertEqual((run.code, run.stdout), (1, b""), run)
        line = re.fullmatch(rb'error: Custom \{ kind: Other, error: "(.+)" \}\n', run.stderr)
        self.assertTrue(line, run)
        text = line.group(1).decode("utf-8")
        self.assertNotEqual(text, NO_CAUSE_TEXT)
        if harness.IS_WIN32:
            # The security package's status, a negative number.
            self.assertRegex(text, r"^\S.* \(os error -\d+\)$")
        self.assertEqual(run.boxes, boxes(("错误", text.replace('\\"', '"').replace("\\\\", "\\"))), run)

    def test_close_during_handshake_is_unexpected_eof(self):
        with harness.Agent("--connection", "handshake-close") as agent:
            run = self.launch(agent, screenshot="agent-failed")
        text = "unexpected EOF during handshake"
        self.assertEqual((run.code, run.stdout, run.stderr), (1, b"", custom_line(text)), run)
        self.assertEqual(run.boxes, boxes(("错误", text)), run)
        self.assert_screenshot_reads(run, None)

    def test_missing_data_directory_sends_no_close_notice(self):
        with harness.Agent(client_path=self.client) as agent:
            with harness.LauncherDir(port=agent.port, data=False) as folder:
                run = self.run_launcher(folder, env=STAGE_ENV, screenshot="data-missing",
                                        screenshot_text=DATA_MISSING)
                data = folder.data_dir
            self.assertEqual(run.code, 2, run)
            self.assertEqual(run.boxes, boxes(("Error", DATA_MISSING)), run)
            self.assert_screenshot_reads(run, DATA_MISSING)
            self.assertEqual([r.method for r in agent.requests()], ["GET"])
        self.assertTrue(run.stdout.endswith(("data not found: %s\n" % quoted(harness.native_path(data))).encode()),
                        run)


class Wire(ExchangeCase):

    def test_both_requests_byte_for_byte(self):
        with harness.Agent(client_path=self.client) as agent:
            run = self.launch(agent)
            self.assert_normal_run(run)
            requests = agent.requests()
            trailing = [e for e in agent.entries() if e["event"] == "trailing"]
        self.assertEqual(len(requests), 2, requests)
        info, close = requests
        self.assertNotEqual(info.conn, close.conn, "each exchange opens its own connection")
        agent_token = info.header("user-agent") or ""
        self.assertRegex(agent_token, r"^[^/\s]+/\S+$")
        host = "127.0.0.1:%d" % agent.port
        self.assertEqual(info.head, (
            "GET /info HTTP/1.1\r\n"
            "user-agent: %s\r\n"
            "accept: */*\r\n"
            "accept-encoding: gzip\r\n"
            "host: %s\r\n"
            "\r\n" % (agent_token, host)).encode("latin-1"))
        self.assertEqual(close.head, (
            "POST %s HTTP/1.1\r\n"
            "authorization: Basic dmVrOm1lazUwOTM=\r\n"
            "user-agent: %s\r\n"
            "accept: */*\r\n"
            "accept-encoding: gzip\r\n"
            "host: %s\r\n"
            "\r\n" % (CLOSE, agent_token, host)).encode("latin-1"))
        self.assertEqual((info.body, close.body, trailing), (b"", b"", []))


    def test_an_ipv6_agent_with_or_without_brackets(self):
        for host in ("::1", "[::1]"):
            with self.subTest(host), harness.Agent("--host", "::1", client_path=self.client) as agent:
                with harness.LauncherDir(port=agent.port, host=host) as folder:
                    run = self.run_launcher(folder, env=STAGE_ENV, timeout=60)
                self.assert_normal_run(run)
                requests = agent.requests()
                self.assertEqual([r.head.split(b"\r\n")[0] for r in requests],
                                 [b"GET /info HTTP/1.1", ("POST %s HTTP/1.1" % CLOSE).encode()], requests)
                for request in requests:
                    self.assertEqual(request.header("host"), "[::1]:%d" % agent.port)


class CloseExchange(ExchangeCase):

    def test_replies_that_do_not_fail_the_close_notice(self):
        cases = [
            ("401 for credentials it does not know", ["--user", "someone-else"]),
            ("404", ["--status", CLOSE + "=404"]),
            ("500", ["--status", CLOSE + "=500"]),
            ("HTML body", ["--body", CLOSE + "=html", "--status", CLOSE + "=401"]),
            ("body that stalls", ["--hang", CLOSE + "=body"]),
        ]
        for name, options in cases:
            with self.subTest(name), harness.Agent(*options, client_path=self.client) as agent:
                self.assert_normal_run(self.launch(agent))
                self.assertEqual([r.method for r in agent.requests()], ["GET", "POST"])

    def test_303_turns_the_notice_into_a_get(self):
        with harness.Agent("--redirect", CLOSE + "=1@303", client_path=self.client) as agent:
            self.assert_normal_run(self.launch(agent))
            requests = agent.requests()
        self.assertEqual([(r.method, r.target) for r in requests],
                         [("GET", "/info"), ("POST", CLOSE), ("GET", "/hop/1" + CLOSE)])
        moved = requests[2]
        self.assertEqual(moved.header("referer"), agent.url(CLOSE))
        # Same host and port: the credentials go on.
        self.assertEqual(moved.header("authorization"), "Basic dmVrOm1lazUwOTM=")
        self.assertEqual((moved.body, moved.header("content-length")), (b"", None))

    def test_agent_gone_before_the_notice(self):
        with harness.Agent("--stop-after", "1", client_path=self.client) as agent:
            run = self.launch(agent)
            url = agent.url(CLOSE)
        expected_out = (quoted(self.client) + "\nstatus: exit code: 0\n").encode("utf-8")
        self.assertEqual((run.code, run.stdout, run.boxes), (0, expected_out, []), run)
        prefix = "close failure: %s: error trying to connect: " % url
        suffix = " (os error %d)\n" % REFUSED_CODE
        stderr = run.stderr.decode("utf-8")
        if REFUSED_TEXT is not None:
            self.assertEqual(stderr, prefix + REFUSED_TEXT + suffix)
        else:
            self.assertTrue(stderr.startswith(prefix) and stderr.endswith(suffix), stderr)
            self.assertNotIn("\n", stderr[:-1])


if __name__ == "__main__":
    unittest.main()
