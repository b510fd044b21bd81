"""The launcher's console streams as a user's setup leaves them: absent (started
from the desktop), or a pipe whose reader has gone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STAGE_ENV = {"QUORVEX_DEMO": "demo.vekr"}


class Streams(harness.LauncherTestCase):
    client = harness.client_program()

    def launch(self, agent_port, **kwargs):
        with harness.LauncherDir(port=agent_port) as folder:
            return self.run_launcher(folder, env=dict(STAGE_ENV), **kwargs)

    def launch_without_streams(self, agent_port):
        # Started as from the desktop: no standard handles at all.
        starter = harness.built_program("qv_no_streams")
        with harness.LauncherDir(port=agent_port) as folder:
            return self.run_launcher(starter, args=[harness.native_path(folder.program)], env=dict(STAGE_ENV))

    def test_without_streams_every_outcome_is_unchanged(self):
        with harness.Agent(client_path=self.client) as agent:
            run = self.launch_without_streams(agent.port)
            self.assertEqual((run.code, run.stdout, run.stderr, run.boxes), (0, b"", b"", []), run)
            self.assertEqual([r.target for r in agent.wait_requests(2, 10)], ["/info", harness.CLOSE_PATH])
        # The failure paths still show their boxes.
        run = self.launch_without_streams(harness.free_port())
        self.assertEqual((run.code, run.boxes), (5, [("错误", "请先安装Quorvex考试机", harness.ERROR_BOX_STYLE)]), run)
        with harness.Agent("--body", "html") as agent:
            run = self.launch_without_streams(agent.port)
        self.assertEqual((run.code, run.boxes), (1, [("错误", "failed to get agent info", harness.ERROR_BOX_STYLE)]),
                         run)

    def test_stdout_whose_reader_has_gone_is_a_fatal_stop(self):
        with harness.Agent(client_path=self.client) as agent:
            read_end, write_end = os.pipe()
            os.close(read_end)
            with os.fdopen(write_end, "wb") as gone:
                run = self.launch(agent.port, stdout=gone)
            # The path line is the first write; nothing runs after it.
            self.assertEqual(run.code, 101, run)
            self.assertEqual(run.boxes, [])
            first = run.stderr_text.splitlines()[0]
            self.assertTrue(first.startswith("thread 'main' stopped: failed printing to stdout: "), run)
            if not harness.IS_WIN32:
                self.assertIn("failed printing to stdout: Broken pipe (os error 32), ", first)
            requests = agent.requests()
        self.assertEqual([r.target for r in requests], ["/info"])


if __name__ == "__main__":
    unittest.main()
