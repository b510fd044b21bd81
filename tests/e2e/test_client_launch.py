"""The second half of a run end to end: the stage, the client program as the
fake client sees it, the status line and the close notice."""
import json
import ntpath
import os
import posixpath
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CLOSE = harness.CLOSE_PATH
# The launcher's caller must not decide the stage for these tests.
CLEAN_ENV = {"QUORVEX_DEMO": None, "STAGE": None, "QUORVEX_APP": None, "QV_FAKE_CLIENT_EXIT": None,
             "QV_FAKE_CLIENT_SIGNAL": None, "QV_FAKE_CLIENT_SLEEP_MS": None}


def quoted(text):
    # Enough of the quoted form for the paths and values these tests use.
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'") + '"'


def fake_client():
    built = os.path.join(harness.BUILD_DIR, "qv_fake_client" + harness.EXE_SUFFIX)
    if not os.path.exists(built):
        raise unittest.SkipTest("qv_fake_client is not built")
    return built


class Launch:
    """One run of the launcher with the agent and the fake client."""

    def __init__(self, run, requests, client_log, data_dir):
        self.run = run
        self.requests = requests
        self.client = client_log
        self.data_dir = data_dir

    @property
    def targets(self):
        return [(r.method, r.target) for r in self.requests]


class ClientLaunch(harness.LauncherTestCase):

    def launch(self, client=None, env=None, args=(), data=True, expected_requests=2):
        client = harness.native_path(fake_client()) if client is None else client
        scratch = tempfile.mkdtemp(prefix="client-", dir=harness.scratch_root())
        log = os.path.join(scratch, "client.json")
        full_env = dict(CLEAN_ENV, QV_FAKE_CLIENT_LOG=harness.native_path(log))
        full_env.update(env or {})
        try:
            with harness.Agent(client_path=client) as agent, \
                    harness.LauncherDir(port=agent.port, data=data) as folder:
                run = self.run_launcher(folder, args=[a(folder) if callable(a) else a for a in args],
                                        env=full_env)
                requests = agent.wait_requests(expected_requests, timeout=5)
                client_log = None
                if os.path.exists(log):
                    with open(log, encoding="utf-8") as f:
                        client_log = json.load(f)
                return Launch(run, requests, client_log, folder.native(folder.data_dir))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def assert_ran(self, launch, stage_line, status, stage_value):
        run = launch.run
        client = launch.client
        self.assertIsNotNone(client, run)
        expected = quoted(self.client_path) + "\n"
        expected += stage_line + "status: " + status + "\n"
        self.assertEqual((run.code, run.stdout_text, run.stderr, run.boxes), (0, expected, b"", []), run)
        self.assertEqual(client["argv"][1:], ["-datadir", launch.data_dir, "--disable-ha"])
        self.assertEqual(client["quorvex_app"], stage_value)
        self.assertEqual(launch.targets, [("GET", "/info"), ("POST", CLOSE)])

    def setUp(self):
        self.client_path = harness.native_path(fake_client())

    def test_normal_run(self):
        launch = self.launch()
        self.assert_ran(launch, "stage: None\n", "exit code: 0", "demo.vekr")
        # Working directory and streams are the launcher's own.
        native = ntpath if harness.IS_WIN32 else posixpath
        self.assertEqual(launch.client["cwd"].rstrip("\\/"), native.dirname(launch.data_dir))
        apps = [e for e in launch.client["environment"] if e.upper().startswith("QUORVEX_APP=")]
        self.assertEqual(apps, ["QUORVEX_APP=demo.vekr"])

    def test_stage_variables(self):
        cases = [
            ("QUORVEX_DEMO set", {"QUORVEX_DEMO": "demo.other", "STAGE": "ignored"}, "", "demo.other"),
            ("QUORVEX_DEMO empty", {"QUORVEX_DEMO": ""}, "", ""),
            ("QUORVEX_DEMO Chinese", {"QUORVEX_DEMO": "演示"}, "", "演示"),
            ("STAGE set", {"STAGE": "exam 1"}, 'stage: Some("exam 1")\n', "demo.vekr"),
            ("STAGE empty", {"STAGE": ""}, 'stage: Some("")\n', "demo.vekr"),
            ("QUORVEX_APP of the caller replaced", {"QUORVEX_APP": "old"}, "stage: None\n", "demo.vekr"),
        ]
        for name, env, line, value in cases:
            with self.subTest(name):
                self.assert_ran(self.launch(env=env), line, "exit code: 0", value)

    def test_client_exit_status_does_not_change_the_outcome(self):
        cases = [("exit code 3", {"QV_FAKE_CLIENT_EXIT": "3"}, "exit code: 3")]
        if harness.IS_WIN32:
            cases.append(("exception code", {"QV_FAKE_CLIENT_EXIT": "0xc0000005"}, "exit code: 0xc0000005"))
        else:
            cases.append(("killed by a signal", {"QV_FAKE_CLIENT_SIGNAL": "9"}, "signal: 9 (SIGKILL)"))
        for name, env, status in cases:
            with self.subTest(name):
                self.assert_ran(self.launch(env=env), "stage: None\n", status, "demo.vekr")

    def test_waits_for_the_client_before_the_close_notice(self):
        launch = self.launch(env={"QV_FAKE_CLIENT_SLEEP_MS": "1500"})
        self.assert_ran(launch, "stage: None\n", "exit code: 0", "demo.vekr")
        self.assertGreaterEqual(launch.run.elapsed, 1.5, launch.run)

    def test_data_directory_with_spaces(self):
        names = ["my data"]
        if harness.IS_WIN32:
            # Given with a trailing backslash, which must survive the child's
            # command-line splitting.
            names.append("my data\\")
        for name in names:
            with self.subTest(name):
                def config(folder, name=name):
                    os.makedirs(os.path.join(folder.path, "my data"), exist_ok=True)
                    return folder.native(os.path.join(folder.path, "my data")) + name[len("my data"):]
                launch = self.launch(args=["--config", config], data=False)
                self.assertIsNotNone(launch.client, launch.run)
                given = launch.client["argv"][2]
                self.assertEqual(launch.client["argv"][1:], ["-datadir", given, "--disable-ha"])
                self.assertTrue(given.endswith(name), given)
                if harness.IS_WIN32:
                    self.assertIn(' -datadir "%s%s" --disable-ha' % (
                        given.rstrip("\\"), "\\\\" if name.endswith("\\") else ""),
                        launch.client["command_line"])
                self.assertEqual(launch.run.code, 0, launch.run)

    @unittest.skipUnless(harness.IS_WIN32, "the .exe step is Windows's")
    def test_program_path_without_exe(self):
        without = self.client_path[:-len(".exe")]
        self.client_path = without
        launch = self.launch(client=without)
        self.assert_ran(launch, "stage: None\n", "exit code: 0", "demo.vekr")
        self.assertEqual(launch.client["argv"][0], without + ".exe")

    @unittest.skipUnless(harness.IS_WIN32, "names are case-insensitive on Windows only")
    def test_mixed_case_variable_reaches_the_child_upper_cased(self):
        launch = self.launch(env={"Qv_Mixed_Case": "1", "QV_FAKE_CLIENT_QUERY": "qv_mixed_case"})
        self.assert_ran(launch, "stage: None\n", "exit code: 0", "demo.vekr")
        self.assertIn("QV_MIXED_CASE=1", launch.client["environment"])
        self.assertNotIn("Qv_Mixed_Case=1", launch.client["environment"])
        self.assertEqual(launch.client["query"], "1")

    def test_missing_program_is_a_fatal_stop_without_close_notice(self):
        missing = harness.native_path(os.path.join(harness.scratch_root(), "no_such_client" + harness.EXE_SUFFIX))
        self.client_path = missing
        launch = self.launch(client=missing, expected_requests=1)
        run = launch.run
        self.assertEqual(run.code, 101, run)
        self.assertEqual(run.stdout_text, quoted(missing) + "\nstage: None\n", run)
        self.assertIn('failed to execute quorvex: Os { code: 2, kind: NotFound, message: "', run.stderr_text)
        self.assertEqual(run.boxes, [], run)
        self.assertIsNone(launch.client)
        self.assertEqual(launch.targets, [("GET", "/info")])

    @unittest.skipIf(harness.IS_WIN32, "a file's format is the loader's concern on Linux")
    def test_file_that_is_no_program_is_a_fatal_stop_without_close_notice(self):
        cases = [("script without #!", b"echo shell-ran >&2\nexit 0\n"),
                 ("random bytes", random.Random(30).randbytes(512))]
        for name, content in cases:
            with self.subTest(name):
                scratch = tempfile.mkdtemp(prefix="not-a-program-", dir=harness.scratch_root())
                try:
                    path = os.path.join(scratch, "client")
                    with open(path, "wb") as f:
                        f.write(content)
                    os.chmod(path, 0o755)
                    self.client_path = path
                    launch = self.launch(client=path, expected_requests=1)
                finally:
                    shutil.rmtree(scratch, ignore_errors=True)
                run = launch.run
                self.assertEqual(run.code, 101, run)
                self.assertEqual(run.stdout_text, quoted(path) + "\nstage: None\n", run)
                self.assertIn('failed to execute quorvex: Os { code: 8, kind: Other, message: "Exec format error" }',
                              run.stderr_text)
                self.assertNotIn("shell-ran", run.stderr_text)
                self.assertEqual(launch.targets, [("GET", "/info")])


if __name__ == "__main__":
    unittest.main()
