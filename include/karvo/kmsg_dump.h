#pragma once
// Dumpers of the log buffer (panic and oops reports to persistent storage).
// The dump code is weak until it lands.
#include <karvo/compiler.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF,
    KMSG_DUMP_PANIC,
    KMSG_DUMP_OOPS,
    KMSG_DUMP_EMERG,
    KMSG_DUMP_RESTART,
    KMSG_DUMP_HALT,
    KMSG_DUMP_POWEROFF,
};

__BEGIN_DECLS
void kmsg_dump(enum kmsg_dump_reason reason) __weak;
__END_DECLS
