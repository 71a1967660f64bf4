// The symbol-table generator: which symbols it keeps, and that the
// compressed form decodes to exactly the names it was given.
#include <gtest/gtest.h>

#include <sstream>

#include "kallsyms/kallsyms_table.h"

namespace {

// The input covers the core and init text bounds, and two aliases at one address. It also has a
// weak symbol, read-only data, an address beyond _einittext, and an undefined symbol with no
// address. The names starting with $ and .L lie inside the core text and come last out of address
// order, and the expected list shows that all of them are dropped.
const char *nm_text = R"(80001000 T _stext
80001000 T _text
80001400 T __kernel_entry
80001408 T kernel_entry
80001500 t helper
80001500 T helper_alias
80001600 W weak_fn
80001700 r some_rodata
80001800 T _etext
80002000 D _edata
80003000 T _sinittext
80003000 t start_kernel_init
80003100 T _einittext
80004000 T beyond_text
         U undefined_thing
80001650 t $local
80001660 t .Ltmp0
)";

// The default leaves skipped null for tests that do not look at it.
std::vector<kallsyms::symbol> read(const std::string &text, kallsyms::text_ranges *r,
                                   std::vector<std::string> *skipped = nullptr)
{
    std::istringstream in(text);
    return kallsyms::read_nm(in, r, skipped);
}

} // namespace

TEST(Kallsyms, KeepsTextSymbolsOfBothRangesAndEdata)
{
    kallsyms::text_ranges r;
    auto syms = read(nm_text, &r);
    // The bounds are taken from _stext, _etext, _sinittext and _einittext, and those four symbols
    // are also kept in the list.
    EXPECT_EQ(r.stext, 0x80001000u);
    EXPECT_EQ(r.etext, 0x80001800u);
    EXPECT_EQ(r.sinittext, 0x80003000u);
    EXPECT_EQ(r.einittext, 0x80003100u);

    std::vector<std::string> names;
    for (const auto &s : syms)
        names.push_back(std::string(1, s.type) + s.name);
    // _etext and _einittext are kept because the bounds are inclusive, and D_edata is kept
    // although it lies between the two ranges. helper and helper_alias share one address and stay
    // in their input order.
    const std::vector<std::string> want = {
        "T_stext", "T_text", "T__kernel_entry", "Tkernel_entry", "thelper", "Thelper_alias", "Wweak_fn",
        "T_etext", "D_edata", "T_sinittext", "tstart_kernel_init", "T_einittext",
    };
    EXPECT_EQ(names, want);
}

TEST(Kallsyms, OverlongNamesAreLeftOutAndReported)
{
    // 128 characters is one more than max_name_len. The 127-character y name is exactly at the
    // limit and must be kept.
    std::string longname(128, 'x');
    std::string text = "80001000 T _stext\n80001004 T " + longname + "\n80001008 T " +
                       std::string(127, 'y') + "\n80001010 T _etext\n";
    kallsyms::text_ranges r;
    std::vector<std::string> skipped;
    auto syms = read(text, &r, &skipped);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], longname);
    // _stext, the y name and _etext remain, so the y name is at index 1.
    ASSERT_EQ(syms.size(), 3u);
    EXPECT_EQ(syms[1].name.size(), 127u);
}

TEST(Kallsyms, CompressedNamesDecodeExactly)
{
    // Enough symbols for several markers, with shared pieces to compress.
    std::vector<kallsyms::symbol> syms;
    const char *stems[] = {"console_", "printk_", "register_", "__raw_spin_", "kallsyms_"};
    // 700 symbols need markers at 0, 256 and 512. The stems repeat every 5 names, and _lock ends
    // six names in every seven, which gives repeated pairs for build to merge into tokens.
    for (uint32_t i = 0; i < 700; i++) {
        kallsyms::symbol s;
        s.addr = 0x80001000 + i * 16;
        s.type = (i % 3) ? 'T' : 't';
        s.name = std::string(stems[i % 5]) + std::to_string(i) + (i % 7 ? "_lock" : "");
        syms.push_back(s);
    }
    auto t = kallsyms::build(syms, 0x80001000);

    ASSERT_EQ(t.tokens.size(), 256u);
    ASSERT_EQ(t.offsets.size(), syms.size());
    EXPECT_EQ(t.markers.size(), 3u); // symbols 0, 256, 512
    size_t raw = 0;
    for (size_t i = 0; i < syms.size(); i++) {
        // offsets are relative to the base passed to build, so symbol i gets i * 16.
        EXPECT_EQ(t.offsets[i], syms[i].addr - 0x80001000);
        EXPECT_EQ(kallsyms::expand(t, i), std::string(1, syms[i].type) + syms[i].name);
        // Each plain name counts its characters plus the type letter and a length byte.
        raw += syms[i].name.size() + 2;
    }
    // The point of the exercise: far fewer bytes than the plain names.
    EXPECT_LT(t.names.size(), raw * 2 / 3);
}

TEST(Kallsyms, AssemblyDefinesEveryTable)
{
    kallsyms::text_ranges r;
    auto syms = read(nm_text, &r);
    auto t = kallsyms::build(syms, r.stext);
    std::ostringstream out;
    kallsyms::write_asm(out, t);
    std::string s = out.str();
    for (const char *name : {"kallsyms_num_syms", "kallsyms_relative_base", "kallsyms_offsets",
                             "kallsyms_names", "kallsyms_markers", "kallsyms_token_table",
                             "kallsyms_token_index"})
        EXPECT_NE(s.find(std::string(".globl ") + name), std::string::npos) << name;
    // nm_text keeps 12 symbols, and the relative base equals _stext.
    EXPECT_NE(s.find(".long 12\n"), std::string::npos); // the count
    EXPECT_NE(s.find(".long 0x80001000\n"), std::string::npos);

    // An empty table still defines everything, for the first link.
    std::ostringstream empty;
    // No symbols and a base of 0 is what main passes to build on empty input.
    kallsyms::write_asm(empty, kallsyms::build({}, 0));
    EXPECT_NE(empty.str().find("kallsyms_token_index:"), std::string::npos);
}

TEST(Kallsyms, SymbolBelowTheBaseIsAnError)
{
    std::vector<kallsyms::symbol> syms = {{0x80000000, 'T', "too_low"}};
    // An address below the base would give a negative offset, so build is expected to throw.
    EXPECT_THROW(kallsyms::build(syms, 0x80001000), std::runtime_error);
}
