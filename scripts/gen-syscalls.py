#!/usr/bin/env python3
"""Generate the system-call header, stubs and kernel table from user/syscalls.tbl.

    gen-syscalls.py TABLE [--header FILE] [--stubs FILE] [--kernel-table FILE]
                          [--kernel-header FILE] [--kernel-entries FILE]

The header holds one __NR_<name> per implemented call; the stubs file holds
one weak leaf function per call that the table gives a stub.  A stub never
builds a frame of its own, so arguments 5 to 8 stay in the caller's argument
area at 16(sp).., which is where the kernel reads them.  The kernel table is
the kernel's sys_call_table: one entry-function address per number, in order.
The entries file names every entry function once, as COND_SYSCALL(name), so
that the kernel can give each a weak stand-in until its subsystem is linked.
"""

import argparse
import re
import sys

FIRST = 4000
NI_ENTRY = "sys_ni_syscall"
PREFIX = re.compile(r"^(__sys_|sys_|SyS_|sysm_)")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class TableError(Exception):
    pass


def parse(path):
    """Return [(number, entry, name, stub_names)] for every number in order."""
    calls = []
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{lineno}"
            cols = line.split()
            if len(cols) not in (2, 3):
                raise TableError(f"{where}: expected 'number entry [stub]'")
            try:
                number = int(cols[0])
            except ValueError:
                raise TableError(f"{where}: '{cols[0]}' is not a number")
            expected = FIRST + len(calls)
            if number != expected:
                raise TableError(f"{where}: number {number}, expected {expected}")
            entry = cols[1]
            if not IDENT.match(entry):
                raise TableError(f"{where}: bad entry name '{entry}'")
            if entry == NI_ENTRY:
                if len(cols) == 3:
                    raise TableError(f"{where}: an unimplemented number has no stub")
                calls.append((number, entry, None, []))
                continue
            name = PREFIX.sub("", entry)
            if name == entry:
                raise TableError(f"{where}: entry '{entry}' has no known prefix")
            if len(cols) == 2:
                stubs = [name]
            elif cols[2] == "-":
                stubs = []
            else:
                stubs = cols[2].split(",")
                for s in stubs:
                    if not IDENT.match(s):
                        raise TableError(f"{where}: bad stub name '{s}'")
            calls.append((number, entry, name, stubs))
    if not calls:
        raise TableError(f"{path}: empty table")
    nr_names, stub_names = {}, {}
    for number, _, name, names in calls:
        if name in nr_names:
            raise TableError(f"{path}: __NR_{name} for both {nr_names[name]} and {number}")
        if name:
            nr_names[name] = number
        for n in names:
            if n in stub_names:
                raise TableError(f"{path}: stub '{n}' for both {stub_names[n]} and {number}")
            stub_names[n] = number
    return calls


def header(calls, table_name):
    out = [
        f"/* Generated from {table_name} by gen-syscalls.py: edit the table. */",
        "#ifndef _SYS_SYSCALL_H",
        "#define _SYS_SYSCALL_H",
        "",
        f"#define __NR_first {FIRST}",
        f"#define __NR_count {len(calls)}",
        "",
    ]
    for number, _, name, _ in calls:
        if name:
            out.append(f"#define __NR_{name} {number}")
    unused = [str(n) for n, _, name, _ in calls if name is None]
    out += [
        "",
        "/* The numbers the kernel answers with ENOSYS, as an initialiser list. */",
        "#define __NR_unimplemented_list " + ", ".join(unused),
        "",
        "#endif",
    ]
    return "\n".join(out) + "\n"


def stubs(calls, table_name):
    out = [
        f"/* Generated from {table_name} by gen-syscalls.py: edit the table. */",
        "/* o32: number in v0, a3 != 0 on return means v0 is a positive errno. */",
        "\t.set\tnoreorder",
        "\t.set\tnoat",
    ]
    for number, _, _, names in calls:
        if not names:
            continue
        first = names[0]
        out.append("")
        out.append(f"\t.section .text.{first},\"ax\",@progbits")
        out.append("\t.align\t2")
        for n in names:
            out.append(f"\t.weak\t{n}")
            out.append(f"\t.type\t{n}, @function")
        for n in names:
            out.append(f"{n}:")
        out += [
            f"\taddiu\t$v0, $zero, {number}",
            "\tsyscall",
            "\tbnez\t$a3, 1f",
            "\tmove\t$a0, $v0",
            "\tjr\t$ra",
            "\tnop",
            "1:\tj\t__syscall_error",
            "\tnop",
        ]
        for n in names:
            out.append(f"\t.size\t{n}, . - {first}")
    return "\n".join(out) + "\n"


def kernel_table(calls, table_name):
    out = [
        f"/* Generated from {table_name} by gen-syscalls.py: edit the table. */",
        f"/* Call n is entry n - {FIRST}; an entry whose subsystem is not linked in",
        f"   resolves to {NI_ENTRY}, through its weak alias (COND_SYSCALL). */",
        "\t.section .rodata, \"a\"",
        "\t.align\t2",
        "\t.globl\tsys_call_table",
        "\t.type\tsys_call_table, @object",
        "sys_call_table:",
    ]
    for number, entry, _, _ in calls:
        out.append(f"\t.word\t{entry}\t/* {number} */")
    out.append("\t.size\tsys_call_table, . - sys_call_table")
    return "\n".join(out) + "\n"


def kernel_header(calls, table_name):
    return "\n".join([
        f"/* Generated from {table_name} by gen-syscalls.py: edit the table. */",
        "#pragma once",
        f"#define __NR_O32_BASE {FIRST}",
        f"#define __NR_O32_COUNT {len(calls)}",
    ]) + "\n"


def kernel_entries(calls, table_name):
    out = [f"/* Generated from {table_name} by gen-syscalls.py: edit the table. */"]
    seen = set()
    for _, entry, _, _ in calls:
        if entry == NI_ENTRY or entry in seen:
            continue
        seen.add(entry)
        out.append(f"COND_SYSCALL({entry})")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("table")
    ap.add_argument("--header")
    ap.add_argument("--stubs")
    ap.add_argument("--kernel-table")
    ap.add_argument("--kernel-header")
    ap.add_argument("--kernel-entries")
    args = ap.parse_args()
    try:
        calls = parse(args.table)
    except TableError as e:
        print(f"gen-syscalls: {e}", file=sys.stderr)
        return 1
    name = "user/syscalls.tbl"
    if args.header:
        with open(args.header, "w") as f:
            f.write(header(calls, name))
    if args.stubs:
        with open(args.stubs, "w") as f:
            f.write(stubs(calls, name))
    if args.kernel_table:
        with open(args.kernel_table, "w") as f:
            f.write(kernel_table(calls, name))
    if args.kernel_header:
        with open(args.kernel_header, "w") as f:
            f.write(kernel_header(calls, name))
    if args.kernel_entries:
        with open(args.kernel_entries, "w") as f:
            f.write(kernel_entries(calls, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
