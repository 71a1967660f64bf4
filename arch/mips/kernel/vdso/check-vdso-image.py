#!/usr/bin/env python3
"""Reads the built vDSO page as a user-space loader would see it.

One page; a shared object named karvo-vdso.so.1 that exports
__vdso_clock_gettime under KARVO_2.6 and carries the Karvo note; the two
trampolines at 0x540 (rt_sigreturn, 4193) and 0x548 (sigreturn, 4119).
"""
import os
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main():
    image = sys.argv[1]
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    expect(os.path.getsize(image) == 4096, "the image is not 4096 bytes")
    dyn = run("llvm-readelf", "-d", image)
    expect("Library soname: [karvo-vdso.so.1]" in dyn, "soname karvo-vdso.so.1 missing")
    syms = run("llvm-readelf", "--dyn-syms", image)
    expect("__vdso_clock_gettime@@KARVO_2.6" in syms, "__vdso_clock_gettime@@KARVO_2.6 missing")
    expect(" GLOBAL " in syms and syms.count(" GLOBAL ") == 1, "more than the one exported symbol")
    notes = run("llvm-readelf", "-n", image)
    expect("Karvo" in notes and "06 0a 04 00" in notes, "the Karvo version note is missing")
    expect("NT_GNU_BUILD_ID" in notes, "the build-ID note is missing")
    hdr = run("llvm-readelf", "-h", image)
    expect("DYN (Shared object file)" in hdr and "ELF32" in hdr and "little endian" in hdr,
           "not a 32-bit little-endian shared object")
    dis = run("llvm-objdump", "-d", "--start-address=0x540", "--stop-address=0x550", image)
    insns = []
    for line in dis.splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and parts[0].strip().split(":")[0] in ("540", "544", "548", "54c"):
            insns.append(" ".join(" ".join(parts[1:]).split("<")[0].split()))
    want = ["addiu $2, $zero, 4193", "syscall", "addiu $2, $zero, 4119", "syscall"]
    expect(insns == want, f"the trampolines disassemble as {insns}")
    with open(image, "rb") as f:
        f.seek(0x540)
        words = [int.from_bytes(f.read(4), "little") for _ in range(4)]
    expect(words == [0x24021061, 0xC, 0x24021017, 0xC], "the trampoline words moved")
    for f in failures:
        print("vdso image:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
