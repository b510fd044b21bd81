#!/usr/bin/env python3
"""Builds the Windows release packages from a Windows build directory: a
portable zip and an MSI for managed deployment (wixl, msibuild from msitools).

Signing is optional: given a certificate and its key (options or the
environment variables QV_SIGN_CERT, QV_SIGN_KEY, and QV_SIGN_KEY_PASS_FILE
for an encrypted key), the exe and the MSI are signed with osslsigncode;
QV_SIGN_TIMESTAMP_URL adds a timestamp. Without them the packages are built
unsigned, and this script says so.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = "make_package"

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
# file still this old is one nobody changed: uninstall may remove it.
SETTINGS_TIME = (2000, 1, 1, 0, 0, 0)
# The Signature table's packed date: the day after, so no time zone matters.
SETTINGS_MAX_DATE = (2000 - 1980) << 25 | 1 << 21 | 2 << 16 | 23 << 11 | 59 << 5 | 29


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
    """What wixl cannot write: the settings component's flags, the locks, and
    the removal of an unchanged settings file on uninstall."""
    rows = table_rows(msi, "Component")
    attributes = {row[0]: int(row[3]) for row in rows}
    launcher_guid = {row[0]: row[1] for row in rows}["Launcher"]
    settings = attributes["Settings"] | PERMANENT | NEVER_OVERWRITE
    queries = [
        "UPDATE `Component` SET `Attributes` = %d WHERE `Component` = 'Settings'" % settings,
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
    # The event source's message file: wixl writes only plain strings, and
    # "#%" makes the value REG_EXPAND_SZ, the type Event Viewer expects.
    queries += [
        "UPDATE `Registry` SET `Value` = '#%[#quorvexdemo.exe]' "
        "WHERE `Component_` = 'EventSource' AND `Name` = 'EventMessageFile'",
    ]
    for query in queries:
        run("msibuild", msi, "-q", query)


def make_zip(stage, files, path, top):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in files:
            archive.write(os.path.join(stage, name), "%s/%s" % (top, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the Windows build directory")
    parser.add_argument("--out", help="output directory (default BUILD/pkg)")
    parser.add_argument("--version", default="1.0.0")
    parser.add_argument("--sign-cert", default="", help="code-signing certificate (PEM or DER)")
    parser.add_argument("--sign-key", default="", help="its private key")
    args = parser.parse_args()

    exe = os.path.join(args.build_dir, "quorvexdemo.exe")
    if not os.path.isfile(exe):
        fail("%s not found; build the Windows launcher first" % exe)
    need("wixl", "wixl")
    need("msibuild", "msitools")
    need("msiinfo", "msitools")
    signing = signing_from(args)

    out = os.path.abspath(args.out or os.path.join(args.build_dir, "pkg"))
    stage = os.path.join(out, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    shutil.copy2(exe, stage)
    for name in ("quorvexdemo.json", "README.txt", "quorvexdemo.wxs"):
        shutil.copy2(os.path.join(HERE, name), stage)
    shutil.copy2(os.path.join(HERE, "..", "res", "quorvexdemo.ico"), stage)
    shipped = time.mktime(SETTINGS_TIME + (0, 0, -1))
    os.utime(os.path.join(stage, "quorvexdemo.json"), (shipped, shipped))
    if signing:
        sign(os.path.join(stage, "quorvexdemo.exe"), signing, "Quorvex demo launcher")

    base = "quorvexdemo-%s" % args.version
    zip_path = os.path.join(out, base + "-win32.zip")
    make_zip(stage, ["quorvexdemo.exe", "quorvexdemo.json", "README.txt"], zip_path, base)

    msi = os.path.join(out, base + ".msi")
    if os.path.exists(msi):
        os.remove(msi)
    # wixl looks for sources beside the .wxs, hence the run inside the stage.
    result = subprocess.run(["wixl", "-a", "x86", "-D", "Version=" + args.version, "-o", msi,
                             "quorvexdemo.wxs"], cwd=stage, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0 or not os.path.isfile(msi):
        fail("wixl failed:\n" + result.stdout)
    finish_msi(msi)
    if signing:
        sign(msi, signing, "Quorvex demo launcher %s" % args.version)

    state = "signed" if signing else "unsigned (no QV_SIGN_CERT and QV_SIGN_KEY given)"
    print("%s: %s" % (PROGRAM, zip_path))
    print("%s: %s" % (PROGRAM, msi))
    print("%s: packages are %s" % (PROGRAM, state))


if __name__ == "__main__":
    main()
