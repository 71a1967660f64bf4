#pragma once
// Access to user memory.  The processor code provides these: a range is
// accepted when it stays clear of the current thread's address-limit bits,
// and every copy reports the bytes it could NOT copy (0 on success).
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/sched.h>
#include <karvo/types.h>

__BEGIN_DECLS
bool access_ok(const void __user *addr, unsigned long size);
// Checks the range, then copies.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// For a range already checked with access_ok().
unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n);
// Checks the range, then copies.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

// Kernel addresses that may not be mapped: a fault ends the copy, never the
// kernel.  0 or -EFAULT; the partial read reports the bytes it could NOT
// copy and leaves them in dst as they were.
int probe_kernel_read(void *dst, const void *src, size_t size);
unsigned long probe_kernel_read_partial(void *dst, const void *src, size_t size);
int probe_kernel_write(void *dst, const void *src, size_t size);
// Bytes read including the NUL, 0 for a count below 1, or -EFAULT; dst is
// NUL-terminated in every case but the first.
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);
__END_DECLS

// A user access that must not sleep (a spinlock is held): while the count
// is raised, the fault handler only runs the access's fixup, so the access
// fails with -EFAULT instead of paging anything in.
static inline void pagefault_disable(void)
{
    current->pagefault_disabled++;
    barrier();
}

static inline void pagefault_enable(void)
{
    barrier();
    current->pagefault_disabled--;
    WARN_ON(current->pagefault_disabled < 0);
}
