"""tools/check_layers.py on small trees: each breach of the layering is found
with its file and line, and the allowed forms pass. The trees beside this file
(tests/layers/<rule>/) each break one rule; the others are written here."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("QV_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
CHECK = os.path.join(SOURCE_DIR, "tools", "check_layers.py")
sys.path.insert(0, os.path.dirname(CHECK))
import check_layers  # noqa: E402

TABLE = """# Architecture

| room | holds | may include |
|---|---|---|
| `base` | the ground | `base` |
| `notify` | lines and boxes | `base`, `notify` |
| `cli` | the parser | `base`, `notify` |
| `agent` | the protocol | `base`, `notify` |
| `main` | the entry | every room |

So includes point one way.
"""


PASSED = (0, "check_layers: every file and include of src/ keeps to ARCHITECTURE.md's layering\n")
FIXTURES = os.path.dirname(os.path.abspath(__file__))


def check(tree):
    result = subprocess.run([sys.executable, "-B", CHECK, tree], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


class CheckLayers(unittest.TestCase):
    def tree(self, files, table=TABLE):
        """A tree of ARCHITECTURE.md and the files ({path under src/: text})."""
        root = tempfile.mkdtemp(prefix="qv-layers-")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
            f.write(table)
        for room in ("base", "notify", "cli", "agent", "main"):
            os.makedirs(os.path.join(root, "src", room))
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_includes_the_table_allows_pass(self):
        root = self.tree({
            "base/text.h": "#pragma once\n#include <string>\n",
            "base/text.cpp": '#include "base/text.h"\n',
            "notify/box.cpp": '#include "notify/box.h"\n#include "base/text.h"\n',
            "cli/parse.cpp": '// #include "agent/x.h" in a comment is no include\n#include "notify/box.h"\n',
            "main/entry.cpp": '#include "agent/client.h"\n#include "cli/parse.h"\n#include "base/text.h"\n',
            "notify/box_win32.cpp": '#include "base/library_win32.h"\n',
            "base/version.h.in": "#pragma once\n",
        })
        self.assertEqual(check(root), PASSED)

    def test_each_forbidden_include_is_named_with_its_place(self):
        cases = [
            # (file, its text, the line the check gives)
            ("base/text.cpp", '#include "base/text.h"\n#include "notify/box.h"\n',
             'src/base/text.cpp:2: base includes "notify/box.h" of notify; base may include base only'),
            ("base/paths.cpp", '#include "main/launcher.h"\n',
             'src/base/paths.cpp:1: base includes "main/launcher.h" of main; base may include base only'),
            ("cli/parse.cpp", '  #  include "agent/settings.h"\n',
             'src/cli/parse.cpp:1: cli includes "agent/settings.h" of agent; cli may include base, cli, notify only'),
            ("agent/client.h", '#pragma once\n#include "cli/parse.h"\n',
             'src/agent/client.h:2: agent includes "cli/parse.h" of cli; agent may include agent, base, notify only'),
            ("main/entry.cpp", '#include "notify/notify_internal.h"\n',
             'src/main/entry.cpp:1: main includes "notify/notify_internal.h", internal to notify'),
            ("notify/box.cpp", '#include "base/library_win32.h"\n',
             'src/notify/box.cpp:1: includes the Windows-only "base/library_win32.h" from a file of both systems'),
            ("main/entry.cpp", '#include "json/json.h"\n',
             'src/main/entry.cpp:1: includes "json/json.h", which is in no room'),
            ("http/url.cpp", '#include "base/text.h"\n', "src/http: a room without a row in ARCHITECTURE.md's table"),
        ]
        for path, text, line in cases:
            with self.subTest(path=path, line=line):
                self.assertEqual(check(self.tree({path: text})), (1, line + "\n"))

    def test_every_breach_is_reported_not_only_the_first(self):
        root = self.tree({"base/a.cpp": '#include "cli/parse.h"\n#include "main/entry.h"\n',
                          "notify/b.cpp": '#include "agent/client.h"\n'})
        code, out = check(root)
        self.assertEqual(code, 1)
        self.assertEqual([line.split(":")[0] + ":" + line.split(":")[1] for line in out.splitlines()],
                         ["src/base/a.cpp:1", "src/base/a.cpp:2", "src/notify/b.cpp:1"])

    def test_a_table_that_cannot_be_read_is_an_error_of_its_own(self):
        unknown_room = TABLE.replace("| `cli` | the parser | `base`, `notify` |", "| `cli` | the parser | `nowhere` |")
        for table in ("# Architecture\n\nNo table.\n", unknown_room):
            with self.subTest(table=table[:40]):
                result = subprocess.run([sys.executable, "-B", CHECK, self.tree({}, table=table)],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn("ARCHITECTURE.md", result.stderr)

    def test_the_projects_table_is_read_as_written(self):
        table = check_layers.read_table(os.path.join(SOURCE_DIR, "ARCHITECTURE.md"))
        # The ground first, the top last, and every room's own row in between.
        self.assertEqual((list(table)[0], list(table)[-1]), ("base", "main"))
        self.assertEqual(table["base"], {"base"})
        self.assertIsNone(table["main"])
        self.assertEqual(set(table), {name for name in os.listdir(os.path.join(SOURCE_DIR, "src"))})


class CheckLayersOnFixtures(unittest.TestCase):
    """Each fixture tree breaks one rule; beside each breach sits the form the
    rule allows, which must not be reported."""

    BOTH_SYSTEMS = "in a file of both systems; a system's code goes in *_posix.cpp / *_win32.cpp"
    WIDE = 'includes "base/wide.h", which only *_win32.cpp files and base/os_string.cpp include'
    CASES = {
        "subfolder": [
            "src/loose.cpp: a file outside every room",
            "src/base/deep/x.cpp: a file in a folder inside a room; a room's files sit in src/<room>/ itself",
            'src/base/deep/x.cpp:1: base includes "main/launcher.h" of main; base may include base only',
            "src/notify/res/readme.txt: a file in a folder inside a room; a room's files sit in src/<room>/ itself",
            "src/notify/res/readme.txt: not a file of a room; a room holds .h, .cpp, .h.in files only",
        ],
        "other_suffix": [
            "src/base/text.inc: not a file of a room; a room holds .h, .cpp, .h.in files only",
        ],
        "bare_include": [
            'src/base/text.cpp:2: includes "text.h" without its room; a header is named as "<room>/text.h"',
        ],
        "angle_include": [
            'src/base/text.cpp:3: includes <main/launcher.h> of src/ as a system header; a room\'s header is included'
            ' as "main/launcher.h"',
            'src/base/text.cpp:4: includes <notify/box.h> of src/ as a system header; a room\'s header is included'
            ' as "notify/box.h"',
        ],
        "wide_header": [
            "src/notify/box.cpp:1: " + WIDE,
            "src/notify/box_posix.cpp:1: " + WIDE,
            "src/notify/box_win32.h:3: " + WIDE,
        ],
        "platform_conditional": [
            'src/base/text.cpp:6: "#if defined(_WIN32)" ' + BOTH_SYSTEMS,
            'src/base/text.cpp:8: "#elif defined(__APPLE__)" ' + BOTH_SYSTEMS,
            'src/base/text.h:1: "#ifndef QV_BASE_TEXT_H" guards a header; the headers use #pragma once',
            'src/base/version.h.in:3: "#ifdef QV_RELEASE" ' + BOTH_SYSTEMS,
        ],
    }

    def test_each_fixture_fails_with_its_rules_lines(self):
        self.assertEqual(set(self.CASES), {name for name in os.listdir(FIXTURES)
                                           if os.path.isdir(os.path.join(FIXTURES, name, "src"))})
        for name, lines in self.CASES.items():
            with self.subTest(fixture=name):
                self.assertEqual(check(os.path.join(FIXTURES, name)), (1, "".join(line + "\n" for line in lines)))

    def test_the_projects_tree_passes(self):
        self.assertEqual(check(SOURCE_DIR), PASSED)


if __name__ == "__main__":
    unittest.main()
