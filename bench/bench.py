#!/usr/bin/env python3
"""Launcher against the scripted job and the floor, side by side, in one run.

    bench.py BUILD_DIR WIN32_BUILD_DIR TOOLS_DIR [--runs N]

TOOLS_DIR holds the benchmark's own programs, built from bench/*.c: floor
(the least the job costs) and measure (wall time and peak RSS of one run).

All three talk to one development agent on 127.0.0.1 whose client program is
/bin/true. Runs are interleaved (launcher, script, floor, launcher, ...) so a
noisy neighbour costs each of them alike; the figures are medians.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
AGENT = os.path.join(SOURCE_DIR, "tools", "dev_agent", "agent.py")
CLOSE_PATH = "/demo/t/quorvex-demo/close"
WAIT_SECONDS = 2.0

SCRIPT = """set -e
path=$(curl $CURL_TLS -sk "https://127.0.0.1:$PORT/info" | jq -r .client.Install.path)
QUORVEX_APP=1 "$path" -datadir "$PWD/data" --disable-ha
curl $CURL_TLS -sk -X POST -u vek:mek5093 "https://127.0.0.1:$PORT%s" >/dev/null
""" % CLOSE_PATH


class Agent:
    def __init__(self, work, client):
        self.dir = tempfile.mkdtemp(prefix="agent-", dir=work)
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            [sys.executable, "-B", AGENT, "--port", "0", "--port-file", port_file,
             "--state-dir", os.path.join(work, "agent-state"), "--client-path", client],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                sys.exit("bench: the development agent did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def launcher_folder(work, name, launcher, port):
    folder = os.path.join(work, name)
    os.makedirs(os.path.join(folder, "data"))
    program = os.path.join(folder, "quorvexdemo")
    shutil.copy2(launcher, program)
    with open(os.path.join(folder, "quorvexdemo.json"), "w") as f:
        json.dump({"port": port}, f)
    return folder, program


def run_once(measure, argv, cwd, env):
    """Wall seconds, peak RSS (KiB) and CPU seconds of one run; a failed run ends the bench."""
    out = subprocess.run([measure] + argv, cwd=cwd, env=env, stdout=subprocess.PIPE, check=True).stdout.split()
    if out[2] != b"0":
        sys.exit("bench: %s ended with %s" % (argv, out[2].decode()))
    return int(out[0]) / 1e9, int(out[1]), int(out[3]) / 1e9


def task_cpu_ns(pid):
    """CPU time of every thread of pid so far, in nanoseconds."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total


def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def waiting_cpu(work, launcher, env):
    """The launcher's CPU time and wakeups while its client sleeps WAIT_SECONDS."""
    sleeper = os.path.join(work, "sleeping-client")
    with open(sleeper, "w") as f:
        f.write("#!/bin/sh\nexec sleep %s\n" % WAIT_SECONDS)
    os.chmod(sleeper, 0o755)
    agent = Agent(work, sleeper)
    try:
        folder, program = launcher_folder(work, "launcher-wait", launcher, agent.port)
        proc = subprocess.Popen([program], cwd=folder, env=env, stdout=subprocess.DEVNULL)
        children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
        deadline = time.monotonic() + 10
        # The window opens once the client runs `sleep` (the launcher has seen
        # its exec by then) and closes well before it ends.
        while time.monotonic() < deadline:
            with open(children) as f:
                pids = f.read().split()
            try:
                with open("/proc/%s/comm" % pids[0]) as f:
                    if f.read().strip() == "sleep":
                        break
            except (IndexError, FileNotFoundError):
                pass
            time.sleep(0.005)
        else:
            sys.exit("bench: the client program did not start")
        window = WAIT_SECONDS - 0.4
        cpu0, woke0 = task_cpu_ns(proc.pid), switches(proc.pid)
        time.sleep(window)
        cpu1, woke1 = task_cpu_ns(proc.pid), switches(proc.pid)
        _, status, usage = os.wait4(proc.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("bench: the waiting launcher ended with %d" % os.waitstatus_to_exitcode(status))
        return window, (cpu1 - cpu0) / 1e3, woke1 - woke0
    finally:
        agent.stop()


def median_ms(values):
    return statistics.median(values) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("win32_build_dir")
    parser.add_argument("tools_dir")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    if args.runs < 20:
        parser.error("--runs: at least 20")

    tools = os.path.abspath(args.tools_dir)
    measure = os.path.join(tools, "measure")
    launcher = os.path.abspath(os.path.join(args.build_dir, "quorvexdemo"))
    exe = os.path.join(args.win32_build_dir, "quorvexdemo.exe")
    client = shutil.which("true") or "/bin/true"
    work = tempfile.mkdtemp(prefix="qv-bench-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUORVEX_DEMO", "STAGE")}
    env["QUORVEX_DEMO"] = "1"
    agent = Agent(work, client)
    try:
        folder, program = launcher_folder(work, "launcher", launcher, agent.port)
        script = os.path.join(work, "admin.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        script_env = dict(env, PORT=str(agent.port), CURL_TLS="")
        bash = shutil.which("bash")
        curl = shutil.which("curl")
        jobs = {
            "launcher": ([program], folder, env),
            "script": ([bash, script], folder, script_env),
            "script 1.2": ([bash, script], folder, dict(script_env, CURL_TLS="--tls-max 1.2")),
            "floor": ([os.path.join(tools, "floor"), str(agent.port), client], folder, env),
            "curl alone": ([curl, "-sk", "-o", os.devnull, "https://127.0.0.1:%d/info" % agent.port], folder, env),
        }
        for argv, cwd, job_env in jobs.values():  # warm-up: caches, the agent's first replies
            for _ in range(3):
                run_once(measure, argv, cwd, job_env)
        times = {name: [] for name in jobs}
        rss = {name: [] for name in jobs}
        cpu = {name: [] for name in jobs}
        for _ in range(args.runs):
            for name, (argv, cwd, job_env) in jobs.items():
                elapsed, peak, used = run_once(measure, argv, cwd, job_env)
                times[name].append(elapsed)
                rss[name].append(peak)
                cpu[name].append(used)
    finally:
        agent.stop()
    window, cpu_us, woke = waiting_cpu(work, launcher, env)
    shutil.rmtree(work, ignore_errors=True)

    print("runs per job: %d after 3 warm-up runs, interleaved; client program %s" % (args.runs, client))
    print("%-12s %12s %12s %12s %14s" % ("job", "median ms", "min ms", "CPU ms", "peak RSS KiB"))
    for name in jobs:
        print("%-12s %12.2f %12.2f %12.2f %14d" % (name, median_ms(times[name]), min(times[name]) * 1e3,
                                                   median_ms(cpu[name]), statistics.median(rss[name])))
    launcher_ms = median_ms(times["launcher"])
    to_script = launcher_ms / median_ms(times["script"])
    to_floor = launcher_ms / median_ms(times["floor"])
    cpu_to_floor = median_ms(cpu["launcher"]) / median_ms(cpu["floor"])
    rss_launcher = statistics.median(rss["launcher"])
    rss_curl = statistics.median(rss["curl alone"])
    shown = os.path.join(args.build_dir, "quorvexdemo")
    size = os.path.getsize(launcher)
    exe_size = os.path.getsize(exe) if os.path.exists(exe) else None
    print("launcher/script: %.2f   launcher/floor: %.2f (CPU %.2f)   launcher/(script with curl --tls-max 1.2): %.2f"
          % (to_script, to_floor, cpu_to_floor, launcher_ms / median_ms(times["script 1.2"])))
    print("size: %s %d bytes; %s %s" % (shown, size, exe,
                                        "%d bytes (%.2f MiB)" % (exe_size, exe_size / 2**20) if exe_size else "missing"))
    print("launcher while its client sleeps: %.0f us CPU, %d wakeups in %.1f s" % (cpu_us, woke, window))

    checks = [
        ("launcher at most half the scripted job's time", to_script <= 0.5),
        ("launcher no slower than the floor", to_floor <= 1.0),
        ("launcher's CPU no more than the floor's", cpu_to_floor <= 1.0),
        ("launcher peak RSS below curl's", rss_launcher < rss_curl),
        ("Windows exe under 1 MiB", exe_size is not None and exe_size < 2**20),
        # A timer or poll loop would wake it; the clock's grain is far below 1 ms.
        ("no measurable CPU while waiting", woke == 0 and cpu_us < 1000),
    ]
    for text, met in checks:
        print("%s: %s" % ("met   " if met else "MISSED", text))
    return 0 if all(met for _, met in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
