// The exception-table sorter on small hand-made ELF images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sortextable/sortextable.h"

namespace {

// Writes little-endian and grows the buffer when needed, so fields can be placed past its current
// end.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    if (b.size() < off + 2)
        b.resize(off + 2);
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// An image with sections: null, __ex_table, .data (the flag at 0x90000004),
// .symtab, .strtab, .shstrtab.
struct image {
    // b is the whole file. ex_off and data_off are where the entries and the flag word are placed,
    // and the tests read them back there.
    std::vector<uint8_t> b;
    size_t ex_off = 0x100, data_off = 0x200;

    // Builds a 0x400-byte image, which the header table at 0x340 grows to 0x430. When with_flag is
    // false, symbol 1 is named other, so no main_extable_sort_needed exists.
    explicit image(const std::vector<std::pair<uint32_t, uint32_t>> &entries, bool with_flag = true)
    {
        b.assign(0x400, 0);
        std::memcpy(b.data(), "\x7f" "ELF", 4);
        b[4] = 1; // 32-bit
        b[5] = 1; // little-endian
        for (size_t i = 0; i < entries.size(); i++) {
            put32(b, ex_off + 8 * i, entries[i].first);
            put32(b, ex_off + 8 * i + 4, entries[i].second);
        }
        // The flag word is 1 at .data offset 4, which matches its address 0x90000004 in a .data
        // placed at 0x90000000.
        put32(b, data_off + 4, 1); // main_extable_sort_needed

        // Both string tables are built with explicit lengths because they contain NUL bytes.
        // Section names start at offsets 1, 12, 18, 26 and 34.
        const std::string shstr = std::string("\0__ex_table\0.data\0.symtab\0.strtab\0.shstrtab\0", 45);
        const std::string str = with_flag ? std::string("\0main_extable_sort_needed\0", 26) : std::string("\0other\0", 7);
        size_t symtab_off = 0x280, strtab_off = 0x2c0, shstr_off = 0x300, sh_off = 0x340;
        // Symbol 1: the flag, in section 2 (.data).
        put32(b, symtab_off + 16, 1);
        put32(b, symtab_off + 20, 0x90000004);
        put16(b, symtab_off + 30, 2);
        std::memcpy(&b[strtab_off], str.data(), str.size());
        std::memcpy(&b[shstr_off], shstr.data(), shstr.size());

        struct sh { uint32_t name, type, addr, off, size, link, entsize; };
        // Types 1, 2 and 3 are program data, symbol table and string table. .symtab links to
        // section 4 and holds two 16-byte symbols, and __ex_table is 8 bytes per entry.
        const sh secs[] = {
            {0, 0, 0, 0, 0, 0, 0},
            {1, 1, 0x80000000, uint32_t(ex_off), uint32_t(8 * entries.size()), 0, 0},
            {12, 1, 0x90000000, uint32_t(data_off), 16, 0, 0},
            {18, 2, 0, uint32_t(symtab_off), 32, 4, 16},
            {26, 3, 0, uint32_t(strtab_off), uint32_t(str.size()), 0, 0},
            {34, 3, 0, uint32_t(shstr_off), uint32_t(shstr.size()), 0, 0},
        };
        b.resize(sh_off + 40 * 6);
        for (int i = 0; i < 6; i++) {
            size_t o = sh_off + 40 * i;
            put32(b, o, secs[i].name);
            put32(b, o + 4, secs[i].type);
            put32(b, o + 12, secs[i].addr);
            put32(b, o + 16, secs[i].off);
            put32(b, o + 20, secs[i].size);
            put32(b, o + 24, secs[i].link);
            put32(b, o + 36, secs[i].entsize);
        }
        // These are the header fields sort_image reads: the section table offset at 32, the entry
        // size 40 at 46, the count 6 at 48 and the name-table index 5 at 50.
        put32(b, 32, uint32_t(sh_off));
        put16(b, 46, 40);
        put16(b, 48, 6);
        put16(b, 50, 5);
    }
};

} // namespace

TEST(SortExtable, SortsByInstructionAndClearsTheFlag)
{
    // 0xffff0000 must come last, which shows the comparison is unsigned. Each second word must
    // travel with its first word.
    image img({{0x80000300, 1}, {0x80000100, 2}, {0xffff0000, 3}, {0x80000200, 4}});
    ASSERT_EQ(sortextable::sort_image(img.b), "");
    const uint32_t want[][2] = {{0x80000100, 2}, {0x80000200, 4}, {0x80000300, 1}, {0xffff0000, 3}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(get32(img.b, img.ex_off + 8 * i), want[i][0]);
        EXPECT_EQ(get32(img.b, img.ex_off + 8 * i + 4), want[i][1]);
    }
    EXPECT_EQ(get32(img.b, img.data_off + 4), 0u);
}

TEST(SortExtable, EmptyTableStillMarksItSorted)
{
    // With no entries, __ex_table has size 0, so sort_image skips the sort and still clears the
    // flag.
    image img({});
    ASSERT_EQ(sortextable::sort_image(img.b), "");
    EXPECT_EQ(get32(img.b, img.data_off + 4), 0u);
}

TEST(SortExtable, RefusesImagesItCannotHandle)
{
    // Without the symbol, sort_image still sorts the single entry but returns an error message.
    image no_flag({{1, 1}}, false);
    EXPECT_NE(sortextable::sort_image(no_flag.b), "");

    std::vector<uint8_t> not_elf(64, 0);
    // 64 zero bytes pass the length test, so the magic check is what fails.
    EXPECT_EQ(sortextable::sort_image(not_elf), "not an ELF file");

    image big_endian({{1, 1}});
    // Byte 5 set to 2 makes the byte-order check fail.
    big_endian.b[5] = 2;
    EXPECT_NE(sortextable::sort_image(big_endian.b), "");
}
