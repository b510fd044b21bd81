"""quorvexdemo-check on a table of PCs, against the development agent: each row
one state of the PC, the exit code and the lines it must give. In every row the
agent sees no POST, the client (which would write a marker file) is not
started, no event is written (POSIX: a socket of the test's own at /dev/log in
a mount namespace; wine: the trace of ReportEventW) and no box is shown; the
--json line is parsed and matches the lines."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_posix_binary  # noqa: E402

WIN32 = harness.IS_WIN32
CHECK_BINARY = harness.built_program("quorvexdemo-check")
CHECKS = ["settings", "agent", "trust", "record", "client", "data", "events"]
MARK = {"[ ok ]": "ok", "[FAIL]": "fail", "[skip]": "skip"}
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvexdemo"
# Distinctive values of the settings file: none may appear in any output.
PASSWORD = "Pw-Distinct-4471"
USER = "Us3r-Distinct"
CAN_SWITCH_USER = not WIN32 and os.geteuid() == 0
LINE = re.compile(r"^(\[ ok \]|\[FAIL\]|\[skip\]) (\w+) +(.*)$")
TODO = re.compile(r"^ {17}to do: (.+)$")


def agent_certificate_sha256(agent):
    printed = subprocess.run(["openssl", "x509", "-in", os.path.join(agent.state_dir, "agent-cert.pem"), "-noout",
                              "-fingerprint", "-sha256"], check=True, capture_output=True, text=True).stdout
    return printed.strip().split("=", 1)[1]


def parse_lines(text):
    """[(check, verdict, finding, to_do or None)] and the summary line."""
    lines = text.splitlines()
    findings = []
    for line in lines[:-1]:
        todo = TODO.match(line)
        if todo:
            findings[-1] = findings[-1][:3] + (todo.group(1),)
            continue
        match = LINE.match(line)
        if not match:
            raise AssertionError("not a check line: %r" % line)
        findings.append((match.group(2), MARK[match.group(1)], match.group(3), None))
    return findings, lines[-1]


def timeless(text):
    # Two runs take their own time; everything else must agree.
    return re.sub(r"\b\d+ ms\b", "N ms", text)


class CheckTable(harness.LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if WIN32:
            # The event source as the MSI registers it, in this session's prefix.
            cls.register_event_source(harness.native_path(harness.LAUNCHER_BINARY))

    @classmethod
    def wine(cls, *args):
        subprocess.run(["wine"] + list(args), env=cls.session._wine_env(with_display=False), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    @classmethod
    def register_event_source(cls, message_file):
        cls.wine("reg", "add", EVENT_SOURCE_KEY, "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d", message_file,
                 "/f")
        cls.wine("reg", "add", EVENT_SOURCE_KEY, "/v", "TypesSupported", "/t", "REG_DWORD", "/d", "7", "/f")

    def setUp(self):
        if not WIN32 and not harness.CAN_REPLACE_DEV_LOG:
            self.skipTest("POSIX events are caught as root only (unshare -m, an overlay on /dev)")
        self.marker = os.path.join(harness.scratch_root(), "client-started-%s.json" % self.id().rsplit(".", 1)[-1])

    def folder(self, port, **settings):
        values = dict(close_user=USER, close_password=PASSWORD)
        values.update(settings)
        folder = harness.LauncherDir(port=port, **values).create()
        self.addCleanup(folder.remove)
        shutil.copy2(CHECK_BINARY, folder.path)
        return folder

    def check(self, folder, *args, dev_log="catch"):
        program = os.path.join(folder.path, os.path.basename(CHECK_BINARY))
        run = self.session.run(program, args=args, cwd=folder.path, timeout=120,
                               env={"QV_FAKE_CLIENT_LOG": harness.native_path(self.marker)},
                               dev_log=None if WIN32 else dev_log)
        self.assertFalse(run.timed_out, run)
        self.assertEqual(run.stderr_text, "", run)
        self.assertEqual(run.boxes, [], run)
        self.assertEqual(run.events, [], run)
        self.assertFalse(os.path.exists(self.marker), "the client was started")
        output = run.stdout_text
        for secret in (PASSWORD, USER):
            self.assertNotIn(secret, output)
        return run

    def assert_pc(self, folder, code, verdicts, findings=None, agent=None, dev_log="catch"):
        """Runs the check with lines and with --json; `findings` maps a check to
        a regular expression its finding must match."""
        lines = self.check(folder, dev_log=dev_log)
        as_json = self.check(folder, "--json", dev_log=dev_log)
        parsed, summary = parse_lines(lines.stdout_text)
        self.assertEqual(lines.code, code, lines.stdout_text)
        self.assertEqual([name for name, *_ in parsed], CHECKS, lines.stdout_text)
        self.assertEqual(" ".join(verdict for _, verdict, *_ in parsed), verdicts, lines.stdout_text)
        for name, verdict, finding, todo in parsed:
            self.assertEqual(todo is not None, verdict == "fail", (name, lines.stdout_text))
        failed = [name for name, verdict, *_ in parsed if verdict == "fail"]
        self.assertTrue(summary.endswith("exit code %d" % code), summary)
        if not failed:
            self.assertEqual(summary, "all 7 checks passed; exit code 0")
        else:
            self.assertTrue(summary.startswith("%d failed (%s)" % (len(failed), ", ".join(failed))), summary)
        for name, pattern in (findings or {}).items():
            found = [finding for n, _, finding, _ in parsed if n == name][0]
            self.assertRegex(found, pattern)

        self.assertEqual(as_json.code, code)
        self.assertEqual(as_json.stdout_text.count("\n"), 1, as_json.stdout_text)
        report = json.loads(as_json.stdout_text)
        self.assertEqual(report["version"], "1.0.0")
        self.assertRegex(report["source_revision"], r"^[0-9a-f]{40}$|^unknown$|^[A-Za-z0-9._+/-]+$")
        self.assertEqual(report["exit_code"], code)
        self.assertEqual([check["name"] for check in report["checks"]], CHECKS)
        for (name, verdict, finding, todo), entry in zip(parsed, report["checks"]):
            self.assertEqual(report[name], verdict)
            self.assertEqual((entry["result"], timeless(entry["finding"]), entry.get("to_do")),
                             (verdict, timeless(finding), todo))
        flat = {key: value for key, value in report.items() if key != "checks"}
        self.assertTrue(all(not isinstance(value, (dict, list)) for value in flat.values()), flat)

        if agent is not None:
            self.assertNotIn("POST", [request.method for request in agent.requests()])
        return report

    def test_all_good(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            folder = self.folder(agent.port)
            report = self.assert_pc(folder, 0, "ok ok ok ok ok ok ok", {
                "settings": r": sets scheme, host, port, info_path, close_path, close_user, close_password$",
                "agent": r"^https://127\.0\.0\.1:%d/info answered 200 in \d+ ms over TLS 1\.2$" % agent.port,
                "trust": r"^no pin; presented %s$" % re.escape(agent_certificate_sha256(agent)),
            }, agent=agent)
            self.assertEqual(report["agent_cert_sha256"], agent_certificate_sha256(agent))
            # One info request a run, nothing else.
            self.assertEqual([(r.method, r.target) for r in agent.requests()], [("GET", "/info")] * 2)

    def test_tls_version_as_negotiated(self):
        for version in ("1.0", "1.1"):
            with self.subTest(version), harness.Agent("--tls", version, client_path=harness.client_program()) as agent:
                run = self.check(self.folder(agent.port))
                self.assertEqual(run.code, 0, run.stdout_text)
                self.assertRegex(run.stdout_text, r"\n\[ ok \] agent +https://\S+ answered 200 in \d+ ms over TLS %s\n"
                                 % re.escape(version))

    def test_agent_stopped(self):
        agent = harness.Agent(client_path=harness.client_program()).start()
        agent.stop()
        folder = self.folder(agent.port)
        report = self.assert_pc(folder, 2, "ok fail skip skip skip ok ok", {
            "agent": r"^https://127\.0\.0\.1:%d/info: error trying to connect: .*, after \d+ ms$" % agent.port,
        }, agent=agent)
        self.assertIsNone(report["agent_cert_sha256"])
        self.assertEqual(report["checks"][1]["to_do"], "start the agent, or correct host and port in the settings file")

    def test_pin_of_another_certificate(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            presented = agent_certificate_sha256(agent)
            other = ("00" if not presented.startswith("00") else "11") + presented[2:]
            folder = self.folder(agent.port, agent_cert_sha256=other)
            report = self.assert_pc(folder, 4, "ok ok fail skip skip ok ok", {
                "agent": r"^127\.0\.0\.1:%d reached in \d+ ms over TLS 1\.2; not asked \(see trust\)$" % agent.port,
                "trust": r"^not the pinned certificate; presented %s$" % re.escape(presented),
            }, agent=agent)
            self.assertEqual(report["agent_cert_sha256"], presented)
            self.assertEqual(agent.requests(), [])
        # The printed digest is one the setting takes: pinned, the same PC passes trust.
        with harness.Agent(client_path=harness.client_program()) as agent:
            folder = self.folder(agent.port, agent_cert_sha256=presented)
            self.assert_pc(folder, 0, "ok ok ok ok ok ok ok",
                           {"trust": r"^the pinned certificate, %s$" % re.escape(presented)}, agent=agent)

    def test_agent_not_a_service(self):
        # Under wine no owner of a Linux process's socket can be found, which
        # counts as not a service; on POSIX the agent runs as nobody.
        if not WIN32 and not CAN_SWITCH_USER:
            self.skipTest("POSIX as root: an agent of nobody")
        with harness.Agent(client_path=harness.client_program(), user=None if WIN32 else "nobody") as agent:
            folder = self.folder(agent.port, agent_account="service")
            report = self.assert_pc(folder, 4, "ok ok fail skip skip ok ok", {
                "agent": r"^127\.0\.0\.1:%d accepts connections in \d+ ms; not asked \(see trust\)$" % agent.port,
                "trust": r"^the agent at 127\.0\.0\.1:%d does not run as a system service" % agent.port,
            }, agent=agent)
            self.assertIsNone(report["agent_cert_sha256"])
            self.assertEqual(agent.requests(), [])

    def test_document_without_a_record(self):
        with harness.Agent(document={"client": {"Other": {}}}) as agent:
            folder = self.folder(agent.port)
            self.assert_pc(folder, 8, "ok ok ok fail skip ok ok", agent=agent)

    def test_client_path_that_names_no_program(self):
        scratch = os.path.join(harness.scratch_root(), "clients")
        os.makedirs(scratch, exist_ok=True)
        folder_path = os.path.join(scratch, "a folder")
        os.makedirs(folder_path, exist_ok=True)
        not_executable = os.path.join(scratch, "not-executable")
        shutil.copy2(harness.built_program("qv_fake_client"), not_executable)
        os.chmod(not_executable, stat.S_IRUSR | stat.S_IWUSR)
        # Executable, but neither ELF nor #!: the launcher's start would fail
        # with "Exec format error".
        no_program = os.path.join(scratch, "no-program")
        with open(no_program, "wb") as f:
            f.write(b"echo not a program\n")
        os.chmod(no_program, stat.S_IRWXU)
        no_interpreter = os.path.join(scratch, "no-interpreter")
        with open(no_interpreter, "wb") as f:
            f.write(b"#!/opt/missing/interpreter -x\necho never\n")
        os.chmod(no_interpreter, stat.S_IRWXU)
        # On Windows a file is a program whatever its mode bits.
        rows = [("nothing", os.path.join(scratch, "missing"), 16, r": .*\(os error \d+\)$"),
                ("a folder", folder_path, 16, r" is a folder, not a program$"),
                ("a file without execute bit", not_executable, 0 if WIN32 else 16,
                 r", an existing file$" if WIN32 else r" cannot be executed by this user: "),
                ("a file that is no program", no_program, 0 if WIN32 else 16,
                 r", an existing file$" if WIN32 else r" is neither an ELF program nor a #! script$"),
                ("a script whose interpreter is missing", no_interpreter, 0 if WIN32 else 16,
                 r", an existing file$" if WIN32 else
                 r' names the interpreter "/opt/missing/interpreter", which is no program this user can start$')]
        for name, path, code, pattern in rows:
            with self.subTest(name), harness.Agent(client_path=harness.native_path(path)) as agent:
                folder = self.folder(agent.port)
                verdicts = "ok ok ok ok %s ok ok" % ("ok" if code == 0 else "fail")
                report = self.assert_pc(folder, code, verdicts, {"client": pattern}, agent=agent)
                if code:
                    self.assertEqual(report["checks"][4]["to_do"],
                                     "install the examination client or correct the agent's record")

    def test_client_path_with_a_nul(self):
        # The system's calls would stop at the NUL and find the file before it;
        # the launcher refuses the whole path, and so does the check.
        path = harness.native_path(harness.client_program())
        with harness.Agent(document={"client": {"Install": {"path": path + "\u0000x"}}}) as agent:
            report = self.assert_pc(self.folder(agent.port), 16, "ok ok ok ok fail ok ok",
                                    {"client": r" holds a NUL character, which no path can$"}, agent=agent)
            self.assertEqual(report["checks"][4]["to_do"],
                             "install the examination client or correct the agent's record")

    def test_no_data_folder(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            folder = harness.LauncherDir(port=agent.port, data=False).create()
            self.addCleanup(folder.remove)
            shutil.copy2(CHECK_BINARY, folder.path)
            self.assert_pc(folder, 32, "ok ok ok ok ok fail ok", {"data": r"^not found: .*data\"$"}, agent=agent)
            # --config as in a shortcut: an absolute folder that exists passes.
            run = self.check(folder, "--config", harness.native_path(harness.scratch_root()))
            self.assertEqual(run.code, 0, run.stdout_text)

    def test_settings_file_that_is_not_json(self):
        text = '{"port": 4431, "close_user": "%s", "close_password": "%s", oops}' % (USER, PASSWORD)
        with harness.Agent(client_path=harness.client_program()) as agent:
            folder = harness.LauncherDir(settings_text=text).create()
            self.addCleanup(folder.remove)
            shutil.copy2(CHECK_BINARY, folder.path)
            report = self.assert_pc(folder, 1, "fail skip skip skip skip ok ok", {
                "settings": r"^agent settings file .*quorvexdemo\.json\": line 1, column \d+: ",
            })
            self.assertEqual(agent.requests(), [])
        self.assertNotIn("4431", json.dumps(report))

    def test_no_event_receiver(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            folder = self.folder(agent.port)
            if WIN32:
                self.wine("reg", "delete", EVENT_SOURCE_KEY, "/f")
                self.addCleanup(self.register_event_source, harness.native_path(harness.LAUNCHER_BINARY))
                pattern = r"^the event source quorvexdemo is not registered"
                self.assert_pc(folder, 64, "ok ok ok ok ok ok fail", {"events": pattern}, agent=agent)
            else:
                self.assert_pc(folder, 64, "ok ok ok ok ok ok fail", {"events": r"^nothing receives at /dev/log: "},
                               agent=agent, dev_log="missing")


@unittest.skipIf(WIN32 or not harness.CAN_REPLACE_DEV_LOG, "POSIX as root: a mount namespace without /proc")
# The sanitizers' own leak check stops a program that finds no /proc.
@unittest.skipIf(not WIN32 and test_posix_binary.build_setting("QUORVEX_SANITIZE") == "ON", "a sanitizer build")
class NoProcFileSystem(harness.LauncherTestCase):
    def test_without_its_own_program_path_the_check_still_reports(self):
        # Started through PATH where /proc is missing, the launcher's look
        # beside its program is the fatal stop (and its event); the check
        # reports the data folder instead and still gives its one line.
        folder = tempfile.mkdtemp(dir=harness.scratch_root())
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy2(CHECK_BINARY, folder)
        script = 'umount -l /proc && cd / && PATH="$1:$PATH" exec quorvexdemo-check --json'
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", folder],
                              capture_output=True, timeout=120)
        self.assertNotEqual(done.returncode, 101, done.stderr)
        lines = done.stdout.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 1, done)
        report = json.loads(lines[0])
        self.assertEqual(report["data"], "fail", report)
        self.assertEqual(report["exit_code"], done.returncode)


class CheckCommandLine(harness.LauncherTestCase):
    def test_help_version_and_usage(self):
        for args, code, out, err in [
                (["--version"], 0, "quorvexdemo-check 1.0.0\n", ""),
                (["-V"], 0, "quorvexdemo-check 1.0.0\n", ""),
                (["--bogus"], 128, "",
                 'quorvexdemo-check: unknown argument "--bogus"\nusage: quorvexdemo-check [--config DIR] [--json]\n'),
                (["-c"], 128, "", "quorvexdemo-check: -c needs a directory\n"
                                  "usage: quorvexdemo-check [--config DIR] [--json]\n")]:
            with self.subTest(args):
                run = self.session.run(CHECK_BINARY, args=args, timeout=120)
                self.assertEqual((run.code, run.stdout_text, run.stderr_text), (code, out, err), run)
        run = self.session.run(CHECK_BINARY, args=["--help"], timeout=120)
        self.assertEqual(run.code, 0)
        self.assertTrue(run.stdout_text.startswith("usage: quorvexdemo-check [--config DIR] [--json]\n"), run)


if __name__ == "__main__":
    unittest.main()
