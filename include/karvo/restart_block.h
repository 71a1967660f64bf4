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
        // A futex wait: the word, its expected value, the wait's flags
        // (with a time-out among them when `time` counts), its bitset and
        // the absolute time-out in ns.
        struct {
            u32 __user *uaddr;
            u32 val;
            u32 flags;
            u32 bitset;
            u64 time;
        } futex;
        struct {
            unsigned long arg0, arg1, arg2, arg3;
        } generic;
    };
};
