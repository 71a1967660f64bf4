#pragma once
// Run-time assertions.  Declared here with only what the library uses so far;
// the warning slow paths themselves belong to the panic and warning code.
#include <karvo/compiler.h>

// Weak while the panic and warning code is not linked in: the image still
// links, and a warning before then ends at address 0.
__BEGIN_DECLS
void warn_slowpath_null(const char *file, int line) __weak;
__END_DECLS

// The break code that the trap handler reports as "Kernel bug detected".
#define BRK_BUG 12

#define BUG()                                                            \
    do {                                                                 \
        __asm__ __volatile__("break %0" : : "i"(BRK_BUG));               \
        unreachable();                                                   \
    } while (0)

#define BUG_ON(condition)                                                \
    do {                                                                 \
        if (unlikely(condition))                                         \
            BUG();                                                       \
    } while (0)

#define WARN_ON(condition)                                               \
    ({                                                                   \
        bool __ret_warn_on = !!(condition);                              \
        if (unlikely(__ret_warn_on))                                     \
            warn_slowpath_null(__FILE__, __LINE__);                      \
        unlikely(__ret_warn_on);                                         \
    })

#define WARN_ON_ONCE(condition)                                          \
    ({                                                                   \
        static bool __section(".data.once") __warned;                    \
        bool __ret_warn_once = !!(condition);                            \
        if (unlikely(__ret_warn_once && !__warned)) {                    \
            __warned = true;                                             \
            warn_slowpath_null(__FILE__, __LINE__);                      \
        }                                                                \
        unlikely(__ret_warn_once);                                       \
    })
