#!/usr/bin/env python3
"""Peak RSS of whole runs whose info reply is as large as the body cap, against
the same run with a tiny reply: the reader's failures on one huge token and a
huge string that reads. Target: at most three times the cap above the tiny run.

    memory.py BUILD_DIR [WIN32_BUILD_DIR] [--runs N]

Each row runs N times (default 5), interleaved with its tiny twin, on one
development agent on loopback; the figures are medians. Under wine the
launcher's own share is the figure less wine's (the tiny run holds both).
Exit status 0 when every failure row meets the target.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
CAP = 32 * 1024 * 1024
HEAD = b'{"client":{"Install":{"path":'
# name, head, unit repeated to fill the cap, tail, whether it must meet the target
ROWS = [
    ("integer beyond a double", HEAD, b"7", b"}}}", True),
    ("string ended by U+0001", HEAD + b'"', b"a", b'\x01"}}}', True),
    ("string never closed", HEAD + b'"', b"a", b"", True),
    ("one string that reads", b'{"client":{"Install":"', b"a", b'"}}', True),
    ("line feeds after a value", b"[1", b"\n", b"x", True),
    ("number just beyond a double", HEAD + b"9.", b"9", b"e308}}}", True),
]


def measure(target, build, runs):
    """[(name, median MB, tiny median MB, meets)] for one target, in a child
    Python so that the harness is set up for that target."""
    env = dict(os.environ, QV_BUILD_DIR=os.path.abspath(build), QV_SOURCE_DIR=SOURCE_DIR, QV_TARGET=target)
    code = r"""
import os, statistics, sys
sys.path.insert(0, os.path.join(os.environ["QV_SOURCE_DIR"], "tests", "e2e"))
import harness
sys.path.insert(0, os.path.join(os.environ["QV_SOURCE_DIR"], "bench"))
import memory
with harness.Session() as session:
    for name, head, unit, tail, _ in memory.ROWS:
        figures = {"huge": [], "tiny": []}
        for _ in range(int(sys.argv[1])):
            for size, total in (("huge", memory.CAP), ("tiny", len(head) + len(tail) + 10)):
                path = harness.write_filled(head, unit, tail, total)
                try:
                    with harness.Agent(document_file=path) as agent, harness.LauncherDir(port=agent.port) as folder:
                        run = session.run(folder, timeout=120)
                finally:
                    os.unlink(path)
                assert run.code in (1, 101), run
                figures[size].append(run.peak_rss / 1e6)
        print("%s\t%.1f\t%.1f" % (name, statistics.median(figures["huge"]), statistics.median(figures["tiny"])))
"""
    out = subprocess.run([sys.executable, "-B", "-c", code, str(runs)], env=env, check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    rows = []
    for line, row in zip(out.splitlines(), ROWS):
        name, huge, tiny = line.split("\t")
        rows.append((name, float(huge), float(tiny), row[4]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("win32_build", nargs="?")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    targets = [("posix", args.build)] + ([("win32", args.win32_build)] if args.win32_build else [])
    met = True
    print("| reply of 32 MiB | target | peak RSS | tiny reply | above tiny | limit |")
    print("|---|---|---|---|---|---|")
    for target, build in targets:
        for name, huge, tiny, binding in measure(target, build, args.runs):
            above = huge - tiny
            ok = above <= 3 * CAP / 1e6
            met &= ok or not binding
            print("| %s | %s | %.1f MB | %.1f MB | %.1f MB | %s |" % (
                name, target, huge, tiny, above, ("met" if ok else "MISSED") if binding else "-"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
