/*
 * Resource-limit numbers in this processor's order, the 32-bit and 64-bit limit records, usage
 * accounting, and the limit and priority calls. The 32-bit rlimit and its infinity suit getrlimit
 * and setrlimit. prlimit64 takes the 64-bit record, which can target another process and exchange
 * old and new limits in one call.
 */
#ifndef _SYS_RESOURCE_H
#define _SYS_RESOURCE_H

#include <sys/time.h>
#include <sys/types.h>

/* This processor's numbering of the limits. */
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#define RLIMIT_NPROC 8
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16

/* In the 32-bit record, "no limit" is the largest positive 32-bit value, not all ones. */
#define RLIM_INFINITY 0x7fffffffUL
#define RLIM64_INFINITY (~0ULL)

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

/* Used by prlimit64, where "no limit" is RLIM64_INFINITY (all 64 bits set). */
struct rlimit64 {
    unsigned long long rlim_cur;
    unsigned long long rlim_max;
};

struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
    long ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};

#define RUSAGE_SELF 0
/* Asks for the usage summed over waited-for children rather than the caller's own. */
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

int getrlimit(int resource, struct rlimit *rl);
int setrlimit(int resource, const struct rlimit *rl);
int prlimit64(pid_t pid, int resource, const struct rlimit64 *new_limit, struct rlimit64 *old);
int getrusage(int who, struct rusage *ru);
/* The kernel's answer: 20 - nice, so that it is never negative. */
int getpriority(int which, int who);
int setpriority(int which, int who, int prio);

#endif
