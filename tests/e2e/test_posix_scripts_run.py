"""scripts/run as a new user runs it: again and again from the same folder, two
at once in the same folder, and with the agent's port held by a program that
accepts and never answers. Each run ends with the launcher's exit code 0 and
lists its own two requests."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "run")
REQUESTS = ["GET /info HTTP/1.1", "POST %s HTTP/1.1" % harness.CLOSE_PATH]


class ScriptsRun(unittest.TestCase):

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="agent-run-", dir=harness.scratch_root())
        # A port of this test's own in place of 9002, which other tests and
        # programs on the machine may hold.
        self.port = harness.free_port()

    def start_script(self):
        env = dict(os.environ, QV_RUN_BUILD_DIR=harness.BUILD_DIR, QV_RUN_DIR=self.run_dir,
                   QV_RUN_PORT=str(self.port))
        env.pop("DISPLAY", None)
        return subprocess.Popen([SCRIPT], cwd=harness.SOURCE_DIR, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @staticmethod
    def finish(script):
        # A backstop only: the launcher's exchanges and the script's waits have limits of their own.
        out, err = script.communicate(timeout=300)
        return subprocess.CompletedProcess(script.args, script.returncode, out, err)

    def run_script(self):
        return self.check(self.finish(self.start_script()))

    def check(self, done):
        self.assertEqual(done.returncode, 0, done)
        self.assertIn("== launcher exit code: 0\n", done.stdout, done)
        listed = done.stdout.split("== requests the agent received:\n", 1)[1]
        self.assertEqual([line.strip() for line in listed.splitlines()], REQUESTS, done)
        port = int(re.search(r"^== development agent on https://127\.0\.0\.1:(\d+)$", done.stdout, re.M).group(1))
        # The script stopped its agent: nothing listens there any more.
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0, done)
        return port, done

    def test_runs_in_a_row_each_see_their_own_agent(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                port, _ = self.run_script()
                self.assertEqual(port, self.port)

    def test_two_runs_at_once_in_one_folder_each_see_their_own_agent(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                scripts = [self.start_script() for _ in range(2)]
                for done in [self.finish(script) for script in scripts]:
                    self.check(done)

    def test_a_port_held_by_a_silent_listener_is_passed_over(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.port))
            holder.listen(8)  # never accepted, never answered
            for attempt in ("first", "after an earlier run"):
                with self.subTest(attempt):
                    port, done = self.run_script()
                    self.assertNotEqual(port, self.port, done)
                    self.assertIn("== port %d is taken" % self.port, done.stdout, done)
        # And the held port is taken again once it is free.
        port, _ = self.run_script()
        self.assertEqual(port, self.port)


if __name__ == "__main__":
    unittest.main()
