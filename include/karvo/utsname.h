#pragma once
// The system's identity strings, each a 65-byte field.
#include <karvo/compiler.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};

__BEGIN_DECLS
// The initial record (start-up owns it).
extern struct new_utsname init_uts_ns;
__END_DECLS

static inline struct new_utsname *init_utsname(void)
{
    return &init_uts_ns;
}
