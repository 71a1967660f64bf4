/*
 * Checks a 32-bit little-endian MIPS ELF executable and copies out its loadable segments and, when
 * asked, its symbols. The file is mapped read-only only for the length of load; segment bytes and
 * symbol names are copied into the image before FileBytes unmaps it. Symbols are indexed by name,
 * by start address for sized symbols, and separately for labels without a size. symbolize tries
 * the sized index first and falls back to the nearest label.
 */
#include "elf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The file, mapped: the page cache's own pages, with no copy to fault in
// (a kernel image with its symbols is several MiB).
struct FileBytes {
    const uint8_t *p = nullptr;
    size_t n = 0;
    ~FileBytes()
    {
        if (p)
            munmap(const_cast<uint8_t *>(p), n);
    }
    const uint8_t *data() const { return p; }
    size_t size() const { return n; }
};

// Reads a T from byte offset off, or returns false when fewer than sizeof(T) bytes remain. The
// check subtracts rather than adding off + sizeof(T), so a huge offset cannot wrap. For example,
// with a 100-byte file, off 90 and a 16-byte T, only 10 bytes remain, so it fails. An empty file
// fails every read.
template <typename T> bool get(const FileBytes &f, size_t off, T *out)
{
    if (off > f.size() || f.size() - off < sizeof(T))
        return false;
    std::memcpy(out, f.data() + off, sizeof(T));  // the host is little-endian too
    return true;
}

struct Ehdr {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Shdr {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Sym {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};
// get copies raw bytes straight into these structs, so each must match its on-disk ELF32 record
// size exactly.
static_assert(sizeof(Ehdr) == 52 && sizeof(Phdr) == 32 && sizeof(Shdr) == 40 && sizeof(Sym) == 16);

constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2, EM_MIPS = 8, ET_REL = 1, ET_EXEC = 2;

} // namespace

std::string ElfImage::load(const std::string &path, bool with_symbols)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return path + " is a directory, not an image";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    FileBytes f;
    // A zero-length file is not mapped and f stays empty, so the header read below reports "not an
    // ELF file".
    if (st.st_size > 0) {
        void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m == MAP_FAILED) {
            int err = errno;
            close(fd);
            return "cannot read " + path + ": " + std::strerror(err);
        }
        f.p = static_cast<const uint8_t *>(m);
        f.n = (size_t)st.st_size;
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);

    Ehdr eh;
    if (!get(f, 0, &eh) || std::memcmp(eh.ident, "\x7f" "ELF", 4) != 0)
        return path + ": not an ELF file";
    // ident[4] is the ELF class (1: 32-bit) and ident[5] the data encoding (1: little-endian).
    if (eh.ident[4] != 1 || eh.ident[5] != 1 || eh.machine != EM_MIPS)
        return path + ": not a 32-bit little-endian MIPS image";
    if (eh.type != ET_EXEC)
        return path + (eh.type == ET_REL ? ": a relocatable object, not a linked image"
                                         : ": not an executable image (ELF type " + std::to_string(eh.type) + ")");
    if (eh.entry == 0)
        return path + ": the image has no entry point";
    entry_ = eh.entry;

    segments_.clear();
    for (unsigned i = 0; i < eh.phnum; i++) {
        Phdr ph;
        if (!get(f, eh.phoff + (size_t)i * eh.phentsize, &ph))
            return path + ": truncated program headers";
        // Only PT_LOAD segments that occupy memory are kept.
        if (ph.type != PT_LOAD || ph.memsz == 0)
            continue;
        // The file bytes must fit inside both memsz and the file; memsz beyond filesz is left for
        // the loader to zero-fill.
        if (ph.filesz > ph.memsz || ph.offset > f.size() || f.size() - ph.offset < ph.filesz)
            return path + ": bad loadable segment";
        ElfSegment s{ph.vaddr, ph.paddr, ph.memsz,
                     std::vector<uint8_t>(f.data() + ph.offset, f.data() + ph.offset + ph.filesz)};
        segments_.push_back(std::move(s));
    }

    symbols_.clear();
    by_name_.clear();
    by_addr_.clear();
    unsized_.clear();
    for (unsigned i = 0; with_symbols && i < eh.shnum; i++) {
        Shdr sh, strh;
        if (!get(f, eh.shoff + (size_t)i * eh.shentsize, &sh))
            return path + ": truncated section headers";
        if (sh.type != SHT_SYMTAB)
            continue;
        if (!get(f, eh.shoff + (size_t)sh.link * eh.shentsize, &strh))
            return path + ": bad symbol string table";
        symbols_.reserve(symbols_.size() + sh.size / sizeof(Sym));
        for (uint32_t off = 0; off + sizeof(Sym) <= sh.size; off += sizeof(Sym)) {
            Sym s;
            // Symbols with section index 0 (undefined) and nameless ones are skipped.
            if (!get(f, sh.offset + off, &s) || s.shndx == 0 || s.name == 0)
                continue;
            size_t at = (size_t)strh.offset + s.name;
            if (at >= f.size())
                continue;
            const char *n = reinterpret_cast<const char *>(f.data() + at);
            // The length is bounded by the end of the file, so a name without a terminator stops
            // there.
            size_t len = strnlen(n, f.size() - at);
            // The low four bits of st_info are the symbol type; 2 marks a function.
            unsigned type = s.info & 0xf;
            if (type == 3 || type == 4)  // sections and files name no code
                continue;
            symbols_.push_back({std::string(n, len), s.value, s.size, type == 2});
        }
    }
    // by_name_ and unsized_ keep the first symbol inserted for a key, while by_addr_ keeps the
    // last sized symbol at an address.
    for (size_t i = 0; i < symbols_.size(); i++) {
        const ElfSymbol &s = symbols_[i];
        // The first definition of a name is the one looked up.
        by_name_.emplace(s.name, i);
        if (s.size)
            by_addr_[s.value] = i;
        else
            unsized_.emplace(s.value, i);
    }
    return {};
}

bool ElfImage::lookup(const std::string &name, uint32_t *value) const
{
    auto it = by_name_.find(name);
    if (it == by_name_.end())
        return false;
    *value = symbols_[it->second].value;
    return true;
}

const ElfSymbol *ElfImage::containing(uint32_t addr) const
{
    // Finds the sized symbol with the greatest start at or below addr and checks only that one.
    // With a symbol at 0x80001000 of size 0x40, 0x80001010 gives 0x10 < 0x40 and is a hit, while
    // 0x80001040 misses.
    auto it = by_addr_.upper_bound(addr);
    if (it == by_addr_.begin())
        return nullptr;
    --it;
    const ElfSymbol &s = symbols_[it->second];
    return addr - s.value < s.size ? &s : nullptr;
}

std::string ElfImage::symbolize(uint32_t addr) const
{
    const ElfSymbol *s = containing(addr);
    char buf[64];
    if (!s) {
        auto it = unsized_.upper_bound(addr);
        if (it == unsized_.begin())
            return {};
        --it;
        const ElfSymbol &l = symbols_[it->second];
        // A label only names addresses less than 64 KiB past it.
        if (addr - l.value >= 0x10000)
            return {};
        // For example, a label at 0x80000100 and addr 0x80000180 give "name+0x80".
        std::snprintf(buf, sizeof(buf), "+0x%x", addr - l.value);
        return l.name + buf;
    }
    // For example, an address 0x10 into a 0x40-byte symbol gives "name+0x10/0x40".
    std::snprintf(buf, sizeof(buf), "+0x%x/0x%x", addr - s->value, s->size);
    return s->name + buf;
}

} // namespace sim
