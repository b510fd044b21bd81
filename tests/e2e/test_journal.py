"""Native journal events: a real systemd-journald, started by the test in a
mount namespace of its own (tmpfs over /run, the journal's folder and the
catalog database's; an overlay on the catalog folder and on /dev, whose
/dev/log is a socket of the test), so that the machine's journal, catalog
and /dev/log are never touched. The launcher runs in that namespace
(nsenter), and its events are read back with journalctl there."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

JOURNALD = "/lib/systemd/systemd-journald"
CATALOG = os.path.join(harness.SOURCE_DIR, "packaging", "quorvexdemo.catalog")
VERSION = "1.0.0"
PASSWORD = "Pw-Distinct-4471"
USER = "Us3r-Distinct"
# The namespace's own limit for anything it waits for: journald's pace is its
# own, only a process that died ends a wait early.
LIMIT = 60

NAMESPACE = r"""
work=$1 catalog=$2
fail() { echo "qv-journal-ns: $1" >&2; exit 125; }
mount -t tmpfs tmpfs /run || fail "tmpfs on /run"
if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal || fail "tmpfs on /var/log/journal"; fi
if [ -d /var/lib/systemd/catalog ]; then
  mount -t tmpfs tmpfs /var/lib/systemd/catalog || fail "tmpfs on the catalog database"
else
  mount -t tmpfs tmpfs /var/lib/systemd || fail "tmpfs on /var/lib/systemd"
fi
mount -t overlay overlay -o "lowerdir=/usr/lib/systemd/catalog,upperdir=$work/catalog,workdir=$work/catalog-work" \
  /usr/lib/systemd/catalog || fail "overlay on the catalog folder"
cp "$catalog" /usr/lib/systemd/catalog/quorvexdemo.catalog || fail "catalog"
mkdir -p /run/systemd/journald.conf.d || fail "journald.conf.d"
printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\nRateLimitBurst=0\n' \
  > /run/systemd/journald.conf.d/qv.conf || fail "journald.conf"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/dev,workdir=$work/dev-work" /dev || fail "overlay on /dev"
rm -f /dev/log && touch /dev/log && mount --bind "$work/devlog" /dev/log || fail "bind /dev/log"
touch /run/qv-ready
exec sleep 100000
"""


def catalog_ids():
    """{event ID: MESSAGE_ID} as the catalog file gives them."""
    with open(CATALOG, encoding="utf-8") as f:
        text = f.read()
    return {int(event): message_id
            for message_id, event in re.findall(r"^-- ([0-9a-f]{32})\nSubject: quorvexdemo (\d{4}):", text, re.M)}


def as_bytes(value):
    """A field's value as journalctl's JSON gives it: a string, or bytes as a
    list; None where journalctl shows null (a field too long to show)."""
    if value is None:
        return None
    return bytes(value) if isinstance(value, list) else value.encode("utf-8")


def datagram_value(written):
    """The text behind a value of a syslog datagram: bare, or JSON-quoted."""
    return json.loads(written).encode("utf-8") if written.startswith('"') else written.encode("utf-8")


class Journal:
    """A mount namespace with a journald of the test's own (once started)."""

    def __init__(self, test):
        self.test = test
        self.work = tempfile.mkdtemp(dir=harness.scratch_root())
        test.addCleanup(shutil.rmtree, self.work, True)
        for name in ("catalog", "catalog-work", "dev", "dev-work"):
            os.mkdir(os.path.join(self.work, name))
        self.devlog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.devlog.close)
        self.devlog.bind(os.path.join(self.work, "devlog"))
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE, "sh",
                                        self.work, CATALOG], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        test.addCleanup(self.holder.stderr.close)
        test.addCleanup(self.holder.wait)
        test.addCleanup(self.holder.kill)
        self.journald = None
        self.wait_for(lambda: os.path.exists(self.path("/run/qv-ready")), self.holder)

    def path(self, inside):
        """A path of the namespace, as seen from outside it."""
        return "/proc/%d/root%s" % (self.holder.pid, inside)

    def inside(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--"] + list(argv)

    def wait_for(self, condition, process):
        deadline = time.monotonic() + LIMIT
        while not condition():
            if process.poll() is not None:
                self.test.fail("%s ended: %r" % (process.args[0], process.stderr.read() if process.stderr else ""))
            self.test.assertLess(time.monotonic(), deadline, "never got there")
            time.sleep(0.05)

    def start_journald(self):
        # nsenter execs journald: the pid is journald's.
        self.journald = subprocess.Popen(self.inside(JOURNALD), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
        self.test.addCleanup(self.journald.stderr.close)
        self.test.addCleanup(self.journald.wait)
        self.test.addCleanup(self.journald.kill)
        self.test.addCleanup(os.kill, self.journald.pid, signal.SIGCONT)
        self.wait_for(lambda: os.path.exists(self.path("/run/systemd/journal/socket")), self.journald)

    def run(self, launcher, args=(), **kwargs):
        argv = self.inside(launcher.program, *args)
        return self.test.run_launcher(argv[0], argv[1:], **kwargs)

    def journalctl(self, *args):
        done = subprocess.run(self.inside("journalctl", "-D", "/run/log/journal", "--no-pager", *args),
                              capture_output=True)
        return done.stdout.decode("utf-8")

    def entries(self, *matches):
        return [{key: as_bytes(value) for key, value in json.loads(line).items()}
                for line in self.journalctl("-o", "json", *matches).splitlines()]

    def settle(self):
        """Once a marker sent now is stored, so is every datagram sent before it."""
        marker = "qv-marker-%d" % time.monotonic_ns()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(("MESSAGE=%s\nSYSLOG_IDENTIFIER=qv-marker\n" % marker).encode(),
                          self.path("/run/systemd/journal/socket"))
        self.wait_for(lambda: marker in self.journalctl("-t", "qv-marker"), self.journald)

    def dev_log_datagrams(self):
        self.devlog.setblocking(False)
        datagrams = []
        while True:
            try:
                datagrams.append(self.devlog.recv(1 << 20))
            except BlockingIOError:
                return datagrams


@unittest.skipIf(harness.IS_WIN32, "the journal is Linux's")
class NativeEvents(harness.LauncherTestCase):
    def setUp(self):
        if not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest("the journal's namespace needs root and unshare")
        for program in (JOURNALD, shutil.which("journalctl"), shutil.which("nsenter")):
            if program is None or not os.path.exists(program):
                self.skipTest("systemd-journald, journalctl and nsenter are needed (scripts/setup installs them)")

    def launcher_dir(self, port, **settings):
        return harness.LauncherDir(port=port, close_user=USER, close_password=PASSWORD, **settings)

    def test_failures_arrive_with_every_field(self):
        journal = Journal(self)
        journal.start_journald()
        ids = catalog_ids()
        data_dir = "/qv-none/考试 数据\nzweite Zeile é"
        refused = harness.free_port()
        with harness.Agent("--body", "/info=html", client_path=harness.client_program()) as html, \
                harness.Agent(client_path=harness.client_program()) as agent:
            cases = [(1001, self.launcher_dir(refused), (), 5),
                     (1002, self.launcher_dir(html.port), (), 1),
                     (1004, self.launcher_dir(agent.port), ("--config", data_dir), 2)]
            runs = []
            for event_id, folder, args, code in cases:
                with folder as launcher:
                    # The same run where no journal is: its /dev/log datagram.
                    caught = self.run_launcher(launcher, args, dev_log="catch")
                    run = journal.run(launcher, args)
                self.assertEqual((caught.code, run.code), (code, code), run)
                self.assertEqual([e.id for e in caught.events], [event_id], caught)
                runs.append((event_id, caught.events[0], run))
        journal.settle()
        # Exactly one event a run: the journal took it, /dev/log got nothing.
        self.assertEqual(journal.dev_log_datagrams(), [])
        for event_id, sent, run in runs:
            with self.subTest(event=event_id):
                entries = journal.entries("_PID=%d" % run.pid)
                self.assertEqual(len(entries), 1, entries)
                entry = entries[0]
                self.assertEqual(entry["MESSAGE"], sent.raw.split(b"]: ", 1)[1])
                self.assertEqual(entry["PRIORITY"], b"3")
                self.assertEqual(entry["SYSLOG_FACILITY"], b"1")
                self.assertEqual(entry["SYSLOG_IDENTIFIER"], b"quorvexdemo")
                self.assertEqual(entry["SYSLOG_PID"], str(run.pid).encode())
                self.assertEqual(entry["_TRANSPORT"], b"journal")
                self.assertEqual(entry["MESSAGE_ID"], ids[event_id].encode())
                fields = {key: value for key, value in entry.items() if key.startswith("QUORVEX_")}
                expected = {"QUORVEX_EVENT": str(event_id).encode()}
                expected.update({"QUORVEX_" + key.upper(): datagram_value(value) for key, value in sent.fields})
                self.assertEqual(fields, expected)
                for value in entry.values():
                    self.assertNotIn(PASSWORD.encode(), value)
                    self.assertNotIn(USER.encode(), value)
        # The path whole, line feed and all, as the system holds it.
        self.assertEqual(journal.entries("QUORVEX_EVENT=1004")[0]["QUORVEX_DATA_DIR"], data_dir.encode("utf-8"))
        self.assertEqual(journal.entries("QUORVEX_EVENT=1001")[0]["QUORVEX_ADDRESS"], b"127.0.0.1:%d" % refused)
        self.assertTrue(journal.entries("QUORVEX_EVENT=1002")[0]["QUORVEX_DETAIL"].startswith(
            b"reply body is not JSON: "))

        # The filters the README gives.
        for matches, events in ((("QUORVEX_EVENT=1002",), [1002]), (("MESSAGE_ID=" + ids[1004],), [1004]),
                                (("-t", "quorvexdemo", "-p", "err"), [1001, 1002, 1004]),
                                (("QUORVEX_EVENT=1002", "QUORVEX_STATUS=200"), [1002])):
            with self.subTest(matches=matches):
                found = [int(e["QUORVEX_EVENT"]) for e in journal.entries(*matches)]
                self.assertEqual(found, events)

        # The catalog explains each event beside it, its fields filled in.
        subprocess.run(journal.inside("journalctl", "--update-catalog"), check=True, capture_output=True)
        listed = subprocess.run(journal.inside("journalctl", "--list-catalog"), check=True,
                                capture_output=True).stdout.decode("utf-8")
        for event_id in range(1001, 1009):
            self.assertIn("%s quorvexdemo: quorvexdemo %d: " % (ids[event_id], event_id), listed)
        explained = journal.journalctl("-x", "MESSAGE_ID=" + ids[1001])
        self.assertIn("Subject: quorvexdemo 1001: nothing listens at the agent's address 127.0.0.1:%d" % refused,
                      explained)
        self.assertIn("What to do:", explained)

    def test_a_long_value_is_cut_to_what_journalctl_shows(self):
        # journalctl -o json shows a field of 4096 bytes or more as null: the
        # cut keeps every field, MESSAGE and the path's, below that.
        journal = Journal(self)
        journal.start_journald()
        data_dir = "/qv-none/" + "d" * 5000
        with harness.Agent(client_path=harness.client_program()) as agent, self.launcher_dir(agent.port) as launcher:
            run = journal.run(launcher, ("--config", data_dir))
        self.assertEqual(run.code, 2, run)
        journal.settle()
        entries = journal.entries("_PID=%d" % run.pid)
        self.assertEqual(len(entries), 1, entries)
        for key in ("MESSAGE", "QUORVEX_DATA_DIR"):
            with self.subTest(key=key):
                value = entries[0][key]
                self.assertIsInstance(value, bytes, entries[0])
                # The path cut to its first characters; in MESSAGE its quoted
                # form, the version after it whole.
                ending = '"\u2026 version=1.0.0' if key == "MESSAGE" else "\u2026"
                self.assertTrue(value.endswith(ending.encode("utf-8")), value[-30:])
                self.assertLess(len(key) + 1 + len(value), 4096)
        self.assertTrue(entries[0]["QUORVEX_DATA_DIR"].startswith(b"/qv-none/ddd"))

    def test_without_a_journal_the_datagram_goes_to_dev_log_as_before(self):
        journal = Journal(self)
        port = harness.free_port()
        expected = b"event=1001 outcome=5 address=127.0.0.1:%d version=%s" % (port, VERSION.encode())
        with self.launcher_dir(port) as launcher:
            caught = self.run_launcher(launcher, dev_log="catch")
            # No /run/systemd/journal at all (ENOENT), then a socket that
            # nobody reads any more (ECONNREFUSED).
            absent = journal.run(launcher)
            os.makedirs(journal.path("/run/systemd/journal"))
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as gone:
                gone.bind(journal.path("/run/systemd/journal/socket"))
            unread = journal.run(launcher)
        datagrams = journal.dev_log_datagrams()
        self.assertEqual(len(datagrams), 2, datagrams)
        for run, datagram in zip((absent, unread), datagrams):
            self.assertEqual(run.code, 5, run)
            head = re.match(rb"^<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d quorvexdemo\[(\d+)\]: ", datagram)
            self.assertIsNotNone(head, datagram)
            self.assertEqual(int(head.group(1)), run.pid)
            self.assertEqual(datagram[head.end():], expected)
            self.assertEqual(datagram[head.end():], caught.events[0].raw.split(b"]: ", 1)[1])

    def test_a_stopped_journal_blocks_nothing(self):
        journal = Journal(self)
        journal.start_journald()
        os.kill(journal.journald.pid, signal.SIGSTOP)
        # Its queue filled to the brim, as a journald that does not keep up.
        fillers = 0
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.setblocking(False)
            while True:
                try:
                    sender.sendto(b"MESSAGE=qv-filler\nSYSLOG_IDENTIFIER=qv-filler\n",
                                  journal.path("/run/systemd/journal/socket"))
                except BlockingIOError:
                    break
                fillers += 1
        self.assertGreater(fillers, 0)
        with self.launcher_dir(harness.free_port()) as launcher:
            # A send that waited would wait for as long as journald is stopped.
            run = journal.run(launcher, timeout=LIMIT)
        self.assertFalse(run.timed_out, run)
        self.assertEqual((run.code, run.stderr), (5, b""), run)
        os.kill(journal.journald.pid, signal.SIGCONT)
        journal.settle()
        # The event is lost, as on a full /dev/log: not there, nor in the journal.
        self.assertEqual(journal.dev_log_datagrams(), [])
        self.assertEqual(journal.entries("_PID=%d" % run.pid), [])
        self.assertEqual(len(journal.entries("-t", "qv-filler")), fillers)


if __name__ == "__main__":
    unittest.main()
