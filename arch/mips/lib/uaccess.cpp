// The user-copy entry points.  They call the copy engine with its own
// register convention (AT = source end, a2 = bytes left on return), so the
// calls are written out as assembly with everything the engine may change
// named as clobbered.
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

extern "C" {
long __strncpy_from_user_asm(char *dst, const char __user *src, long count);
long __strnlen_user_asm(const char __user *s, long n);
long __strlen_user_asm(const char __user *s);
}

// The engine is reached by jal, so $31 is lost. $1 carries the source end, and the other listed
// registers, hi/lo and memory may change inside the engine.
#define COPY_CLOBBERS                                                                        \
    "$1", "$2", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", \
        "hi", "lo", "memory"

template <bool inatomic>
static __always_inline unsigned long invoke_copy_user(void *to, const void *from, unsigned long n)
{
    // Destination, source and length are pinned to $4, $5 and $6, where the engine looks for them.
    // They are "+r" because the engine changes them.
    register void *r_to __asm__("$4") = to;
    register const void *r_from __asm__("$5") = from;
    register unsigned long r_len __asm__("$6") = n;
    if constexpr (inatomic)
        __asm__ __volatile__(".set push\n\t.set noat\n\t.set noreorder\n\t"
                             "addu\t$1, %1, %2\n\t"
                             "jal\t__copy_user_inatomic\n\t"
                             " nop\n\t"
                             ".set pop"
                             : "+r"(r_to), "+r"(r_from), "+r"(r_len)
                             :
                             : COPY_CLOBBERS);
    else
        __asm__ __volatile__(".set push\n\t.set noat\n\t.set noreorder\n\t"
                             "addu\t$1, %1, %2\n\t"
                             "jal\t__copy_user\n\t"
                             " nop\n\t"
                             ".set pop"
                             : "+r"(r_to), "+r"(r_from), "+r"(r_len)
                             :
                             : COPY_CLOBBERS);
    // $6 on return is the count of bytes not done, 0 when the whole range was done.
    return r_len;
}

static __always_inline unsigned long invoke_bzero(void __user *addr, unsigned long size)
{
    register void __user *r_addr __asm__("$4") = addr;
    // __bzero takes the fill value in $5, 0 here, and returns the bytes not cleared in $6. Its
    // clobbers are fewer, and it does not use $1.
    register unsigned long r_val __asm__("$5") = 0;
    register unsigned long r_len __asm__("$6") = size;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "jal\t__bzero\n\t"
                         " nop\n\t"
                         ".set pop"
                         : "+r"(r_addr), "+r"(r_val), "+r"(r_len)
                         :
                         : "$2", "$8", "$9", "$31", "memory");
    return r_len;
}

extern "C" {

bool access_ok(const void __user *addr, unsigned long size)
{
    return __access_ok((unsigned long)addr, size);
}

unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return invoke_copy_user<false>(to, (const void *)from, n);
}

unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n)
{
    return invoke_copy_user<true>(to, (const void *)from, n);
}

// A range outside the limit copies nothing and leaves the destination zeroed,
// as a copy that faulted at once would.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    // Only the source range is checked here, since the destination is kernel memory.
    if (likely(__access_ok((unsigned long)from, n)))
        return __copy_from_user(to, from, n);
    // The whole destination is zeroed and all n bytes are reported left.
    memset(to, 0, n);
    return n;
}

unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return invoke_copy_user<false>((void *)to, from, n);
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (likely(__access_ok((unsigned long)to, n)))
        return __copy_to_user(to, from, n);
    // A refused range leaves user memory untouched and reports all n bytes left.
    return n;
}

unsigned long __copy_in_user(void __user *to, const void __user *from, unsigned long n)
{
    return invoke_copy_user<false>((void *)to, (const void *)from, n);
}

unsigned long copy_in_user(void __user *to, const void __user *from, unsigned long n)
{
    // Both ranges must pass the check. If either fails, no byte is copied.
    if (likely(__access_ok((unsigned long)to, n) && __access_ok((unsigned long)from, n)))
        return __copy_in_user(to, from, n);
    return n;
}

unsigned long __clear_user(void __user *addr, unsigned long size)
{
    return invoke_bzero(addr, size);
}

unsigned long clear_user(void __user *addr, unsigned long size)
{
    if (likely(__access_ok((unsigned long)addr, size)))
        return __clear_user(addr, size);
    return size;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    // A count of 0 or less returns 0 without touching either buffer.
    if (count <= 0)
        return 0;
    return __strncpy_from_user_asm(dst, src, count);
}

long strnlen_user(const char __user *s, long n)
{
    return __strnlen_user_asm(s, n);
}

long strlen_user(const char __user *s)
{
    return __strlen_user_asm(s);
}

}
