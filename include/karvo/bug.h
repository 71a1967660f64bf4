/*
 * Assertion macros that either stop the kernel through a trap or report a problem and carry on.
 * The WARN family evaluates its condition exactly once into a local bool, calls a slow-path
 * reporter with the file and line where the macro is expanded, and yields that bool as the value
 * of the statement expression, so callers can write if (WARN_ON(x)) to warn and take a recovery
 * branch. The _ONCE forms keep a static flag per expansion site, so each site reports at most
 * once, but they still return the condition on every call.
 */
#pragma once
// Run-time assertions.  BUG() stops the kernel through the break trap, which
// the exception code reports as a bug with the trapping address; WARN_ON()
// reports through the warning slow path and carries on.
#include <karvo/compiler.h>

// The break code that the trap handler reports as "Kernel bug detected".
#define BRK_BUG 12

// The memory clobber keeps the compiler from holding stores in registers across the trap, and
// unreachable() lets it drop any return path after BUG(), so a non-void function may end in it
// without a return.
#define BUG()                                                           \
    do {                                                                \
        __asm__ __volatile__("break %0" : : "i"(BRK_BUG) : "memory");   \
        unreachable();                                                  \
    } while (0)

// The condition is evaluated exactly once, and unlikely() keeps the passing case on the
// straight-line path.
#define BUG_ON(cond)              \
    do {                          \
        if (unlikely(cond))       \
            BUG();                \
    } while (0)

__BEGIN_DECLS
void warn_slowpath_null(const char *file, int line);
// __printf(3, 4) makes the compiler check the variadic arguments of WARN and WARN_ONCE against
// fmt.
__printf(3, 4) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
__END_DECLS

#define WARN_ON(cond)                                      \
    ({                                                     \
        bool __warn_on = !!(cond);                         \
        if (unlikely(__warn_on))                           \
            warn_slowpath_null(__FILE__, __LINE__);        \
        unlikely(__warn_on);                               \
    })

#define WARN(cond, ...)                                           \
    ({                                                            \
        bool __warn_on = !!(cond);                                \
        if (unlikely(__warn_on))                                  \
            warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__);   \
        unlikely(__warn_on);                                      \
    })

#define WARN_ON_ONCE(cond)                                        \
    ({                                                            \
        static bool __warned;                                     \
        bool __warn_once = !!(cond);                              \
        if (unlikely(__warn_once && !__warned)) {                 \
            __warned = true;                                      \
            warn_slowpath_null(__FILE__, __LINE__);               \
        }                                                         \
        unlikely(__warn_once);                                    \
    })

#define WARN_ONCE(cond, ...)                                      \
    ({                                                            \
        static bool __warned;                                     \
        bool __warn_once = !!(cond);                              \
        if (unlikely(__warn_once && !__warned)) {                 \
            __warned = true;                                      \
            warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__);   \
        }                                                         \
        unlikely(__warn_once);                                    \
    })
