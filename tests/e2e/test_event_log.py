"""Events for the administrator: every run that goes wrong leaves exactly one
event with its fixed ID, level and insertion strings; help, version and
command-line errors leave none. Under wine the events are read from wine's
trace of ReportEventW; on POSIX from the syslog datagram, with the launcher in
a mount namespace of its own whose /dev/log is a socket of the test. The close
password and user are distinctive in every run, and no event may hold them."""
import base64
import concurrent.futures
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WIN32 = harness.IS_WIN32
CLOSE_PATH = harness.CLOSE_PATH
VERSION = "1.0.0"
PASSWORD = "Pw-Distinct-4471"
USER = "Us3r-Distinct"
SECRETS = [PASSWORD, USER, base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()]
NEEDS = "POSIX events are caught as root only (unshare -m, an overlay on /dev)"


class Quoted(str):
    """A value that is a quoted form already: written as it is."""


def launcher_dir(agent_port, **settings):
    values = dict(close_user=USER, close_password=PASSWORD)
    values.update(settings)
    return harness.LauncherDir(port=agent_port, **values)


def close_url(port):
    return "https://127.0.0.1:%d%s" % (port, CLOSE_PATH)


class EventCase(harness.LauncherTestCase):
    def setUp(self):
        if not WIN32 and not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest(NEEDS)

    def launch(self, launcher, *args, session=None, **kwargs):
        if not WIN32:
            kwargs.setdefault("dev_log", "catch")
        run = (session or self.session).run(launcher, *args, **kwargs)
        return self.checked(run)

    def checked(self, run):
        self.assertIsNotNone(run.events, run)
        for event in run.events:
            for secret in SECRETS:
                self.assertNotIn(secret, repr(event.strings), event)
                if event.raw is not None:
                    self.assertNotIn(secret.encode(), event.raw, event)
            if not WIN32:
                self.assertEqual(event.pid, run.pid, event)
                self.assertEqual(event.facility, 1, event)  # user
        return run

    def assert_event(self, event, event_id, level, fields):
        """fields: [(key, text)], a text of class Quoted written as it is."""
        self.assertEqual((event.id, event.level), (event_id, level), event)
        if WIN32:
            self.assertEqual(event.strings, [value for _, value in fields])
        else:
            self.assertEqual(event.fields, [(key, value if isinstance(value, Quoted) else harness.syslog_value(value))
                                            for key, value in fields])

    def assert_one_event(self, run, event_id, level, fields):
        self.assertEqual(len(run.events), 1, run)
        self.assert_event(run.events[0], event_id, level, fields)
        if WIN32 and run.boxes:
            # Written before the box, which waits for a person.
            self.assertEqual(run.sequence, ["event %d" % event_id, "box"])


class FailedRuns(EventCase):
    def test_refused_agent(self):
        port = harness.free_port()
        with launcher_dir(port) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 5, run)
        self.assertEqual(run.stderr, b"")
        self.assert_one_event(run, 1001, "error",
                              [("outcome", "5"), ("address", "127.0.0.1:%d" % port), ("version", VERSION)])

    def test_agent_failed_or_its_reply_unusable(self):
        cases = [
            (("--body", "/info=html"), None, "failed to get agent info", None, "200"),
            ((), {"client": {"Install": {}}}, "missing field `path`",
             "the agent's document holds no valid client record: missing field `path`", "200"),
        ]
        for options, document, reason, detail, status in cases:
            with self.subTest(reason=reason):
                kwargs = {"document": document} if document is not None else {"client_path": harness.client_program()}
                with harness.Agent(*options, **kwargs) as agent, launcher_dir(agent.port) as launcher:
                    run = self.launch(launcher)
                self.assertEqual(run.code, 1, run)
                # The reason in the words of the box.
                self.assertEqual(run.boxes[0].text, reason)
                if detail is None:  # the JSON reader's message, checked with the other failures
                    detail = run.events[0].strings[2] if WIN32 else Quoted(run.events[0].strings[2])
                self.assert_one_event(run, 1002, "error", [("outcome", "1"), ("reason", reason), ("detail", detail),
                                                           ("status", status), ("version", VERSION)])

    def test_unusable_settings_file_with_the_password_everywhere(self):
        texts = [
            '{"close_password": "%s", "%s": 1}' % (PASSWORD, PASSWORD),
            '{"close_user": "%s", "close_password": "%s", "port": "%s"}' % (USER, PASSWORD, PASSWORD),
            '{"close_password": "%s"} %s' % (PASSWORD, PASSWORD),
            '{"close_password": "%s\x01"}' % PASSWORD,
            '{"close_password": "%s", "log_every_run": "%s"}' % (PASSWORD, PASSWORD),
        ]
        for text in texts:
            with self.subTest(text=text), harness.LauncherDir(settings_text=text) as launcher:
                run = self.launch(launcher)
                self.assertEqual(run.code, 1, run)
                reason = run.boxes[0].text
                self.assertTrue(reason.startswith("agent settings file "), reason)
                self.assert_one_event(run, 1003, "error", [("outcome", "1"), ("reason", reason), ("version", VERSION)])

    def test_missing_data_directory(self):
        with harness.Agent(client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, data=False) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 2, run)
        lines = run.stdout_text.splitlines()
        self.assertEqual(len(lines), 2, run)
        quoted = lines[1][len("data not found: "):]
        self.assertTrue(quoted.startswith('"') and quoted.endswith('data"'), quoted)
        # Windows shows the quoted form as the line does; syslog the path
        # itself, in the escapes log readers decode.
        data_dir = Quoted(quoted) if WIN32 else harness.syslog_value(launcher.data_dir)
        self.assert_one_event(run, 1004, "error",
                              [("outcome", "2"), ("data_dir", Quoted(data_dir)), ("version", VERSION)])

    def test_agent_text_cannot_reorder_or_break_an_event(self):
        # A reply that is no JSON, whose reader quotes the agent's raw
        # characters: bidi override, isolate and mark, the two separators,
        # NEL, DEL, BOM.
        raw = "\u202e\u2066\u200f\u2028\u2029\u0085\x7f\ufeff"
        marker = "Qv"
        with harness.Agent("--body", "/info=text:\"%s%s\x01" % (marker, raw),
                           client_path=harness.client_program()) as agent, launcher_dir(agent.port) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 1, run)
        self.assertEqual(len(run.events), 1, run)
        event = run.events[0]
        self.assertEqual(event.id, 1002, event)
        for char in raw:
            for text in event.strings:
                self.assertNotIn(char, text, event)
            if not WIN32:
                self.assertNotIn(char.encode(), event.raw, event)
        detail = event.strings[2]
        if '"' + marker in detail:  # where the reader quotes the text, it is in escapes
            self.assertIn(marker + ("\\u{202e}\\u{2066}" if WIN32 else "\\u202e\\u2066"), detail)

    @unittest.skipIf(WIN32, "Windows paths are WTF-8, where a lone surrogate is a character")
    def test_a_surrogates_bytes_in_a_linux_path_are_no_character(self):
        # Not UTF-8: each byte reads as U+FFFD, never as a surrogate's escape.
        odd = b"-a\xed\xb8\x80-\xed\xa0\xbd\xed\xb8\x80"
        with harness.Agent(client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, data=False) as launcher:
            # The data folder's default is beside the program: a folder so named.
            moved = os.fsdecode(os.fsencode(launcher.path) + odd)
            os.rename(launcher.path, moved)
            launcher.path, launcher.program = moved, os.path.join(moved, os.path.basename(launcher.program))
            run = self.launch(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertEqual([e.id for e in run.events], [1004], run)
        value = dict(run.events[0].fields)["data_dir"]
        self.assertTrue(value.endswith("-a" + "\ufffd" * 3 + "-" + "\ufffd" * 6 + '/data"'), value)
        self.assertNotIn(b"\\ud", run.events[0].raw)

    def test_fatal_stop(self):
        missing = harness.native_path(os.path.join(harness.scratch_root(), "no-such-client" + harness.EXE_SUFFIX))
        with harness.Agent(client_path=missing) as agent, launcher_dir(agent.port) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 101, run)
        first = run.stderr_text.splitlines()[0]
        self.assertTrue(first.startswith("thread 'main' stopped: failed to execute quorvex: "), first)
        reason, position = first[len("thread 'main' stopped: "):].rsplit(", ", 1)
        self.assertTrue(position.startswith("src/"), position)
        self.assert_one_event(run, 1007, "error", [("outcome", "101"), ("reason", reason), ("position", position),
                                                   ("version", VERSION)])

    def test_a_console_line_that_fails_gives_the_fatal_stops_event_alone(self):
        # The event of a failure comes after its line: a line that cannot be
        # written is a fatal stop, whose event is then the only one.
        cases = [("stdout", ())]
        if not WIN32:  # under wine the events come on stderr
            cases.append(("stderr", ("--body", "/info=html")))
        for stream, options in cases:
            with self.subTest(stream=stream):
                read_end, write_end = os.pipe()
                os.close(read_end)
                with harness.Agent(*options, client_path=harness.client_program()) as agent, \
                        launcher_dir(agent.port) as launcher, os.fdopen(write_end, "wb") as gone:
                    run = self.launch(launcher, **{stream: gone})
                self.assertEqual(run.code, 101, run)
                self.assertEqual(run.boxes, [])
                self.assertEqual([(e.id, e.level) for e in run.events], [(1007, "error")], run)
                reason = "failed printing to %s: " % stream
                self.assertTrue(run.events[0].strings[1].startswith(reason if WIN32 else '"' + reason), run.events[0])
                self.assertTrue(run.events[0].strings[2].startswith("src/main/launcher.cpp:"), run.events[0])


class ExchangeCauses(EventCase):
    """Failures the box words alike, told apart in their events; each agent and
    launcher of its own, the 30-second ones side by side with the rest."""
    # (options, detail as a function of the agent's URL of a path, status)
    INFO = [
        (("--body", "/info=html"), None, "200"),
        (("--body", "/info=empty"), lambda url: "empty reply body", "200"),
        (("--redirect", "/info=loop"),
         lambda url: "redirect loop: %s redirects to %s, asked for before" % (url("/info"), url("/info")), "302"),
        (("--redirect", "/info=10"),
         lambda url: "too many redirects: 10 in a row, the last from " + url("/hop/9/info"), "302"),
        (("--malformed", "/info=bad-status"),
         lambda url: "malformed reply head: invalid HTTP status-code parsed", "none"),
        # 6000 fields of 200 bytes: the count's limit comes first.
        (("--malformed", "/info=huge-head"), lambda url: "reply head of more than 100 header fields", "none"),
        (("--hang", "/info=head"), lambda url: "no reply head within 30 s", "none"),
        (("--hang", "/info=body"), lambda url: "reply body not complete within 30 s", "200"),
    ]
    CLOSE = [
        (("--hang", CLOSE_PATH + "=head"), lambda url: "no reply head within 30 s", "none"),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.runs = None
        if not WIN32 and not harness.CAN_REPLACE_DEV_LOG:
            return
        cases = cls.INFO + cls.CLOSE
        slow = [options[0] == "--hang" for options, _, _ in cases]
        cls.agents, folders, sessions = [], [], []
        try:
            # Everything that forks is made first: a launcher copy still being
            # written while another thread forks would fail to run (ETXTBSY).
            for options, _, _ in cases:
                cls.agents.append(harness.Agent(*options, client_path=harness.client_program()).start())
                folders.append(launcher_dir(cls.agents[-1].port).create())
            # A 30-second case has a session of its own (under wine a display
            # of its own, whose box watcher sees its box alone).
            for is_slow in slow:
                sessions.append(harness.Session().start() if is_slow else cls.session)

            def launch(i):
                return sessions[i].run(folders[i], dev_log=None if WIN32 else "catch", timeout=90)
            with concurrent.futures.ThreadPoolExecutor(sum(slow) + 1) as pool:
                waits = {i: pool.submit(launch, i) for i in range(len(cases)) if slow[i]}
                quick = pool.submit(lambda: {i: launch(i) for i in range(len(cases)) if not slow[i]})
                runs = quick.result()
                runs.update({i: wait.result() for i, wait in waits.items()})
            cls.runs = [runs[i] for i in range(len(cases))]
        finally:
            for session in sessions:
                if session is not cls.session:
                    session.stop()
            for folder in folders:
                folder.remove()
            for agent in cls.agents:
                agent.stop()

    def test_info_failures_that_show_the_same_box_leave_different_events(self):
        runs = self.runs[:len(self.INFO)]
        details = set()
        for (options, detail, status), agent, run in zip(self.INFO, self.agents, runs):
            with self.subTest(options=options):
                self.checked(run)
                # What the student sees and the error line stay the same for all.
                self.assertEqual((run.code, run.stdout, run.stderr), (runs[0].code, runs[0].stdout, runs[0].stderr))
                self.assertEqual(run.code, 1, run)
                self.assertEqual([box.text for box in run.boxes], ["failed to get agent info"], run)
                self.assertEqual(len(run.events), 1, run)
                written = run.events[0].strings[2] if len(run.events[0].strings) == 5 else None
                if detail is None:
                    # The JSON reader's own message, whatever its wording.
                    prefix = "reply body is not JSON: "
                    self.assertTrue(written and written.startswith(prefix if WIN32 else '"' + prefix), run.events[0])
                    self.assertGreater(len(written), len(prefix) + 2, written)
                    expected = written if WIN32 else Quoted(written)
                else:
                    expected = detail(agent.url)
                self.assert_one_event(run, 1002, "error", [
                    ("outcome", "1"), ("reason", "failed to get agent info"), ("detail", expected),
                    ("status", status), ("version", VERSION)])
                details.add(written)
        self.assertEqual(len(details), len(self.INFO), details)

    def test_a_close_notice_that_times_out_names_its_limit(self):
        for (options, detail, status), agent, run in zip(self.CLOSE, self.agents[len(self.INFO):],
                                                         self.runs[len(self.INFO):]):
            with self.subTest(options=options):
                self.checked(run)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.boxes, [])
                # The line and the reason stay generic.
                reason = close_url(agent.port) + ": timed out"
                self.assertEqual(run.stderr_text, "close failure: %s\n" % reason, run)
                self.assert_one_event(run, 1005, "warning", [("outcome", "0"), ("reason", reason),
                                                             ("detail", detail(agent.url)), ("status", status),
                                                             ("version", VERSION)])


class CloseNotice(EventCase):
    def test_failed_close_notice_is_a_warning_of_a_good_run(self):
        with harness.Agent("--malformed", CLOSE_PATH + "=bad-status", client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 0, run)
        self.assertTrue(run.stderr_text.startswith("close failure: "), run)
        reason = run.stderr_text[len("close failure: "):].rstrip("\n")
        self.assertEqual(reason, close_url(agent.port) + ": invalid HTTP status-code parsed")
        self.assert_one_event(run, 1005, "warning", [
            ("outcome", "0"), ("reason", reason), ("detail", "malformed reply head: invalid HTTP status-code parsed"),
            ("status", "none"), ("version", VERSION)])

    def test_wrong_close_password_is_a_warning_and_the_console_stays_silent(self):
        # The agent's own password is the shipped one; the launcher's is not.
        with harness.Agent(client_path=harness.client_program()) as agent, launcher_dir(agent.port) as launcher:
            run = self.launch(launcher)
            self.assertEqual([r.target for r in agent.wait_requests(2)], ["/info", CLOSE_PATH])
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.boxes, [])
        self.assert_one_event(run, 1006, "warning", [("outcome", "0"), ("status", "401"),
                                                     ("url", close_url(agent.port)), ("version", VERSION)])

    def test_other_refusals_of_the_close_notice(self):
        for status, logged in (("404", True), ("500", True), ("204", False), ("302", False)):
            with self.subTest(status=status):
                with harness.Agent("--status", CLOSE_PATH + "=" + status, "--user", USER, "--password", PASSWORD,
                                   client_path=harness.client_program()) as agent, \
                        launcher_dir(agent.port) as launcher:
                    run = self.launch(launcher)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.stderr, b"")
                if not logged:
                    self.assertEqual(run.events, [])
                    continue
                self.assert_one_event(run, 1006, "warning", [("outcome", "0"), ("status", status),
                                                             ("url", close_url(agent.port)), ("version", VERSION)])


class GoodRuns(EventCase):
    def test_good_runs_and_the_keyboards_own_requests_leave_nothing(self):
        with harness.Agent("--user", USER, "--password", PASSWORD, client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port) as launcher:
            for args, code in (((), 0), (("--help",), 0), (("--version",), 0), (("--bogus",), 1),
                               (("-c",), 1)):
                with self.subTest(args=args):
                    run = self.launch(launcher, args)
                    self.assertEqual(run.code, code, run)
                    self.assertEqual(run.events, [])
                    if args == ("--version",):
                        self.assertEqual(run.stdout_text, "quorvexdemo %s\n" % VERSION)

    def test_log_every_run_reports_the_clients_status_and_time(self):
        env = {"QV_FAKE_CLIENT_EXIT": "3", "QV_FAKE_CLIENT_SLEEP_MS": "400"}
        with harness.Agent("--user", USER, "--password", PASSWORD, client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, log_every_run=True) as launcher:
            run = self.launch(launcher, env=env)
        self.assertEqual(run.code, 0, run)
        self.assertIn("status: exit code: 3\n", run.stdout_text)
        self.assertEqual(len(run.events), 1, run)
        event = run.events[0]
        duration = event.strings[2]
        self.assertTrue(duration.isdigit(), event)
        self.assertTrue(400 <= int(duration) <= run.elapsed * 1000, (duration, run.elapsed))
        self.assert_event(event, 1008, "information", [("outcome", "0"), ("client_status", "exit code: 3"),
                                                        ("duration_ms", duration), ("version", VERSION)])

    def test_log_every_run_comes_after_the_close_notices_event(self):
        with harness.Agent(client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, log_every_run=True) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 0, run)
        self.assertEqual([(e.id, e.level) for e in run.events], [(1006, "warning"), (1008, "information")])


ELLIPSIS = "\u2026"
MAX_DATAGRAM = 1023
MAX_WINDOWS_STRING = 1024


class LongValues(EventCase):
    """Whatever a value holds and however long it is, the event arrives with
    every field: on Linux one datagram of at most 1023 bytes, on Windows
    strings far below what ReportEventW takes, each long value cut with "…"."""

    # The Windows command line holds at most 32,767 characters.
    LENGTH = 20000 if WIN32 else 100000

    def check_cut(self, run, event_id, keys, long_key, start):
        self.assertEqual([e.id for e in run.events], [event_id], run)
        event = run.events[0]
        values = dict(zip(keys, event.strings))
        self.assertEqual(values["version"], VERSION, event)
        if WIN32:
            self.assertEqual(len(event.strings), len(keys), event)
            # The trace shows the start of a long string only: it is the value's.
            shown = values[long_key]
            self.assertIn(start[:40], shown, shown[:80])
            return
        self.assertLessEqual(len(event.raw), MAX_DATAGRAM, event.raw[:200])
        self.assertGreater(len(event.raw), MAX_DATAGRAM - 8, event.raw[:200])
        self.assertEqual([key for key, _ in event.fields], keys, event)
        value = values[long_key]
        self.assertTrue(value.startswith('"') and value.endswith('"' + ELLIPSIS), value)
        self.assertIn(start[:40], value)

    def test_a_long_data_directory(self):
        cases = [("ascii", "d" * self.LENGTH, "d" * 40),
                 ("non-ascii", "错" * (self.LENGTH // 3 if not WIN32 else self.LENGTH), "错" * 40),
                 ("escaped", "\x01" * self.LENGTH, "\\u0001" * 7),
                 ("apostrophes", "'" * self.LENGTH, "'" * 40)]
        with harness.Agent(client_path=harness.client_program()) as agent, launcher_dir(agent.port) as launcher:
            for name, config, start in cases:
                with self.subTest(name):
                    run = self.launch(launcher, ("--config", config))
                    self.assertEqual(run.code, 2, run)
                    if WIN32:  # the quoted form, as on the line
                        start = {"escaped": "\\u{1}" * 7, "apostrophes": "\\'" * 20}.get(name, start)
                    self.check_cut(run, 1004, ["outcome", "data_dir", "version"], "data_dir", start)

    def test_a_long_close_url(self):
        # 60,000 characters once percent-encoded: as long as the agent takes.
        path = "/" + "é" * 10000
        with harness.Agent(client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, close_path=path) as launcher:
            run = self.launch(launcher)
        self.assertEqual(run.code, 0, run)
        self.check_cut(run, 1006, ["outcome", "status", "url", "version"], "url",
                       "https://127.0.0.1:%d/%%C3%%A9%%C3%%A9" % agent.port)


RSYSLOG_CONF = """global(workDirectory="{dir}/work")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{dir}/log")
template(name="raw" type="string" string="%rawmsg%\\n")
*.* action(type="omfile" file="{dir}/stored.log" template="raw")
"""


@unittest.skipIf(WIN32, "syslog daemons are Linux's")
class RealDaemon(harness.LauncherTestCase):
    """Debian's rsyslog, on a socket of its own, stores a long event whole: it
    keeps 8 KiB of a datagram by default, wherever that falls."""

    def setUp(self):
        if not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest(NEEDS)
        if shutil.which("rsyslogd") is None:
            self.skipTest("rsyslogd is not installed (scripts/setup installs it)")

    def start_rsyslog(self, work):
        os.mkdir(os.path.join(work, "work"))
        conf = os.path.join(work, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write(RSYSLOG_CONF.format(dir=work))
        daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", os.path.join(work, "pid")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        self.wait_for(lambda: os.path.exists(os.path.join(work, "log")), daemon)
        return daemon

    def wait_for(self, condition, daemon, limit=60):
        # The daemon's pace is its own: only a daemon that died, or never
        # gets there at all, ends the wait early.
        deadline = time.monotonic() + limit
        while not condition():
            if daemon.poll() is not None:
                self.fail("the daemon ended: %r" % daemon.stderr.read())
            self.assertLess(time.monotonic(), deadline, "the daemon did not get there")
            time.sleep(0.05)

    def test_a_long_event_is_stored_whole(self):
        work = tempfile.mkdtemp(dir=harness.scratch_root())
        self.addCleanup(shutil.rmtree, work, True)
        daemon = self.start_rsyslog(work)
        stored = os.path.join(work, "stored.log")
        config = "错" * 40000  # a cut at 8 KiB falls inside a character
        with harness.Agent(client_path=harness.client_program()) as agent, launcher_dir(agent.port) as launcher:
            caught = self.run_launcher(launcher, ("--config", config), dev_log="catch")
            run = self.run_launcher(launcher, ("--config", config), dev_log="socket:" + os.path.join(work, "log"))
        self.assertEqual((caught.code, run.code), (2, 2), run)
        # Datagrams are taken in order: once the marker is stored, so is the event.
        marker = b"<14>Dec  5 09:03:07 qv-marker[1]: done"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(marker, os.path.join(work, "log"))
        read = lambda: open(stored, "rb").read() if os.path.exists(stored) else b""  # noqa: E731
        self.wait_for(lambda: marker in read(), daemon)
        lines = [line for line in read().split(b"\n") if b"quorvexdemo[%d]" % run.pid in line]
        self.assertEqual(len(lines), 1, read()[:300])
        event = harness.parse_syslog_datagram(lines[0])
        self.assertLessEqual(len(lines[0]), MAX_DATAGRAM)
        self.assertEqual(event.fields, caught.events[0].fields)
        self.assertEqual(event.fields[-1], ("version", VERSION))


BUSYBOX_NAMESPACE = r"""
work=$1
shift
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/upper,workdir=$work/overlay" /dev || exit 125
# busybox's syslogd makes its socket where /dev/log points: a socket of the test's own.
rm -f /dev/log && ln -s "$work/log" /dev/log || exit 125
exec "$@"
"""


@unittest.skipIf(WIN32, "syslog daemons are Linux's")
class BusyboxDaemon(harness.LauncherTestCase):
    """Debian's busybox syslogd keeps 1023 bytes of a datagram: the longest
    event is stored whole. It listens on /dev/log only, so it runs in a mount
    namespace of its own whose /dev/log points at the test's socket."""

    def setUp(self):
        if not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest(NEEDS)
        if shutil.which("busybox") is None:
            self.skipTest("busybox is not installed (scripts/setup installs it)")

    def test_the_longest_event_is_stored_whole(self):
        work = tempfile.mkdtemp(dir=harness.scratch_root())
        self.addCleanup(shutil.rmtree, work, True)
        for name in ("upper", "overlay"):
            os.mkdir(os.path.join(work, name))
        log, stored = os.path.join(work, "log"), os.path.join(work, "stored.log")
        daemon = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", BUSYBOX_NAMESPACE,
                                   "sh", work, "busybox", "syslogd", "-n", "-O", stored],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        RealDaemon.wait_for(self, lambda: os.path.exists(log), daemon)
        with harness.Agent(client_path=harness.client_program()) as agent, launcher_dir(agent.port) as launcher:
            # Each cut differently: bytes, characters of three bytes, escapes.
            configs = ["d" * 5000, "错" * 3000, "\x01" * 3000]
            caught = [self.run_launcher(launcher, ("--config", c), dev_log="catch") for c in configs]
        # The caught datagrams are handed to the daemon as they were sent: a run
        # of its own would have another pid, whose digits move the cut.
        marker = b"<14>Dec  5 09:03:07 qv-marker[1]: done"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            for caught_run in caught:
                if caught_run.events:
                    sender.sendto(caught_run.events[0].raw, log)
            sender.sendto(marker, log)
        read = lambda: open(stored, "rb").read() if os.path.exists(stored) else b""  # noqa: E731
        RealDaemon.wait_for(self, lambda: b"qv-marker[1]: done" in read(), daemon)
        for config, caught_run in zip(configs, caught):
            with self.subTest(config=config[:3]):
                self.assertEqual(caught_run.code, 2, caught_run)
                sent = caught_run.events[0].raw
                self.assertGreater(len(sent), MAX_DATAGRAM - 8, sent)
                self.assertLessEqual(len(sent), MAX_DATAGRAM, sent)
                # busybox writes its own stamp, host and facility before the
                # ident; the message after it is the one sent, to its last byte.
                ident = b"quorvexdemo[%d]: " % caught_run.pid
                lines = [line for line in read().split(b"\n") if ident in line]
                self.assertEqual(len(lines), 1, read()[:300])
                message = lines[0].split(ident, 1)[1]
                self.assertEqual(message, sent.split(b"]: ", 1)[1])
                self.assertTrue(message.endswith(b" version=" + VERSION.encode()), message[-40:])


@unittest.skipIf(WIN32, "wine's event log calls are stubs that never wait")
class LogThatDoesNotKeepUp(harness.LauncherTestCase):
    RUNS = 7

    def setUp(self):
        if not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest(NEEDS)

    def compare(self, launcher, expected_events):
        """Runs the launcher with each kind of /dev/log, interleaved; returns the medians."""
        times = {"catch": [], "full": [], "missing": []}
        seen = {}
        for _ in range(self.RUNS):
            for mode in times:
                run = self.run_launcher(launcher, dev_log=mode, boxes=False, timeout=30)
                self.assertFalse(run.timed_out, (mode, run))
                times[mode].append(run.elapsed)
                seen.setdefault(mode, (run.code, run.stdout, run.stderr))
                self.assertEqual((run.code, run.stdout, run.stderr), seen[mode], mode)
                # A reader that keeps up gets the events; a full queue and no log get nothing.
                self.assertEqual([e.id for e in run.events], expected_events if mode == "catch" else [], mode)
        self.assertEqual(seen["full"], seen["catch"])
        self.assertEqual(seen["missing"], seen["catch"])
        medians = {mode: statistics.median(values) for mode, values in times.items()}
        print("\n%s: median run %s over %d runs each" % (
            self.id().rsplit(".", 1)[-1], ", ".join("%s %.1f ms" % (m, t * 1000) for m, t in medians.items()),
            self.RUNS), file=sys.stderr)
        for mode in ("full", "missing"):
            # Loose: a blocked write would hold the run for good, or for seconds.
            self.assertLess(medians[mode], medians["catch"] + 0.25, medians)
        return seen["catch"][0]

    def test_refused_run(self):
        with launcher_dir(harness.free_port()) as launcher:
            self.assertEqual(self.compare(launcher, [1001]), 5)

    def test_run_with_two_events(self):
        with harness.Agent(client_path=harness.client_program()) as agent, \
                launcher_dir(agent.port, log_every_run=True) as launcher:
            self.assertEqual(self.compare(launcher, [1006, 1008]), 0)


if __name__ == "__main__":
    unittest.main()
