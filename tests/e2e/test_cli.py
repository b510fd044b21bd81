"""The launcher's command line through its real streams: help, version and
the parser's errors end the run before anything else happens."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WIN32 = harness.IS_WIN32
PROGRAM = harness.LAUNCHER_BINARY
# The file name as typed is what usage lines show.
SHOWN = os.path.basename(PROGRAM)

# The one copy of the help screen, which the parser's unit test compares with too.
with open(os.path.join(harness.SOURCE_DIR, "tests", "cli", "help.txt"), encoding="utf-8") as _help:
    HELP = _help.read().replace("{program}", SHOWN)
VERSION = "quorvexdemo 1.0.0\n"


def error_text(sentence, usage, suggestion=None):
    text = "error: %s\n" % sentence
    if suggestion:
        text += "\tDid you mean --%s?\n" % suggestion
    return text + "\nUSAGE:\n    %s %s\n\nFor more information try --help\n" % (SHOWN, usage)


def unexpected(word):
    return "Found argument '%s' which wasn't expected, or isn't valid in this context" % word


def run(*args, argv0=None):
    env = dict(os.environ, WINEDEBUG="-all")
    if WIN32:
        command = ["wine", PROGRAM] + list(args)
        executable = None
    else:
        command = [argv0 or PROGRAM] + list(args)
        executable = PROGRAM
    done = subprocess.run(command, executable=executable, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=180)
    return done.returncode, done.stdout, done.stderr


class HelpAndVersion(unittest.TestCase):
    def check_stdout(self, args, expected):
        code, out, err = run(*args)
        self.assertEqual((code, out.decode("utf-8"), err), (0, expected, b""), args)

    def test_help(self):
        for args in (["--help"], ["-h"], ["--config", "--help"], ["-h", "--bogus"]):
            self.check_stdout(args, HELP)

    def test_version(self):
        for args in (["--version"], ["-V"], ["--config", "--version"], ["-Vx"]):
            self.check_stdout(args, VERSION)


class Errors(unittest.TestCase):
    def check_stderr(self, args, expected):
        code, out, err = run(*args)
        self.assertEqual((code, out, err.decode("utf-8")), (1, b"", expected), args)

    def test_unknown_long_option_with_suggestion(self):
        self.check_stderr(["--confg"], error_text(unexpected("--confg"), "--config <config>", "config"))
        self.check_stderr(["--hepl"], error_text(unexpected("--hepl"), "--help", "help"))

    def test_unknown_words(self):
        self.check_stderr(["--zzz=1"], error_text(unexpected("--zzz"), "[OPTIONS]"))
        self.check_stderr(["--config", "-x"], error_text(unexpected("-x"), "--config <config>"))
        self.check_stderr(["--", "data"], error_text(unexpected("data"), "[OPTIONS]"))

    def test_missing_and_repeated_value(self):
        self.check_stderr(["--config"], error_text(
            "The argument '--config <config>' requires a value but none was supplied", "--config <config>"))
        self.check_stderr(["-c", "a", "--config=b"], error_text(
            "The argument '--config <config>' was provided more than once, but cannot be used multiple times",
            "--config <config>"))


@unittest.skipIf(WIN32, "argument bytes and the typed program word are POSIX notions")
class PosixWords(unittest.TestCase):
    def test_program_name_as_typed(self):
        code, out, _ = run("--help", argv0="/somewhere/else/typed-name")
        self.assertEqual(code, 0)
        self.assertIn("USAGE:\n    typed-name [OPTIONS]\n", out.decode("utf-8"))

    def test_config_value_not_unicode_is_a_fatal_stop(self):
        code, out, err = run(b"--config=\xff")
        self.assertEqual((code, out), (101, b""))
        self.assertIn(b"unexpected invalid UTF-8 code point", err)

    def test_unexpected_word_not_unicode_is_shown_lossily(self):
        code, out, err = run(b"d\xffta")
        self.assertEqual((code, out), (1, b""))
        self.assertIn("Found argument 'd\ufffdta' which".encode("utf-8"), err)


if __name__ == "__main__":
    unittest.main()
