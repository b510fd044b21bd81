"""Streams whose reader has gone: the parser's texts keep their exit codes,
and a console line that cannot be written names the driver's own line."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def source_line_of(path, text):
    with open(os.path.join(harness.SOURCE_DIR, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError("%s not in %s" % (text, path))


class GoneReaders(harness.LauncherTestCase):
    client = harness.client_program()

    def run_with_gone(self, stream, args, port=None):
        read_end, write_end = os.pipe()
        os.close(read_end)
        with os.fdopen(write_end, "wb") as gone, harness.LauncherDir(port=port) as folder:
            return self.run_launcher(folder, args=args, env={"QUORVEX_DEMO": "demo.vekr"}, **{stream: gone})

    def test_parser_texts_keep_their_exit_codes(self):
        cases = [
            ("stdout", ["--version"], 0),
            ("stdout", ["--help"], 0),
            ("stderr", ["--bogus"], 1),
            ("stderr", ["--config"], 1),
        ]
        for stream, args, code in cases:
            with self.subTest(stream=stream, args=args):
                run = self.run_with_gone(stream, args, port=harness.free_port())
                other = run.stderr if stream == "stdout" else run.stdout
                self.assertEqual((run.code, other, run.boxes), (code, b"", []), run)

    def test_failed_path_line_names_the_drivers_line(self):
        with harness.Agent(client_path=self.client) as agent:
            run = self.run_with_gone("stdout", [], port=agent.port)
        self.assertEqual(run.code, 101, run)
        first = run.stderr_text.splitlines()[0]
        match = re.search(r", (src/[^:]+):(\d+):(\d+)$", first)
        self.assertTrue(match, first)
        line = source_line_of("src/main/launcher.cpp", "Stream::Out, quote_text(info")
        self.assertEqual((match.group(1), int(match.group(2))), ("src/main/launcher.cpp", line), first)


if __name__ == "__main__":
    unittest.main()
