#!/usr/bin/env python3
"""Run a link whose unresolved symbols are expected, keeping their list out of
the build's output: the linker's report goes to LIST, the console gets one line
naming how many symbols stayed unresolved, and anything else the linker says
(another warning, an error) is printed as it came."""
import subprocess
import sys


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.stderr.write("usage: link-unresolved.py LIST -- LINK-COMMAND...\n")
        return 2
    listing, cmd = sys.argv[1], sys.argv[3:]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = run.stdout
    with open(listing, "w") as f:
        f.write(out)
    # A report is a "warning: undefined symbol" line and its ">>>" lines.
    other, names, in_report = [], set(), False
    for line in out.splitlines():
        if "warning: undefined symbol:" in line:
            names.add(line.split("undefined symbol:", 1)[1].strip())
            in_report = True
        elif in_report and line.startswith(">>>"):
            continue
        else:
            in_report = False
            if line.strip():
                other.append(line)
    if other or run.returncode:
        sys.stdout.write("\n".join(other) + "\n")
    if names and run.returncode == 0:
        print(f"note: {len(names)} symbols left unresolved on purpose, listed in {listing}")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
