"""The Windows launcher as a file: a 32-bit GUI program that carries its
manifest, icon and version resource and needs no DLL beside it."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXE = harness.LAUNCHER_BINARY

RT_ICON_GROUP, RT_VERSION, RT_MANIFEST = 14, 16, 24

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
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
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
                for _lang, leaf in entries(base + (n & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(data_rva)
                    found[(rtype, name)] = self.data[at:at + size]
        return found


def version_strings(blob):
    """The StringFileInfo values of a version resource, by key."""
    text = blob.decode("utf-16-le", errors="replace")
    values = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                "OriginalFilename", "ProductName", "ProductVersion"):
        at = text.find(key + "\0")
        if at < 0:
            continue
        rest = text[at + len(key) + 1:].lstrip("\0")
        values[key] = rest[:rest.index("\0")]
    return values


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
        manifest = self.res[(RT_MANIFEST, 1)].decode("utf-8")
        self.assertIn('level="requireAdministrator"', manifest)
        self.assertIn('uiAccess="false"', manifest)
        for system, guid in SUPPORTED_OS.items():
            self.assertIn('<supportedOS Id="%s"/>' % guid, manifest, system)

    def test_version_resource(self):
        blob = self.res[(RT_VERSION, 1)]
        fixed = blob.index(struct.pack("<I", 0xFEEF04BD))
        _sig, _struct_ver, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<6I", blob, fixed)
        self.assertEqual((fv_ms >> 16, fv_ms & 0xFFFF, fv_ls >> 16, fv_ls & 0xFFFF), (1, 0, 0, 0))
        self.assertEqual((pv_ms >> 16, pv_ms & 0xFFFF, pv_ls >> 16, pv_ls & 0xFFFF), (1, 0, 0, 0))
        strings = version_strings(blob)
        self.assertEqual(strings["FileDescription"], "Quorvex demo launcher")
        self.assertEqual(strings["FileVersion"], "1.0.0.0")
        self.assertEqual(strings["ProductVersion"], "1.0.0")
        self.assertEqual(strings["ProductName"], "quorvexdemo")
        self.assertEqual(strings["InternalName"], "quorvexdemo")

    def test_has_an_icon(self):
        self.assertTrue(any(t == RT_ICON_GROUP for t, _ in self.res))


if __name__ == "__main__":
    unittest.main()
