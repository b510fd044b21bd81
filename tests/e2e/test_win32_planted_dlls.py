"""DLL planting: a whole run of the launcher from a folder where DLLs named like
system DLLs lie beside it. The elevated launcher must load none of them (each
leaves "<name>.dll.loaded" from DllMain if it is loaded), and the run must go
exactly as it goes without them."""
import glob
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Built by the Windows build from tests/planted: secur32, crypt32 and the
# others a run loads by name (the SSPI packages among them). Not version.dll:
# wine's own user32 imports it, so wine loads it before the launcher's first
# instruction, where Windows's user32 imports KnownDLLs only.
PLANTED_DIR = os.path.join(harness.BUILD_DIR, "planted")
CLEAN_ENV = {"QUORVEX_DEMO": None, "STAGE": None, "QUORVEX_APP": None, "QV_FAKE_CLIENT_EXIT": None,
             "QV_FAKE_CLIENT_SIGNAL": None, "QV_FAKE_CLIENT_SLEEP_MS": None}


def planted_dlls():
    return sorted(glob.glob(os.path.join(PLANTED_DIR, "*.dll")))


@unittest.skipUnless(harness.IS_WIN32, "DLL search is Windows's")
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
                for dll in plant:
                    shutil.copy(dll, folder.path)
                run = self.run_launcher(folder, env=env)
                requests = agent.wait_requests(2, timeout=5)
                markers = {}
                for marker in glob.glob(os.path.join(folder.path, "*.loaded")):
                    with open(marker, "rb") as f:
                        markers[os.path.basename(marker)] = f.read().decode("utf-16-le", "replace")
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
        self.assertTrue(plant, "no DLLs in %s" % PLANTED_DIR)
        plain, _ = self.whole_run([])
        self.assertEqual(plain[0], 0, plain)
        self.assertEqual(plain[4], [("GET", "/info"), ("POST", harness.CLOSE_PATH)], plain)
        self.assertIsNotNone(plain[5], plain)
        planted, markers = self.whole_run(plant)
        self.assertEqual(markers, {}, planted)
        self.assertEqual(planted, plain)


if __name__ == "__main__":
    unittest.main()
