#!/usr/bin/env python3
"""Link a bare test image that carries only some of the kernel's libraries.

The image is linked with section collection, so only code its suites reach
remains.  A function of another library that remaining code still names is
given a guard: a small stub that ends the running case as failed, naming
the function (bare_absent in tests/bare/bare.cpp).  Data of such a library
is placed in unmapped user space, 64 KiB apart, so that touching it faults at
an address the list beside the image names.  Anything else the linker
refuses still fails the link.

usage: link-bare.py GUARDS-LIST ASSEMBLER [ASSEMBLER-FLAGS...] -- LINK-COMMAND...
"""
import glob
import os
import re
import subprocess
import sys


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def undefined_names(out):
    return sorted(set(re.findall(r"undefined symbol: (\S+)", out)))


def defined_kinds(nm):
    """Symbol name -> nm type letter, over every kernel library of the build."""
    kinds = {}
    for archive in glob.glob("**/libklib_*.a", recursive=True):
        rc, out = run([nm, "--defined-only", "--no-demangle", archive])
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                kinds.setdefault(parts[2], parts[1])
    return kinds


# Unmapped in a bare image, which runs in kernel mode with an empty TLB.
ABSENT_DATA_BASE = 0x7F000000
ABSENT_DATA_STRIDE = 0x10000


def data_address(i):
    return ABSENT_DATA_BASE + i * ABSENT_DATA_STRIDE


def guard_source(names, data):
    lines = ["    .set noreorder"]
    for i, name in enumerate(data):
        lines += [f"    .globl {name}", f"    .set {name}, {data_address(i):#x}"]
    for i, name in enumerate(names):
        lines += [
            f'    .section .text.bare_absent.{i}, "ax", @progbits',
            f"    .globl {name}",
            f"    .type {name}, @function",
            f"{name}:",
            f"    lui     $a0, %hi(.Lname{i})",
            "    j       bare_absent",
            f"    addiu   $a0, $a0, %lo(.Lname{i})",
            '    .section .rodata.bare_absent, "aMS", @progbits, 1',
            f'.Lname{i}: .asciz "{name}"',
        ]
    return "\n".join(lines) + "\n"


def main():
    if "--" not in sys.argv or sys.argv.index("--") < 3:
        sys.stderr.write(__doc__)
        return 2
    sep = sys.argv.index("--")
    listing, asm = sys.argv[1], sys.argv[2:sep]
    link = sys.argv[sep + 1:]
    out_path = link[link.index("-o") + 1]
    nm = os.path.join(os.path.dirname(link[0]), "llvm-nm")
    if not os.path.exists(nm):
        nm = "llvm-nm"

    rc, out = run(link + ["--warn-unresolved-symbols", "--no-demangle"])
    names = undefined_names(out)
    if rc or not names:
        open(listing, "w").close()
        if out.strip():
            sys.stdout.write(out)
        return rc

    kinds = defined_kinds(nm)
    unknown = [n for n in names if n not in kinds]
    if unknown:
        for n in unknown:
            sys.stdout.write(f"ld.lld: error: undefined symbol: {n} (no kernel library defines it)\n")
        os.remove(out_path)
        return 1
    funcs = [n for n in names if kinds[n].upper() in ("T", "W")]
    data = [n for n in names if n not in funcs]

    source = out_path + ".absent.S"
    with open(source, "w") as f:
        f.write(guard_source(funcs, data))
    rc, out = run(asm + ["-c", source, "-o", source + ".o"])
    if rc:
        sys.stdout.write(out)
        return rc
    rc, out = run(link + [source + ".o"])
    if out.strip():
        sys.stdout.write(out)
    with open(listing, "w") as f:
        f.write("".join(f"function {n}\n" for n in funcs))
        f.write("".join(f"data {n} at {data_address(i):#x}\n" for i, n in enumerate(data)))
    return rc


if __name__ == "__main__":
    sys.exit(main())
