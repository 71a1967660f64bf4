#pragma once
// Task credentials: the ids a task acts with.  Only the fields that code
// outside the credentials subsystem reads are listed so far.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct cred {
    uid_t uid;   // real
    gid_t gid;
    uid_t euid;  // effective
    gid_t egid;
};

__BEGIN_DECLS
// The running task's credentials, valid while it runs.
const struct cred *current_cred(void) __weak;
__END_DECLS
