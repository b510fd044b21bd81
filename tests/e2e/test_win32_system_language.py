"""System error texts in the system's language: under a Chinese locale the
close-failure line carries the system's Chinese text for the refused
connection, as every other dialog on that machine would."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
ENGLISH = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def has_cjk(text):
    return any("\u4e00" <= c <= "\u9fff" for c in text)


class SystemLanguageTest(harness.LauncherTestCase):
    client = harness.client_program()

    def close_failure(self, locale):
        with harness.Agent("--stop-after", "1", client_path=self.client) as agent:
            with harness.LauncherDir(port=agent.port) as folder:
                env = dict(locale, QUORVEX_DEMO="demo.vekr")
                run = self.run_launcher(folder, env=env, timeout=60)
            url = agent.url(harness.CLOSE_PATH)
        self.assertEqual((run.code, run.boxes), (0, []), run)
        stderr = run.stderr.decode("utf-8")
        prefix = "close failure: %s: error trying to connect: " % url
        self.assertTrue(stderr.startswith(prefix) and stderr.endswith(" (os error 10061)\n"), stderr)
        return stderr[len(prefix):-len(" (os error 10061)\n")]

    def test_refused_close_in_the_users_language(self):
        chinese = self.close_failure(CHINESE)
        english = self.close_failure(ENGLISH)
        self.assertTrue(has_cjk(chinese), chinese)
        self.assertFalse(has_cjk(english), english)
        self.assertNotEqual(chinese, english)


if __name__ == "__main__":
    unittest.main()
