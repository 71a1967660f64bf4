// The hash functions of the name, in-lookup and inode tables: known values
// and how they spread keys over the chains.
#include <karvo/dcache.h>
#include <karvo/ktest.h>
#include "../internal.h"

namespace {

struct name_case {
    const void *salt;
    const char *name;
    u32 hash;
};

// Values worked out from the definition by hand, with salt 0 and with a
// salt standing for a parent dentry's address.
const name_case name_cases[] = {
    { nullptr, "", 0 },
    { nullptr, "abc", 0xB1B0DB26u },
    { (const void *)1, "", 0x61C88647u },
    { (const void *)0x80401000, "", 0x80401000u * 0x61C88647u },
};

void names_hash_to_known_values(struct ktest *t)
{
    for (const name_case &c : name_cases) {
        unsigned len = 0;
        while (c.name[len])
            len++;
        KTEST_EXPECT_EQ(t, full_name_hash(c.salt, c.name, len), c.hash);
        u64 hl = hashlen_string(c.salt, c.name);
        KTEST_EXPECT_EQ(t, hashlen_hash(hl), c.hash);
        KTEST_EXPECT_EQ(t, hashlen_len(hl), len);
    }
}

// The length counts bytes up to the end given, not up to a NUL, and bytes
// above 0x7f are unsigned.
void counted_names_hash_their_bytes(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, full_name_hash(nullptr, "abcdef", 3), 0xB1B0DB26u);
    const char high[] = { (char)0xff, 0 };
    u32 h = ((0u + (0xffu << 4) + (0xffu >> 4)) * 11) * 0x61C88647u;
    KTEST_EXPECT_EQ(t, full_name_hash(nullptr, high, 1), h);
    KTEST_EXPECT_NE(t, full_name_hash((const void *)64, "abc", 3), full_name_hash((const void *)128, "abc", 3));
}

// The dentry chain is the top bits of the hash.
void dentry_chain_takes_top_bits(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, dentry_chain_index(0xB1B0DB26u, 12), 0xB1Bu);
    KTEST_EXPECT_EQ(t, dentry_chain_index(0xffffffffu, 1), 1u);
    KTEST_EXPECT_EQ(t, dentry_chain_index(0x7fffffffu, 1), 0u);
}

// 1024 in-lookup chains: every index in range, and a parent's address
// counts in 64-byte units.
void in_lookup_index_mixes_parent(struct ktest *t)
{
    const struct dentry *p = (const struct dentry *)0x80400000;
    for (u32 h = 0; h < 4096; h += 37)
        KTEST_EXPECT_LT(t, in_lookup_chain_index(p, h), 1024u);
    KTEST_EXPECT_EQ(t, in_lookup_chain_index(p, 5), in_lookup_chain_index((const struct dentry *)0x8040003f, 5));
    u32 v = (0x80400000u >> 6) + 5;
    KTEST_EXPECT_EQ(t, in_lookup_chain_index(p, 5), (v * 0x61C88647u) >> 22);
}

u32 inode_hash_by_hand(u32 sb, u32 hv, unsigned shift)
{
    u32 t = (sb * hv) ^ ((hv + 0x61C88647u) >> 6);
    t = t ^ ((t ^ 0x61C88647u) >> shift);
    return t & ((1u << shift) - 1);
}

// The inode hash keeps to the table and spreads consecutive numbers of one
// superblock over many chains.
void inode_hash_spreads_numbers(struct ktest *t)
{
    const struct super_block *sb = (const struct super_block *)0x81234560;
    KTEST_EXPECT_EQ(t, inode_hash_index(sb, 1, 10), inode_hash_by_hand(0x81234560u, 1, 10));
    KTEST_EXPECT_EQ(t, inode_hash_index(sb, 0, 10), inode_hash_by_hand(0x81234560u, 0, 10));
    static unsigned char used[1024];
    unsigned distinct = 0;
    for (unsigned long ino = 1; ino <= 512; ino++) {
        unsigned i = inode_hash_index(sb, ino, 10);
        KTEST_ASSERT_LT(t, i, 1024u);
        if (!used[i]++)
            distinct++;
    }
    // 512 keys over 1024 chains: a fair spread hits well over a third.
    KTEST_EXPECT_GT(t, distinct, 200u);
}

const struct ktest_case namehash_cases[] = {
    KTEST_CASE(names_hash_to_known_values),
    KTEST_CASE(counted_names_hash_their_bytes),
    KTEST_CASE(dentry_chain_takes_top_bits),
    KTEST_CASE(in_lookup_index_mixes_parent),
    KTEST_CASE(inode_hash_spreads_numbers),
    {},
};

} // namespace

KTEST_SUITE(vfs_name_hash, namehash_cases);
