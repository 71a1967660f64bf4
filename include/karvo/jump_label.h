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

#define STATIC_KEY_INIT_TRUE { ATOMIC_INIT(1) }
#define STATIC_KEY_INIT_FALSE { ATOMIC_INIT(0) }

static inline bool static_key_enabled(struct static_key *key)
{
    return static_key_count(key) > 0;
}

__BEGIN_DECLS
// Drops one enable of the key; weak until the branch-patching code lands.
void static_key_slow_dec(struct static_key *key) __weak;
__END_DECLS
