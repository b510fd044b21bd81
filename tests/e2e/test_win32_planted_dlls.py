"""DLL planting: a whole run of the launcher from a folder where DLLs named like
system DLLs lie beside it and in a "quorvexdemo.exe.local" folder (the DLL
redirection Windows applies to a program without a manifest). The elevated
launcher must load none of them (each leaves "<name>.dll.loaded" from DllMain
if it is loaded), and the run must go exactly as it goes without them. And the
common controls the manifest asks for come from the side-by-side store."""
import glob
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Built by the Windows build from tests/planted: secur32, crypt32 and the
# others a run loads by name (the SSPI packages among them), and comctl32,
# which the manifest's dependency names. Not version.dll:
# wine's own user32 imports it, so wine loads it before the launcher's first
# instruction, where Windows's user32 imports KnownDLLs only.
PLANTED_DIR = os.path.join(harness.BUILD_DIR, "planted")
CLEAN_ENV = {"QUORVEX_DEMO": None, "STAGE": None, "QUORVEX_APP": None, "QV_FAKE_CLIENT_EXIT": None,
             "QV_FAKE_CLIENT_SIGNAL": None, "QV_FAKE_CLIENT_SLEEP_MS": None}


def planted_dlls():
    return sorted(glob.glob(os.path.join(PLANTED_DIR, "*.dll")))


@unittest.skipUnless(harness.IS_WIN32, "DLL search is Windows's")
def lay_beside(folder, exe, plant):
    """The DLLs beside the exe and in its .local redirection folder."""
    if not plant:
        return
    redirected = os.path.join(folder, exe + ".local")
    os.mkdir(redirected)
    for dll in plant:
        shutil.copy(dll, folder)
        shutil.copy(dll, redirected)


class PlantedDlls(harness.LauncherTestCase):

    def whole_run(self, plant):
        """(outcome, markers) of a run with info exchange, client and close notice."""
        client = os.path.join(harness.BUILD_DIR, "qv_fake_client.exe")
        scratch = tempfile.mkdtemp(prefix="planted-", dir=harness.scratch_root())
        log = os.path.join(scratch, "client.json")
        # Native first for every planted name: wine would otherwise use its own
        # builtin DLL whatever lies in the folder.
        names = ",".join(os.path.splitext(os.path.basename(p))[0] for p in planted_dlls())
        env = dict(CLEAN_ENV, QV_FAKE_CLIENT_LOG=harness.native_path(log),
                   WINEDLLOVERRIDES="mscoree,mshtml=;%s=n,b" % names)
        try:
            with harness.Agent(client_path=harness.native_path(client)) as agent, \
                    harness.LauncherDir(port=agent.port) as folder:
                lay_beside(folder.path, "quorvexdemo.exe", plant)
                run = self.run_launcher(folder, env=env)
                requests = agent.wait_requests(2, timeout=5)
                markers = {}
                for marker in glob.glob(os.path.join(folder.path, "**", "*.loaded"), recursive=True):
                    with open(marker, "rb") as f:
                        markers[os.path.relpath(marker, folder.path)] = f.read().decode("utf-16-le", "replace")
                client_argv = None
                if os.path.exists(log):
                    with open(log, encoding="utf-8") as f:
                        # The folder differs between runs; what lies in it is compared.
                        client_argv = [a.replace(folder.native(folder.path), "<launcher>")
                                       for a in json.load(f)["argv"][1:]]
                outcome = (run.code, run.stdout_text, run.stderr_text, run.boxes,
                           [(r.method, r.target) for r in requests], client_argv)
                return outcome, markers
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_loads_no_dll_planted_beside_it(self):
        plant = planted_dlls()
        self.assertIn("comctl32.dll", [os.path.basename(p) for p in plant], PLANTED_DIR)
        plain, _ = self.whole_run([])
        self.assertEqual(plain[0], 0, plain)
        self.assertEqual(plain[4], [("GET", "/info"), ("POST", harness.CLOSE_PATH)], plain)
        self.assertIsNotNone(plain[5], plain)
        planted, markers = self.whole_run(plant)
        self.assertEqual(markers, {}, planted)
        self.assertEqual(planted, plain)


@unittest.skipUnless(harness.IS_WIN32, "DLL search is Windows's")
class CheckPlantedDlls(harness.LauncherTestCase):
    """The check program is run by administrators from any folder: it loads no
    DLL planted beside it either, through a whole run of its checks."""

    def checked(self, plant):
        with harness.Agent(client_path=harness.client_program()) as agent, \
                harness.LauncherDir(port=agent.port) as folder:
            program = os.path.join(folder.path, "quorvexdemo-check.exe")
            shutil.copy(harness.built_program("quorvexdemo-check"), program)
            lay_beside(folder.path, "quorvexdemo-check.exe", plant)
            run = self.session.run(program, args=["--json"], cwd=folder.path,
                                   env=dict(CLEAN_ENV, WINEDLLOVERRIDES="mscoree,mshtml=;%s=n,b" % ",".join(
                                       os.path.splitext(os.path.basename(p))[0] for p in plant)))
            self.assertFalse(run.timed_out, run)
            markers = glob.glob(os.path.join(folder.path, "**", "*.loaded"), recursive=True)
            self.assertEqual([os.path.relpath(m, folder.path) for m in markers], [], run)
            checks = {key: value for key, value in json.loads(run.stdout_text).items() if key != "checks"}
            return run.code, checks

    def test_loads_no_dll_planted_beside_it(self):
        plain = self.checked([])
        # The agent's reply and the TLS layer both came into play.
        self.assertEqual((plain[1]["agent"], plain[1]["record"]), ("ok", "ok"), plain)
        self.assertEqual(self.checked(planted_dlls()), plain)


# Where a Windows loader may take comctl32 from: the side-by-side store's
# version 6 (for a program whose manifest asks for it), or the system folder.
SIDE_BY_SIDE_COMCTL32 = re.compile(
    r"^c:\\windows\\winsxs\\x86_microsoft\.windows\.common-controls_6595b64144ccf1df_6\.0\.[^\\]+\\comctl32\.dll$")
SYSTEM_COMCTL32 = "c:\\windows\\system32\\comctl32.dll"


@unittest.skipUnless(harness.IS_WIN32, "the side-by-side store is Windows's")
class CommonControls(harness.LauncherTestCase):

    def test_a_box_takes_comctl32_6_from_the_side_by_side_store(self):
        # A run that shows a box (no agent listens), with wine's trace of every DLL it loads (and
        # the relay trace that reads the box).
        with harness.LauncherDir(port=harness.free_port()) as folder:
            planted = os.path.join(PLANTED_DIR, "comctl32.dll")
            os.mkdir(os.path.join(folder.path, "quorvexdemo.exe.local"))
            for where in (folder.path, os.path.join(folder.path, "quorvexdemo.exe.local")):
                shutil.copy(planted, where)
            run = self.run_launcher(folder, env={"WINEDEBUG": "-all,+relay,+loaddll",
                                                 "WINEDLLOVERRIDES": "mscoree,mshtml=;comctl32=n,b"})
            self.assertEqual(run.code, 5, run)
            self.assertEqual(len(run.boxes), 1, run)
            loaded = [m.group(1).replace("\\\\", "\\").lower()
                      for m in re.finditer(r'Loaded L"([^"]*comctl32\.dll)"', run.stderr_text, re.IGNORECASE)]
            self.assertTrue(loaded, run.stderr_text[-2000:])
            for path in loaded:
                self.assertTrue(SIDE_BY_SIDE_COMCTL32.match(path) or path == SYSTEM_COMCTL32, path)
            self.assertTrue(any(SIDE_BY_SIDE_COMCTL32.match(path) for path in loaded), loaded)
            self.assertEqual(glob.glob(os.path.join(folder.path, "**", "*.loaded"), recursive=True), [])


if __name__ == "__main__":
    unittest.main()
