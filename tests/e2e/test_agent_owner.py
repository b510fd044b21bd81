"""agent_account "service": the launcher talks only to an agent whose end of the
connection belongs to a system service (POSIX: root). An agent of another
user gets no byte: no info request, no close notice, no credentials.

POSIX runs the development agent as root and as nobody (the tests run as
root). Under wine the owner of a Linux process's socket cannot be found (wine
reports owner PID 0 for every row), which the launcher must treat as not a
service; the accepting path needs a real Windows machine."""
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STAGE_ENV = {"QUORVEX_DEMO": "demo.vekr"}
CLOSE = harness.CLOSE_PATH
CAN_SWITCH_USER = not harness.IS_WIN32 and os.geteuid() == 0


def refusal(port):
    return "the agent at 127.0.0.1:%d does not run as a system service" % port


def refusal_line(port):
    return ('error: Custom { kind: Other, error: "%s" }\n' % refusal(port)).encode()


class AgentOwner(harness.LauncherTestCase):
    client = harness.client_program()

    def launch(self, port, env=None, **settings):
        with harness.LauncherDir(port=port, agent_account="service", **settings) as folder:
            return self.run_launcher(folder, env=dict(STAGE_ENV, **(env or {})))

    def assert_refused_before_any_byte(self, agent):
        # The agent saw the connection open and close, and never a TLS handshake.
        events = [e["event"] for e in agent.entries()]
        self.assertNotIn("tls", events, agent.entries())
        self.assertNotIn("request", events, agent.entries())

    def assert_info_refused(self, run, port):
        self.assertEqual((run.code, run.stdout, run.stderr), (1, b"", refusal_line(port)), run)
        self.assertEqual(run.boxes, [("错误", refusal(port), harness.ERROR_BOX_STYLE)], run)

    @unittest.skipUnless(harness.IS_WIN32, "wine only")
    def test_wine_cannot_name_the_owner_so_the_agent_is_refused(self):
        with harness.Agent(client_path=self.client) as agent:
            run = self.launch(agent.port)
        self.assert_info_refused(run, agent.port)
        self.assert_refused_before_any_byte(agent)

    @unittest.skipUnless(CAN_SWITCH_USER, "POSIX as root: agents of root and of nobody")
    def test_agent_of_root_is_accepted(self):
        with harness.Agent(client_path=self.client) as agent:
            run = self.launch(agent.port)
        expected = ('"%s"\nstatus: exit code: 0\n' % self.client).encode()
        self.assertEqual((run.code, run.stdout, run.stderr, run.boxes), (0, expected, b"", []), run)
        requests = agent.requests()
        self.assertEqual([(r.method, r.target) for r in requests], [("GET", "/info"), ("POST", CLOSE)])
        self.assertEqual(requests[1].header("authorization"), harness.basic_credentials("vek", "mek5093"))

    @unittest.skipUnless(CAN_SWITCH_USER, "POSIX as root: agents of root and of nobody")
    def test_agent_of_another_user_gets_no_info_request(self):
        for scheme in ("https", "http"):
            options = [] if scheme == "https" else ["--connection", "plain"]
            with self.subTest(scheme), harness.Agent(*options, client_path=self.client, user="nobody") as agent:
                run = self.launch(agent.port, scheme=scheme)
                self.assert_info_refused(run, agent.port)
                self.assertEqual(agent.requests(), [])
                self.assertEqual(len([e for e in agent.entries() if e["event"] == "connection"]), 1)
                if scheme == "https":
                    self.assert_refused_before_any_byte(agent)
                else:
                    # A plain agent logs whatever bytes it read: none.
                    self.assertEqual([e for e in agent.entries() if e["event"] == "raw" and e.get("data")], [])

    @unittest.skipUnless(CAN_SWITCH_USER, "POSIX as root: agents of root and of nobody")
    def test_close_notice_is_not_sent_to_an_agent_of_another_user(self):
        # Root's agent answers /info and goes; while the client runs, an agent
        # of nobody takes the same port and would receive the close notice.
        with harness.Agent(user="nobody") as warm:
            state = warm.state_dir  # its certificate, made once: the later start is quick
        # The client runs until the impostor listens, however long that takes.
        scratch = tempfile.mkdtemp(prefix="owner-", dir=harness.scratch_root())
        go = os.path.join(scratch, "go")
        client = os.path.join(scratch, "client")
        with open(client, "w") as f:
            f.write('#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.05; done\n' % go)
        os.chmod(client, 0o755)
        with harness.Agent("--stop-after", "1", client_path=client) as first:
            port = first.port
            result = {}

            def run_launcher():
                result["run"] = self.launch(port)
            launcher = threading.Thread(target=run_launcher)
            launcher.start()
            try:
                # It stops as it sends the /info reply, within that exchange's 30-second limit.
                first.proc.wait(60)
            finally:
                if first.running():
                    open(go, "w").close()
            self.assertFalse(first.running(), "the first agent did not stop after /info")
        with harness.Agent(port=port, user="nobody", state_dir=state) as impostor:
            open(go, "w").close()
            launcher.join()
            run = result["run"]
        self.assertEqual([r.target for r in first.requests()], ["/info"])
        self.assertEqual(impostor.requests(), [])
        self.assertEqual(len([e for e in impostor.entries() if e["event"] == "connection"]), 1, impostor.entries())
        self.assert_refused_before_any_byte(impostor)
        expected = ('"%s"\nstatus: exit code: 0\n' % client).encode()
        self.assertEqual((run.code, run.stdout, run.boxes), (0, expected, []), run)
        self.assertEqual(run.stderr, ("close failure: %s\n" % refusal(port)).encode(), run)

    @unittest.skipUnless(CAN_SWITCH_USER, "POSIX as root: agents of root and of nobody")
    def test_redirect_to_an_agent_of_another_user_is_refused(self):
        with harness.Agent(client_path=self.client, user="nobody") as impostor:
            target = "https://127.0.0.1:%d/elsewhere@307" % impostor.port
            with harness.Agent("--redirect", "%s=%s" % (CLOSE, target), client_path=self.client) as agent:
                run = self.launch(agent.port)
        expected = ('"%s"\nstatus: exit code: 0\n' % self.client).encode()
        self.assertEqual((run.code, run.stdout, run.boxes), (0, expected, []), run)
        self.assertEqual(run.stderr, ("close failure: %s\n" % refusal(agent.port)).encode(), run)
        self.assertEqual([r.method for r in agent.requests()], ["GET", "POST"])
        self.assertEqual(impostor.requests(), [])
        self.assert_refused_before_any_byte(impostor)


if __name__ == "__main__":
    unittest.main()
