"""The launcher started as a parent may leave it: SIGCHLD ignored, standard
descriptors closed, many descriptors open, one of them above the soft limit.
Every start ends as a normal run does, and the client gets 0, 1 and 2 only."""
import json
import os
import resource
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Runs between the harness and the launcher: sets up what the case asks for,
# then execs the launcher in its place.
STARTER = r"""
import json, os, resource, signal, sys
how = json.loads(sys.argv[1])
if how["ignore_sigchld"]:
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
if how["many"]:
    opened = [os.open("/dev/null", os.O_RDONLY) for _ in range(1000)]
    for fd in opened:
        os.set_inheritable(fd, True)
    os.dup2(opened[0], 5000)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
for fd in how["closed"]:
    os.close(fd)
os.execv(sys.argv[2], sys.argv[2:])
"""

CLIENT_TEXT = "client says: to stderr\n"


def fake_client():
    built = os.path.join(harness.BUILD_DIR, "qv_fake_client")
    if not os.path.exists(built):
        raise unittest.SkipTest("qv_fake_client is not built")
    return built


class Starts(harness.LauncherTestCase):

    def start(self, closed=(), ignore_sigchld=False, many=False):
        client = fake_client()
        scratch = tempfile.mkdtemp(prefix="starts-", dir=harness.scratch_root())
        log = os.path.join(scratch, "client.json")
        env = {"QUORVEX_DEMO": None, "STAGE": None, "QV_FAKE_CLIENT_EXIT": None, "QV_FAKE_CLIENT_SIGNAL": None,
               "QV_FAKE_CLIENT_SLEEP_MS": None, "QV_FAKE_CLIENT_LOG": log, "QV_FAKE_CLIENT_STDERR": CLIENT_TEXT}
        how = json.dumps({"closed": list(closed), "ignore_sigchld": ignore_sigchld, "many": many})
        try:
            with harness.Agent(client_path=client) as agent, harness.LauncherDir(port=agent.port) as folder:
                run = self.run_launcher(sys.executable, args=["-c", STARTER, how, folder.program], env=env,
                                        cwd=folder.path)
                targets = [r.target for r in agent.wait_requests(2, timeout=5)]
            client_log = None
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    client_log = json.load(f)
            return run, targets, client_log
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_every_start_ends_as_a_normal_run(self):
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] <= 5000:
            self.skipTest("the hard descriptor limit is too low for a descriptor at 5000")
        cases = [
            ("SIGCHLD ignored", dict(ignore_sigchld=True)),
            ("stdin and stdout closed", dict(closed=(0, 1))),
            ("stdin closed", dict(closed=(0,))),
            ("stdout closed", dict(closed=(1,))),
            ("stderr closed", dict(closed=(2,))),
            ("1000 descriptors and one at 5000, soft limit 1024", dict(many=True)),
        ]
        for name, how in cases:
            with self.subTest(name):
                closed = how.get("closed", ())
                run, targets, client = self.start(**how)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(targets, ["/info", harness.CLOSE_PATH], run)
                if 1 not in closed:
                    self.assertTrue(run.stdout_text.endswith("status: exit code: 0\n"), run)
                if 2 not in closed:
                    self.assertEqual(run.stderr_text, CLIENT_TEXT, run)
                self.assertIsNotNone(client, run)
                self.assertEqual(client["open_fds"], [], run)
                # What the launcher had nothing on, the client gets as /dev/null.
                for fd in range(3):
                    if fd in closed:
                        self.assertEqual(client["std_fds"][fd], "/dev/null", (fd, client["std_fds"]))
                    else:
                        self.assertIsNotNone(client["std_fds"][fd], (fd, client["std_fds"]))


if __name__ == "__main__":
    unittest.main()
