#!/usr/bin/env python3
"""Checks the linked vDSO and turns it into the page the kernel embeds.

The trampolines must sit where the frame code expects them and the object
must fit in one page; the stripped object is padded to exactly 4096 bytes
and wrapped in an assembly file that includes it page-aligned.
"""
import subprocess
import sys

PAGE = 4096
WANT = {"__vdso_rt_sigreturn": 0x540, "__vdso_sigreturn": 0x548}


def main():
    nm, dbg, stripped, image, asm = sys.argv[1:6]
    out = subprocess.run([nm, dbg], check=True, capture_output=True, text=True).stdout
    seen = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            seen[parts[2]] = int(parts[0], 16)
    if "__vdso_clock_gettime" not in seen:
        sys.exit("vdso: __vdso_clock_gettime is missing")
    for name, off in WANT.items():
        if seen.get(name) != off:
            sys.exit(f"vdso: {name} is at {seen.get(name)!r}, the frame code expects {off:#x}")
    data = open(stripped, "rb").read()
    if len(data) > PAGE:
        sys.exit(f"vdso: the image is {len(data)} bytes, more than one page")
    with open(image, "wb") as f:
        f.write(data + bytes(PAGE - len(data)))
    with open(asm, "w") as f:
        f.write(
            "/* Generated: the vDSO page. */\n"
            "    .section .data..page_aligned, \"aw\"\n"
            "    .balign 4096\n"
            "    .globl vdso_image_data\n"
            "vdso_image_data:\n"
            f"    .incbin \"{image}\"\n"
            "    .globl vdso_image_data_end\n"
            "vdso_image_data_end:\n"
            "    .section .rodata, \"a\"\n"
            "    .balign 4\n"
            "    .globl vdso_offset_clock_gettime\n"
            "vdso_offset_clock_gettime:\n"
            f"    .word {seen['__vdso_clock_gettime']:#x}\n")


if __name__ == "__main__":
    main()
