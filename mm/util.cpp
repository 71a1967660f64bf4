// Copies of strings and buffers for callers that own the copy.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/sections.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

extern "C" {

// Every copy is charged to whoever called the duplicating function, so the
// allocation records name the real owner.
static char *copy_string(const char *s, gfp_t gfp, unsigned long caller)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)__kmalloc_track_caller(len, gfp, caller);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    return copy_string(s, gfp, _RET_IP_);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, _RET_IP_);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

// From the start of .rodata up to the initial thread's stack, which opens
// the data: nothing in between is ever freed.
static bool is_kernel_rodata(unsigned long addr)
{
    return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata((unsigned long)s))
        return s;
    return copy_string(s, gfp, _RET_IP_);
}

void kfree_const(const void *x)
{
    if (!is_kernel_rodata((unsigned long)x))
        kfree(x);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_track_caller(len, gfp, _RET_IP_);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, _RET_IP_);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

static void *user_copy(const void __user *src, size_t len, size_t extra, unsigned long caller)
{
    void *p = __kmalloc_track_caller(len + extra, GFP_KERNEL, caller);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

void *memdup_user(const void __user *src, size_t len)
{
    return user_copy(src, len, 0, _RET_IP_);
}

void *memdup_user_nul(const void __user *src, size_t len)
{
    char *p = (char *)user_copy(src, len, 1, _RET_IP_);
    if (!IS_ERR(p))
        p[len] = '\0';
    return p;
}

char *strndup_user(const char __user *s, long n)
{
    // The length counts the terminator; n + 1 when the first n bytes hold
    // none, 0 when the string cannot be read.
    long length = strnlen_user(s, n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    if (length > n)
        return (char *)ERR_PTR(-EINVAL);
    char *p = (char *)user_copy(s, (size_t)length, 0, _RET_IP_);
    if (!IS_ERR(p))
        p[length - 1] = '\0';
    return p;
}

} // extern "C"
