#pragma once
// Access to user memory.  The processor code provides these: a range is
// accepted when it stays clear of the current thread's address-limit bits,
// and every copy reports the bytes it could NOT copy (0 on success).
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
bool access_ok(const void __user *addr, unsigned long size);
// Checks the range, then copies.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// For a range already checked with access_ok().
unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n);
// Checks the range, then copies.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
__END_DECLS
