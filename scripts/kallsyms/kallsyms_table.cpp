/*
 * Turns nm output into a compressed symbol table. read_nm keeps text symbols inside the text
 * ranges, plus _edata, and sorts them by address. build stores each name as type letter plus name,
 * then replaces the most frequent adjacent token pair with an unused byte value, again and again.
 * expand rebuilds one name from the table. write_asm emits the table as assembly, so the expected
 * order is read_nm, build, then write_asm or expand.
 */
#include "kallsyms_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace kallsyms {

namespace {

bool is_text_type(char c)
{
    return c == 'T' || c == 't' || c == 'W';
}

// Local labels and section markers are not functions.
bool ignored_name(const std::string &name)
{
    // rfind with position 0 tests for a ".L" prefix.
    return name.empty() || name[0] == '$' || name.rfind(".L", 0) == 0;
}

} // namespace

std::vector<symbol> read_nm(std::istream &in, text_ranges *ranges, std::vector<std::string> *skipped)
{
    std::vector<symbol> all;
    text_ranges r;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string addr, type, name;
        // A line needs three fields and a one-character type; std::stoul throws on an address that
        // is not hex.
        if (!(ls >> addr >> type >> name) || type.size() != 1)
            continue; // undefined symbols have no address column
        symbol s;
        s.addr = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        s.type = type[0];
        s.name = name;
        // Range markers can appear anywhere in the output, so filtering waits until every line has
        // been read.
        if (name == "_stext")
            r.stext = s.addr;
        else if (name == "_etext")
            r.etext = s.addr;
        else if (name == "_sinittext")
            r.sinittext = s.addr;
        else if (name == "_einittext")
            r.einittext = s.addr;
        all.push_back(std::move(s));
    }

    // Bounds are inclusive; the init text range counts only once _einittext is non-zero.
    auto in_text = [&](uint32_t a) {
        return (a >= r.stext && a <= r.etext) ||
               (r.einittext && a >= r.sinittext && a <= r.einittext);
    };

    std::vector<symbol> out;
    for (auto &s : all) {
        // _edata rides along as the table's one data entry.
        if (s.name == "_edata")
            s.type = 'D';
        else if (!is_text_type(s.type) || !in_text(s.addr))
            continue;
        if (ignored_name(s.name))
            continue;
        if (s.name.size() > max_name_len) {
            // Over-long names are dropped, and reported only when the caller passes a list.
            if (skipped)
                skipped->push_back(s.name);
            continue;
        }
        out.push_back(std::move(s));
    }
    // A stable sort keeps the input order among symbols at the same address.
    std::stable_sort(out.begin(), out.end(), [](const symbol &a, const symbol &b) { return a.addr < b.addr; });
    if (ranges)
        *ranges = r;
    return out;
}

table build(const std::vector<symbol> &syms, uint32_t relative_base)
{
    table t;
    t.relative_base = relative_base;

    // Every symbol as a string of token numbers; at first one per character.
    std::vector<std::vector<uint16_t>> seqs;
    std::array<bool, 256> used{};
    for (const auto &s : syms) {
        if (s.addr < relative_base)
            throw std::runtime_error("symbol " + s.name + " below the relative base");
        // Offsets are stored relative to the base; any address below it throws.
        t.offsets.push_back(s.addr - relative_base);
        std::vector<uint16_t> seq;
        std::string text = std::string(1, s.type) + s.name;
        for (unsigned char c : text) {
            seq.push_back(c);
            used[c] = true;
        }
        seqs.push_back(std::move(seq));
    }

    // Slots 0..255 hold token strings: each byte that occurs maps to itself, and the others stay
    // empty until a pair claims them.
    t.tokens.assign(256, std::string());
    for (int c = 0; c < 256; c++)
        if (used[c])
            t.tokens[c] = std::string(1, static_cast<char>(c));

    std::vector<uint16_t> free_ids;
    // Filled in descending order, so back() hands out the lowest unused byte first.
    for (int c = 255; c >= 0; c--)
        if (!used[c])
            free_ids.push_back(static_cast<uint16_t>(c));

    // Pairing a token saves one byte per occurrence; a pair seen only once
    // would gain nothing over its table entry.
    while (!free_ids.empty()) {
        std::vector<uint32_t> counts(256 * 256, 0);
        for (const auto &seq : seqs)
            for (size_t i = 0; i + 1 < seq.size(); i++)
                counts[seq[i] * 256 + seq[i + 1]]++;
        // max_element returns the first maximum, so ties go to the pair with the smaller a*256+b.
        auto best = std::max_element(counts.begin(), counts.end());
        if (*best < 2)
            break;
        uint16_t a = static_cast<uint16_t>((best - counts.begin()) / 256);
        uint16_t b = static_cast<uint16_t>((best - counts.begin()) % 256);
        uint16_t id = free_ids.back();
        free_ids.pop_back();
        t.tokens[id] = t.tokens[a] + t.tokens[b];
        for (auto &seq : seqs) {
            std::vector<uint16_t> next;
            next.reserve(seq.size());
            for (size_t i = 0; i < seq.size(); i++) {
                // Replacement runs left to right without overlap: "aaa" with the pair (a,a)
                // becomes [id, a].
                if (i + 1 < seq.size() && seq[i] == a && seq[i + 1] == b) {
                    next.push_back(id);
                    i++;
                } else {
                    next.push_back(seq[i]);
                }
            }
            seq.swap(next);
        }
    }

    for (size_t i = 0; i < seqs.size(); i++) {
        // Records the names offset of every 256th symbol, so expand can skip at most 255 entries.
        if (i % 256 == 0)
            t.markers.push_back(static_cast<uint32_t>(t.names.size()));
        t.names.push_back(static_cast<uint8_t>(seqs[i].size()));
        for (uint16_t tok : seqs[i])
            t.names.push_back(static_cast<uint8_t>(tok));
    }
    return t;
}

std::string expand(const table &t, size_t i)
{
    // Jumps to the block's marker, then skips earlier entries by their length bytes: i=600 uses
    // marker 2 and skips 88. at() throws on a bad index.
    size_t off = t.markers.at(i / 256);
    for (size_t skip = i % 256; skip; skip--)
        off += 1 + t.names.at(off);
    std::string text;
    size_t len = t.names.at(off);
    for (size_t k = 0; k < len; k++)
        text += t.tokens.at(t.names.at(off + 1 + k));
    return text;
}

void write_asm(std::ostream &out, const table &t)
{
    auto label = [&](const char *name, int align) {
        out << "\n\t.globl " << name << "\n\t.balign " << align << "\n" << name << ":\n";
    };
    char buf[64];

    out << "/* Generated by scripts/kallsyms: the compressed kernel symbol table. */\n";
    out << "\t.section .kallsyms, \"a\"\n";
    label("kallsyms_num_syms", 4);
    out << "\t.long " << t.offsets.size() << "\n";
    label("kallsyms_relative_base", 4);
    std::snprintf(buf, sizeof(buf), "\t.long 0x%08x\n", t.relative_base);
    out << buf;
    label("kallsyms_offsets", 4);
    for (uint32_t o : t.offsets) {
        std::snprintf(buf, sizeof(buf), "\t.long 0x%08x\n", o);
        out << buf;
    }
    label("kallsyms_names", 1);
    // Each symbol goes on its own line, found by its length byte.
    for (size_t i = 0; i < t.names.size();) {
        size_t len = t.names[i];
        out << "\t.byte " << len;
        for (size_t k = 1; k <= len; k++)
            out << ", 0x" << std::hex << static_cast<unsigned>(t.names[i + k]) << std::dec;
        out << "\n";
        i += len + 1;
    }
    label("kallsyms_markers", 4);
    for (uint32_t m : t.markers)
        out << "\t.long " << m << "\n";
    label("kallsyms_token_table", 1);
    std::vector<uint16_t> index;
    uint32_t pos = 0;
    for (const auto &tok : t.tokens) {
        // Each token is written as its bytes and a 0 terminator, and index holds its start: tokens
        // "a" and "bc" start at 0 and 2. Empty slots emit only the 0.
        index.push_back(static_cast<uint16_t>(pos));
        out << "\t.byte ";
        for (unsigned char c : tok)
            out << static_cast<unsigned>(c) << ", ";
        out << "0\n";
        pos += static_cast<uint32_t>(tok.size() + 1);
    }
    label("kallsyms_token_index", 2);
    for (uint16_t ix : index)
        out << "\t.short " << ix << "\n";
}

} // namespace kallsyms
