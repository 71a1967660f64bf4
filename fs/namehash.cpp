// The hash functions of the name, in-lookup and inode tables: pure, so
// that the bare suites check them without the rest of the VFS.
#include <karvo/dcache.h>
#include "internal.h"

extern "C" {

// The salt is the parent dentry's address: names in different directories
// spread over different chains even when they are equal.
u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
    u32 h = (u32)(uintptr_t)salt;
    for (unsigned i = 0; i < len; i++) {
        u32 c = (unsigned char)name[i];
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return h * 0x61C88647u;
}

u64 hashlen_string(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    u32 len = 0;
    for (; name[len]; len++) {
        u32 c = (unsigned char)name[len];
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return HASHLEN(h * 0x61C88647u, len);
}

unsigned in_lookup_chain_index(const struct dentry *parent, u32 hash)
{
    u32 v = (u32)(((uintptr_t)parent >> 6) + hash);
    return (v * 0x61C88647u) >> 22;
}

unsigned inode_hash_index(const struct super_block *sb, unsigned long hashval, unsigned shift)
{
    u32 t = ((u32)(uintptr_t)sb * (u32)hashval) ^ (((u32)hashval + 0x61C88647u) >> 6);
    t = t ^ ((t ^ 0x61C88647u) >> shift);
    return t & ((1u << shift) - 1);
}

unsigned dentry_chain_index(u32 hash, unsigned shift) { return shift ? hash >> (32 - shift) : 0; }
}
