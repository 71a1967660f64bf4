#pragma once
// Sections that run once per call site: the first caller runs the body under
// once_lock; afterwards the site's static key is switched off from process
// context, and the done flag keeps later callers out until it is.
#include <karvo/compiler.h>
#include <karvo/jump_label.h>
#include <karvo/types.h>

__BEGIN_DECLS
// True with once_lock held (interrupts off, their state in *flags) when the
// section has not run; false, lock released, otherwise.
bool __do_once_start(bool *done, unsigned long *flags);
// Marks the section done, releases once_lock and queues the key's disabling.
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags);
__END_DECLS

#define DO_ONCE(func, ...)                                                   \
    ({                                                                       \
        bool ___ret = false;                                                 \
        static bool ___done = false;                                         \
        static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;         \
        if (static_key_enabled(&___once_key)) {                              \
            unsigned long ___flags;                                          \
            ___ret = __do_once_start(&___done, &___flags);                   \
            if (unlikely(___ret)) {                                          \
                func(__VA_ARGS__);                                           \
                __do_once_done(&___done, &___once_key, &___flags);           \
            }                                                                \
        }                                                                    \
        ___ret;                                                              \
    })
