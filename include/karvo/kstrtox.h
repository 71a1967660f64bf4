#pragma once
// Text to integers.
//
// The strict kstrto*() family takes a whole string holding exactly one number
// (one trailing newline allowed) and returns 0, -EINVAL or -ERANGE, storing
// the value only on success.  The lenient simple_strto*() family parses a
// leading number, reports where it stopped and never fails: use it only where
// trailing text is expected.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

__must_check int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
__must_check int kstrtoll(const char *s, unsigned int base, long long *res);
__must_check int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
__must_check int _kstrtol(const char *s, unsigned int base, long *res);
__must_check int kstrtouint(const char *s, unsigned int base, unsigned int *res);
__must_check int kstrtoint(const char *s, unsigned int base, int *res);
__must_check int kstrtou16(const char *s, unsigned int base, u16 *res);
__must_check int kstrtos16(const char *s, unsigned int base, s16 *res);
__must_check int kstrtou8(const char *s, unsigned int base, u8 *res);
__must_check int kstrtos8(const char *s, unsigned int base, s8 *res);
// y/Y/1 and n/N/0 by the first character, on/off by the first two.
__must_check int kstrtobool(const char *s, bool *res);

// The same on a bounded prefix of a user buffer (-EFAULT when it cannot be read).
__must_check int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res);
__must_check int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
__must_check int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res);
__must_check int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
__must_check int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
__must_check int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
__must_check int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
__must_check int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
__must_check int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
__must_check int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);
__must_check int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// The radix detector and digit accumulator shared by both families and the
// scanner.  _parse_integer() returns the digit count, with KSTRTOX_OVERFLOW
// set when the value did not fit 64 bits (it then has wrapped).
#define KSTRTOX_OVERFLOW (1U << 31)
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

__END_DECLS

__must_check static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}
__must_check static inline int kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
__must_check static inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
    return kstrtoull(s, base, res);
}
__must_check static inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
    return kstrtoll(s, base, res);
}
__must_check static inline int kstrtou32(const char *s, unsigned int base, u32 *res)
{
    return kstrtouint(s, base, res);
}
__must_check static inline int kstrtos32(const char *s, unsigned int base, s32 *res)
{
    return kstrtoint(s, base, res);
}
