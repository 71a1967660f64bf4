// Symbol lookups over a small hand-made compressed table: binary search
// with aliases, sizes up to the next symbol or the end of the text range,
// inclusive bounds, name expansion and the printed forms.
#include <karvo/kallsyms.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

#include "../kallsyms_internal.h"

namespace {

// Tokens: single characters as themselves, plus two longer ones.
constexpr u8 TOK_BE = 200, TOK_TA_ = 201;

struct fixture {
    u32 num = 5, base = 0x1000;
    u32 offsets[5] = {0x000, 0x100, 0x100, 0x180, 0x2000};
    u8 names[64];
    u32 markers[1] = {0};
    char token_table[1024];
    u16 token_index[256];
    struct kallsyms_table t;

    void add_token(u16 id, const char *text, unsigned *pos)
    {
        token_index[id] = (u16)*pos;
        while (*text)
            token_table[(*pos)++] = *text++;
        token_table[(*pos)++] = '\0';
    }

    fixture()
    {
        unsigned pos = 0;
        for (unsigned i = 0; i < 256; i++) {
            char one[2] = {(char)i, 0};
            if (i == TOK_BE)
                add_token(i, "be", &pos);
            else if (i == TOK_TA_)
                add_token(i, "ta_", &pos);
            else
                add_token(i, i >= 32 && i < 127 ? one : "", &pos);
        }
        const u8 encoded[] = {
            6, 'T', 'a', 'l', 'p', 'h', 'a',
            8, 'T', TOK_BE, TOK_TA_, 'a', 'l', 'i', 'a', 's',
            4, 't', TOK_BE, 't', 'a',
            6, 'W', 'g', 'a', 'm', 'm', 'a',
            8, 't', 'i', 'n', 'i', 't', '_', 'f', 'n',
        };
        memcpy(names, encoded, sizeof(encoded));
        t = {&num, &base, offsets, names, markers, token_table, token_index, 0x1000, 0x2000, 0x3000, 0x3100};
    }

    const char *print(unsigned long addr, int bias = 0, bool with_offset = true)
    {
        ksym_sprint(&t, buf, addr, bias, with_offset);
        return buf;
    }
    char buf[KSYM_SYMBOL_LEN];
};

} // namespace

static void lookup_by_address(struct ktest *t)
{
    fixture f;
    static const struct {
        unsigned long addr;
        const char *printed;
    } cases[] = {
        {0x1000, "alpha+0x0/0x100"},
        {0x10ff, "alpha+0xff/0x100"},
        {0x1120, "beta_alias+0x20/0x80"},  // the first of two aliases
        {0x1180, "gamma+0x0/0x1e80"},      // up to the next symbol, across the gap
        {0x2000, "gamma+0xe80/0x1e80"},    // _etext itself is still kernel text
        {0x3050, "init_fn+0x50/0x100"},    // up to _einittext
        {0x3100, "init_fn+0x100/0x100"},
        {0x2001, "0x2001"},                // neither kernel text nor a module
        {0xfff, "0xfff"},
    };
    for (const auto &c : cases)
        KTEST_EXPECT_STREQ(t, f.print(c.addr), c.printed);

    KTEST_EXPECT_STREQ(t, f.print(0x1120, 0, false), "beta_alias");
    KTEST_EXPECT_STREQ(t, f.print(0x2001, 0, false), "0x2001");
    // A return address right behind a function names that function.
    KTEST_EXPECT_STREQ(t, f.print(0x1100, -1), "alpha+0x100/0x100");
}

static void names_expand_with_their_type(struct ktest *t)
{
    fixture f;
    static const struct {
        unsigned pos;
        char type;
        const char *name;
    } cases[] = {
        {0, 'T', "alpha"}, {1, 'T', "beta_alias"}, {2, 't', "beta"}, {3, 'W', "gamma"}, {4, 't', "init_fn"},
    };
    char name[KSYM_NAME_LEN];
    unsigned off = 0;
    for (const auto &c : cases) {
        KTEST_EXPECT_EQ(t, ksym_symbol_offset(&f.t, c.pos), off);
        KTEST_EXPECT_EQ(t, ksym_type(&f.t, off), c.type);
        off = ksym_expand(&f.t, off, name, sizeof(name));
        KTEST_EXPECT_STREQ(t, name, c.name);
    }
    // A short buffer keeps its last byte for the terminator.
    ksym_expand(&f.t, ksym_symbol_offset(&f.t, 1), name, 4);
    KTEST_EXPECT_STREQ(t, name, "bet");

    unsigned long size = 0, offset = 0;
    KTEST_EXPECT_EQ(t, ksym_symbol_pos(&f.t, 0x1101, &size, &offset), 1u);
    KTEST_EXPECT_EQ(t, size, 0x80ul);
    KTEST_EXPECT_EQ(t, offset, 1ul);
    KTEST_EXPECT_TRUE(t, ksym_in_table(&f.t, 0x1000));
    KTEST_EXPECT_FALSE(t, ksym_in_table(&f.t, 0x2fff));
}

static void image_without_a_table_has_no_symbols(struct ktest *t)
{
    // Bare images are linked without the generated table.
    char buf[KSYM_SYMBOL_LEN];
    unsigned long addr = (unsigned long)&image_without_a_table_has_no_symbols;
    KTEST_EXPECT_EQ(t, sprint_symbol(buf, addr), (int)strlen(buf));
    KTEST_EXPECT_EQ(t, buf[0], '0');
    KTEST_EXPECT_EQ(t, buf[1], 'x');
    KTEST_EXPECT_EQ(t, kallsyms_lookup_name("printk"), 0ul);
    KTEST_EXPECT_EQ(t, lookup_symbol_name(addr, buf), -34);
}

static const struct ktest_case kallsyms_cases[] = {
    KTEST_CASE(lookup_by_address),
    KTEST_CASE(names_expand_with_their_type),
    KTEST_CASE(image_without_a_table_has_no_symbols),
    {},
};
KTEST_SUITE(kallsyms, kallsyms_cases);
