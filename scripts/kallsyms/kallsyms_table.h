// The compressed kernel symbol table, built at link time from the symbols
// of a first link of the image.
//
// Each name is stored as its type letter and its characters, written as a
// string of token numbers; a token stands for one or more characters.  The
// 256 tokens are chosen by repeatedly giving the most frequent pair of
// adjacent tokens a number of its own, as long as unused numbers remain.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kallsyms {

struct symbol {
    uint32_t addr;
    char type;        // 'T', 't', 'W' or 'D'
    std::string name; // without the type letter
};

// Longest name the kernel's lookups can hold (a 128-byte buffer).
constexpr size_t max_name_len = 127;

struct text_ranges {
    uint32_t stext = 0, etext = 0, sinittext = 0, einittext = 0;
    bool have_core() const { return etext != 0; }
};

// Reads "llvm-nm -n" output: "<hex address> <type> <name>" per line.  Keeps
// the text symbols of the core and init text (inclusive bounds) and _edata,
// in address order, aliases in their input order.  Names that do not fit
// are reported through `skipped` and left out.
std::vector<symbol> read_nm(std::istream &in, text_ranges *ranges, std::vector<std::string> *skipped);

struct table {
    uint32_t relative_base = 0;
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> names;   // per symbol: a length byte, then the token numbers
    std::vector<uint32_t> markers; // offset in names of every 256th symbol
    std::vector<std::string> tokens; // 256 entries, unused ones empty
};

table build(const std::vector<symbol> &syms, uint32_t relative_base);

// The text (type letter first) of symbol `i`, decoded as the kernel does.
std::string expand(const table &t, size_t i);

// Assembly for the cross build: the seven objects the lookups read.
void write_asm(std::ostream &out, const table &t);

} // namespace kallsyms
