// The name hash of the dentry cache and the path walk.
#include <karvo/dcache.h>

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
}
