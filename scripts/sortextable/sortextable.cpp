/*
 * Edits a 32-bit little-endian ELF image held in memory. After checking the file header it copies
 * every section header into secs and sorts the 8-byte entries of the section named __ex_table by
 * their first word. It then finds the symbol main_extable_sort_needed and writes zero over its
 * word in the file bytes. Section names come from the string table at shstrndx, and symbol names
 * come from the string table each symbol table links to. The first problem found returns a
 * message, and success returns an empty string.
 */
#include "sortextable.h"

#include <algorithm>
#include <cstring>

namespace sortextable {

namespace {

uint32_t rd32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

uint16_t rd16(const std::vector<uint8_t> &b, size_t off)
{
    return uint16_t(b[off] | b[off + 1] << 8);
}

void wr32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

struct section {
    uint32_t name, type, addr, offset, size, link, entsize;
};

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_NOBITS = 8;

} // namespace

std::string sort_image(std::vector<uint8_t> &img)
{
    // 52 bytes is the size of the ELF32 file header. Bytes 4 and 5 hold the class and the byte
    // order, where 1 means 32-bit and little-endian.
    if (img.size() < 52 || std::memcmp(img.data(), "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    if (img[4] != 1 || img[5] != 1)
        return "not a 32-bit little-endian ELF file";
    uint32_t shoff = rd32(img, 32);
    uint16_t shentsize = rd16(img, 46), shnum = rd16(img, 48), shstrndx = rd16(img, 50);
    // The end is summed in 64 bits so that it cannot wrap past the size check. For example, shoff
    // 0x340 with 6 headers needs 0x430 bytes.
    if (shentsize != 40 || shoff + uint64_t(shnum) * 40 > img.size() || shstrndx >= shnum)
        return "bad section header table";

    std::vector<section> secs(shnum);
    for (uint16_t i = 0; i < shnum; i++) {
        size_t o = shoff + size_t(i) * 40;
        secs[i] = {rd32(img, o), rd32(img, o + 4), rd32(img, o + 12), rd32(img, o + 16),
                   rd32(img, o + 20), rd32(img, o + 24), rd32(img, o + 36)};
        // NOBITS sections have no bytes in the file. Every other section must fit inside the
        // image, and the later reads of the table and symbols rely on this.
        if (secs[i].type != SHT_NOBITS && uint64_t(secs[i].offset) + secs[i].size > img.size())
            return "section beyond the end of the file";
    }
    // Stops at a NUL or at the image end, so an offset that is out of range gives a short or empty
    // name.
    auto name_of = [&](const section &strtab, uint32_t off) -> std::string {
        std::string n;
        for (size_t p = strtab.offset + off; p < img.size() && img[p]; p++)
            n += char(img[p]);
        return n;
    };

    const section *ex = nullptr;
    for (const auto &s : secs)
        if (name_of(secs[shstrndx], s.name) == "__ex_table")
            ex = &s;
    // A missing or empty table is not an error, and the flag is still cleared below.
    if (ex && ex->type != SHT_NOBITS && ex->size) {
        if (ex->size % 8)
            return "__ex_table is not a whole number of entries";
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        for (uint32_t o = 0; o < ex->size; o += 8)
            entries.emplace_back(rd32(img, ex->offset + o), rd32(img, ex->offset + o + 4));
        // The order is unsigned, and entries with equal keys keep their stored order. Each fixup
        // word moves with its insn.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t k = 0; k < entries.size(); k++) {
            wr32(img, ex->offset + k * 8, entries[k].first);
            wr32(img, ex->offset + k * 8 + 4, entries[k].second);
        }
    }

    // The flag lives in initialised data: find its file offset through the
    // section that holds its address.
    for (const auto &symtab : secs) {
        // Only symbol tables with 16-byte entries and a valid string-table link are searched. In
        // each entry the name is at offset 0, the value at 4 and the section index at 14.
        if (symtab.type != SHT_SYMTAB || symtab.link >= shnum || symtab.entsize != 16)
            continue;
        const section &strtab = secs[symtab.link];
        for (uint32_t o = 0; o + 16 <= symtab.size; o += 16) {
            size_t e = symtab.offset + o;
            if (name_of(strtab, rd32(img, e)) != "main_extable_sort_needed")
                continue;
            uint32_t value = rd32(img, e + 4);
            uint16_t shndx = rd16(img, e + 14);
            if (shndx == 0 || shndx >= shnum)
                return "main_extable_sort_needed is not defined in a section";
            const section &home = secs[shndx];
            // The file offset is the section's offset plus the address's distance from the section
            // address. For example, 0x90000004 in a section at 0x90000000 stored at 0x200 gives
            // 0x204.
            if (home.type == SHT_NOBITS || value < home.addr || value + 4 > home.addr + home.size)
                return "main_extable_sort_needed has no initialised word";
            wr32(img, home.offset + (value - home.addr), 0);
            return "";
        }
    }
    // This is returned when no symbol table names the flag, even if the exception table was
    // already sorted in img.
    return "no symbol main_extable_sort_needed";
}

} // namespace sortextable
