#pragma once
// Keys that switch rarely taken paths on and off.  Only the count is declared
// so far; the patching of branches belongs to the kernel services.
#include <karvo/atomic.h>
#include <karvo/compiler.h>

struct static_key {
    atomic_t enabled;
};

static inline int static_key_count(struct static_key *key)
{
    return atomic_read(&key->enabled);
}
