#!/usr/bin/env python3
"""Builds the release packages of a build directory: from a Windows one a
portable zip and an MSI for managed deployment (wixl, msibuild from msitools),
from a Linux one the Debian package (dpkg-deb, dpkg-shlibdeps).

Signing is optional: given a certificate and its key (options or the
environment variables QV_SIGN_CERT, QV_SIGN_KEY, and QV_SIGN_KEY_PASS_FILE
for an encrypted key), the exe and the MSI are signed with osslsigncode;
QV_SIGN_TIMESTAMP_URL adds a timestamp. Without them the packages are built
unsigned, and this script says so.

The packages name what their exe names: its version (unless --version says
otherwise) and the commit it was built from (its version resource's
SourceRevision), in README.txt and in the MSI's summary information.

The packages are reproducible: the same exe and sources give the same bytes.
Every time in them is SOURCE_DATE_EPOCH, by default the time of the source
tree's last commit; the MSI's product and package codes are derived from its
content. SHA256SUMS beside them lists their sums.

The Debian package holds the stripped Release binaries in
/usr/libexec/quorvexdemo/ with links in /usr/bin, the settings file as a
conffile in /etc/quorvexdemo/ and links beside the binaries to it and to
/var/lib/quorvexdemo/data, since the launcher looks beside /proc/self/exe,
which resolves links. Its files are in packaging/debian/.
"""
import argparse
import calendar
import gzip
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import time
import tempfile
import uuid
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)
PROGRAM = "make_package"

UPGRADE_CODE = uuid.UUID("C0D4B40E-34F4-4C21-BE1E-AF23158B7E99")
# What wixl is given as the product code and what stands in the summary
# information until the codes derived from the content replace them.
PLACEHOLDER_CODE = "{00000000-0000-0000-0000-000000000000}"
# msidbUpgradeAttributesVersionMaxInclusive.
VERSION_MAX_INCLUSIVE = 0x200

# msidbComponentAttributes flags that wixl cannot express.
PERMANENT, NEVER_OVERWRITE = 0x10, 0x80

# The launcher runs elevated and trusts its folder, so neither the folder nor
# the settings file may be writable by users. Protected DACLs (P) so that an
# install folder outside Program Files does not inherit a user-writable parent.
# FA full access, 0x1200a9 read and execute; SY SYSTEM, BA Administrators, BU Users.
FOLDER_SDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
FILE_SDDL = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"

# The shipped settings file carries this modification time. Windows Installer
# keeps a file's time from the cabinet, and any edit makes it the present, so a
# file still this old is one nobody changed: uninstall may remove it. The
# cabinet holds it in UTC, the same whatever time zone the build runs in.
SETTINGS_TIME = (2000, 1, 1, 0, 0, 0)
# The Signature table's packed date: the day after, so no time zone matters.
SETTINGS_MAX_DATE = (2000 - 1980) << 25 | 1 << 21 | 2 << 16 | 23 << 11 | 59 << 5 | 29
# Zip and cabinet entries carry DOS dates, which start in 1980.
DOS_EPOCH = calendar.timegm((1980, 1, 1, 0, 0, 0))
# Summary-information properties that wixl takes from a random generator and
# the clock: the package code and the creation and save times.
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
FILETIME_UNIX_EPOCH = 11644473600  # seconds from 1601 to 1970


def fail(message):
    print("%s: %s" % (PROGRAM, message), file=sys.stderr)
    sys.exit(1)


def run(*argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail("%s failed (exit %d):\n%s" % (argv[0], result.returncode, result.stdout))
    return result.stdout


def need(tool, package):
    if shutil.which(tool) is None:
        fail("%s not found; install the Debian package %s (scripts/setup does)" % (tool, package))


def source_date_epoch():
    """SOURCE_DATE_EPOCH, or else the time of the source tree's last commit."""
    text = os.environ.get("SOURCE_DATE_EPOCH", "")
    if text:
        if not text.isdigit():
            fail("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not %r" % text)
        return int(text)
    if shutil.which("git") is None:
        fail("SOURCE_DATE_EPOCH is not set and git is not found to read the time of the last commit")
    result = subprocess.run(["git", "-C", SOURCE_ROOT, "log", "-1", "--format=%ct"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0 or not result.stdout.strip().isdigit():
        fail("SOURCE_DATE_EPOCH is not set and the time of the last commit cannot be read "
             "(%s); set it to the release's time in seconds since 1970" % result.stderr.strip())
    return int(result.stdout)


def exe_version_string(exe, key):
    """A string of the exe's version resource (StringFileInfo), found by its key."""
    with open(exe, "rb") as f:
        data = f.read()
    # A String entry: its key in UTF-16, NUL, padding to 4 bytes, the value, NUL.
    # The key's length and type words come before it, so the key stands 6 bytes
    # after a 4-byte boundary.
    needle = (key + "\0").encode("utf-16-le")
    places, at = [], data.find(needle)
    while at >= 0:
        if at % 4 == 2:
            places.append(at)
        at = data.find(needle, at + 1)
    if len(places) != 1:
        fail("%s: %d version strings named %s (a build of this tree has one)" % (exe, len(places), key))
    at = places[0] + len(needle)
    at += -at % 4
    end = at
    while end + 2 <= len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def readme_text(version, revision):
    """README.txt with the version and the source revision filled in, with the
    CRLF line endings every Notepad shows."""
    with open(os.path.join(HERE, "README.txt"), encoding="utf-8") as f:
        text = f.read()
    text = text.replace("@VERSION@", version).replace("@SOURCE_REVISION@", revision)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        fail("README.txt: no value for %s" % ", ".join(sorted(set(left))))
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def signing_from(args):
    """(cert, key, pass_file, timestamp_url), or None when nothing asks for signing."""
    cert = args.sign_cert or os.environ.get("QV_SIGN_CERT", "")
    key = args.sign_key or os.environ.get("QV_SIGN_KEY", "")
    if not cert and not key:
        return None
    if not cert or not key:
        fail("signing needs both a certificate and a key (QV_SIGN_CERT and QV_SIGN_KEY)")
    for path in (cert, key):
        if not os.path.isfile(path):
            fail("signing file not found: %s" % path)
    pass_file = os.environ.get("QV_SIGN_KEY_PASS_FILE", "")
    return cert, key, pass_file, os.environ.get("QV_SIGN_TIMESTAMP_URL", "")


def sign(path, signing, description):
    cert, key, pass_file, timestamp_url = signing
    need("osslsigncode", "osslsigncode")
    argv = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
            "-n", description, "-in", path, "-out", path + ".signed"]
    # A key passphrase goes through a file: a command line is visible to every user.
    if pass_file:
        argv[2:2] = ["-readpass", pass_file]
    if timestamp_url:
        argv[2:2] = ["-ts", timestamp_url]
    run(*argv)
    os.replace(path + ".signed", path)


def table_rows(msi, table):
    """Rows of one MSI table as lists of column texts (header lines skipped)."""
    lines = run("msiinfo", "export", msi, table).splitlines()
    return [line.split("\t") for line in lines[3:]]


def finish_msi(msi):
    """What wixl cannot write: the settings component's flags, the locks, the
    removal of an unchanged settings file on uninstall, and the upgrade of a
    package of the same version."""
    rows = table_rows(msi, "Component")
    attributes = {row[0]: int(row[3]) for row in rows}
    launcher_guid = {row[0]: row[1] for row in rows}["Launcher"]
    settings = attributes["Settings"] | PERMANENT | NEVER_OVERWRITE
    # Columns: UpgradeCode, VersionMin, VersionMax, Language, Attributes, Remove, ActionProperty.
    upgrade = {row[6]: row for row in table_rows(msi, "Upgrade")}["WIX_UPGRADE_DETECTED"]
    queries = [
        "UPDATE `Component` SET `Attributes` = %d WHERE `Component` = 'Settings'" % settings,
        # A rebuild with other content is another product of the same version;
        # without the inclusive bound both would stay installed side by side.
        # The attributes are part of the row's key, so the row is replaced.
        "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        "VALUES ('%s', '%s', %d, 'WIX_UPGRADE_DETECTED')"
        % (upgrade[0], upgrade[2], int(upgrade[4]) | VERSION_MAX_INCLUSIVE),
        "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, "
        "`LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` CHAR(0) NOT NULL, "
        "`Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)",
        "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) "
        "VALUES ('LockInstallDir', 'INSTALLDIR', 'CreateFolder', '%s')" % FOLDER_SDDL,
        "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) "
        "VALUES ('LockSettings', 'quorvexdemo.json', 'File', '%s')" % FILE_SDDL,
    ]
    # The settings component is permanent, so Windows Installer never removes
    # the file. At uninstall a search finds it beside the installed launcher
    # only while it still has its shipped time; then QvPristineDir is set and
    # the RemoveFile row (skipped while its folder property is unset) deletes
    # it. Not during an upgrade: the new version keeps the file.
    # CompLocator type 1 without a Signature row yields the folder of the
    # component's key file, wherever INSTALLDIR was put.
    queries += [
        "CREATE TABLE `CompLocator` (`Signature_` CHAR(72) NOT NULL, `ComponentId` CHAR(38) NOT NULL, "
        "`Type` SHORT PRIMARY KEY `Signature_`)",
        "CREATE TABLE `DrLocator` (`Signature_` CHAR(72) NOT NULL, `Parent` CHAR(72), `Path` CHAR(255), "
        "`Depth` SHORT PRIMARY KEY `Signature_`, `Parent`, `Path`)",
        "INSERT INTO `CompLocator` (`Signature_`, `ComponentId`, `Type`) "
        "VALUES ('LauncherDir', '%s', 1)" % launcher_guid,
        "INSERT INTO `DrLocator` (`Signature_`, `Parent`, `Depth`) VALUES ('PristineSettings', 'LauncherDir', 0)",
        "INSERT INTO `Signature` (`Signature`, `FileName`, `MaxDate`) "
        "VALUES ('PristineSettings', 'quorvexdemo.json', %d)" % SETTINGS_MAX_DATE,
        "INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('QvPristineSettings', 'PristineSettings')",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('AppSearch', 50)",
        # Type 51: set a property to a formatted text.
        "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
        "VALUES ('SetPristineDir', 51, 'QvPristineDir', '[INSTALLDIR]')",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('SetPristineDir', "
        "'QvPristineSettings AND REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 1001)",
        "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) "
        "VALUES ('PristineSettings', 'Launcher', 'quorvexdemo.json', 'QvPristineDir', 2)",
    ]
    # A later version or a rebuild goes where the installed one is: without
    # this an upgrade of a package installed with INSTALLDIR=... would move to
    # Program Files and leave the edited settings behind. The same locator
    # finds the Launcher component, whose GUID never changes; an INSTALLDIR
    # given on the command line wins. Both sequences: with a UI, the UI
    # sequence's costing fixes INSTALLDIR before the execute sequence runs.
    for sequence in ("InstallUISequence", "InstallExecuteSequence"):
        if sequence == "InstallUISequence":
            queries.append("INSERT INTO `%s` (`Action`, `Sequence`) VALUES ('AppSearch', 50)" % sequence)
        queries.append("INSERT INTO `%s` (`Action`, `Condition`, `Sequence`) VALUES ('SetInstallDir', "
                       "'QvInstalledDir AND NOT INSTALLDIR', 990)" % sequence)
    queries += [
        "INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('QvInstalledDir', 'LauncherDir')",
        "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
        "VALUES ('SetInstallDir', 51, 'INSTALLDIR', '[QvInstalledDir]')",
    ]
    # The event source's message file: wixl writes only plain strings, and
    # "#%" makes the value REG_EXPAND_SZ, the type Event Viewer expects.
    queries += [
        "UPDATE `Registry` SET `Value` = '#%[#quorvexdemo.exe]' "
        "WHERE `Component_` = 'EventSource' AND `Name` = 'EventMessageFile'",
    ]
    for query in queries:
        run("msibuild", msi, "-q", query)


class CompoundFile:
    """Just enough of the compound file format, which an MSI is, to find the
    bytes of one small stream and rewrite them in place."""

    MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
    LAST_SECTOR = 0xFFFFFFFA  # ids from here on end a chain or mark special sectors

    def __init__(self, data):
        if data[:8] != self.MAGIC:
            raise ValueError("not a compound file")
        self.data = data
        sector_shift, mini_shift = struct.unpack_from("<HH", data, 0x1E)
        self.sector_size, self.mini_size = 1 << sector_shift, 1 << mini_shift
        fat_count, directory_start = struct.unpack_from("<II", data, 0x2C)
        self.mini_cutoff, mini_fat_start, _, difat_start, difat_count = struct.unpack_from("<5I", data, 0x38)
        per_sector = self.sector_size // 4
        fat_sectors = list(struct.unpack_from("<109I", data, 0x4C))
        for _ in range(difat_count):
            entries = struct.unpack_from("<%dI" % per_sector, data, self.offset(difat_start))
            fat_sectors += entries[:-1]
            difat_start = entries[-1]
        self.fat = self.table(fat_sectors[:fat_count])
        self.mini_fat = self.table(self.chain(mini_fat_start, self.fat))
        directory = b"".join(self.sector(s) for s in self.chain(directory_start, self.fat))
        self.entries = {}
        for at in range(0, len(directory), 128):
            name_length, kind = struct.unpack_from("<HB", directory, at + 64)
            start, size = struct.unpack_from("<II", directory, at + 116)
            name = directory[at:at + max(name_length - 2, 0)].decode("utf-16-le")
            if kind == 5:  # the root, whose stream is the mini stream
                self.mini_stream = self.chain(start, self.fat)
            elif kind == 2:
                self.entries[name] = (start, size)

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def sector(self, sector):
        return self.data[self.offset(sector):self.offset(sector) + self.sector_size]

    def table(self, sectors):
        ids = []
        for s in sectors:
            ids += struct.unpack_from("<%dI" % (self.sector_size // 4), self.data, self.offset(s))
        return ids

    def chain(self, start, table):
        sectors = []
        while start < self.LAST_SECTOR:
            if len(sectors) > len(table):
                raise ValueError("sector chain loops")
            sectors.append(start)
            start = table[start]
        return sectors

    def spans(self, name):
        """(offset, length) of every piece of stream NAME in the file, in order."""
        start, size = self.entries[name]
        if size >= self.mini_cutoff:
            pieces = [(self.offset(s), self.sector_size) for s in self.chain(start, self.fat)]
        else:
            pieces = []
            for s in self.chain(start, self.mini_fat):
                at = s * self.mini_size
                pieces.append((self.offset(self.mini_stream[at // self.sector_size]) + at % self.sector_size,
                               self.mini_size))
        spans, left = [], size
        for at, length in pieces:
            spans.append((at, min(length, left)))
            left -= spans[-1][1]
        return spans


def settle_summary(msi, package_code, when):
    """Writes the package code and the creation and save times (seconds since
    1970) into the MSI's summary information, in place."""
    with open(msi, "rb") as f:
        data = bytearray(f.read())
    spans = CompoundFile(data).spans("\x05SummaryInformation")
    info = bytearray(b"".join(data[at:at + length] for at, length in spans))
    # A property set of one section: its offset after the header and the
    # format id; in it a size, a count and (id, offset) pairs.
    section = struct.unpack_from("<I", info, 44)[0]
    count = struct.unpack_from("<I", info, section + 4)[0]
    places = dict(struct.unpack_from("<II", info, section + 8 + 8 * i) for i in range(count))

    def value_at(pid, kind):
        if pid not in places or struct.unpack_from("<I", info, section + places[pid])[0] != kind:
            fail("%s: summary property %d is missing or not of type %d" % (msi, pid, kind))
        return section + places[pid] + 4

    filetime = (when + FILETIME_UNIX_EPOCH) * 10 ** 7
    for pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
        struct.pack_into("<Q", info, value_at(pid, VT_FILETIME), filetime)
    at = value_at(PID_REVNUMBER, VT_LPSTR)
    code = package_code.encode("ascii") + b"\0"
    if struct.unpack_from("<I", info, at)[0] != len(code):
        fail("%s: the package code in the summary information is not a GUID" % msi)
    info[at + 4:at + 4 + len(code)] = code
    done = 0
    for at, length in spans:
        data[at:at + length] = info[done:done + length]
        done += length
    with open(msi, "wb") as f:
        f.write(data)


def derived_codes(msi):
    """(product code, package code) of a package built with the placeholder
    codes, from its bytes: a rebuild of the same sources is the same product
    and package, and any other content makes another product."""
    with open(msi, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return tuple("{%s}" % str(uuid.uuid5(UPGRADE_CODE, "%s %s" % (kind, digest))).upper()
                 for kind in ("product", "package"))


def make_zip(stage, files, path, top, when):
    """The zip of FILES ((name, mode) pairs), in that order, each with the
    time WHEN and its mode, and nothing of the machine that made it."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, mode in files:
            entry = zipfile.ZipInfo("%s/%s" % (top, name), date_time=time.gmtime(when)[:6])
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, whose mode bits follow
            entry.external_attr = (stat.S_IFREG | mode) << 16
            with open(os.path.join(stage, name), "rb") as f:
                archive.writestr(entry, f.read())


def write_sums(paths, out):
    """SHA256SUMS in OUT, in the form sha256sum -c reads."""
    lines = []
    for path in sorted(paths):
        with open(path, "rb") as f:
            lines.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), os.path.basename(path)))
    sums = os.path.join(out, "SHA256SUMS")
    with open(sums, "w", encoding="ascii", newline="\n") as f:
        f.writelines(lines)
    return sums


def license_text():
    with open(os.path.join(SOURCE_ROOT, "LICENSE"), encoding="utf-8") as f:
        return f.read()


# ---- Debian package ----------------------------------------------------------

DEBIAN = os.path.join(HERE, "debian")
PACKAGE = "quorvexdemo"
LIBEXEC = "usr/libexec/quorvexdemo"
DOC = "usr/share/doc/quorvexdemo"
SETTINGS_CONFFILE = "etc/quorvexdemo/quorvexdemo.json"
DATA_DIR = "/var/lib/quorvexdemo/data"
CATALOG = os.path.join(HERE, "quorvexdemo.catalog")
# Debian policy's strip for shipped binaries (what dh_strip does). The dynamic
# symbols stay, and they are all a fatal stop's backtrace ever names.
STRIP = ["strip", "--strip-unneeded", "--remove-section=.comment", "--remove-section=.note"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def changelog_date(when):
    """RFC 2822 in UTC with English names whatever the locale."""
    t = time.gmtime(when)
    return "%s, %02d %s %04d %02d:%02d:%02d +0000" % (DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon - 1],
                                                      t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)


def filled(name, values):
    with open(os.path.join(DEBIAN, name), encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        fail("%s: no value for %s" % (name, ", ".join(sorted(set(left)))))
    return text


def gzipped(data):
    """gzip -9n: no name and no time in the header."""
    out = tempfile.SpooledTemporaryFile()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as f:
        f.write(data)
    out.seek(0)
    return out.read()


def debian_copyright():
    """DEP-5, with the licence's text taken from LICENSE."""
    text = license_text()
    holder = re.search(r"^Copyright \(c\) (.+)$", text, re.MULTILINE)
    if not holder:
        fail("LICENSE: no copyright line")
    # The permission text follows the copyright line.
    body = text[holder.end():].strip("\n").split("\n")
    lines = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
             "Upstream-Name: quorvexdemo", "",
             "Files: *", "Copyright: %s" % holder.group(1), "License: Expat", ""]
    lines += ["License: Expat"] + [(" " + line) if line else " ." for line in body]
    return "\n".join(lines) + "\n"


def icon_pngs():
    """{size: PNG bytes} of the images of res/quorvexdemo.ico (32-bit BMPs)."""
    with open(os.path.join(SOURCE_ROOT, "res", "quorvexdemo.ico"), "rb") as f:
        ico = f.read()
    pngs = {}
    for i in range(struct.unpack_from("<H", ico, 4)[0]):
        width, height, _, _, _, bits, length, at = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        header, _, _, _, bpp = struct.unpack_from("<IiiHH", ico, at)
        if (width, bits, bpp) != (height, 32, 32) or width == 0:
            fail("res/quorvexdemo.ico: image %d is not a square 32-bit bitmap" % i)
        pixels = ico[at + header:at + header + width * width * 4]
        rows = []
        for y in reversed(range(width)):  # the bitmap is bottom-up, in BGRA
            row = pixels[y * width * 4:(y + 1) * width * 4]
            rgba = bytearray(row)
            rgba[0::4], rgba[2::4] = row[2::4], row[0::4]
            rows.append(b"\0" + bytes(rgba))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        pngs[width] = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, width, 8, 6, 0, 0, 0))
                       + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    return pngs


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return ""


def shlib_depends(stage, binaries):
    """The Depends that dpkg-shlibdeps finds for BINARIES (paths in STAGE)."""
    # It wants a source tree's debian/control; a scratch one names the package.
    with tempfile.TemporaryDirectory(prefix="qv-shlibdeps-") as scratch:
        os.mkdir(os.path.join(scratch, "debian"))
        with open(os.path.join(scratch, "debian", "control"), "w", encoding="utf-8") as f:
            f.write("Source: %s\n\nPackage: %s\nArchitecture: any\n" % (PACKAGE, PACKAGE))
        result = subprocess.run(["dpkg-shlibdeps", "-O"] + ["-e" + os.path.join(stage, b) for b in binaries],
                                cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        fail("dpkg-shlibdeps failed:\n" + result.stderr)
    for line in result.stdout.splitlines():
        if line.startswith("shlibs:Depends="):
            return line.split("=", 1)[1]
    fail("dpkg-shlibdeps found no dependencies:\n" + result.stdout + result.stderr)


def make_debian_package(args):
    launcher = os.path.join(args.build_dir, "quorvexdemo")
    check = os.path.join(args.build_dir, "quorvexdemo-check")
    if not os.path.isfile(check):
        fail("%s not found; build the check program first (target quorvexdemo-check)" % check)
    if cache_value(args.build_dir, "CMAKE_BUILD_TYPE") != "Release":
        fail("%s is not a Release build (cmake --preset linux makes one)" % args.build_dir)
    for tool, package in (("dpkg-deb", "dpkg"), ("dpkg-shlibdeps", "dpkg-dev"), ("strip", "binutils")):
        need(tool, package)
    if args.version:
        version = args.version
    else:
        said = run(launcher, "--version").split()
        if len(said) != 2 or said[0] != PACKAGE:
            fail("%s --version printed %r" % (launcher, " ".join(said)))
        version = said[1]
    when = source_date_epoch()
    architecture = run("dpkg", "--print-architecture").strip()
    out = os.path.abspath(args.out or os.path.join(args.build_dir, "pkg"))
    deb = os.path.join(out, "%s_%s-1_%s.deb" % (PACKAGE, version, architecture))
    for old in (deb, os.path.join(out, "SHA256SUMS")):
        if os.path.exists(old):
            os.remove(old)
    root = os.path.join(out, "deb-root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)

    files = {}  # path in the package: (bytes, mode)

    def add(path, data, mode=0o644):
        files[path] = (data.encode("utf-8") if isinstance(data, str) else data, mode)

    with open(os.path.join(HERE, "quorvexdemo.json"), "rb") as f:
        add(SETTINGS_CONFFILE, f.read())
    date = time.strftime("%Y-%m-%d", time.gmtime(when))
    for name in ("quorvexdemo.1", "quorvexdemo-check.1"):
        add("usr/share/man/man1/%s.gz" % name, gzipped(filled(name, {"VERSION": version, "DATE": date}).encode()))
    add(DOC + "/changelog.Debian.gz", gzipped(filled("changelog.in", {
        "VERSION": version, "DATE": changelog_date(when)}).encode()))
    add(DOC + "/copyright", debian_copyright())
    with open(os.path.join(DEBIAN, "quorvexdemo.desktop"), "rb") as f:
        add("usr/share/applications/quorvexdemo.desktop", f.read())
    with open(os.path.join(DEBIAN, "lintian-overrides"), "rb") as f:
        add("usr/share/lintian/overrides/quorvexdemo", f.read())
    for size, png in sorted(icon_pngs().items()):
        add("usr/share/icons/hicolor/%dx%d/apps/quorvexdemo.png" % (size, size), png)
    if os.path.isfile(CATALOG):
        with open(CATALOG, "rb") as f:
            add("usr/lib/systemd/catalog/quorvexdemo.catalog", f.read())
    links = {
        # Relative within /usr, absolute across top-level folders (Debian policy 10.5).
        "usr/bin/quorvexdemo": "../libexec/quorvexdemo/quorvexdemo",
        "usr/bin/quorvexdemo-check": "../libexec/quorvexdemo/quorvexdemo-check",
        LIBEXEC + "/quorvexdemo.json": "/" + SETTINGS_CONFFILE,
        LIBEXEC + "/data": DATA_DIR,
    }

    # Fixed modes and times whatever the umask and the checkout gave.
    old_umask = os.umask(0o022)
    try:
        for path, (data, mode) in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, mode)
        os.makedirs(os.path.join(root, LIBEXEC), exist_ok=True)
        for name, source in (("quorvexdemo", launcher), ("quorvexdemo-check", check)):
            run(*STRIP, "-o", os.path.join(root, LIBEXEC, name), source)
            os.chmod(os.path.join(root, LIBEXEC, name), 0o755)
        for path, target in links.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            os.symlink(target, os.path.join(root, path))
        binaries = [LIBEXEC + "/quorvexdemo", LIBEXEC + "/quorvexdemo-check"]
        depends = shlib_depends(root, binaries)

        # Installed-Size as dpkg-gencontrol counts it: KiB a file, one a link or folder.
        installed_kib, sums = 0, []
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]):
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root)
                if os.path.islink(full):
                    installed_kib += 1
                    continue
                size = os.path.getsize(full)
                installed_kib += (size + 1023) // 1024
                # As dh_md5sums: every file but the conffiles.
                if path != SETTINGS_CONFFILE:
                    with open(full, "rb") as f:
                        sums.append("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), path))
            installed_kib += len([d for d in dirs if not os.path.islink(os.path.join(folder, d))])
        control_dir = os.path.join(root, "DEBIAN")
        os.mkdir(control_dir)
        control = filled("control.in", {"VERSION": version, "ARCHITECTURE": architecture,
                                        "INSTALLED_SIZE": str(installed_kib), "DEPENDS": depends})
        for name, text in (("control", control), ("md5sums", "".join(sorted(sums, key=lambda s: s[34:]))),
                           ("conffiles", "/%s\n" % SETTINGS_CONFFILE)):
            with open(os.path.join(control_dir, name), "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            os.chmod(os.path.join(control_dir, name), 0o644)
        os.chmod(control_dir, 0o755)
        for folder, dirs, names in os.walk(root):
            for name in dirs + names:
                os.utime(os.path.join(folder, name), (when, when), follow_symlinks=False)
            if not os.path.islink(folder):
                os.chmod(folder, 0o755)
        os.utime(root, (when, when))
    finally:
        os.umask(old_umask)

    # dpkg-deb sorts the entries and dates the ar members by SOURCE_DATE_EPOCH;
    # one xz thread, since a threaded xz writes other bytes.
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(when))
    result = subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-z6", "--threads-max=1", "--build",
                             root, deb], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail("dpkg-deb failed:\n" + result.stdout)
    sums_path = write_sums([deb], out)
    print("%s: %s" % (PROGRAM, deb))
    print("%s: %s" % (PROGRAM, sums_path))


def make_windows_packages(args):
    exe = args.exe or os.path.join(args.build_dir, "quorvexdemo.exe")
    if not os.path.isfile(exe):
        fail("%s not found; build the Windows launcher first" % exe)
    check_exe = args.check_exe or os.path.join(args.build_dir, "quorvexdemo-check.exe")
    if not os.path.isfile(check_exe):
        fail("%s not found; build the check program first (target quorvexdemo-check)" % check_exe)
    need("wixl", "wixl")
    need("msibuild", "msitools")
    need("msiinfo", "msitools")
    signing = signing_from(args)
    version = args.version or exe_version_string(exe, "ProductVersion")
    revision = exe_version_string(exe, "SourceRevision")
    when = source_date_epoch()
    file_time = max(when, DOS_EPOCH)

    out = os.path.abspath(args.out or os.path.join(args.build_dir, "pkg"))
    base = "quorvexdemo-%s" % version
    zip_path = os.path.join(out, base + "-win32.zip")
    msi = os.path.join(out, base + ".msi")
    for old in (zip_path, msi, os.path.join(out, "SHA256SUMS")):
        if os.path.exists(old):
            os.remove(old)
    stage = os.path.join(out, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    # Name, source and mode of every staged file. The cabinet takes a file's
    # time from the staged copy, so each copy gets the release's time (the
    # settings file its own) and a fixed mode, whatever the checkout gave it.
    staged = [("quorvexdemo.exe", exe, 0o755), ("quorvexdemo-check.exe", check_exe, 0o755)]
    staged += [(name, os.path.join(HERE, name), 0o644) for name in ("quorvexdemo.json", "quorvexdemo.wxs")]
    staged += [("quorvexdemo.ico", os.path.join(SOURCE_ROOT, "res", "quorvexdemo.ico"), 0o644)]
    for name, source, _ in staged:
        shutil.copyfile(source, os.path.join(stage, name))
    with open(os.path.join(stage, "README.txt"), "w", encoding="utf-8", newline="") as f:
        f.write(readme_text(version, revision))
    with open(os.path.join(stage, "LICENSE.txt"), "w", encoding="utf-8", newline="") as f:
        f.write(license_text().replace("\n", "\r\n"))
    staged += [("README.txt", None, 0o644), ("LICENSE.txt", None, 0o644)]
    if signing:
        sign(os.path.join(stage, "quorvexdemo.exe"), signing, "Quorvex demo launcher")
        sign(os.path.join(stage, "quorvexdemo-check.exe"), signing, "Quorvex demo check")
    for name, _, mode in staged:
        path = os.path.join(stage, name)
        os.chmod(path, mode)
        shipped = calendar.timegm(SETTINGS_TIME) if name == "quorvexdemo.json" else file_time
        os.utime(path, (shipped, shipped))

    make_zip(stage, [("quorvexdemo.exe", 0o755), ("quorvexdemo-check.exe", 0o755), ("quorvexdemo.json", 0o644),
                     ("README.txt", 0o644), ("LICENSE.txt", 0o644)],
             zip_path, base, file_time)

    # wixl looks for sources beside the .wxs, hence the run inside the stage.
    result = subprocess.run(["wixl", "-a", "x86", "-D", "Version=" + version, "-D", "SourceRevision=" + revision,
                             "-D", "ProductCode=" + PLACEHOLDER_CODE.strip("{}"), "-o", msi,
                             "quorvexdemo.wxs"], cwd=stage, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0 or not os.path.isfile(msi):
        fail("wixl failed:\n" + result.stdout)
    finish_msi(msi)
    # wixl draws the package code at random and dates the package now: first
    # the placeholder and the release's time, then the codes that content gives.
    settle_summary(msi, PLACEHOLDER_CODE, when)
    product_code, package_code = derived_codes(msi)
    run("msibuild", msi, "-q", "UPDATE `Property` SET `Value` = '%s' WHERE `Property` = 'ProductCode'"
        % product_code)
    settle_summary(msi, package_code, when)
    if signing:
        sign(msi, signing, "Quorvex demo launcher %s" % version)
    sums = write_sums([zip_path, msi], out)

    state = "signed" if signing else "unsigned (no QV_SIGN_CERT and QV_SIGN_KEY given)"
    print("%s: %s" % (PROGRAM, zip_path))
    print("%s: %s" % (PROGRAM, msi))
    print("%s: %s" % (PROGRAM, sums))
    print("%s: packages are %s" % (PROGRAM, state))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the Windows or Linux build directory")
    parser.add_argument("--out", help="output directory (default BUILD/pkg)")
    parser.add_argument("--version", help="the packages' version (default: the exe's ProductVersion, "
                        "or what the Linux launcher's --version prints)")
    parser.add_argument("--exe", help="package this exe instead of BUILD/quorvexdemo.exe "
                        "(to check a signed release: its signed exe)")
    parser.add_argument("--check-exe", help="package this check program instead of BUILD/quorvexdemo-check.exe")
    parser.add_argument("--sign-cert", default="", help="code-signing certificate (PEM or DER)")
    parser.add_argument("--sign-key", default="", help="its private key")
    args = parser.parse_args()
    # A Windows build folder holds the exe; a Linux one the ELF launcher.
    if args.exe or os.path.isfile(os.path.join(args.build_dir, "quorvexdemo.exe")):
        make_windows_packages(args)
    elif os.path.isfile(os.path.join(args.build_dir, "quorvexdemo")):
        make_debian_package(args)
    else:
        fail("%s holds neither quorvexdemo.exe nor quorvexdemo; build the launcher first" % args.build_dir)


if __name__ == "__main__":
    main()
