"""The Linux launcher as a file: the protections a security review reads from
it, and the shared libraries it is linked against. Read with readelf, so a
build change that drops a flag fails here and not in a review."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LAUNCHER = harness.LAUNCHER_BINARY


def build_setting(name):
    """A value of the build folder's CMake cache, or None."""
    try:
        with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except FileNotFoundError:
        pass
    return None


# The sanitizer and debug builds trade fortified calls (which hide accesses
# from ASan, or need optimisation) and the static runtime for their own aims.
RELEASE = build_setting("CMAKE_BUILD_TYPE") == "Release" and build_setting("QUORVEX_SANITIZE") != "ON"


def readelf(*options, binary=LAUNCHER):
    return subprocess.run(["readelf", "-W"] + list(options) + [binary], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def undefined_symbols(binary=LAUNCHER):
    """Names (without version) of the dynamic symbols the launcher takes from a library."""
    names = set()
    for line in readelf("--dyn-syms", binary=binary).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


@unittest.skipUnless(RELEASE, "the protections are those of the Release build")
class Protections(unittest.TestCase):
    binary = LAUNCHER

    @classmethod
    def setUpClass(cls):
        cls.dynamic = readelf("--dynamic", binary=cls.binary)
        cls.segments = readelf("--segments", binary=cls.binary)
        cls.imports = undefined_symbols(cls.binary)

    def dynamic_flags(self, tag):
        match = re.search(r"\(%s\)\s+(?:Flags:)?([^\n]*)" % tag, self.dynamic)
        return match.group(1).split() if match else []

    def test_full_relro(self):
        # Relocated data made read-only after start-up, and every symbol bound
        # before it, so that no GOT entry stays writable.
        self.assertIn("GNU_RELRO", self.segments)
        self.assertIn("BIND_NOW", self.dynamic_flags("FLAGS"))
        self.assertIn("NOW", self.dynamic_flags("FLAGS_1"))

    def test_position_independent(self):
        self.assertIn("PIE", self.dynamic_flags("FLAGS_1"))

    def test_stack_protector(self):
        self.assertTrue("__stack_chk_fail" in self.imports, "__stack_chk_fail is not imported")

    def test_fortified_calls(self):
        fortified = sorted(name for name in self.imports
                           if re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail")
        self.assertNotEqual(fortified, [], "no __*_chk function is imported")

    def test_runtime_linked_in(self):
        # The C++ runtime and libgcc are part of the program: no relocations
        # against them at each start, and no other copy of them picked up.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", self.dynamic)
        self.assertEqual([n for n in needed if n.startswith(("libstdc++", "libgcc_s"))], [], needed)
        self.assertIn("libc.so.6", needed)


class CheckProgramProtections(Protections):
    """The check program is built with the launcher's flags: the same protections."""
    binary = harness.built_program("quorvexdemo-check")


if __name__ == "__main__":
    unittest.main()
