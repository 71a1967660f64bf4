// Netlink attributes: a table of well-formed and malformed attributes
// against policy rows of every type code, parsing with its leftover warning
// and last-one-wins rule, finding, the comparisons and copies, and the
// builders with their padding and room checks.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/skbuff.h>
#include <karvo/string.h>
#include <net/netlink.h>

#include "lib_env.h"

namespace {

// A stream built by hand: attributes appended with their padding.
struct stream {
    // Eight-byte alignment lets the attributes be read in place as struct nlattr, and their
    // payloads as u32 or u64.
    alignas(8) unsigned char buf[256];
    // Bytes used so far. It is always a multiple of 4, because add rounds each attribute up with
    // NLA_ALIGN.
    int len = 0;

    // Writes the header and payload at len, then advances len by the padded size: n = 3 gives
    // nla_len 7 and len grows by 8. The padding bytes are not written. It returns the attribute so
    // a case can alter it or compare against it.
    struct nlattr *add(u16 type, const void *payload, int n)
    {
        struct nlattr *nla = (struct nlattr *)(buf + len);
        nla->nla_len = (u16)(NLA_HDRLEN + n);
        nla->nla_type = type;
        if (n)
            memcpy(buf + len + NLA_HDRLEN, payload, (size_t)n);
        len += NLA_ALIGN(NLA_HDRLEN + n);
        return nla;
    }
    struct nlattr *head() { return (struct nlattr *)buf; }
};

// One validation case: a single type-1 attribute carrying the first n bytes of payload, checked
// against row, must make nla_validate return result.
struct policy_case {
    const char *name;
    struct nla_policy row;
    const char *payload;
    int n;
    int result;
};

// Payload for the compat rows, so the six-byte structure and any bytes after it read as zero.
const unsigned char zeros[32] = {};

// Each attribute has type 1, validated against the case's row.
const struct policy_case policy_cases[] = {
    {"unspec, no limit: empty", {attr_unspec, 0}, "", 0, 0},
    {"unspec with len: short", {attr_unspec, 3}, "ab", 2, -ERANGE},
    {"u8: empty", {attr_u8, 0}, "", 0, -ERANGE},
    {"u8: one byte", {attr_u8, 0}, "a", 1, 0},
    {"u16: one byte", {attr_u16, 0}, "a", 1, -ERANGE},
    {"u32: four", {attr_u32, 0}, "abcd", 4, 0},
    {"u32: three", {attr_u32, 0}, "abc", 3, -ERANGE},
    {"u64: seven", {attr_u64, 0}, "abcdefg", 7, -ERANGE},
    {"u32 with len 6: five", {attr_u32, 6}, "abcde", 5, -ERANGE},
    {"string len 4: abcd", {attr_string, 4}, "abcd", 4, 0},
    {"string len 4: abcd NUL", {attr_string, 4}, "abcd", 5, 0},
    {"string len 4: abcde", {attr_string, 4}, "abcde", 5, -ERANGE},
    {"string: empty", {attr_string, 0}, "", 0, -ERANGE},
    {"flag: empty", {attr_flag, 0}, "", 0, 0},
    {"flag: one byte", {attr_flag, 0}, "x", 1, -ERANGE},
    {"msecs: eight", {attr_msecs, 0}, "abcdefgh", 8, 0},
    {"nested: empty", {attr_nested, 0}, "", 0, 0},
    {"nested: two bytes", {attr_nested, 0}, "ab", 2, -ERANGE},
    {"nested: a header", {attr_nested, 0}, "abcd", 4, 0},
    {"nul string: has NUL", {attr_nul_string, 0}, "ab", 3, 0},
    {"nul string: no NUL", {attr_nul_string, 0}, "ab", 2, -EINVAL},
    {"nul string: empty", {attr_nul_string, 0}, "", 0, -EINVAL},
    {"nul string len 2: NUL beyond len + 1", {attr_nul_string, 2}, "abcd", 5, -EINVAL},
    {"nul string len 3: abc NUL", {attr_nul_string, 3}, "abc", 4, 0},
    {"binary len 4: five", {attr_binary, 4}, "abcde", 5, -ERANGE},
    {"binary len 4: four", {attr_binary, 4}, "abcd", 4, 0},
    {"s8: empty", {attr_s8, 0}, "", 0, -ERANGE},
    {"s16: two", {attr_s16, 0}, "ab", 2, 0},
    {"s32: two", {attr_s32, 0}, "ab", 2, -ERANGE},
    {"s64: eight", {attr_s64, 0}, "abcdefgh", 8, 0},
    {"compat 6: short of the structure", {attr_nested_compat, 6}, (const char *)zeros, 5, -ERANGE},
    {"compat 6: the structure alone", {attr_nested_compat, 6}, (const char *)zeros, 6, 0},
    {"compat 6: aligned, no room for a header", {attr_nested_compat, 6}, (const char *)zeros, 10, -ERANGE},
};

void policies_table(struct ktest *t)
{
    lib_test_boot boot;
    for (const struct policy_case &c : policy_cases) {
        // Slot 0 is a placeholder, so row sits at index 1. That is the only type the stream uses,
        // and it matches maxtype 1.
        struct nla_policy policy[2] = {{attr_u8, 0}, c.row};
        stream s;
        s.add(1, c.payload, c.n);
        int got = nla_validate(s.head(), s.len, 1, policy);
        // The case name is reported first, so a failing row can be picked out of the table.
        if (got != c.result) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_EQ(t, got, c.result);
        }
    }
}

// A compat structure followed by a nested attribute of its own length.
void nested_compat_holds_its_inner_attribute(struct ktest *t)
{
    lib_test_boot boot;
    // Row 1 asks for a six-byte compat structure; slot 0 is unused.
    struct nla_policy policy[2] = {{0, 0}, {attr_nested_compat, 6}};
    unsigned char payload[24] = {};
    // The structure's 6 bytes round up to 8, so the inner attribute starts at offset 8 and ends at
    // 16, the payload length.
    struct nlattr *inner = (struct nlattr *)(payload + 8);
    inner->nla_len = 8; // header + 4
    inner->nla_type = 1;
    stream s;
    s.add(1, payload, 16);
    KTEST_EXPECT_EQ(t, nla_validate(s.head(), s.len, 1, policy), 0);
    stream short_inner;
    // With 15 bytes, the inner attribute's 8 bytes end one byte past the payload.
    short_inner.add(1, payload, 15);
    KTEST_EXPECT_EQ(t, nla_validate(short_inner.head(), short_inner.len, 1, policy), -ERANGE);
}

void parsing_stores_by_type(struct ktest *t)
{
    lib_test_boot boot;
    const struct nla_policy policy[4] = {{}, {attr_u32, 0}, {attr_string, 8}, {attr_flag, 0}};
    u32 one = 1, two = 2;
    // Layout: type 0 at offset 0, the first type 1 at 8, type 9 at 16, the second type 1 at 24,
    // and the flag at 32. Each 1- or 4-byte payload takes 8 bytes; the empty flag takes 4.
    stream s;
    s.add(0, "x", 1);        // type 0: neither checked nor stored
    s.add(1, &one, 4);
    s.add(9, "y", 1);        // above maxtype: skipped
    struct nlattr *second = s.add(1, &two, 4);
    s.add(NLA_F_NESTED | 3, "", 0); // the flag bits do not count

    // tb is not set beforehand, so the null checks below expect nla_parse to clear every slot up
    // to maxtype 3.
    struct nlattr *tb[4];
    KTEST_ASSERT_EQ(t, nla_parse(tb, 3, s.head(), s.len, policy), 0);
    KTEST_EXPECT_TRUE(t, tb[0] == nullptr);
    // Of the two type-1 attributes, the later one is kept.
    KTEST_EXPECT_EQ(t, tb[1], second);
    KTEST_EXPECT_EQ(t, nla_get_u32(tb[1]), 2u);
    KTEST_EXPECT_TRUE(t, tb[2] == nullptr);
    KTEST_ASSERT_TRUE(t, tb[3] != nullptr);
    // nla_type strips NLA_F_NESTED, so the flag lands in slot 3.
    KTEST_EXPECT_EQ(t, nla_type(tb[3]), 3);

    // The first failure decides; what was stored before stays.
    stream bad;
    bad.add(1, &one, 4);
    // A flag with a byte of payload fails its row, so the type-2 attribute after it is never
    // reached.
    bad.add(3, "z", 1);
    bad.add(2, "ok", 3);
    KTEST_EXPECT_EQ(t, nla_parse(tb, 3, bad.head(), bad.len, policy), -ERANGE);
    KTEST_EXPECT_TRUE(t, tb[1] != nullptr);
    KTEST_EXPECT_TRUE(t, tb[2] == nullptr);
    // Without a policy nothing is checked.
    KTEST_EXPECT_EQ(t, nla_parse(tb, 3, bad.head(), bad.len, nullptr), 0);
    KTEST_EXPECT_TRUE(t, tb[2] != nullptr);

    // nla_find returns the first match, at offset 8, unlike nla_parse, which kept the one at 24.
    KTEST_EXPECT_EQ(t, nla_find(s.head(), s.len, 1), (struct nlattr *)(s.buf + 8));
    KTEST_EXPECT_TRUE(t, nla_find(s.head(), s.len, 5) == nullptr);
}

#ifdef KARVO_BARE
// A length of 3, or one beyond the rest, ends the walk with a warning.
void leftovers_are_warned_about(struct ktest *t)
{
    lib_test_boot boot;
    u32 v = 7;
    struct nlattr *tb[2];
    stream s;
    s.add(1, &v, 4);
    // The stream is two 8-byte attributes; the second one gets a bad length.
    struct nlattr *broken = s.add(1, &v, 4);
    // This is shorter than the 4-byte header. The walk stops at offset 8 with 8 bytes unread, and
    // only the first attribute is stored.
    broken->nla_len = 3;
    mm_log_clear();
    KTEST_EXPECT_EQ(t, nla_parse(tb, 1, s.head(), s.len, nullptr), 0);
    KTEST_EXPECT_TRUE(t, mm_log_contains("netlink: 8 bytes leftover after parsing attributes in process `"));
    KTEST_EXPECT_EQ(t, tb[1], s.head());
    // 12 runs past the 8 bytes that remain, which also ends the walk.
    broken->nla_len = 12;
    mm_log_clear();
    KTEST_EXPECT_EQ(t, nla_parse(tb, 1, s.head(), s.len, nullptr), 0);
    KTEST_EXPECT_EQ(t, mm_log_count("bytes leftover"), 1u);
    // Two bytes of tail: not even a header.
    mm_log_clear();
    // A length of 10 leaves the first attribute plus a 2-byte tail.
    KTEST_EXPECT_EQ(t, nla_parse(tb, 1, s.head(), 10, nullptr), 0);
    KTEST_EXPECT_TRUE(t, mm_log_contains("netlink: 2 bytes leftover"));
    // The validator ignores such a tail.
    const struct nla_policy policy[2] = {{}, {attr_u32, 0}};
    KTEST_EXPECT_EQ(t, nla_validate(s.head(), 10, 1, policy), 0);
    // Ten messages per five seconds at most.
    mm_log_clear();
    // Twenty parses, each leaving a tail, exercise the rate limit.
    for (int i = 0; i < 20; i++)
        (void)nla_parse(tb, 1, s.head(), 10, nullptr);
    KTEST_EXPECT_LE(t, mm_log_count("bytes leftover"), 10u);
}
#endif

void single_attribute_helpers(struct ktest *t)
{
    lib_test_boot boot;
    stream s;
    // The payload is 6 bytes: the string and its NUL.
    struct nlattr *hello = s.add(1, "hello", 6);
    char dst[4];
    // Returns the string length, 5, whatever the room. The 4-byte destination gets three
    // characters and a NUL.
    KTEST_EXPECT_EQ(t, nla_strlcpy(dst, hello, sizeof(dst)), 5u);
    KTEST_EXPECT_STREQ(t, dst, "hel");
    char big[10];
    // Filled with 'x' so that big[9] shows the copy zeroes the rest of the destination.
    memset(big, 'x', sizeof(big));
    KTEST_EXPECT_EQ(t, nla_strlcpy(big, hello, sizeof(big)), 5u);
    KTEST_EXPECT_STREQ(t, big, "hello");
    KTEST_EXPECT_EQ(t, big[9], 0);

    unsigned char mem[8];
    memset(mem, 0xff, sizeof(mem));
    // Copies the 6 payload bytes and zeroes the other 2 of the 8. The return value is the number
    // of bytes taken from the attribute.
    KTEST_EXPECT_EQ(t, nla_memcpy(mem, hello, 8), 6);
    KTEST_EXPECT_EQ(t, mem[5], 0);
    KTEST_EXPECT_EQ(t, mem[7], 0);
    // A smaller count caps the copy.
    KTEST_EXPECT_EQ(t, nla_memcpy(mem, hello, 2), 2);

    // The attribute's trailing NUL does not count against "hello". A shorter string compares lower
    // and a longer one higher.
    KTEST_EXPECT_EQ(t, nla_strcmp(hello, "hello"), 0);
    KTEST_EXPECT_GT(t, nla_strcmp(hello, "hell"), 0);
    KTEST_EXPECT_LT(t, nla_strcmp(hello, "hellos"), 0);
    KTEST_EXPECT_GT(t, nla_strcmp(hello, "hella"), 0);
    KTEST_EXPECT_EQ(t, nla_memcmp(hello, "hello", 6), 0);
    // Only 5 of the attribute's 6 bytes are matched, so the length difference decides and the
    // result is positive.
    KTEST_EXPECT_EQ(t, nla_memcmp(hello, "hello", 5), 1);
    KTEST_EXPECT_LT(t, nla_memcmp(hello, "hellp", 6), 0);

    const struct nla_policy rows[4] = {{attr_u32, 0}, {attr_string, 16}, {attr_string, 0}, {attr_nested, 0}};
    // Each row adds its aligned header and minimum payload: 4 + 4 for u32, 4 + 16 for a string
    // with len 16, and nothing for a string without len.
    KTEST_EXPECT_EQ(t, nla_policy_len(rows, 1), 8);
    KTEST_EXPECT_EQ(t, nla_policy_len(rows + 1, 1), 20);
    KTEST_EXPECT_EQ(t, nla_policy_len(rows + 2, 1), 0);
    KTEST_EXPECT_EQ(t, nla_policy_len(rows, 4), 8 + 20 + 0 + 8);
}

// An sk_buff over its own 64-byte array; room plus lead must stay within 64.
struct test_skb {
    struct sk_buff skb;
    alignas(8) unsigned char buf[64];

    explicit test_skb(unsigned int room, unsigned int lead = 0)
    {
        // 0xee marks the bytes that no builder wrote.
        memset(buf, 0xee, sizeof(buf));
        skb = {};
        // lead shifts data from the array start to set up alignment cases. tail starts at data so
        // len is 0, and end bounds the room.
        skb.head = skb.data = buf + lead;
        skb.tail = skb.data;
        skb.end = buf + lead + room;
    }
};

void builders_pad_and_check_room(struct ktest *t)
{
    lib_test_boot boot;
    test_skb b(16);
    // A 3-byte payload: header length 7, one zero byte of padding.
    KTEST_ASSERT_EQ(t, nla_put(&b.skb, 5, 3, "abc"), 0);
    // The 7 bytes round up to 8.
    KTEST_EXPECT_EQ(t, b.skb.len, 8u);
    struct nlattr *nla = (struct nlattr *)b.buf;
    KTEST_EXPECT_EQ(t, nla->nla_len, 7);
    KTEST_EXPECT_EQ(t, nla->nla_type, 5);
    KTEST_EXPECT_EQ(t, memcmp(nla_data(nla), "abc", 3), 0);
    KTEST_EXPECT_EQ(t, b.buf[7], 0);
    // 8 bytes of room left: a 5-byte payload needs 12.
    KTEST_EXPECT_EQ(t, nla_put(&b.skb, 6, 5, "12345"), -EMSGSIZE);
    KTEST_EXPECT_EQ(t, b.skb.len, 8u);
    KTEST_EXPECT_TRUE(t, nla_reserve(&b.skb, 6, 5) == nullptr);
    // Fits the 8 bytes left: header at 8, payload at 12 and 13, padding at 14 and 15.
    struct nlattr *r = nla_reserve(&b.skb, 6, 2);
    KTEST_ASSERT_TRUE(t, r != nullptr);
    KTEST_EXPECT_EQ(t, b.buf[8 + 6], 0); // padding zeroed, not the payload
    KTEST_EXPECT_EQ(t, b.buf[8 + 7], 0);
    // The reserved payload is left as it was.
    KTEST_EXPECT_EQ(t, b.buf[8 + 4], 0xee);

    test_skb n(12);
    // No header here: 5 bytes round up to 8, with padding bytes 5 to 7 zeroed.
    KTEST_EXPECT_EQ(t, nla_put_nohdr(&n.skb, 5, "12345"), 0);
    KTEST_EXPECT_EQ(t, n.skb.len, 8u);
    KTEST_EXPECT_EQ(t, n.buf[5], 0);
    // Append checks the aligned size but adds exactly its bytes.
    KTEST_EXPECT_EQ(t, nla_append(&n.skb, 5, "abcde"), -EMSGSIZE);
    // 3 rounds up to 4, which fits exactly, but len grows by 3, to 11.
    KTEST_EXPECT_EQ(t, nla_append(&n.skb, 3, "abc"), 0);
    KTEST_EXPECT_EQ(t, n.skb.len, 11u);
    // 1 rounds up to 4, with only one byte left.
    KTEST_EXPECT_TRUE(t, nla_reserve_nohdr(&n.skb, 1) == nullptr);

    // Paged data leaves no room at all.
    test_skb p(32);
    // A nonzero data_len marks paged data, so even a 4-byte flag is refused.
    p.skb.data_len = 100;
    KTEST_EXPECT_EQ(t, nla_put_flag(&p.skb, 1), -EMSGSIZE);
}

// The payload of a 64-bit attribute starts on an 8-byte boundary.
void sixty_four_bit_payloads(struct ktest *t)
{
    lib_test_boot boot;
    test_skb a(32);
    // tail at buf is 8-aligned, so a header there would put the payload at 4 mod 8. A 4-byte pad
    // attribute of type 9 therefore comes first.
    KTEST_ASSERT_EQ(t, nla_put_u64_64bit(&a.skb, 3, 0x1122334455667788ULL, 9), 0);
    struct nlattr *pad = (struct nlattr *)a.buf;
    KTEST_EXPECT_EQ(t, pad->nla_type, 9);
    KTEST_EXPECT_EQ(t, pad->nla_len, 4);
    struct nlattr *val = (struct nlattr *)(a.buf + 4);
    KTEST_EXPECT_EQ(t, val->nla_type, 3);
    KTEST_EXPECT_EQ(t, ((unsigned long)nla_data(val)) & 7, 0ul);
    KTEST_EXPECT_EQ(t, nla_get_u64(val), 0x1122334455667788ULL);
    // 4 bytes of pad, plus a 4-byte header and an 8-byte value.
    KTEST_EXPECT_EQ(t, a.skb.len, 16u);

    // A tail 4 bytes off needs no pad.
    test_skb b(32, 4);
    // With lead 4, tail is at buf + 4 and the payload falls on buf + 8.
    KTEST_ASSERT_EQ(t, nla_put_u64_64bit(&b.skb, 3, 1, 9), 0);
    KTEST_EXPECT_EQ(t, ((struct nlattr *)(b.buf + 4))->nla_type, 3);
    KTEST_EXPECT_EQ(t, b.skb.len, 12u);

    // The room test counts the pad: 12 bytes do not take it.
    test_skb c(12);
    // 4 bytes of pad plus 12 of attribute need 16.
    KTEST_EXPECT_EQ(t, nla_put_u64_64bit(&c.skb, 3, 1, 9), -EMSGSIZE);
    KTEST_EXPECT_EQ(t, c.skb.len, 0u);
}

// The table ends with an empty entry. The leftover case is listed only in the bare image, which
// counts logged warnings.
struct ktest_case nlattr_cases[] = {
    KTEST_CASE(policies_table),
    KTEST_CASE(nested_compat_holds_its_inner_attribute),
    KTEST_CASE(parsing_stores_by_type),
#ifdef KARVO_BARE
    KTEST_CASE(leftovers_are_warned_about),
#endif
    KTEST_CASE(single_attribute_helpers),
    KTEST_CASE(builders_pad_and_check_room),
    KTEST_CASE(sixty_four_bit_payloads),
    {},
};

} // namespace

KTEST_SUITE(nlattr, nlattr_cases);
