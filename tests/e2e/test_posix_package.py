"""The Debian package: what lintian says of it, its files, modes, owners and
control fields, that a rebuild gives the same bytes, and the package installed,
run against the development agent, upgraded and purged with dpkg in a scratch
root: an overlay over this machine's root in a mount namespace of its own, so
nothing of the real root is ever written."""
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_posix_binary  # noqa: E402

BUILD = harness.BUILD_DIR
MAKE_PACKAGE = os.path.join(harness.SOURCE_DIR, "packaging", "make_package.py")
LICENSE = os.path.join(harness.SOURCE_DIR, "LICENSE")
CATALOG = os.path.join(harness.SOURCE_DIR, "packaging", "quorvexdemo.catalog")
BUILD_ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
RELEASE_TIME = 1700000000
SHIPPED = harness.SHIPPED_SETTINGS
LIBEXEC = "usr/libexec/quorvexdemo"
CONFFILE = "/etc/quorvexdemo/quorvexdemo.json"
DATA = "/var/lib/quorvexdemo/data"
LINTIAN = ["lintian", "-E", "-I", "--pedantic", "--fail-on", "error,warning,info,pedantic"]

# Every entry of the package: (type and mode, path, link target or None).
FOLDER, FILE, PROGRAM, LINK = "drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x", "lrwxrwxrwx"
EXPECTED_ENTRIES = [(FOLDER, path, None) for path in (
    "", "etc", "etc/quorvexdemo", "usr", "usr/bin", "usr/libexec", LIBEXEC, "usr/share", "usr/share/applications",
    "usr/share/doc", "usr/share/doc/quorvexdemo", "usr/share/icons", "usr/share/icons/hicolor",
    "usr/share/icons/hicolor/16x16", "usr/share/icons/hicolor/16x16/apps", "usr/share/icons/hicolor/32x32",
    "usr/share/icons/hicolor/32x32/apps", "usr/share/icons/hicolor/48x48", "usr/share/icons/hicolor/48x48/apps",
    "usr/share/lintian", "usr/share/lintian/overrides", "usr/share/man", "usr/share/man/man1")] + [
    (FILE, CONFFILE[1:], None),
    (PROGRAM, LIBEXEC + "/quorvexdemo", None),
    (PROGRAM, LIBEXEC + "/quorvexdemo-check", None),
    (FILE, "usr/share/applications/quorvexdemo.desktop", None),
    (FILE, "usr/share/doc/quorvexdemo/changelog.Debian.gz", None),
    (FILE, "usr/share/doc/quorvexdemo/copyright", None),
    (FILE, "usr/share/icons/hicolor/16x16/apps/quorvexdemo.png", None),
    (FILE, "usr/share/icons/hicolor/32x32/apps/quorvexdemo.png", None),
    (FILE, "usr/share/icons/hicolor/48x48/apps/quorvexdemo.png", None),
    (FILE, "usr/share/lintian/overrides/quorvexdemo", None),
    (FILE, "usr/share/man/man1/quorvexdemo-check.1.gz", None),
    (FILE, "usr/share/man/man1/quorvexdemo.1.gz", None),
    (LINK, "usr/bin/quorvexdemo", "../libexec/quorvexdemo/quorvexdemo"),
    (LINK, "usr/bin/quorvexdemo-check", "../libexec/quorvexdemo/quorvexdemo-check"),
    (LINK, LIBEXEC + "/data", DATA),
    (LINK, LIBEXEC + "/quorvexdemo.json", CONFFILE),
]
if os.path.isfile(CATALOG):
    EXPECTED_ENTRIES += [(FOLDER, "usr/lib", None), (FOLDER, "usr/lib/systemd", None),
                         (FOLDER, "usr/lib/systemd/catalog", None),
                         (FILE, "usr/lib/systemd/catalog/quorvexdemo.catalog", None)]

# What dpkg and the triggers of other packages write in the scratch root;
# nothing else may be left once the package is purged.
OTHERS_STATE = ("var/lib/dpkg/", "var/log/", "var/cache/", "tmp/", "usr/share/icons/hicolor/icon-theme.cache",
                "usr/share/applications/mimeinfo.cache", "var/lib/systemd/catalog/database")

# In a mount namespace: an overlay over / (its upper layer in a tmpfs, which
# must not lie on the root's file system), /proc, a /dev of a few nodes and
# the test's socket as /dev/log, an empty /run (no journal socket), then chroot.
SCRATCH_ROOT_SCRIPT = r"""
set -e
state=$1 socket=$2
shift 2
mount -t overlay overlay -o "lowerdir=/,upperdir=$state/upper,workdir=$state/work" "$state/root"
mount --bind /proc "$state/root/proc"
mount -t tmpfs -o mode=755 tmpfs "$state/root/dev"
for node in null zero full random urandom tty; do
  touch "$state/root/dev/$node"
  mount --bind "/dev/$node" "$state/root/dev/$node"
done
touch "$state/root/dev/log"
mount --bind "$socket" "$state/root/dev/log"
mount -t tmpfs -o mode=755 tmpfs "$state/root/run"
exec chroot "$state/root" "$@"
"""


def make_deb(out, version="1.0.0", env=None):
    """Runs the package script on the Linux build; returns (exit code, output, .deb path)."""
    result = subprocess.run([sys.executable, "-B", MAKE_PACKAGE, "--build-dir", BUILD, "--out", out,
                             "--version", version], env=env or BUILD_ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300)
    return result.returncode, result.stdout, os.path.join(out, "quorvexdemo_%s-1_amd64.deb" % version)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def deb_entries(deb):
    """[(type and mode, owner/group, path, link target or None)] as dpkg-deb -c lists them."""
    lines = subprocess.run(["dpkg-deb", "-c", deb], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.splitlines()
    entries = []
    for line in lines:
        mode, owner, _, _, _, name = line.split(None, 5)
        name, _, target = name.partition(" -> ")
        entries.append((mode, owner, name[2:].rstrip("/"), target or None))
    return entries


def deb_member(deb, path, scratch):
    """The bytes of one file of the package's data."""
    folder = tempfile.mkdtemp(dir=scratch)
    subprocess.run(["dpkg-deb", "-x", deb, folder], check=True)
    return read(os.path.join(folder, path))


def section_names(binary):
    text = subprocess.run(["readelf", "-S", "-W", binary], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", text, re.MULTILINE))


def have_tools():
    return all(shutil.which(tool) for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian", "readelf"))


def need_check_program():
    if not os.path.isfile(os.path.join(BUILD, "quorvexdemo-check")):
        raise AssertionError("build/quorvexdemo-check is needed (target quorvexdemo-check)")


def packages_made(prefix, versions):
    """A scratch folder and a package in it for each version, in v1, v2, ..."""
    if not have_tools():
        raise AssertionError("dpkg-dev, lintian and binutils are needed (scripts/setup installs them)")
    need_check_program()
    folder = tempfile.mkdtemp(prefix=prefix)
    debs = []
    for number, version in enumerate(versions, 1):
        code, output, deb = make_deb(os.path.join(folder, "v%d" % number), version)
        assert code == 0, output
        debs.append(deb)
    return folder, debs


# The package takes the Release binaries only; the sanitizer and debug builds
# run the rest of the suite.
ONLY_RELEASE = unittest.skipUnless(test_posix_binary.RELEASE, "the package is made from the Release build")


@ONLY_RELEASE
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir, (cls.deb,) = packages_made("qv-deb-", ["1.0.0"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_lintian_finds_nothing(self):
        result = subprocess.run(LINTIAN + [self.deb], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=300)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_every_entry_its_mode_owner_and_link(self):
        entries = deb_entries(self.deb)
        self.assertEqual({owner for _, owner, _, _ in entries}, {"root/root"})
        self.assertEqual(sorted((mode, path, target) for mode, _, path, target in entries),
                         sorted(EXPECTED_ENTRIES))

    def test_control_fields(self):
        self.assertEqual([deb_field(self.deb, name) for name in
                          ("Package", "Version", "Architecture", "Section", "Priority")],
                         ["quorvexdemo", "1.0.0-1", "amd64", "education", "optional"])
        # What dpkg-shlibdeps finds the binaries linked against, with versions.
        depends = [part.split(" (")[0] for part in deb_field(self.deb, "Depends").split(", ")]
        self.assertEqual(sorted(depends), ["libc6", "libssl3", "zlib1g"])
        self.assertRegex(deb_field(self.deb, "Depends"), r"^libc6 \(>= [0-9.]+\)")
        # The box programs of src/notify/message_box_posix.cpp, in its order.
        self.assertEqual(deb_field(self.deb, "Recommends"), "zenity | kdialog | x11-utils")
        size = int(deb_field(self.deb, "Installed-Size"))
        data = os.path.getsize(os.path.join(harness.BUILD_DIR, "quorvexdemo")) // 1024
        self.assertGreater(size, 0)
        self.assertLess(size, 4 * data)

    def test_conffile_and_md5sums(self):
        scratch = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-e", self.deb, os.path.join(scratch, "control")], check=True)
        subprocess.run(["dpkg-deb", "-x", self.deb, os.path.join(scratch, "data")], check=True)
        self.assertEqual(read(os.path.join(scratch, "control", "conffiles")), (CONFFILE + "\n").encode())
        # Installed as the MSI installs it: the shipped file itself.
        self.assertEqual(read(os.path.join(scratch, "data", CONFFILE[1:])), read(harness.SHIPPED_SETTINGS_FILE))
        sums = {}
        for line in read(os.path.join(scratch, "control", "md5sums")).decode().splitlines():
            digest, path = line.split("  ", 1)
            sums[path] = digest
        regular = [path for mode, path, _ in EXPECTED_ENTRIES if mode in (FILE, PROGRAM)]
        self.assertEqual(sorted(sums), sorted(path for path in regular if "/" + path != CONFFILE))
        for path, digest in sums.items():
            self.assertEqual(hashlib.md5(read(os.path.join(scratch, "data", path))).hexdigest(), digest, path)

    def test_copyright_is_dep5_with_the_licence(self):
        text = deb_member(self.deb, "usr/share/doc/quorvexdemo/copyright", self.dir).decode()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), text)
        self.assertIn("Files: *\nCopyright: 2026 the quorvexdemo authors\nLicense: Expat\n", text)
        # The licence's permission text word for word, in the paragraph's form.
        license_text = read(LICENSE).decode()
        body = license_text.split("the quorvexdemo authors\n", 1)[1].strip("\n").split("\n")
        self.assertIn("\nLicense: Expat\n" + "\n".join(" " + line if line else " ." for line in body) + "\n", text)

    def test_the_menu_entry_starts_where_the_data_folder_is_found(self):
        # The data folder is looked for under the current folder first; from
        # the menu that would be the user's home.
        text = deb_member(self.deb, "usr/share/applications/quorvexdemo.desktop", self.dir).decode()
        self.assertIn("\nExec=quorvexdemo\n", text)
        self.assertIn("\nPath=/usr/libexec/quorvexdemo\n", text)

    def test_binaries_are_stripped_and_the_backtrace_still_names_frames(self):
        scratch = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-x", self.deb, scratch], check=True)
        stripped = os.path.join(scratch, LIBEXEC, "quorvexdemo")
        sections = section_names(stripped)
        for gone in (".symtab", ".strtab", ".comment", ".note"):
            self.assertNotIn(gone, sections)
        self.assertIn(".dynsym", sections)
        # The build's own binary: what the package takes, its symbols aside.
        self.assertIn(".symtab", section_names(harness.LAUNCHER_BINARY))

        def backtrace(binary):
            # A --config word that is not UTF-8 is a fatal stop (exit 101).
            result = subprocess.run([binary, b"--config=\xff"], env=dict(os.environ, QUORVEX_BACKTRACE="1"),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=60)
            self.assertEqual(result.returncode, 101, result.stderr)
            text = result.stderr.decode()
            self.assertIn("\nstack backtrace:\n", text)
            return text.split("stack backtrace:\n", 1)[1].splitlines()

        frames, built_frames = backtrace(stripped), backtrace(harness.LAUNCHER_BINARY)
        # backtrace_symbols reads the dynamic symbols only, which strip keeps:
        # the same frames, each naming its object and offset, as the build's.
        self.assertGreater(len(frames), 3, frames)
        self.assertEqual(len(frames), len(built_frames))
        self.assertTrue(all(re.match(r"^\S+\(\S*\+0x[0-9a-f]+\)\[0x[0-9a-f]+\]$", f) for f in frames), frames)
        self.assertTrue(any(f.startswith(stripped + "(+0x") for f in frames), frames)
        offsets = [f.split("[")[0].split("(", 1)[1] for f in frames]
        self.assertEqual(offsets, [f.split("[")[0].split("(", 1)[1] for f in built_frames])

    def test_a_rebuild_elsewhere_later_in_another_zone_and_umask_gives_the_same_bytes(self):
        out = os.path.join(self.dir, "a", "longer", "folder")
        old = os.umask(0o077)
        try:
            code, output, deb = make_deb(out, env=dict(BUILD_ENV, TZ="QVT-13", LC_ALL="C"))
        finally:
            os.umask(old)
        self.assertEqual(code, 0, output)
        self.assertTrue(read(deb) == read(self.deb), "%s and %s differ" % (deb, self.deb))
        self.assertEqual(read(os.path.join(out, "SHA256SUMS")),
                         read(os.path.join(os.path.dirname(self.deb), "SHA256SUMS")))

    def test_every_time_is_the_release_time(self):
        code, output, deb = make_deb(os.path.join(self.dir, "dated"),
                                     env=dict(BUILD_ENV, SOURCE_DATE_EPOCH=str(RELEASE_TIME)))
        self.assertEqual(code, 0, output)
        scratch = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["ar", "x", deb], cwd=scratch, check=True)
        for member in ("control.tar.xz", "data.tar.xz"):
            with tarfile.open(os.path.join(scratch, member)) as archive:
                self.assertEqual({entry.mtime for entry in archive.getmembers()}, {RELEASE_TIME}, member)
        listing = subprocess.run(["ar", "tv", deb], check=True, stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, TZ="UTC")).stdout
        self.assertEqual(listing.count("Nov 14 22:13 2023"), 3, listing)

    def test_sums_file_lists_the_package(self):
        out = os.path.dirname(self.deb)
        self.assertEqual(read(os.path.join(out, "SHA256SUMS")).decode(),
                         "%s  %s\n" % (hashlib.sha256(read(self.deb)).hexdigest(), os.path.basename(self.deb)))

    def test_a_debug_build_is_refused(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        for name in ("quorvexdemo", "quorvexdemo-check"):
            shutil.copy(os.path.join(BUILD, name), folder)
        with open(os.path.join(folder, "CMakeCache.txt"), "w", encoding="utf-8") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=Debug\n")
        result = subprocess.run([sys.executable, "-B", MAKE_PACKAGE, "--build-dir", folder, "--out",
                                 os.path.join(folder, "pkg")], env=BUILD_ENV, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not a Release build", result.stdout)
        self.assertFalse(os.path.exists(os.path.join(folder, "pkg", "quorvexdemo_1.0.0-1_amd64.deb")))


@ONLY_RELEASE
@unittest.skipUnless(harness.CAN_REPLACE_DEV_LOG, "needs root and unshare for the scratch root")
class ScratchRootInstall(unittest.TestCase):
    """dpkg in an overlay of this machine's root, fresh for every test."""

    @classmethod
    def setUpClass(cls):
        cls.dir, (cls.deb, cls.later_deb) = packages_made("qv-debroot-", ["1.0.0", "1.0.1"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # The upper layer lives in /dev/shm: a tmpfs, outside the lower layer's file system.
        self.state = tempfile.mkdtemp(prefix="qv-debroot-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.state, ignore_errors=True)
        for name in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.state, name))
        self.log_path = os.path.join(tempfile.mkdtemp(dir=self.dir), "log")
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(self.log_path)
        self.log.setblocking(False)
        self.addCleanup(self.log.close)

    def in_root(self, *argv, check=True):
        """Runs ARGV in the scratch root, without a display or a terminal (no box)."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": "/root",
               "DEBIAN_FRONTEND": "noninteractive"}
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRATCH_ROOT_SCRIPT,
                                 "sh", self.state, self.log_path] + list(argv), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, start_new_session=True)
        if check:
            self.assertEqual(result.returncode, 0, (argv, result.stdout, result.stderr))
        return result

    def upper(self, path):
        """A path as the scratch root has it, when the test wrote or dpkg installed it."""
        return os.path.join(self.state, "upper", path.lstrip("/"))

    def dpkg(self, *args):
        # No --force-confold: both versions ship the same settings, so dpkg
        # keeps an edited file without a question (stdin is /dev/null).
        return self.in_root("dpkg", *args)

    def install(self, deb):
        self.dpkg("-i", deb)

    def write_settings(self, values):
        with open(self.upper(CONFFILE), "w", encoding="utf-8") as f:
            json.dump(values, f, indent=2)

    def events(self):
        datagrams = []
        while True:
            try:
                datagrams.append(self.log.recv(1 << 20))
            except BlockingIOError:
                return [harness.parse_syslog_datagram(d) for d in datagrams]

    def test_install_and_run_against_the_agent(self):
        self.install(self.deb)
        self.assertEqual(read(self.upper(CONFFILE)), read(harness.SHIPPED_SETTINGS_FILE))
        self.assertEqual(stat.S_IMODE(os.stat(self.upper(CONFFILE)).st_mode), 0o644)
        self.assertTrue(os.path.isfile(self.upper(LIBEXEC + "/quorvexdemo-check")))
        status = self.in_root("dpkg-query", "-W", "-f", "${Status} ${Version}", "quorvexdemo").stdout
        self.assertEqual(status, b"install ok installed 1.0.0-1")
        version = self.in_root("quorvexdemo", "--version")
        self.assertEqual(version.stdout, b"quorvexdemo 1.0.0\n")

        with harness.Agent(client_path=harness.client_program()) as agent:
            self.write_settings(dict(SHIPPED, port=agent.port))
            # Started from / as from the menu: data is found through the link beside the binary.
            missing = self.in_root("quorvexdemo", check=False)
            self.assertEqual(missing.returncode, 2, missing.stderr)
            (event,) = self.events()
            self.assertEqual((event.id, event.level), (1004, "error"))
            # The last place looked at: the link beside the binary.
            self.assertIn(("data_dir", "/%s/data" % LIBEXEC), event.fields)

            self.in_root("mkdir", "-p", DATA)
            run = self.in_root("quorvexdemo", check=False)
            self.assertEqual(run.returncode, 0, run.stderr)
            agent.wait_requests(3)
            self.assertEqual([(r.method, r.target) for r in agent.requests()],
                             [("GET", "/info"), ("GET", "/info"), ("POST", SHIPPED["close_path"])])
            self.assertEqual(self.events(), [])

        self.write_settings(dict(SHIPPED, port=harness.free_port()))
        refused = self.in_root("quorvexdemo", check=False)
        self.assertEqual(refused.returncode, 5, refused.stderr)
        self.assertEqual([e.id for e in self.events()], [1001])

    def test_upgrade_keeps_an_edited_conffile_and_an_unchanged_one_follows(self):
        self.install(self.deb)
        edited = dict(SHIPPED, port=40123)
        self.write_settings(edited)
        self.install(self.later_deb)
        with open(self.upper(CONFFILE), encoding="utf-8") as f:
            self.assertEqual(json.load(f), edited)
        self.assertFalse(os.path.exists(self.upper(CONFFILE + ".dpkg-new")))
        status = self.in_root("dpkg-query", "-W", "-f", "${Version}", "quorvexdemo").stdout
        self.assertEqual(status, b"1.0.1-1")

    def test_remove_keeps_the_settings_and_purge_leaves_nothing(self):
        self.install(self.deb)
        self.write_settings(dict(SHIPPED, port=40123))
        self.dpkg("--remove", "quorvexdemo")
        self.assertTrue(os.path.isfile(self.upper(CONFFILE)))
        self.assertFalse(os.path.lexists(self.upper(LIBEXEC + "/quorvexdemo")))
        self.dpkg("--purge", "quorvexdemo")
        left = []
        for folder, dirs, names in os.walk(os.path.join(self.state, "upper")):
            for name in dirs + names:
                full = os.path.join(folder, name)
                path = os.path.relpath(full, os.path.join(self.state, "upper"))
                # A folder copied up from the real root is no trace of the package.
                if os.path.isdir(full) and not os.path.islink(full) and os.path.isdir("/" + path):
                    continue
                if not any(path.startswith(p) for p in OTHERS_STATE):
                    left.append(path)
        self.assertEqual(left, [])
        for path in ("/etc/quorvexdemo", "/" + LIBEXEC, "/usr/share/doc/quorvexdemo", "/usr/bin/quorvexdemo"):
            self.assertEqual(self.in_root("test", "-e", path, check=False).returncode, 1, path)
        self.assertEqual(self.in_root("dpkg-query", "-W", "quorvexdemo", check=False).returncode, 1)


if __name__ == "__main__":
    unittest.main()
