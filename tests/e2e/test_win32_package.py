"""The Windows packages: what the zip holds, what the MSI's tables say, that a
rebuild gives the same bytes, signing and how a signed release is checked, and
the MSI installed, run, replaced and removed under wine in a prefix of its own."""
import calendar
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_win32_exe  # noqa: E402

BUILD = harness.BUILD_DIR
EXE = harness.LAUNCHER_BINARY
CHECK_EXE = os.path.join(BUILD, "quorvexdemo-check.exe")
LICENSE = os.path.join(harness.SOURCE_DIR, "LICENSE")
MAKE_PACKAGE = os.path.join(harness.SOURCE_DIR, "packaging", "make_package.py")

UPGRADE_CODE = "{C0D4B40E-34F4-4C21-BE1E-AF23158B7E99}"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvexdemo"
PRODUCT_NAME = "Quorvex demo launcher"
README = os.path.join(harness.SOURCE_DIR, "README.md")
# The packages' times come from SOURCE_DATE_EPOCH, else from the last commit.
BUILD_ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
RELEASE_TIME = 1700000000  # 2023-11-14 22:13:20 UTC
SETTINGS_TIME = (2000, 1, 1, 0, 0, 0)
VERSION_MAX_INCLUSIVE = 0x200
SHIPPED = harness.SHIPPED_SETTINGS
INSTALL_FOLDER = "Quorvex demo"
SHORTCUT = "Quorvex demo.lnk"

# Component attributes and the access rights an SDDL string may grant.
PERMANENT, NEVER_OVERWRITE, WIN64 = 0x10, 0x80, 0x100
RIGHTS = {"FA": 0x1F01FF, "FR": 0x120089, "FX": 0x1200A0, "FW": 0x120116,
          "GA": 0x10000000, "GX": 0x20000000, "GW": 0x40000000, "GR": 0x80000000}
# Write data, append, write EA, delete child, write attributes, delete,
# write DAC, write owner, generic write, generic all.
WRITE_RIGHTS = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000
# What the MSI registers for the event source, the exe's path aside, as "reg query" shows it.
EVENT_SOURCE_VALUES = {"EventMessageFile": "REG_EXPAND_SZ", "TypesSupported": ("REG_DWORD", "0x7")}
ZIP_TOP = "quorvexdemo-1.0.0"
# What the zip holds, in its order, with the modes of its entries.
ZIP_FILES = [("quorvexdemo.exe", 0o755), ("quorvexdemo-check.exe", 0o755), ("quorvexdemo.json", 0o644),
             ("README.txt", 0o644), ("LICENSE.txt", 0o644)]
# What the MSI installs into its folder.
INSTALLED_FILES = ["LICENSE.txt", "README.txt", "quorvexdemo-check.exe", "quorvexdemo.exe", "quorvexdemo.json"]


def event_source_values(exe_path):
    return {"EventMessageFile": (EVENT_SOURCE_VALUES["EventMessageFile"], exe_path),
            "TypesSupported": EVENT_SOURCE_VALUES["TypesSupported"]}


def project_version():
    """The version project() gives in CMakeLists.txt, the one place it is written."""
    with open(os.path.join(harness.SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(quorvexdemo VERSION ([0-9.]+)", f.read(), re.MULTILINE).group(1)


def exe_source_revision(path=EXE):
    pe = test_win32_exe.read_pe(path)
    return test_win32_exe.version_strings(pe.resources()[(test_win32_exe.RT_VERSION, 1)])["SourceRevision"]


def make_packages(out, version="1.0.0", env=None, extra=()):
    """Runs the package script; returns (exit code, its output, zip path, msi path)."""
    result = subprocess.run([sys.executable, "-B", MAKE_PACKAGE, "--build-dir", BUILD, "--out", out,
                             "--version", version] + list(extra), env=env or BUILD_ENV,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    base = os.path.join(out, "quorvexdemo-" + version)
    return result.returncode, result.stdout, base + "-win32.zip", base + ".msi"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dos_time(when):
    """The date and time a zip or cabinet entry holds for a time in seconds since 1970 (UTC)."""
    stamp = time.gmtime(when)
    return stamp[:5] + (stamp[5] // 2 * 2,)


def last_commit_time():
    return int(subprocess.run(["git", "-C", harness.SOURCE_DIR, "log", "-1", "--format=%ct"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout)


def cabinet_times(msi, scratch):
    """{file name: (year, month, day, hour, minute, second)} of the MSI's embedded cabinet."""
    cab = os.path.join(scratch, "cabinet.cab")
    with open(cab, "wb") as f:
        subprocess.run(["msiinfo", "extract", msi, "quorvexdemo.cab"], check=True, stdout=f)
    data = read(cab)
    assert data[:4] == b"MSCF", "not a cabinet"
    first_file, = struct.unpack_from("<I", data, 16)
    count, = struct.unpack_from("<H", data, 28)
    times, at = {}, first_file
    for _ in range(count):
        date, clock = struct.unpack_from("<HH", data, at + 10)
        end = data.index(b"\0", at + 16)
        times[data[at + 16:end].decode("ascii")] = (
            (date >> 9) + 1980, date >> 5 & 15, date & 31, clock >> 11, clock >> 5 & 63, (clock & 31) * 2)
        at = end + 1
    return times


def table(msi, name):
    """An MSI table as a list of {column: text}."""
    lines = subprocess.run(["msiinfo", "export", msi, name], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def summary(msi):
    # msiinfo shows the times in the local time zone.
    text = subprocess.run(["msiinfo", "suminfo", msi], check=True, stdout=subprocess.PIPE,
                          env=dict(os.environ, TZ="UTC"), text=True).stdout
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def summary_time(info, name):
    return calendar.timegm(time.strptime(info[name], "%a %b %d %H:%M:%S %Y"))


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


def dacl(sddl):
    """(flags, {sid: (ace flags, rights)}) of an SDDL text holding only a DACL of allow ACEs."""
    assert sddl.startswith("D:"), sddl
    flags, _, aces = sddl[2:].partition("(")
    granted = {}
    for ace in ("(" + aces).strip("()").split(")("):
        kind, ace_flags, rights, _, _, sid = ace.split(";")
        assert kind == "A", ace
        mask = int(rights, 16) if rights.startswith("0x") else 0
        for i in range(0, 0 if mask else len(rights), 2):
            mask |= RIGHTS[rights[i:i + 2]]
        granted[sid] = (ace_flags, mask)
    return flags, granted


def readme_uninstall_script():
    """The uninstall script of the README's Deploying section, as it stands there."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if 'CreateObject("WindowsInstaller.Installer")' in line)
    indent = len(lines[start]) - len(lines[start].lstrip())
    end = start
    while end < len(lines) and lines[end].startswith(" " * indent) and lines[end].strip():
        end += 1
    return "\n".join(line[indent:] for line in lines[start:end]) + "\n"


def readme_command(prefix):
    """The README's command line that starts with PREFIX, as it stands there."""
    with open(README, encoding="utf-8") as f:
        (line,) = [line.strip() for line in f if line.strip().startswith(prefix)]
    return line


def have_tools():
    return all(shutil.which(tool) for tool in ("wixl", "msiinfo", "msibuild"))


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not have_tools():
            raise AssertionError("wixl and msitools are needed (scripts/setup installs them)")
        cls.dir = tempfile.mkdtemp(prefix="qv-pkg-")
        cls.code, cls.output, cls.zip, cls.msi = make_packages(os.path.join(cls.dir, "v1"))
        assert cls.code == 0, cls.output
        code, output, _, cls.later_msi = make_packages(os.path.join(cls.dir, "v2"), "1.0.1")
        assert code == 0, output
        code, output, cls.dated_zip, cls.dated_msi = make_packages(
            os.path.join(cls.dir, "dated"), env=dict(BUILD_ENV, SOURCE_DATE_EPOCH=str(RELEASE_TIME)))
        assert code == 0, output

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_rebuild_elsewhere_and_later_gives_the_same_bytes(self):
        time.sleep(1.1)  # the clock, had it a say, would show
        out = os.path.join(self.dir, "a", "longer", "folder")
        code, output, zip_path, msi = make_packages(out, env=dict(BUILD_ENV, TZ="QVT-13"))
        self.assertEqual(code, 0, output)
        for first, second in ((self.zip, zip_path), (self.msi, msi),
                              (os.path.join(os.path.dirname(self.zip), "SHA256SUMS"),
                               os.path.join(out, "SHA256SUMS"))):
            self.assertTrue(read(first) == read(second), "%s and %s differ" % (first, second))

    def test_every_time_is_the_release_time(self):
        # SOURCE_DATE_EPOCH when set, else the time of the last commit; the
        # settings file keeps its own (see make_package.py).
        for when, zip_path, msi in ((RELEASE_TIME, self.dated_zip, self.dated_msi),
                                    (last_commit_time(), self.zip, self.msi)):
            with self.subTest(when=when):
                with zipfile.ZipFile(zip_path) as archive:
                    self.assertEqual({e.filename: e.date_time for e in archive.infolist()},
                                     {"quorvexdemo-1.0.0/" + name: dos_time(when) for name, _ in ZIP_FILES})
                info = summary(msi)
                self.assertEqual(summary_time(info, "Created"), when)
                self.assertEqual(summary_time(info, "Last saved"), when)
                self.assertEqual(cabinet_times(msi, tempfile.mkdtemp(dir=self.dir)),
                                 # Named by their File ids, which cannot hold a "-".
                                 dict({name.replace("-", "_"): dos_time(when) for name in INSTALLED_FILES},
                                      **{"quorvexdemo.json": SETTINGS_TIME}))

    def test_zip_entries_in_a_fixed_order_with_fixed_modes(self):
        with zipfile.ZipFile(self.zip) as archive:
            entries = [(e.filename, e.create_system, stat.S_IFMT(e.external_attr >> 16),
                        stat.S_IMODE(e.external_attr >> 16)) for e in archive.infolist()]
        self.assertEqual(entries, [(ZIP_TOP + "/" + name, 3, stat.S_IFREG, mode) for name, mode in ZIP_FILES])

    def test_product_and_package_codes_follow_the_content(self):
        codes = [(properties(msi)["ProductCode"], summary(msi)["Revision number (UUID)"])
                 for msi in (self.msi, self.dated_msi, self.later_msi)]
        guid = re.compile(r"^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")
        for product, package in codes:
            self.assertRegex(product, guid)
            self.assertRegex(package, guid)
            self.assertNotIn("00000000-0000", product + package)
            self.assertNotEqual(product, package)
        self.assertEqual(len({c for pair in codes for c in pair}), 6, codes)
        # A package of the same version with other content replaces the installed one.
        for msi in (self.msi, self.later_msi):
            (upgrade,) = [row for row in table(msi, "Upgrade") if row["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
            self.assertEqual(upgrade["VersionMax"], properties(msi)["ProductVersion"])
            self.assertTrue(int(upgrade["Attributes"]) & VERSION_MAX_INCLUSIVE, upgrade)

    def test_sums_file_lists_both_packages(self):
        out = os.path.dirname(self.msi)
        with open(os.path.join(out, "SHA256SUMS"), encoding="ascii") as f:
            names = [line.split("  ", 1)[1].rstrip("\n") for line in f]
        self.assertEqual(names, ["quorvexdemo-1.0.0-win32.zip", "quorvexdemo-1.0.0.msi"])
        result = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_zip_holds_the_launcher_the_shipped_settings_and_a_readme(self):
        with zipfile.ZipFile(self.zip) as archive:
            self.assertEqual(sorted(archive.namelist()), sorted(ZIP_TOP + "/" + name for name, _ in ZIP_FILES))
            with open(EXE, "rb") as f:
                self.assertEqual(archive.read("quorvexdemo-1.0.0/quorvexdemo.exe"), f.read())
            # The check program beside the launcher, as built.
            self.assertEqual(archive.read(ZIP_TOP + "/quorvexdemo-check.exe"), read(CHECK_EXE))
            settings = archive.read("quorvexdemo-1.0.0/quorvexdemo.json").decode("utf-8")
            readme = archive.read("quorvexdemo-1.0.0/README.txt").decode("utf-8")
        self.assertEqual(json.loads(settings), SHIPPED)
        self.assertIn("\n  ", settings)  # pretty-printed, for the administrator who edits it
        self.assertIn("quorvexdemo.json", readme)
        self.assertIn("LICENSE.txt        the licence: MIT", readme)

    def test_the_licence_with_crlf_line_endings_and_in_the_exe(self):
        with zipfile.ZipFile(self.zip) as archive:
            text = archive.read(ZIP_TOP + "/LICENSE.txt")
        self.assertEqual(text, read(LICENSE).replace(b"\n", b"\r\n"))
        self.assertTrue(text.startswith(b"MIT License\r\n"), text[:40])
        (line,) = [line for line in read(LICENSE).decode().splitlines() if line.startswith("Copyright (c) ")]
        self.assertEqual(line, "Copyright (c) 2026 the quorvexdemo authors")
        # The version resource's LegalCopyright is the licence's copyright line.
        blob = test_win32_exe.read_pe(EXE).resources()[(test_win32_exe.RT_VERSION, 1)].decode("utf-16-le")
        value = blob.split("LegalCopyright\0", 1)[1].lstrip("\0")
        self.assertEqual(value[:value.index("\0")], line)
        files = {row["FileName"].split("|")[-1] for row in table(self.msi, "File")}
        self.assertEqual(sorted(files), INSTALLED_FILES)

    def test_readme_has_crlf_line_endings(self):
        # Notepad before Windows 10 1809 shows a file of bare LFs as one line.
        with zipfile.ZipFile(self.zip) as archive:
            readme = archive.read(ZIP_TOP + "/README.txt")
        self.assertTrue(readme.endswith(b"\r\n"), readme[-40:])
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"))
        self.assertEqual(readme.count(b"\r"), readme.count(b"\r\n"))

    def test_the_packages_name_the_commit_the_exe_was_built_from(self):
        revision = exe_source_revision()
        self.assertRegex(revision, "^[0-9a-f]{40}$")
        with zipfile.ZipFile(self.zip) as archive:
            readme = archive.read(ZIP_TOP + "/README.txt").decode("utf-8").splitlines()
        self.assertIn("Source revision: %s" % revision, readme)
        self.assertEqual(summary(self.msi)["Comments"],
                         "Starts the examination client in demonstration mode. Source revision: %s" % revision)

    def test_the_readmes_way_to_the_commit_of_a_release(self):
        # "Checking a release" reads the commit from the published zip in ~/release.
        home = tempfile.mkdtemp(dir=self.dir)
        os.mkdir(os.path.join(home, "release"))
        shutil.copy(self.zip, os.path.join(home, "release"))
        result = subprocess.run(["bash", "-c", readme_command("commit=$(unzip ") + '\nprintf %s "$commit"'],
                                env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, exe_source_revision())

    def test_the_version_is_written_in_cmakelists_only(self):
        # Everything of the launcher and its packages takes it from project().
        version = project_version()
        written = []
        for folder in ("src", "res", "packaging", "cmake"):
            for root, _, names in os.walk(os.path.join(harness.SOURCE_DIR, folder)):
                for name in names:
                    path = os.path.join(root, name)
                    with open(path, "rb") as f:
                        if version.encode() in f.read():
                            written.append(os.path.relpath(path, harness.SOURCE_DIR))
        self.assertEqual(written, [])

    def test_one_version_everywhere(self):
        # project(VERSION) is written once; --version, the version resource, the
        # manifest's identity, the packages and the MSI's ProductVersion follow it.
        version = project_version()
        self.assertEqual(version, "1.0.0")
        with harness.Session() as session:
            run = session.run(EXE, ["--version"], boxes=False)
        self.assertEqual((run.code, run.stdout_text), (0, "quorvexdemo %s\n" % version))
        pe = test_win32_exe.read_pe(EXE)
        blob = pe.resources()[(test_win32_exe.RT_VERSION, 1)]
        quad = tuple(int(part) for part in version.split(".")) + (0,)
        self.assertEqual(test_win32_exe.fixed_versions(blob), (quad, quad))
        strings = test_win32_exe.version_strings(blob)
        self.assertEqual((strings["FileVersion"], strings["ProductVersion"]), (version + ".0", version))
        identity = test_win32_exe.manifest(pe).find(test_win32_exe.ASM_V1 + "assemblyIdentity")
        self.assertEqual((identity.get("name"), identity.get("version")), ("quorvexdemo", version + ".0"))
        self.assertEqual(properties(self.msi)["ProductVersion"], version)
        self.assertEqual(os.path.basename(self.msi), "quorvexdemo-%s.msi" % version)
        with zipfile.ZipFile(self.zip) as archive:
            self.assertEqual({name.split("/")[0] for name in archive.namelist()}, {"quorvexdemo-" + version})
            readme = archive.read("quorvexdemo-%s/README.txt" % version).decode("utf-8")
        self.assertTrue(readme.startswith("Quorvex demo launcher %s\r\n" % version), readme[:80])

    def test_msi_installs_per_machine_into_32_bit_program_files(self):
        props = properties(self.msi)
        self.assertEqual(props["ALLUSERS"], "1")
        self.assertNotIn("MSIINSTALLPERUSER", props)
        info = summary(self.msi)
        self.assertEqual(info["Template"], "Intel;1033")
        # Word count bit 3 would mark a per-user package that needs no elevation.
        self.assertEqual(int(info["Source"].split()[0]) & 8, 0)
        dirs = {row["Directory"]: row for row in table(self.msi, "Directory")}
        self.assertEqual(dirs["INSTALLDIR"]["Directory_Parent"], "ProgramFilesFolder")
        self.assertEqual(dirs["INSTALLDIR"]["DefaultDir"], INSTALL_FOLDER)
        components = table(self.msi, "Component")
        self.assertEqual({c["Directory_"] for c in components}, {"INSTALLDIR"})
        for c in components:
            self.assertEqual(int(c["Attributes"]) & WIN64, 0, c["Component"])

    def test_msi_has_the_start_menu_shortcut(self):
        (shortcut,) = table(self.msi, "Shortcut")
        self.assertEqual(shortcut["Name"], "Quorvex demo")
        self.assertEqual(shortcut["Directory_"], "ProgramMenuFolder")
        self.assertEqual(shortcut["Target"], "[#quorvexdemo.exe]")
        self.assertEqual(shortcut["WkDir"], "INSTALLDIR")

    def test_msi_version_and_an_upgrade_code_shared_by_later_versions(self):
        first, later = properties(self.msi), properties(self.later_msi)
        self.assertEqual(first["ProductVersion"], "1.0.0")
        self.assertEqual(later["ProductVersion"], "1.0.1")
        self.assertEqual(first["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(later["UpgradeCode"], UPGRADE_CODE)
        self.assertNotEqual(first["ProductCode"], later["ProductCode"])
        # The later package looks for older products under the same code and removes them.
        upgrade = [row for row in table(self.later_msi, "Upgrade") if row["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
        self.assertEqual([(u["UpgradeCode"], u["VersionMax"]) for u in upgrade], [(UPGRADE_CODE, "1.0.1")])
        actions = [row["Action"] for row in table(self.later_msi, "InstallExecuteSequence")]
        self.assertIn("RemoveExistingProducts", actions)
        # Components keep their GUIDs, so the settings stay one component across versions.
        self.assertEqual({c["Component"]: c["ComponentId"] for c in table(self.msi, "Component")},
                         {c["Component"]: c["ComponentId"] for c in table(self.later_msi, "Component")})

    def test_settings_file_is_never_overwritten_and_writable_only_by_administrators(self):
        components = {c["Component"]: c for c in table(self.msi, "Component")}
        settings = components["Settings"]
        self.assertEqual(settings["KeyPath"], "quorvexdemo.json")
        self.assertEqual(int(settings["Attributes"]) & (PERMANENT | NEVER_OVERWRITE), PERMANENT | NEVER_OVERWRITE)
        for name in ("Launcher", "Readme"):
            self.assertEqual(int(components[name]["Attributes"]) & PERMANENT, 0, name)

        locks = {(row["Table"], row["LockObject"]): row for row in table(self.msi, "MsiLockPermissionsEx")}
        self.assertEqual(set(locks), {("File", "quorvexdemo.json"), ("CreateFolder", "INSTALLDIR")})
        for (kind, _), row in locks.items():
            self.assertEqual(row["Condition"], "")
            flags, granted = dacl(row["SDDLText"])
            # Protected: a user-writable parent folder must not leak in.
            self.assertIn("P", flags)
            self.assertEqual(set(granted), {"SY", "BA", "BU"}, row["SDDLText"])
            self.assertEqual(granted["SY"][1], RIGHTS["FA"])
            self.assertEqual(granted["BA"][1], RIGHTS["FA"])
            self.assertEqual(granted["BU"][1] & RIGHTS["FR"], RIGHTS["FR"])
            self.assertEqual(granted["BU"][1] & WRITE_RIGHTS, 0, row["SDDLText"])
            if kind == "CreateFolder":
                # The exe and the settings file inherit the folder's lock.
                for sid in granted:
                    self.assertIn("OICI", granted[sid][0], sid)
        self.assertGreaterEqual(int(summary(self.msi)["Version"].split()[0]), 500)

    def test_msi_registers_the_event_source_with_an_expandable_path(self):
        rows = [row for row in table(self.msi, "Registry") if row["Component_"] == "EventSource"]
        self.assertEqual({(r["Root"], r["Key"].rstrip("\\"), r["Name"], r["Value"]) for r in rows},
                         {("2", EVENT_SOURCE_KEY, "EventMessageFile", "#%[#quorvexdemo.exe]"),
                          ("2", EVENT_SOURCE_KEY, "TypesSupported", "#7")})
        components = {c["Component"]: c for c in table(self.msi, "Component")}
        self.assertEqual(int(components["EventSource"]["Attributes"]) & PERMANENT, 0)

    def test_unsigned_build_says_so(self):
        self.assertIn("unsigned", self.output)
        for path in (self.msi, self.zip):
            self.assertTrue(os.path.getsize(path) > 0)


class SourceRevision(unittest.TestCase):
    """What a configuration records as the commit (cmake/source_revision.cmake, run on its own)."""

    def revision(self, source, *defines):
        argv = ["cmake", "-D", "SOURCE_DIR=" + source] + ["-D" + d for d in defines]
        result = subprocess.run(argv + ["-P", os.path.join(harness.SOURCE_DIR, "cmake", "source_revision.cmake")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stderr.strip()

    def test_the_checked_out_commit_else_unknown_and_the_cache_entry_first(self):
        scratch = tempfile.mkdtemp(prefix="qv-revision-")
        self.addCleanup(shutil.rmtree, scratch, True)
        repo, plain = os.path.join(scratch, "repo"), os.path.join(scratch, "unpacked")
        os.makedirs(os.path.join(repo, "inner"))
        os.mkdir(plain)

        def git(*argv):
            return subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.org"]
                                  + list(argv), check=True, capture_output=True, text=True).stdout.strip()
        git("init", "-q")
        self.assertEqual(self.revision(repo), "unknown")  # no commit yet
        git("commit", "-q", "--allow-empty", "-m", "first")
        first = git("rev-parse", "HEAD")
        git("commit", "-q", "--allow-empty", "-m", "second")
        cases = [
            (repo, (), git("rev-parse", "HEAD")),
            # A tree of its own inside a checkout (an unpacked archive) is not that checkout.
            (os.path.join(repo, "inner"), (), "unknown"),
            (plain, (), "unknown"),
            (plain, ("QUORVEX_SOURCE_REVISION=" + first,), first),
            (repo, ("QUORVEX_SOURCE_REVISION=v1.0.0-42",), "v1.0.0-42"),
        ]
        for source, defines, expected in cases:
            with self.subTest(source=os.path.relpath(source, scratch), defines=defines):
                self.assertEqual(self.revision(source, *defines), expected)
        git("checkout", "-q", "--detach", first)
        self.assertEqual(self.revision(repo), first)
        # It stands inside the resource script's quotes.
        result = subprocess.run(["cmake", "-D", "SOURCE_DIR=" + plain, "-D", 'QUORVEX_SOURCE_REVISION=a"b', "-P",
                                 os.path.join(harness.SOURCE_DIR, "cmake", "source_revision.cmake")],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("QUORVEX_SOURCE_REVISION", result.stderr)


class Signing(unittest.TestCase):
    def setUp(self):
        if not (have_tools() and shutil.which("osslsigncode") and shutil.which("openssl")):
            self.fail("wixl, msitools, osslsigncode and openssl are needed")
        self.dir = tempfile.mkdtemp(prefix="qv-sign-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Quorvex test signer", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", self.key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def signer(self, path):
        """The subject of the signature that osslsigncode verifies against our certificate."""
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        return result.stdout

    def test_exe_and_msi_are_signed_with_the_given_certificate(self):
        env = dict(os.environ, QV_SIGN_CERT=self.cert, QV_SIGN_KEY=self.key)
        code, output, zip_path, msi = make_packages(os.path.join(self.dir, "out"), env=env)
        self.assertEqual(code, 0, output)
        self.assertIn("packages are signed", output)
        with zipfile.ZipFile(zip_path) as archive:
            exe = os.path.join(self.dir, "from-zip.exe")
            with open(exe, "wb") as f:
                f.write(archive.read("quorvexdemo-1.0.0/quorvexdemo.exe"))
        self.assertIn("Quorvex test signer", self.signer(exe))
        self.assertIn("Quorvex test signer", self.signer(msi))
        # The MSI carries the signed exe too.
        subprocess.run(["msiextract", "-C", os.path.join(self.dir, "x"), msi], check=True,
                       stdout=subprocess.DEVNULL)
        extracted = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(self.dir, "x"))
                     for name in names if name == "quorvexdemo.exe"]
        self.assertEqual(len(extracted), 1)
        self.signer(extracted[0])
        # The build's own exe is left as the compiler wrote it.
        result = subprocess.run(["osslsigncode", "verify", "-in", EXE], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertNotEqual(result.returncode, 0)

    def test_a_signed_release_checks_against_the_unsigned_build(self):
        # What the README's "Checking a release" does with a signed release.
        env = dict(BUILD_ENV, QV_SIGN_CERT=self.cert, QV_SIGN_KEY=self.key)
        code, output, zip_path, msi = make_packages(os.path.join(self.dir, "release"), env=env)
        self.assertEqual(code, 0, output)
        signed_exe = os.path.join(self.dir, "signed.exe")
        signed_check = os.path.join(self.dir, "signed-check.exe")
        with zipfile.ZipFile(zip_path) as archive:
            for path, name in ((signed_exe, "quorvexdemo.exe"), (signed_check, "quorvexdemo-check.exe")):
                with open(path, "wb") as f:
                    f.write(archive.read(ZIP_TOP + "/" + name))

        def osslsigncode(*argv):
            return subprocess.run(["osslsigncode"] + list(argv), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)

        # The exe without its signature is the build's exe, byte for byte.
        unsigned_exe = os.path.join(self.dir, "unsigned.exe")
        result = osslsigncode("remove-signature", "-in", signed_exe, "-out", unsigned_exe)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(read(unsigned_exe) == read(EXE), "the exe without its signature is not the built one")
        self.assertIn("Quorvex test signer", self.signer(signed_check))
        unsigned_check = os.path.join(self.dir, "unsigned-check.exe")
        result = osslsigncode("remove-signature", "-in", signed_check, "-out", unsigned_check)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(read(unsigned_check) == read(CHECK_EXE), "the check exe without its signature differs")

        # The packages made around that signed exe: the same zip, and the same
        # MSI once the release's signature is attached to it.
        check = os.path.join(self.dir, "check")
        code, output, check_zip, check_msi = make_packages(check, extra=["--exe", signed_exe,
                                                                         "--check-exe", signed_check])
        self.assertEqual(code, 0, output)
        self.assertTrue(read(check_zip) == read(zip_path), "the zip around the signed exe differs")
        signature = os.path.join(self.dir, "msi.sig")
        result = osslsigncode("extract-signature", "-in", msi, "-out", signature)
        self.assertEqual(result.returncode, 0, result.stdout)
        attached = os.path.join(check, "signed.msi")
        result = osslsigncode("attach-signature", "-sigin", signature, "-CAfile", self.cert,
                              "-in", check_msi, "-out", attached)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(read(attached) == read(msi), "the MSI with the release's signature attached differs")
        # The sums are those of the signed packages.
        with open(os.path.join(self.dir, "release", "SHA256SUMS"), encoding="ascii") as f:
            sums = f.read()
        for path in (zip_path, msi):
            self.assertIn("%s  %s\n" % (hashlib.sha256(read(path)).hexdigest(), os.path.basename(path)), sums)

    def test_half_a_signing_setup_fails_instead_of_shipping_unsigned(self):
        for env in ({"QV_SIGN_CERT": self.cert}, {"QV_SIGN_KEY": self.key},
                    {"QV_SIGN_CERT": self.cert, "QV_SIGN_KEY": os.path.join(self.dir, "missing.pem")}):
            with self.subTest(env=sorted(env)):
                out = tempfile.mkdtemp(dir=self.dir)
                clean = {k: v for k, v in os.environ.items() if not k.startswith("QV_SIGN_")}
                code, output, zip_path, msi = make_packages(out, env=dict(clean, **env))
                self.assertNotEqual(code, 0, output)
                self.assertFalse(os.path.exists(msi))
                self.assertFalse(os.path.exists(zip_path))


class WineInstall(unittest.TestCase):
    """One fresh prefix for the class; every test starts and ends with nothing installed."""

    @classmethod
    def setUpClass(cls):
        if not have_tools():
            raise AssertionError("wixl and msitools are needed (scripts/setup installs them)")
        cls.dir = tempfile.mkdtemp(prefix="qv-msi-")
        code, output, cls.zip, cls.msi = make_packages(os.path.join(cls.dir, "v1"))
        assert code == 0, output
        code, output, _, cls.later_msi = make_packages(os.path.join(cls.dir, "v2"), "1.0.1")
        assert code == 0, output
        # The same commit built again elsewhere, and the same version with other content.
        code, output, _, cls.rebuilt_msi = make_packages(os.path.join(cls.dir, "v1-rebuilt"))
        assert code == 0, output
        code, output, _, cls.rereleased_msi = make_packages(
            os.path.join(cls.dir, "v1-rereleased"), env=dict(BUILD_ENV, SOURCE_DATE_EPOCH=str(RELEASE_TIME)))
        assert code == 0, output
        cls.prefix = os.path.join(cls.dir, "wineprefix")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all",
                       # No add-on prompts, and no menu entries in the host's own desktop.
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        # No display: a message box of a failing run cannot wait for a click.
        cls.env.pop("DISPLAY", None)
        cls.env.pop("WAYLAND_DISPLAY", None)
        subprocess.run(["wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        drive_c = os.path.join(cls.prefix, "drive_c")
        # A 64-bit prefix keeps 32-bit programs in "Program Files (x86)".
        program_files = "Program Files (x86)" if os.path.isdir(os.path.join(drive_c, "Program Files (x86)")) \
            else "Program Files"
        cls.install_dir = os.path.join(drive_c, program_files, INSTALL_FOLDER)
        cls.installed_exe = "C:\\%s\\%s\\quorvexdemo.exe" % (program_files, INSTALL_FOLDER)
        # Windows puts a per-machine shortcut in the common Programs folder;
        # wine's msi uses the user's one whatever ALLUSERS says.
        cls.shortcuts = [
            os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", SHORTCUT),
        ] + [os.path.join(drive_c, "users", user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                          "Programs", SHORTCUT)
             for user in os.listdir(os.path.join(drive_c, "users"))]

    @classmethod
    def tearDownClass(cls):
        # Only the wineserver of this class's own prefix.
        subprocess.run(["wineserver", "-k"], env=cls.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertFalse(os.path.exists(self.install_dir), "left over by an earlier test")
        self.addCleanup(self.remove_everything)

    def remove_everything(self):
        for msi in (self.later_msi, self.rereleased_msi, self.rebuilt_msi, self.msi):
            self.msiexec("/x", msi)
        shutil.rmtree(self.install_dir, ignore_errors=True)

    def msiexec(self, *args):
        return subprocess.run(["wine", "msiexec"] + list(args) + ["/qn"], env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=180).returncode

    def install(self, msi):
        self.assertEqual(self.msiexec("/i", harness.native_path(msi)), 0)

    def uninstall(self, msi):
        self.assertEqual(self.msiexec("/x", harness.native_path(msi)), 0)

    def registered_version(self, msi):
        """DisplayVersion of the product's uninstall entry, or None when it has none."""
        key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + properties(msi)["ProductCode"]
        result = subprocess.run(["wine", "reg", "query", key, "/v", "DisplayVersion"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, timeout=60)
        if result.returncode != 0:
            return None
        return result.stdout.split("REG_SZ")[-1].strip()

    def registry_values(self, key):
        """{name: (type, data)} of a key under HKLM, or None when there is no such key."""
        result = subprocess.run(["wine", "reg", "query", "HKLM\\" + key], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            parts = line.strip().split("    ")
            if len(parts) == 3:
                values[parts[0]] = (parts[1], parts[2])
        return values

    def listed(self):
        """Product codes of the installed programs named like ours, as the uninstaller lists them."""
        result = subprocess.run(["wine", "uninstaller", "--list"], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        entries = [line.strip().split("|||") for line in result.stdout.splitlines() if "|||" in line]
        return [code for code, name in entries if name == PRODUCT_NAME]

    def installed(self, name):
        return os.path.join(self.install_dir, name)

    def read_settings(self):
        with open(self.installed("quorvexdemo.json"), encoding="utf-8") as f:
            return json.load(f)

    def write_settings(self, values):
        # What an administrator does in a text editor: the file gets a new time.
        with open(self.installed("quorvexdemo.json"), "w", encoding="utf-8") as f:
            json.dump(values, f, indent=2)

    def assert_only_settings_left(self, values):
        self.assertEqual(os.listdir(self.install_dir), ["quorvexdemo.json"])
        self.assertEqual(self.read_settings(), values)
        for path in self.shortcuts:
            self.assertFalse(os.path.exists(path), path)

    def run_installed_launcher(self, agent):
        work = tempfile.mkdtemp(dir=self.dir)
        os.mkdir(os.path.join(work, "data"))
        # The data directory is found under the current directory, so the
        # install folder stays as the package made it.
        return subprocess.run(["wine", self.installed_exe], env=self.env, cwd=work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120, start_new_session=True)

    def test_install_run_and_uninstall(self):
        self.install(self.msi)
        self.assertEqual(sorted(os.listdir(self.install_dir)), INSTALLED_FILES)
        self.assertEqual(read(self.installed("quorvexdemo-check.exe")), read(CHECK_EXE))
        with open(EXE, "rb") as built, open(self.installed("quorvexdemo.exe"), "rb") as installed:
            self.assertEqual(installed.read(), built.read())
        self.assertEqual(self.read_settings(), SHIPPED)
        self.assertEqual([os.path.exists(p) for p in self.shortcuts].count(True), 1, self.shortcuts)
        self.assertEqual(self.registered_version(self.msi), "1.0.0")

        with harness.Agent(client_path=harness.client_program()) as agent:
            changed = dict(SHIPPED, port=agent.port)
            self.write_settings(changed)
            run = self.run_installed_launcher(agent)
            self.assertEqual(run.returncode, 0, (run.stdout, run.stderr))
            agent.wait_requests(2)
            self.assertEqual([(r.method, r.target) for r in agent.requests()],
                             [("GET", "/info"), ("POST", SHIPPED["close_path"])])

        self.uninstall(self.msi)
        self.assert_only_settings_left(changed)
        self.assertIsNone(self.registered_version(self.msi))

    def test_event_source_is_registered_and_removed(self):
        self.assertIsNone(self.registry_values(EVENT_SOURCE_KEY))
        self.install(self.msi)
        self.assertEqual(self.registry_values(EVENT_SOURCE_KEY), event_source_values(self.installed_exe))
        # An upgrade keeps it, naming the new version's exe.
        self.install(self.later_msi)
        self.assertEqual(self.registry_values(EVENT_SOURCE_KEY)["EventMessageFile"],
                         ("REG_EXPAND_SZ", self.installed_exe))
        self.uninstall(self.later_msi)
        self.assertIsNone(self.registry_values(EVENT_SOURCE_KEY))

    def test_the_zips_registration_commands(self):
        with zipfile.ZipFile(self.zip) as archive:
            readme = archive.read(ZIP_TOP + "/README.txt").decode("utf-8")
        commands = [line.strip() for line in readme.splitlines() if line.strip().startswith("reg add ")]
        self.assertEqual(len(commands), 2, commands)
        for command in commands:
            self.assertTrue(command.startswith("reg add HKLM\\%s /v " % EVENT_SOURCE_KEY), command)
        self.addCleanup(subprocess.run, ["wine", "reg", "delete", "HKLM\\" + EVENT_SOURCE_KEY, "/f"], env=self.env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # As README.txt gives them, to cmd as an administrator would type them.
        script = os.path.join(self.dir, "register.bat")
        with open(script, "w", newline="\r\n") as f:
            f.write("".join("@%s\n" % command for command in commands))
        result = subprocess.run(["wine", "cmd", "/c", harness.native_path(script)], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        (path,) = [command.split('/d "', 1)[1].split('"', 1)[0] for command in commands if '/d "' in command]
        # The exe where the zip's folder was unpacked.
        self.assertTrue(path.endswith("\\%s\\quorvexdemo.exe" % ZIP_TOP), path)
        # What the MSI registers (test_event_source_is_registered_and_removed).
        self.assertEqual(self.registry_values(EVENT_SOURCE_KEY), event_source_values(path))

    def test_installdir_install_upgrade_and_uninstall(self):
        # A folder the administrator names. A later version finds it without
        # being told again, keeps the edited settings there, and an unchanged
        # install there goes with the uninstall.
        drive_c = os.path.join(self.prefix, "drive_c")
        folder, native = os.path.join(drive_c, "Exams", "Quorvex demo"), "C:\\Exams\\Quorvex demo"
        self.addCleanup(shutil.rmtree, os.path.join(drive_c, "Exams"), True)
        self.assertEqual(self.msiexec("/i", harness.native_path(self.msi), "INSTALLDIR=" + native), 0)
        self.assertEqual(sorted(os.listdir(folder)), INSTALLED_FILES)
        self.assertFalse(os.path.exists(self.install_dir))
        self.assertEqual(self.registry_values(EVENT_SOURCE_KEY), event_source_values(native + "\\quorvexdemo.exe"))
        changed = dict(SHIPPED, port=40123)
        with open(os.path.join(folder, "quorvexdemo.json"), "w", encoding="utf-8") as f:
            json.dump(changed, f, indent=2)

        self.install(self.later_msi)
        self.assertFalse(os.path.exists(self.install_dir))
        self.assertEqual(sorted(os.listdir(folder)), INSTALLED_FILES)
        with open(os.path.join(folder, "quorvexdemo.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), changed)
        self.assertEqual(self.registered_version(self.later_msi), "1.0.1")
        self.uninstall(self.later_msi)
        self.assertEqual(os.listdir(folder), ["quorvexdemo.json"])
        self.assertIsNone(self.registry_values(EVENT_SOURCE_KEY))

        os.remove(os.path.join(folder, "quorvexdemo.json"))
        self.assertEqual(self.msiexec("/i", harness.native_path(self.msi), "INSTALLDIR=" + native), 0)
        self.uninstall(self.msi)
        self.assertFalse(os.path.exists(folder))

    def test_unchanged_settings_go_with_the_uninstall(self):
        self.install(self.msi)
        self.uninstall(self.msi)
        self.assertFalse(os.path.exists(self.install_dir))

    def test_changed_settings_survive_repair_and_upgrade(self):
        self.install(self.msi)
        changed = dict(SHIPPED, port=40123)
        self.write_settings(changed)
        # A repair that reinstalls every file, then the later version.
        self.assertEqual(self.msiexec("/i", harness.native_path(self.msi), "REINSTALL=ALL", "REINSTALLMODE=vamus"), 0)
        self.assertEqual(self.read_settings(), changed)
        self.install(self.later_msi)
        self.assertEqual(self.read_settings(), changed)
        self.assertIsNone(self.registered_version(self.msi))
        self.assertEqual(self.registered_version(self.later_msi), "1.0.1")
        self.uninstall(self.later_msi)
        self.assert_only_settings_left(changed)

    def test_upgrade_keeps_unchanged_settings(self):
        self.install(self.msi)
        self.install(self.later_msi)
        self.assertEqual(self.read_settings(), SHIPPED)
        self.assertEqual(self.registered_version(self.later_msi), "1.0.1")
        self.uninstall(self.later_msi)
        self.assertFalse(os.path.exists(self.install_dir))

    def test_a_rebuild_or_another_package_of_the_same_version_replaces_the_installed_one(self):
        self.install(self.msi)
        self.assertEqual(self.listed(), [properties(self.msi)["ProductCode"]])
        for name, msi in (("rebuild", self.rebuilt_msi), ("other content", self.rereleased_msi)):
            with self.subTest(name):
                self.install(msi)
                self.assertEqual(self.listed(), [properties(msi)["ProductCode"]])
                self.assertEqual(self.registered_version(msi), "1.0.0")
                self.assertEqual(read(self.installed("quorvexdemo.exe")), read(EXE))
        self.uninstall(self.rereleased_msi)
        self.assertEqual(self.listed(), [])
        self.assertFalse(os.path.exists(self.install_dir))

    def test_the_readme_uninstall_script_removes_whatever_version_is_installed(self):
        script = os.path.join(self.dir, "uninstall-quorvexdemo.vbs")
        with open(script, "w", encoding="ascii", newline="\r\n") as f:
            f.write(readme_uninstall_script())
        for versions in ((self.msi,), (self.msi, self.later_msi)):
            with self.subTest(versions=[properties(msi)["ProductVersion"] for msi in versions]):
                for msi in versions:
                    self.install(msi)
                result = subprocess.run(["wine", "cscript", "//nologo", harness.native_path(script)], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(self.listed(), [])
                self.assertFalse(os.path.exists(self.install_dir))

    def test_settings_an_administrator_placed_before_the_install_are_kept(self):
        os.makedirs(self.install_dir)
        own = dict(SHIPPED, host="127.0.0.1", port=9443)
        self.write_settings(own)
        self.install(self.msi)
        self.assertEqual(self.read_settings(), own)
        self.assertTrue(os.path.exists(self.installed("quorvexdemo.exe")))
        self.uninstall(self.msi)
        self.assert_only_settings_left(own)


if __name__ == "__main__":
    unittest.main()
