#pragma once
// A 32-bit little-endian MIPS ELF executable: its loadable segments and its
// symbols (for the harness, backtraces and the gdb stub).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct ElfSegment {
    uint32_t vaddr;
    uint32_t paddr;
    uint32_t memsz;
    std::vector<uint8_t> data;  // filesz bytes; the rest up to memsz is zero
};

struct ElfSymbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    bool function;
};

class ElfImage {
public:
    // Empty string on success, else why the file is not a usable image.
    // Loads segments, entry and (unless `with_symbols` is false: a loader
    // that only places the image) the symbol table.
    std::string load(const std::string &path, bool with_symbols = true);

    uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment> &segments() const { return segments_; }

    // Address of a symbol, or false.
    bool lookup(const std::string &name, uint32_t *value) const;
    // "name+0xoff/0xsize" for the symbol containing addr; for code without
    // symbol sizes (hand-written assembly) "name+0xoff" after the nearest
    // label below addr; else empty.
    std::string symbolize(uint32_t addr) const;
    const ElfSymbol *containing(uint32_t addr) const;

private:
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
    std::map<std::string, size_t> by_name_;
    std::map<uint32_t, size_t> by_addr_;  // sized symbols only
    std::map<uint32_t, size_t> unsized_;  // labels without a size
};

} // namespace sim
