// Copies of constant strings in kernel memory.  A copy of text that lies in the image's
// read-only data is not needed: it never changes and never goes away.
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/string.h>

extern "C" {
extern char __start_rodata[], __end_rodata[];

static bool is_kernel_rodata(const void *addr)
{
    return (const char *)addr >= __start_rodata && (const char *)addr < __end_rodata;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(s))
        return s;
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)kmalloc(len, gfp);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

void kfree_const(const void *x)
{
    if (!is_kernel_rodata(x))
        kfree(x);
}
}
