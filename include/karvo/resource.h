#pragma once
// Resource limits and usage: the limit numbers, the user records of
// getrlimit, prlimit64, getrusage and times, and the priority calls' kinds.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#ifndef RLIMIT_NPROC
#define RLIMIT_NPROC 8
#endif
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS 10
#ifndef RLIMIT_SIGPENDING
#define RLIMIT_SIGPENDING 11
#endif
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM64_INFINITY (~0ULL)

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)    // the wait calls' own: a reaped child and its children
#define RUSAGE_THREAD 1

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

struct timeval_o32 {
    s32 tv_sec;
    s32 tv_usec;
};

// 72 bytes: two times, then fourteen counters.
struct rusage {
    struct timeval_o32 ru_utime;
    struct timeval_o32 ru_stime;
    s32 ru_maxrss;   // KiB
    s32 ru_ixrss, ru_idrss, ru_isrss;
    s32 ru_minflt, ru_majflt, ru_nswap;
    s32 ru_inblock, ru_oublock;
    s32 ru_msgsnd, ru_msgrcv, ru_nsignals;
    s32 ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72, "the o32 usage record");

struct rlimit32 {
    u32 rlim_cur, rlim_max;
};

struct rlimit64 {
    u64 rlim_cur, rlim_max;
};

struct tms {
    s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};

struct task_struct;
struct rlimit;

__BEGIN_DECLS
int getrusage(struct task_struct *p, int who, struct rusage __user *ru);
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
               struct rlimit *old_rlim);
__END_DECLS
