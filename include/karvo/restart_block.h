#pragma once
// The state an interrupted system call leaves for its restart: the signal
// code calls `fn` with the block when the call is restarted through
// restart_syscall.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct timespec;

struct restart_block {
    long (*fn)(struct restart_block *);
    union {
        // The sleeps: the clock, where the remaining time goes, and the
        // absolute hard expiry in ns.
        struct {
            s32 clockid;
            struct timespec __user *rmtp;
            u64 expires;
        } nanosleep;
        struct {
            unsigned long arg0, arg1, arg2, arg3;
        } generic;
    };
};
