"""The Windows launcher as a file: a 32-bit GUI program that carries its
manifest, icon and version resource and needs no DLL beside it."""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXE = harness.LAUNCHER_BINARY

RT_MESSAGETABLE, RT_ICON_GROUP, RT_VERSION, RT_MANIFEST = 11, 14, 16, 24
ENGLISH, CHINESE = 0x409, 0x804
EVENT_IDS = range(1001, 1009)

# DLLs the exe may import: ntdll, which every process has, and DLLs that are
# KnownDLLs on every Windows the launcher supports (Vista to 11, also in
# SysWOW64's list for 32-bit programs). The loader maps a KnownDLL from the
# system folder whatever lies beside the exe; any other import is looked for in
# the exe's own folder first, so a DLL planted there runs as administrator.
# Left out on purpose: sechost, combase, shcore (not on Vista or 7), and
# version, secur32, crypt32, bcrypt, iphlpapi, which are never KnownDLLs.
KNOWN_DLLS = {
    "ntdll.dll", "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
    "shell32.dll", "shlwapi.dll", "ole32.dll", "oleaut32.dll", "comdlg32.dll", "imagehlp.dll",
    "psapi.dll", "setupapi.dll", "rpcrt4.dll", "nsi.dll", "normaliz.dll", "wldap32.dll",
}

SUPPORTED_OS = {
    "Vista": "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "10": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}

# The manifest's namespaces.
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
COMMON_CONTROLS_6 = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                     "processorArchitecture": "x86", "publicKeyToken": "6595b64144ccf1df", "language": "*"}


class PeFile:
    """Just enough of the PE format to read headers, imports and resources."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        self.machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        opt_size, self.characteristics = struct.unpack_from("<HH", data, pe + 20)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        dirs = opt + 96  # PE32 data directories
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            at = opt + opt_size + 40 * i
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((va, max(vsize, rsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva outside every section: %#x" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[1]
        names, at = [], self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, at)
            if entry == (0, 0, 0, 0, 0):
                return names
            names.append(self.cstring(entry[3]))
            at += 20

    def resources(self):
        """{(type, name): bytes} for every resource with numeric type and name."""
        return {key: data for (key, _lang), data in self.resources_by_language().items()}

    def resources_by_language(self):
        """{((type, name), language): bytes}."""
        root_rva, _ = self.directories[2]
        base = self.offset(root_rva)
        found = {}

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield ident, target

        for rtype, t in entries(base):
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                for lang, leaf in entries(base + (n & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(data_rva)
                    found[((rtype, name), lang)] = self.data[at:at + size]
        return found


IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000
BASE_RELOCATION_DIRECTORY = 5
# What libssp writes before it ends the process: a smashed stack frame
# (-fstack-protector-strong), a fortified call past its buffer (_FORTIFY_SOURCE).
LIBSSP_REPORTS = [b"*** stack smashing detected ***", b"*** buffer overflow detected ***"]


def version_strings(blob):
    """The StringFileInfo values of a version resource, by key."""
    text = blob.decode("utf-16-le", errors="replace")
    values = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                "OriginalFilename", "ProductName", "ProductVersion", "SourceRevision"):
        at = text.find(key + "\0")
        if at < 0:
            continue
        rest = text[at + len(key) + 1:].lstrip("\0")
        values[key] = rest[:rest.index("\0")]
    return values


def fixed_versions(blob):
    """(file version, product version) of a version resource's fixed part, as 4-tuples."""
    fixed = blob.index(struct.pack("<I", 0xFEEF04BD))
    _sig, _struct_ver, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<6I", blob, fixed)
    return ((fv_ms >> 16, fv_ms & 0xFFFF, fv_ls >> 16, fv_ls & 0xFFFF),
            (pv_ms >> 16, pv_ms & 0xFFFF, pv_ls >> 16, pv_ls & 0xFFFF))


def execution_level_and_systems(root):
    """The manifest's requested execution level and its supported systems' IDs."""
    (level,) = root.findall("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                            % ((ASM_V3,) * 4))
    listed = [e.get("Id") for e in root.findall("%scompatibility/%sapplication/%ssupportedOS"
                                                % ((COMPATIBILITY,) * 3))]
    return level.attrib, listed


def manifest(pe):
    """The RT_MANIFEST resource 1 parsed as XML (raises on a malformed one): its root element."""
    return ElementTree.fromstring(pe.resources()[(RT_MANIFEST, 1)])


def read_pe(path=EXE):
    with open(path, "rb") as f:
        return PeFile(f.read())


class WindowsExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.pe = PeFile(f.read())
        cls.res = cls.pe.resources()

    def test_is_a_32_bit_gui_program(self):
        self.assertEqual(self.pe.machine, 0x14C)
        self.assertEqual(self.pe.magic, 0x10B)
        self.assertEqual(self.pe.subsystem, 2)  # windows GUI, no console window

    def test_needs_no_runtime_dll_beside_it(self):
        dlls = [d.lower() for d in self.pe.imported_dlls()]
        for name in dlls:
            self.assertFalse(name.startswith(("libgcc", "libstdc++", "libwinpthread", "zlib", "libz",
                                              "libssl", "libcrypto")), name)
        self.assertIn("user32.dll", dlls)

    def test_imports_known_dlls_only(self):
        dlls = sorted(d.lower() for d in self.pe.imported_dlls())
        self.assertEqual([d for d in dlls if d not in KNOWN_DLLS], [], dlls)

    def test_manifest_asks_for_administrator(self):
        root = manifest(self.pe)
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        self.assertEqual(execution_level_and_systems(root),
                         ({"level": "requireAdministrator", "uiAccess": "false"}, list(SUPPORTED_OS.values())))

    def test_manifest_declares_dpi_awareness_and_common_controls_6(self):
        root = manifest(self.pe)
        settings = root.findall("%sapplication/%swindowsSettings" % (ASM_V3, ASM_V3))
        self.assertEqual(len(settings), 1)
        # Each setting counts only in its own namespace; Windows ignores it in another.
        self.assertEqual([(e.tag, e.text) for e in settings[0]],
                         [(WINDOWS_SETTINGS_2005 + "dpiAware", "true/pm"),
                          (WINDOWS_SETTINGS_2016 + "dpiAwareness", "PerMonitorV2")])
        dependencies = [e.attrib for e in root.findall("%sdependency/%sdependentAssembly/%sassemblyIdentity"
                                                        % ((ASM_V1,) * 3))]
        self.assertEqual(dependencies, [COMMON_CONTROLS_6])

    def test_version_resource(self):
        blob = self.res[(RT_VERSION, 1)]
        self.assertEqual(fixed_versions(blob), ((1, 0, 0, 0), (1, 0, 0, 0)))
        strings = version_strings(blob)
        self.assertEqual(strings["FileDescription"], "Quorvex demo launcher")
        self.assertEqual(strings["FileVersion"], "1.0.0.0")
        self.assertEqual(strings["ProductVersion"], "1.0.0")
        self.assertEqual(strings["ProductName"], "quorvexdemo")
        self.assertEqual(strings["InternalName"], "quorvexdemo")

    def test_version_resource_names_the_commit_it_was_built_from(self):
        revision = version_strings(self.res[(RT_VERSION, 1)]).get("SourceRevision")
        self.assertRegex(revision or "", "^[0-9a-f]{40}$")
        kind = subprocess.run(["git", "-C", harness.SOURCE_DIR, "cat-file", "-t", revision],
                              capture_output=True, text=True)
        self.assertEqual(kind.stdout.strip(), "commit", revision)

    def test_has_an_icon(self):
        self.assertTrue(any(t == RT_ICON_GROUP for t, _ in self.res))

    def test_message_table_holds_every_event_in_english_and_chinese(self):
        tables = {lang: data for ((rtype, _), lang), data in self.pe.resources_by_language().items()
                  if rtype == RT_MESSAGETABLE}
        self.assertEqual(sorted(tables), [ENGLISH, CHINESE])
        for lang, data in tables.items():
            ids = set()
            for block in range(struct.unpack_from("<I", data, 0)[0]):
                low, high, _ = struct.unpack_from("<III", data, 4 + 12 * block)
                ids.update(range(low, high + 1))
            self.assertEqual(sorted(ids), list(EVENT_IDS), hex(lang))


class Protections(unittest.TestCase):
    """What a security review reads from the exe: address randomisation with
    the relocations it needs, no execution of data, and libssp's checks linked
    in (a build without them carries neither of its reports)."""

    exe = EXE

    @classmethod
    def setUpClass(cls):
        with open(cls.exe, "rb") as f:
            cls.data = f.read()
        cls.pe = PeFile(cls.data)

    def test_address_randomisation_and_no_executable_data(self):
        flags = self.pe.dll_characteristics
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, hex(flags))
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT, hex(flags))

    def test_declares_no_seh_handlers_and_terminal_server_awareness(self):
        flags = self.pe.dll_characteristics
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_NO_SEH, hex(flags))
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, hex(flags))

    def test_no_code_registers_an_seh_handler(self):
        # NO_SEH is true only while nothing links a frame into the handler
        # list at %fs:0; a handler there would end the process when dispatched.
        objdump = shutil.which("i686-w64-mingw32-objdump")
        if objdump is None:
            self.skipTest("i686-w64-mingw32-objdump is not installed")
        code = subprocess.run([objdump, "-d", EXE], capture_output=True, text=True, check=True).stdout
        self.assertEqual([line for line in code.splitlines() if re.search(r"%fs:0x0\b", line)], [])

    def test_keeps_its_relocations(self):
        # Without them the loader cannot move the image, whatever DYNAMIC_BASE says.
        self.assertFalse(self.pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        _rva, size = self.pe.directories[BASE_RELOCATION_DIRECTORY]
        self.assertGreater(size, 0)

    def test_carries_libssp_checks(self):
        for report in LIBSSP_REPORTS:
            self.assertTrue(report in self.data, report)



CHECK_EXE = harness.built_program("quorvexdemo-check")


class CheckProgramProtections(Protections):
    exe = CHECK_EXE


class CheckProgram(unittest.TestCase):
    """quorvexdemo-check.exe: a console program that runs as whoever starts it,
    with the launcher's import rule and version resource under its own names."""

    @classmethod
    def setUpClass(cls):
        cls.pe = read_pe(CHECK_EXE)
        cls.res = cls.pe.resources()

    def test_is_a_32_bit_console_program(self):
        self.assertEqual((self.pe.machine, self.pe.magic, self.pe.subsystem), (0x14C, 0x10B, 3))

    def test_imports_known_dlls_only(self):
        dlls = sorted(d.lower() for d in self.pe.imported_dlls())
        self.assertEqual([d for d in dlls if d not in KNOWN_DLLS], [], dlls)

    def test_manifest_runs_as_invoker(self):
        self.assertEqual(execution_level_and_systems(manifest(self.pe)),
                         ({"level": "asInvoker", "uiAccess": "false"}, list(SUPPORTED_OS.values())))

    def test_version_resource(self):
        blob = self.res[(RT_VERSION, 1)]
        self.assertEqual(fixed_versions(blob), ((1, 0, 0, 0), (1, 0, 0, 0)))
        strings = version_strings(blob)
        launcher = version_strings(read_pe().resources()[(RT_VERSION, 1)])
        self.assertEqual(strings["FileDescription"], "Quorvex demo launcher check")
        self.assertEqual(strings["InternalName"], "quorvexdemo-check")
        self.assertEqual(strings["OriginalFilename"], "quorvexdemo-check.exe")
        for name in ("CompanyName", "FileVersion", "ProductName", "ProductVersion", "SourceRevision"):
            self.assertEqual(strings[name], launcher[name], name)

    def test_has_an_icon(self):
        self.assertTrue(any(t == RT_ICON_GROUP for t, _ in self.res))


def render_messages(exe, language, ids, strings=()):
    """{id: text} as FormatMessageW gives them from the exe loaded as a data file, as Event Viewer
    loads it, with `strings` or "<1>", "<2>", ... for the insertion strings; None where the table
    has none."""
    env = dict(os.environ, WINEDEBUG="-all")
    env.pop("DISPLAY", None)
    result = subprocess.run(["wine", harness.built_program("event_messages"), harness.native_path(exe),
                             "%x" % language] + [str(i) for i in ids] + (["--"] + list(strings) if strings else []),
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result
    found = {}
    for line in result.stdout.decode("utf-8").splitlines():
        number, _lang, text = line.split(" ", 2)
        found[int(number)] = None if text == "-" else text
    return found


class EventMessages(unittest.TestCase):
    # How many insertion strings each event has, and what its message says in
    # each language; the Chinese of the events with a box in the box's words.
    EXPECTED = {
        1001: (3, ["Quorvex examination client first", "address <2>"], ["请先安装Quorvex考试机", "<2>"]),
        1002: (5, ["Error: <2>", "agent", "<3>; reply status <4>"], ["错误：<2>", "<3>", "<4>"]),
        1003: (3, ["Error: <2>", "settings file"], ["错误：<2>"]),
        1004: (3, ["files needed to run are missing", "data directory <2>"], ["配置错误：缺少运行需要的文件", "<2>"]),
        1005: (5, ["close notice failed: <2> (<3>; reply status <4>)"], ["关闭通知失败：<2>", "<3>", "<4>"]),
        1006: (4, ["close notice (<3>) with status <2>", "401"], ["<2>", "<3>", "401"]),
        1007: (4, ["Fatal stop: <2> (at <3>)"], ["<2>", "<3>"]),
        1008: (4, ["ran for <3> ms and ended with <2>"], ["<3>", "<2>"]),
    }

    def test_every_event_renders_in_both_languages(self):
        endings = {ENGLISH: "Outcome <1>, launcher <%d>.", CHINESE: "结果代码 <1>，启动器 <%d>。"}
        for language, column in ((ENGLISH, 1), (CHINESE, 2)):
            rendered = render_messages(EXE, language, [1000] + list(EVENT_IDS) + [1009])
            self.assertIsNone(rendered[1000])
            self.assertIsNone(rendered[1009])
            for event_id, expected in self.EXPECTED.items():
                text, count = rendered[event_id], expected[0]
                self.assertIsNotNone(text, (hex(language), event_id))
                for part in expected[column] + ["<%d>" % n for n in range(1, count + 1)]:
                    self.assertIn(part, text, (hex(language), event_id))
                # The outcome first, the version last, and no string the launcher does not report.
                self.assertTrue(text.endswith(endings[language] % count), text)
                self.assertNotIn("<%d>" % (count + 1), text)
                self.assertNotIn("%", text)

    def test_a_percent_in_an_insertion_string_shows_as_written(self):
        # A percent-encoded URL or an IPv6 zone holds "%" and digits.
        strings = ["%1", "%20 %%1 100%", "%3!s!", "%n%0"]
        for language in (ENGLISH, CHINESE):
            rendered = render_messages(EXE, language, list(EVENT_IDS), strings)
            for event_id, (count, _, _) in self.EXPECTED.items():
                text = rendered[event_id]
                self.assertIsNotNone(text, (hex(language), event_id))
                for string in strings[:count]:
                    self.assertIn(string, text, (hex(language), event_id))


if __name__ == "__main__":
    unittest.main()
