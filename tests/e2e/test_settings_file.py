"""A settings file the launcher cannot use: the error line, the 错误 box and
outcome 1, before the agent is asked; never a wait, never the password."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PASSWORD = "S3cretPW"
KNOWN = "(known: scheme, host, port, info_path, close_path, close_user, close_password, agent_cert_sha256, agent_account, log_every_run)"


def boxes(*shown):
    """Expected boxes, each (title, text): error boxes, on both targets."""
    return [(title, text, harness.ERROR_BOX_STYLE) for title, text in shown]


def quoted(text):
    # Enough of the quoted form for the ASCII texts these tests use.
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'") + '"'


class SettingsFileCase(harness.LauncherTestCase):
    def settings_path(self, folder):
        separator = "\\" if harness.IS_WIN32 else "/"
        return folder.native(folder.path) + separator + "quorvexdemo.json"

    def assert_problem(self, run, folder, problem):
        """The run ended on the settings problem `problem` (the text after the file's name)."""
        text = "agent settings file %s: %s" % (quoted(self.settings_path(folder)), problem)
        line = "error: Custom { kind: InvalidData, error: %s }\n" % quoted(text)
        self.assertEqual((run.code, run.stdout_text, run.stderr_text), (1, "", line), run)
        self.assertEqual(run.boxes, boxes(("错误", text)), run)
        for shown in [run.stdout_text, run.stderr_text] + [box.text or "" for box in run.boxes]:
            self.assertNotIn(PASSWORD, shown)


class BrokenFile(SettingsFileCase):
    def test_each_problem_ends_the_run_before_the_agent_is_asked(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            port = '"port": %d' % agent.port
            # Each file would reach the agent if the problem were let through.
            cases = [
                # Name and value swapped: the unknown member is named by its place.
                ('{%s, "%s": "close_password"}' % (port, PASSWORD), "line 1, column %d: unknown member %s" % (len(port) + 4, KNOWN)),
                ('{%s,\n "close_password": "%s",\n "close_user": 7}' % (port, PASSWORD),
                 'line 3, column 2: member "close_user" must be a string'),
                ('{"port": "nonsense", %s}' % port, 'line 1, column 2: member "port" must be an integer from 1 to 65535'),
                ('{%s, "close_password": "%s", %s}' % (port, PASSWORD, port),
                 'line 1, column %d: member "port" is given twice' % (len(port) + 34)),
                ('{%s, "close_password": %s}' % (port, PASSWORD), "line 1, column %d: not valid JSON" % (len(port) + 22)),
                ("\ufeff{%s}" % port, "line 1, column 1: byte-order mark; save the file as UTF-8 without one"),
                ('{%s}\0 "%s" {{{' % (port, PASSWORD), "line 1, column %d: NUL byte" % (len(port) + 3)),
                ('{%s} "%s"' % (port, PASSWORD), "line 1, column %d: data after the JSON object" % (len(port) + 4)),
            ]
            if harness.IS_WIN32:
                # Each run under wine takes seconds; the first cases show the path well enough.
                cases = cases[:3]
            for text, problem in cases:
                with self.subTest(text=text), harness.LauncherDir(settings_text=text) as folder:
                    run = self.run_launcher(folder, timeout=60)
                    self.assert_problem(run, folder, problem)
            self.assertEqual(agent.requests(), [])

    def test_help_and_version_still_answer(self):
        with harness.LauncherDir(settings_text='{"bogus": 1}') as folder:
            for word, start in (("--help", "quorvexdemo 1.0.0\nQuorvex demo launcher\n"),
                                ("--version", "quorvexdemo 1.0.0\n")):
                run = self.run_launcher(folder, args=[word])
                self.assertEqual((run.code, run.stderr, run.boxes), (0, b"", []), run)
                self.assertTrue(run.stdout_text.startswith(start), run)


class NotARegularFile(SettingsFileCase):
    def test_directory_is_refused(self):
        with harness.LauncherDir() as folder:
            os.unlink(os.path.join(folder.path, "quorvexdemo.json"))
            os.mkdir(os.path.join(folder.path, "quorvexdemo.json"))
            run = self.run_launcher(folder, timeout=60)
            self.assert_problem(run, folder, "is not a regular file")

    def test_fifo_is_refused_without_waiting(self):
        # Under wine too: there the FIFO is a pipe, no file on disk.
        with harness.LauncherDir() as folder:
            os.unlink(os.path.join(folder.path, "quorvexdemo.json"))
            os.mkfifo(os.path.join(folder.path, "quorvexdemo.json"))
            # An open that waited for a writer would never return: the run's
            # own time limit is the bound.
            run = self.run_launcher(folder, timeout=60)
            self.assertFalse(run.timed_out, run)
            self.assert_problem(run, folder, "is not a regular file")


class CertificatePin(SettingsFileCase):
    def test_pin_as_openssl_prints_it(self):
        with harness.Agent(client_path=harness.client_program()) as agent:
            # The command the README gives, on the agent's certificate file.
            printed = subprocess.run(
                ["openssl", "x509", "-in", os.path.join(agent.state_dir, "agent-cert.pem"), "-noout",
                 "-fingerprint", "-sha256"], check=True, capture_output=True, text=True).stdout.strip()
            pin = printed.split("=", 1)[1]
            self.assertRegex(pin, r"^[0-9A-F]{2}(:[0-9A-F]{2}){31}$")
            other = ("00" if not pin.startswith("00") else "11") + pin[2:]
            for name, value, accepted in [("as printed", pin, True), ("lower case", pin.lower(), True),
                                          ("another certificate's", other, False)]:
                with self.subTest(name), harness.LauncherDir(port=agent.port, agent_cert_sha256=value) as folder:
                    before = len(agent.requests())
                    run = self.run_launcher(folder, timeout=60)
                    made = [r.method for r in agent.requests()[before:]]
                    if accepted:
                        self.assertEqual((run.code, run.boxes), (0, []), run)
                        self.assertEqual(made, ["GET", "POST"], run)
                    else:
                        self.assertEqual(run.code, 1, run)
                        self.assertEqual([box.title for box in run.boxes], ["错误"], run)
                        self.assertIn("pinned SHA-256", run.boxes[0].text, run)
                        self.assertEqual(made, [], run)


if __name__ == "__main__":
    unittest.main()
