#!/usr/bin/env python3
"""Check that static user programs are what the kernel's ELF loader accepts.

    check-user-elf.py [--fp-abi soft|double|any] IMAGE...

Each image must be a 32-bit little-endian MIPS o32 executable with no
interpreter and no dynamic section, whose loadable segments lie in user
space (below 0x80000000), above the zero page, in ascending order, each
mappable (file offset and address agree within a page) and with an entry
point in an executable segment.  Prints one line per fault and exits 1 if
there is any.
"""

import argparse
import struct
import sys

USER_END = 0x80000000
PAGE = 4096
LOWEST = 0x10000

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
PT_GNU_STACK = 0x6474E551
PT_MIPS_ABIFLAGS = 0x70000003
PF_X, PF_W = 1, 2

# The loader's architecture test: no n32, no 64-bit FP registers, o32 or no ABI.
EF_MIPS_ABI2 = 0x20
EF_MIPS_FP64 = 0x200
EF_MIPS_ABI = 0xF000
EF_MIPS_ABI_O32 = 0x1000

FP_ABI = {"double": 1, "soft": 3}


def check(path, fp_abi):
    faults = []
    with open(path, "rb") as f:
        data = f.read()

    def fault(msg):
        faults.append(f"{path}: {msg}")

    if len(data) < 52 or data[:4] != b"\x7fELF":
        fault("not an ELF file")
        return faults
    if data[4] != 1 or data[5] != 1:
        fault("not 32-bit little-endian")
        return faults
    (e_type, e_machine, _, e_entry, e_phoff, _, e_flags, _, e_phentsize,
     e_phnum) = struct.unpack_from("<HHIIIIIHHH", data, 16)
    if e_type != 2:
        fault(f"type {e_type}, expected 2 (a static executable)")
    if e_machine != 8:
        fault(f"machine {e_machine}, expected 8 (MIPS)")
    if e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64):
        fault(f"flags {e_flags:#x} ask for n32 or 64-bit FP registers")
    if (e_flags & EF_MIPS_ABI) not in (0, EF_MIPS_ABI_O32):
        fault(f"flags {e_flags:#x} name an ABI other than o32")
    if e_phentsize != 32 or not 1 <= e_phnum <= 128:
        fault(f"program headers: entry size {e_phentsize}, count {e_phnum}")
        return faults
    if e_phoff + 32 * e_phnum > len(data):
        fault("program-header table runs past the end of the file")
        return faults

    loads = []
    stack_flags = None
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, p_flags, _ = \
            struct.unpack_from("<IIIIIIII", data, e_phoff + 32 * i)
        if p_type == PT_INTERP:
            fault("has an interpreter (PT_INTERP)")
        elif p_type == PT_DYNAMIC:
            fault("has a dynamic section (PT_DYNAMIC)")
        elif p_type == PT_GNU_STACK:
            stack_flags = p_flags
        elif p_type == PT_MIPS_ABIFLAGS:
            if p_filesz < 24 or p_offset + 24 > len(data):
                fault(f"ABI-flags record of {p_filesz} bytes, expected 24")
            elif fp_abi != "any" and data[p_offset + 7] != FP_ABI[fp_abi]:
                fault(f"floating-point ABI {data[p_offset + 7]}, expected "
                      f"{FP_ABI[fp_abi]} ({fp_abi})")
        elif p_type == PT_LOAD:
            seg = f"segment at {p_vaddr:#010x}"
            loads.append((p_vaddr, p_memsz, p_flags))
            if p_filesz > p_memsz:
                fault(f"{seg}: file size {p_filesz:#x} above memory size {p_memsz:#x}")
            if p_vaddr + p_memsz > USER_END:
                fault(f"{seg}: ends at {p_vaddr + p_memsz:#x}, above user space")
            if p_vaddr < LOWEST:
                fault(f"{seg}: below {LOWEST:#x}")
            if (p_vaddr - p_offset) % PAGE:
                fault(f"{seg}: file offset {p_offset:#x} and address disagree within a page")
            if p_offset + p_filesz > len(data):
                fault(f"{seg}: contents run past the end of the file")
            if p_flags & PF_W and p_flags & PF_X:
                fault(f"{seg}: both writable and executable")

    if not loads:
        fault("no loadable segment")
    for (a, a_size, _), (b, _, _) in zip(loads, loads[1:]):
        # The loader maps in table order and whole pages; a later segment in
        # an earlier one's last page would take that page's protection.
        if (a + a_size + PAGE - 1) // PAGE * PAGE > b // PAGE * PAGE:
            fault(f"segments at {a:#x} and {b:#x} share a page or are out of order")
    if not any(v <= e_entry < v + size and fl & PF_X for v, size, fl in loads):
        fault(f"entry {e_entry:#x} is not in an executable segment")
    if stack_flags is not None and stack_flags & PF_X:
        fault("asks for an executable stack")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fp-abi", choices=["soft", "double", "any"], default="any")
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    faults = []
    for path in args.images:
        try:
            faults += check(path, args.fp_abi)
        except OSError as e:
            faults.append(f"{path}: {e.strerror}")
    for line in faults:
        print(f"check-user-elf: {line}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
