#!/usr/bin/env python3
"""Boots a test image under many timings and counts the cases that fail.

A seed moves the board's own choices; a different build host moves every
step after the version line, because that line names the user and host.
Padding the command line imitates the second, so a race that `make check`
missed on this machine but CI found on its own can be found again here:

    scripts/ktap-sweep.py --kernel build/mips/karvo-test.elf --pads 1-48 --seeds 0,1

Each failing case is listed with the padding and seed that replay it:

    build/host/tests/board/board_ktap --kernel ELF --boot LOG --seed S --append pad=xxx
"""
import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# Cases that exist to fail: they check that the harness reports failure.
MUST_FAIL_SUITES = ("ktest_must_fail", "ktest_must_fail_init")


def numbers(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out.extend(range(int(lo), int(hi) + 1))
        elif part:
            out.append(int(part))
    return out


def failing_cases(console):
    """The suite.case names that ended "not ok", from nested KTAP."""
    suite_at = {}  # indent depth -> the suite whose cases stand there
    failed = []
    for line in console.splitlines():
        line = re.sub(r"^\[[ 0-9.]+\] ", "", line)
        depth = (len(line) - len(line.lstrip(" "))) // 4
        body = line.strip()
        m = re.match(r"# Subtest: (\S+)", body)
        if m:
            suite_at[depth] = m.group(1)
            continue
        m = re.match(r"not ok \d+ (\S+)", body)
        if m and depth > 0 and "# SKIP" not in body:
            suite = suite_at.get(depth, "?")
            if suite not in MUST_FAIL_SUITES:
                failed.append(f"{suite}.{m.group(1)}")
    return failed


def one_run(board, kernel, pad, seed, workdir):
    log = os.path.join(workdir, f"pad{pad}-seed{seed}.ktap")
    cmd = [board, "--kernel", kernel, "--boot", log, "--seed", str(seed)]
    if pad:
        cmd += ["--append", "pad=" + "x" * pad]
    try:
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
        rc, err = done.returncode, done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        rc, err = -1, "timed out"
    console = open(log, errors="replace").read() if os.path.exists(log) else ""
    return pad, seed, rc, err, failing_cases(console)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--board", default="build/host/tests/board/board_ktap")
    ap.add_argument("--pads", default="0-15", help="command-line padding lengths, e.g. 0-15 or 1,4,9")
    ap.add_argument("--seeds", default="0")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--keep", help="directory for the consoles (default: a temporary one)")
    args = ap.parse_args()

    workdir = args.keep or tempfile.mkdtemp(prefix="ktap-sweep-")
    os.makedirs(workdir, exist_ok=True)
    runs = [(p, s) for p in numbers(args.pads) for s in numbers(args.seeds)]
    by_case = collections.defaultdict(list)
    broken = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        jobs = [pool.submit(one_run, args.board, args.kernel, p, s, workdir) for p, s in runs]
        for job in concurrent.futures.as_completed(jobs):
            pad, seed, rc, err, failed = job.result()
            if rc != 0:
                broken.append((pad, seed, err.strip().splitlines()[:1]))
            for case in failed:
                by_case[case].append((pad, seed))

    print(f"{len(runs)} boots, consoles in {workdir}")
    for pad, seed, first in sorted(broken):
        print(f"  boot did not finish: pad {pad} seed {seed}: {first[0] if first else ''}")
    for case, where in sorted(by_case.items(), key=lambda kv: -len(kv[1])):
        shown = ", ".join(f"pad {p} seed {s}" for p, s in sorted(where)[:6])
        print(f"  {case}: failed {len(where)} of {len(runs)} ({shown})")
    return 1 if broken or by_case else 0


if __name__ == "__main__":
    sys.exit(main())
