// Copies to and from kernel addresses that may not be mapped: the user-copy
// engine, whose every access has a fixup, run with the kernel's address
// limit and with page faults only caught, never serviced, so that a bad
// address ends the copy instead of the kernel.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

namespace {

// The address limit lifted and page faults caught for one scope.
struct nofault_scope {
    unsigned long old_fs;
    nofault_scope() : old_fs(get_fs())
    {
        set_fs(KERNEL_DS);
        current->pagefault_disabled++;
        barrier();
    }
    ~nofault_scope()
    {
        barrier();
        current->pagefault_disabled--;
        WARN_ON(current->pagefault_disabled < 0);
        set_fs(old_fs);
    }
};

} // namespace

extern "C" {

unsigned long probe_kernel_read_partial(void *dst, const void *src, size_t size)
{
    nofault_scope s;
    return __copy_from_user_inatomic(dst, (const void __user *)src, size);
}

int probe_kernel_read(void *dst, const void *src, size_t size)
{
    return probe_kernel_read_partial(dst, src, size) ? -EFAULT : 0;
}

int probe_kernel_write(void *dst, const void *src, size_t size)
{
    nofault_scope s;
    return __copy_to_user((void __user *)dst, src, size) ? -EFAULT : 0;
}

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count)
{
    if (count <= 0)
        return 0;
    const char *src = (const char *)unsafe_addr;
    long n = 0;
    int err = 0;
    {
        nofault_scope s;
        do {
            err = __get_user(dst[n], (const char __user *)src + n);
            n++;
        } while (!err && dst[n - 1] && n < count);
    }
    dst[n - 1] = '\0';
    return err ? -EFAULT : n;
}

} // extern "C"
