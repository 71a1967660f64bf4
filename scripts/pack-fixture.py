#!/usr/bin/env python3
"""Pack a directory tree into the test build's fixture archive.

    pack-fixture.py OUT [--tree SRC:DEST]... [--file SRC:DEST]... [--find ROOT:NAME:DEST]...
                        [--link TARGET:DEST]... [--links-file FILE:TARGET:DIR]
                        [--applet-links BINARY:TARGET:DIR]
                        [--needed ROOTS:PROGRAM:DIR]

Every entry keeps its mode; symbolic links and empty directories are kept.
Parent directories of an entry come before it.  The kernel side (the
fixture's planting init call) reads the archive as it lies in the image:

    "KFX1", u32 entry count, then per entry (each padded to 4 bytes):
    u8 type ('d' directory, 'f' file, 'l' symbolic link), u8 0,
    u16 name length, u32 mode, u32 data length, name, data
    (a file's bytes, or a link's target), all little-endian.

--needed packs into DIR the shared libraries that the already packed
PROGRAM names as NEEDED, and theirs in turn, each found by name under one
of the comma-separated package ROOTS; a library already in DIR is kept.

Nothing is planted as "/init" or under "/dev": those belong to the boot.
"""

import argparse
import os
import stat
import struct
import sys

MAGIC = b"KFX1"


class Fixture:
    def __init__(self):
        self.entries = {}  # dest path -> (type, mode, data)
        self.order = []

    def _parents(self, dest):
        parts = dest.strip("/").split("/")[:-1]
        path = ""
        for p in parts:
            path += "/" + p
            if path not in self.entries:
                self._add(path, "d", 0o755, b"")

    def _add(self, dest, kind, mode, data):
        if dest == "/init" or dest == "/dev" or dest.startswith("/dev/"):
            raise SystemExit(f"pack-fixture: {dest} is not the fixture's to plant")
        if len(dest.encode()) > 0xFFFF:
            raise SystemExit(f"pack-fixture: name too long: {dest}")
        if dest not in self.entries:
            self.order.append(dest)
        self.entries[dest] = (kind, mode, data)

    def add(self, dest, kind, mode, data):
        dest = "/" + dest.strip("/")
        self._parents(dest)
        self._add(dest, kind, mode, data)

    def add_path(self, src, dest):
        st = os.lstat(src)
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            self.add(dest, "l", 0o777, os.readlink(src).encode())
        elif stat.S_ISDIR(st.st_mode):
            self.add(dest, "d", mode, b"")
        elif stat.S_ISREG(st.st_mode):
            with open(src, "rb") as f:
                self.add(dest, "f", mode, f.read())
        else:
            raise SystemExit(f"pack-fixture: {src}: only files, directories and links are packed")

    def add_tree(self, src, dest):
        self.add_path(src, dest) if dest.strip("/") else None
        for root, dirs, files in os.walk(src):
            dirs.sort()
            rel = os.path.relpath(root, src)
            base = dest.rstrip("/") + ("" if rel == "." else "/" + rel)
            for name in dirs + sorted(files):
                path = os.path.join(root, name)
                self.add_path(path, base + "/" + name)
                if os.path.islink(path) and name in dirs:
                    dirs.remove(name)  # a link to a directory is one entry

    def write(self, out):
        blob = bytearray(MAGIC + struct.pack("<I", len(self.order)))
        for dest in self.order:
            kind, mode, data = self.entries[dest]
            name = dest.encode()
            blob += struct.pack("<BBHII", ord(kind), 0, len(name), mode, len(data))
            blob += name + data
            blob += b"\0" * (-len(blob) % 4)
        tmp = out + ".tmp"
        with open(tmp, "wb") as f:
            f.write(blob)
        os.replace(tmp, out)


# Applets that would change what the tests start: process 1's fall-backs
# look for an init program, and the old start-up hook's "...rc" name would
# be found in its place.
def start_up_applet(name):
    return name == "init" or name.endswith("rc")


def applet_names(binary):
    """The multi-call binary's applet names: its table of NUL-separated names
    in sorted order, which starts with "[" and "[["."""
    with open(binary, "rb") as f:
        data = f.read()
    start = data.find(b"[\0[[\0")
    if start < 0:
        raise SystemExit(f"pack-fixture: no applet table in {binary}")
    names = []
    pos = start
    while True:
        end = data.index(b"\0", pos)
        name = data[pos:end].decode("ascii")
        if not name:
            break
        names.append(name)
        pos = end + 1
    if names != sorted(names):
        raise SystemExit(f"pack-fixture: the applet table of {binary} is not sorted")
    return [n for n in names if not start_up_applet(n) and "/" not in n]


def needed_names(image):
    """The DT_NEEDED names of a 32-bit little-endian ELF file's dynamic
    section, read through the load segments that map its string table."""
    if image[:6] != b"\x7fELF\x01\x01":
        raise SystemExit("pack-fixture: --needed reads 32-bit little-endian ELF files only")
    phoff, = struct.unpack_from("<I", image, 28)
    phentsize, phnum = struct.unpack_from("<HH", image, 42)
    loads, dynamic = [], None
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<IIIII", image, phoff + i * phentsize)
        if p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == 2:
            dynamic = (p_offset, p_filesz)
    if dynamic is None:
        return []

    def offset_of(vaddr):
        for start, off, size in loads:
            if start <= vaddr < start + size:
                return off + vaddr - start
        raise SystemExit(f"pack-fixture: address {vaddr:#x} is in no load segment")

    strtab, needed = None, []
    for pos in range(dynamic[0], dynamic[0] + dynamic[1], 8):
        tag, val = struct.unpack_from("<iI", image, pos)
        if tag == 0:
            break
        if tag == 1:
            needed.append(val)
        elif tag == 5:
            strtab = offset_of(val)
    if needed and strtab is None:
        raise SystemExit("pack-fixture: a dynamic section with NEEDED entries but no string table")
    names = []
    for off in needed:
        end = image.index(b"\0", strtab + off)
        names.append(image[strtab + off:end].decode())
    return names


def find_one(roots, name):
    found = sorted({os.path.realpath(os.path.join(d, name))
                    for root in roots for d, _, files in os.walk(root) if name in files})
    if len(found) != 1:
        raise SystemExit(f"pack-fixture: {len(found)} files named {name} under {', '.join(roots)}")
    return found[0]


def add_needed(fx, roots, program, directory):
    directory = "/" + directory.strip("/")
    if program not in fx.entries:
        raise SystemExit(f"pack-fixture: {program} is not packed before its libraries")
    todo = [fx.entries[program][2]]
    while todo:
        for name in needed_names(todo.pop()):
            dest = directory + "/" + name
            if dest in fx.entries:
                continue
            fx.add_path(find_one(roots, name), dest)
            todo.append(fx.entries[dest][2])


def split(arg, n):
    parts = arg.rsplit(":", n - 1)
    if len(parts) != n:
        raise SystemExit(f"pack-fixture: bad argument {arg!r}")
    return parts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--tree", action="append", default=[])
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--link", action="append", default=[])
    ap.add_argument("--find", action="append", default=[])
    ap.add_argument("--links-file", action="append", default=[])
    ap.add_argument("--applet-links", action="append", default=[])
    ap.add_argument("--needed", action="append", default=[])
    args = ap.parse_args()

    fx = Fixture()
    for t in args.tree:
        src, dest = split(t, 2)
        if not os.path.isdir(src):
            raise SystemExit(f"pack-fixture: {src} is not a directory")
        fx.add_tree(src, dest)
    for t in args.file:
        src, dest = split(t, 2)
        fx.add_path(src, dest)
    for t in args.find:
        # A package's file by name, wherever the package keeps it; a link is
        # packed as the file it leads to.
        root, name, dest = split(t, 3)
        fx.add_path(find_one([root], name), dest)
    for t in args.link:
        target, dest = split(t, 2)
        fx.add(dest, "l", 0o777, target.encode())
    for t in args.links_file:
        path, target, directory = split(t, 3)
        with open(path) as f:
            for line in f:
                name = line.split("#", 1)[0].strip()
                if name:
                    fx.add(directory.rstrip("/") + "/" + name, "l", 0o777, target.encode())
    for t in args.applet_links:
        binary, target, directory = split(t, 3)
        for name in applet_names(binary):
            dest = directory.rstrip("/") + "/" + name
            if dest not in fx.entries:
                fx.add(dest, "l", 0o777, target.encode())
    for t in args.needed:
        roots, program, directory = split(t, 3)
        add_needed(fx, roots.split(","), "/" + program.strip("/"), directory)
    fx.write(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
