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
// The release a task with the old-numbering personality bit is told, e.g.
// "2.6.70" for "4.10.6", formatted into len bytes; snprintf's result.
int uname_release_override(char *buf, unsigned long len, const char *release);
__END_DECLS

static inline struct new_utsname *init_utsname(void)
{
    return &init_uts_ns;
}
