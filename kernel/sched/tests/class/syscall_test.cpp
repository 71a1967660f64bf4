// The scheduling system calls' result tables, called from a kernel thread
// as its own calls (pid 0) with the caller's address limit: bad policies
// and priorities, the attribute record's sizes and tail, deadline
// parameters, affinity, the round-robin interval, nice and membarrier.
#include "sched_env.h"
#include <karvo/errno.h>

using namespace sched_bare;

extern "C" {
long sys_sched_setscheduler(int pid, int policy, struct sched_param *param);
long sys_sched_setparam(int pid, struct sched_param *param);
long SyS_sched_getscheduler(int pid);
long SyS_sched_getparam(int pid, struct sched_param *param);
long sys_sched_setattr(int pid, struct sched_attr *uattr, unsigned int flags);
long sys_sched_getattr(int pid, struct sched_attr *uattr, unsigned int size, unsigned int flags);
long sys_sched_get_priority_max(int policy);
long SyS_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(int pid, void *interval);
long SyS_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_sched_setaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr);
long SyS_nice(int increment);
long SyS_membarrier(int cmd, int flags);
}

namespace {

// One check: a label, the value a call returned and the value expected, compared later on the
// case's thread rather than inside the kernel thread.
struct row {
    const char *what;
    long got, want;
};

// Filled by calls_main on the spawned thread and read by the case thread; done is set only after
// the last row, so the case's schedule loop ends only when the table is complete.
struct results {
    row rows[64];
    int n;
    int done;
} res;

// Rows past 64 are dropped without notice, which the final count check would then catch.
void note(const char *what, long got, long want)
{
    if (res.n < 64)
        res.rows[res.n++] = { what, got, want };
}

// Copies a sched_attr over the start of buf, so any bytes the caller set past that record stay in
// place for the tail checks, then passes buf to the call with flags 0.
long setattr_bytes(unsigned char *buf, u32 size, u32 policy, u64 runtime, u64 deadline, u64 period)
{
    struct sched_attr a = {};
    a.size = size;
    a.sched_policy = policy;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    memcpy(buf, &a, sizeof(a));
    return sys_sched_setattr(0, (struct sched_attr *)buf, 0);
}

void calls_main(void *)
{
    struct sched_param sp = { 0 };
    // FIFO accepts only priorities 1 to 99 and the normal policy only 0, so each of these rows
    // breaks exactly one of those rules.
    note("policy 4", sys_sched_setscheduler(0, 4, &sp), -EINVAL);
    note("negative policy", sys_sched_setscheduler(0, -2, &sp), -EINVAL);
    note("policy 7", sys_sched_setscheduler(0, 7, &sp), -EINVAL);
    note("FIFO priority 0", sys_sched_setscheduler(0, SCHED_FIFO, &sp), -EINVAL);
    sp.sched_priority = 1;
    note("normal priority 1", sys_sched_setscheduler(0, SCHED_NORMAL, &sp), -EINVAL);
    sp.sched_priority = 100;
    note("FIFO priority 100", sys_sched_setscheduler(0, SCHED_FIFO, &sp), -EINVAL);
    note("null param", sys_sched_setscheduler(0, SCHED_NORMAL, nullptr), -EINVAL);
    note("negative pid", sys_sched_setparam(-1, &sp), -EINVAL);

    alignas(8) unsigned char buf[64];
    memset(buf, 0, sizeof(buf));
    note("56-byte record, zero tail", setattr_bytes(buf, 56, SCHED_NORMAL, 0, 0, 0), 0);
    memset(buf, 0, sizeof(buf));
    buf[53] = 1; // in the tail, beyond the 48 bytes this kernel knows
    long r = setattr_bytes(buf, 56, SCHED_NORMAL, 0, 0, 0);
    buf[53] = 1;
    note("56-byte record, non-zero tail", r, -E2BIG);
    // On -E2BIG the call writes the record size it knows, 48, into the record's size field, which
    // this row reads back from buf.
    note("size written back", (long)((struct sched_attr *)buf)->size, 48);
    note("size 40", setattr_bytes(buf, 40, SCHED_NORMAL, 0, 0, 0), -E2BIG);
    note("size 4097", setattr_bytes(buf, 4097, SCHED_NORMAL, 0, 0, 0), -E2BIG);
    note("size 0 means 48", setattr_bytes(buf, 0, SCHED_NORMAL, 0, 0, 0), 0);
    note("flags", sys_sched_setattr(0, (struct sched_attr *)buf, 1), -EINVAL);
    // Each row breaks one ordering of runtime, deadline and period, with period 0 taking the
    // deadline's value: 200000 runtime against a 100000 deadline fails, while 10000 against 100000
    // passes the checks and meets the privilege test instead.
    note("deadline runtime 1023", setattr_bytes(buf, 48, SCHED_DEADLINE, 1023, 100000, 100000), -EINVAL);
    note("deadline period below deadline", setattr_bytes(buf, 48, SCHED_DEADLINE, 10000, 100000, 50000), -EINVAL);
    note("deadline below runtime", setattr_bytes(buf, 48, SCHED_DEADLINE, 200000, 100000, 0), -EINVAL);
    // Valid parameters, but an unprivileged caller may not choose the
    // deadline policy.
    note("deadline unprivileged", setattr_bytes(buf, 48, SCHED_DEADLINE, 10000, 100000, 0), -EPERM);

    unsigned long mask = 0;
    // The call returns the number of bytes copied, and the mask holds only bit 0 because spawn
    // allowed CPU 0 alone.
    note("getaffinity", SyS_sched_getaffinity(0, 4, &mask), 4);
    note("affinity mask", (long)mask, 1);
    note("getaffinity len 2", SyS_sched_getaffinity(0, 2, &mask), -EINVAL);
    note("getaffinity len 6", SyS_sched_getaffinity(0, 6, &mask), -EINVAL);

    note("max FIFO", sys_sched_get_priority_max(SCHED_FIFO), 99);
    note("min RR", SyS_sched_get_priority_min(SCHED_RR), 1);
    note("max deadline", sys_sched_get_priority_max(SCHED_DEADLINE), 0);
    note("max 4", sys_sched_get_priority_max(4), -EINVAL);

    // Seconds and nanoseconds are primed to -1, so a field the call never writes fails its row; RR
    // priority 5 reports 0 s and 100000000 ns, and FIFO reports 0 ns.
    s32 ts[2] = { -1, -1 };
    struct sched_param rr = { 5 };
    note("set RR 5", sched_setscheduler_nocheck(current, SCHED_RR, &rr), 0);
    note("RR interval", sys_sched_rr_get_interval(0, ts), 0);
    note("RR interval s", ts[0], 0);
    note("RR interval ns", ts[1], 100000000);
    struct sched_param fifo = { 10 };
    note("set FIFO 10 reset-on-fork",
         sched_setscheduler_nocheck(current, SCHED_FIFO | SCHED_RESET_ON_FORK, &fifo), 0);
    // The reset-on-fork flag comes back ORed into the policy number.
    note("getscheduler", SyS_sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    note("FIFO interval", sys_sched_rr_get_interval(0, ts), 0);
    note("FIFO interval ns", ts[1], 0);
    struct sched_param got = { -1 };
    note("getparam", SyS_sched_getparam(0, &got), 0);
    note("getparam priority", got.sched_priority, 10);

    // The 0xaa fill shows how far the call wrote: with room for 64 bytes it writes only its
    // 48-byte record, so byte 48 keeps the fill.
    memset(buf, 0xaa, sizeof(buf));
    note("getattr 64", sys_sched_getattr(0, (struct sched_attr *)buf, 64, 0), 0);
    note("getattr size", (long)((struct sched_attr *)buf)->size, 48);
    note("getattr priority", (long)((struct sched_attr *)buf)->sched_priority, 10);
    note("getattr byte 48 untouched", buf[48], 0xaa);
    note("getattr size 40", sys_sched_getattr(0, (struct sched_attr *)buf, 40, 0), -EINVAL);

    struct sched_param normal = { 0 };
    // The thread goes back to the normal policy first, so that nice acts on its static priority.
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    note("nice +5", SyS_nice(5), 0);
    note("nice now", PRIO_TO_NICE(current->static_prio), 5);
    note("nice -5 unprivileged", SyS_nice(-5), -EPERM);
    note("membarrier query", SyS_membarrier(0, 0), 1);
    note("membarrier flags", SyS_membarrier(1, 1), -EINVAL);
    // Sleeping for good hands the CPU back to the case's thread, which can then stop the
    // scheduler.
    res.done = 1;
    sleep_forever();
}

} // namespace

static void result_tables_of_the_scheduling_calls(struct ktest *t)
{
    // The spawned thread runs only when this thread calls schedule, and the results are checked
    // only after stop_scheduler restores the saved register.
    void *saved = start_scheduler();
    res = {};
    spawn(&slots[0], calls_main, nullptr, 0);
    while (!res.done)
        schedule();
    stop_scheduler(saved);
    // A failing row's label is logged just before the expectation reports the two values.
    for (int i = 0; i < res.n; i++) {
        if (res.rows[i].got != res.rows[i].want) {
            ktest_log_str(t, res.rows[i].what);
            ktest_log_str(t, ": ");
        }
        KTEST_EXPECT_EQ(t, res.rows[i].got, res.rows[i].want);
    }
    // 47 matches the number of note calls in calls_main, so a lost or extra row fails the case
    // even when every recorded row agrees.
    KTEST_EXPECT_EQ(t, res.n, 47);
}

static const struct ktest_case syscall_cases[] = {
    KTEST_CASE(result_tables_of_the_scheduling_calls),
    {},
};
KTEST_SUITE(sched_syscalls, syscall_cases);
