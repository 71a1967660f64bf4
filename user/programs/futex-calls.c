/*
 * The futex call from user mode, run as process 1 on both CPUs: waits that
 * find the word changed, wake counts, time-outs on both clocks, bitsets,
 * requeues, the wake operations, futexes shared across fork through
 * anonymous and file mappings, private ones that are not, signals that
 * interrupt or restart a wait, and the wake of a thread's cleared child-TID
 * word at its exit.  Waiters are threads (clone with CLONE_VM|CLONE_THREAD)
 * or forked children.  Prints KTAP; the exit status is ktap_status().
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

int ftruncate(int fd, off_t length);

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_PRIVATE 128
#define FUTEX_CLOCK_REALTIME 256

#define WAKE_OP(op, oparg, cmp, cmparg) \
    ((uint32_t)(op) << 28 | (uint32_t)(cmp) << 24 | ((uint32_t)(oparg)&0xfff) << 12 | ((uint32_t)(cmparg)&0xfff))
#define OP_SHIFT 8 /* with the operation: the operand is 1 << operand */

#define MS 1000000LL

/*
 * The raw call, answering -errno: the library's errno is one word for all
 * threads.  Arguments 5 and 6 go in the argument area at 16(sp), where the
 * kernel reads them.
 */
static long futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *ts, volatile uint32_t *uaddr2,
                  uint32_t val3)
{
    register long v0 __asm__("$2") = __NR_futex;
    register long a0 __asm__("$4") = (long)uaddr;
    register long a1 __asm__("$5") = op;
    register long a2 __asm__("$6") = (long)val;
    register long a3 __asm__("$7") = (long)ts;
    __asm__ __volatile__("addiu\t$sp, $sp, -32\n\t"
                         "sw\t%5, 16($sp)\n\t"
                         "sw\t%6, 20($sp)\n\t"
                         "syscall\n\t"
                         "addiu\t$sp, $sp, 32"
                         : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3)
                         : "r"((long)uaddr2), "r"((long)val3)
                         : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi",
                           "lo", "memory");
    return a3 ? -v0 : v0;
}

static long futex_n(volatile uint32_t *uaddr, int op, uint32_t val, long count, volatile uint32_t *uaddr2,
                    uint32_t val3)
{
    return futex(uaddr, op, val, (const void *)count, uaddr2, val3);
}

/* How many tasks wait on the word: a compare-requeue of every one of them
 * onto the word itself wakes nobody and counts them all. */
static long waiters_on(volatile uint32_t *w, int private_flag)
{
    return futex_n(w, FUTEX_CMP_REQUEUE | private_flag, 0, INT_MAX, w, *w);
}

static int await_waiters(volatile uint32_t *w, int private_flag, long n)
{
    for (int i = 0; i < 2000; i++) {
        if (waiters_on(w, private_flag) == n)
            return 1;
        sched_yield();
    }
    ktap_diag("expected %ld waiters, found %ld", n, waiters_on(w, private_flag));
    return 0;
}

/* ---- waiter threads ---- */

#define THREAD_FLAGS \
    (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM)
#define NTHREADS 6

struct waiter {
    volatile uint32_t *word;
    int op;
    uint32_t val;
    uint32_t val3;
    const struct timespec *ts;
    long ret;
    int order;           /* the waiter's place among those that returned */
    volatile int tid;    /* cleared and woken by the thread's exit */
};

static struct waiter waiters[NTHREADS];
static char stacks[NTHREADS][8192] __attribute__((aligned(16)));
static volatile int returned;

static int waiter_body(void *arg)
{
    struct waiter *w = arg;
    w->ret = futex(w->word, w->op, w->val, w->ts, 0, w->val3);
    w->order = __atomic_add_fetch(&returned, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static int start_waiter(int i, volatile uint32_t *word, int op, uint32_t val, uint32_t val3)
{
    struct waiter *w = &waiters[i];
    w->word = word;
    w->op = op;
    w->val = val;
    w->val3 = val3;
    w->ts = 0;
    w->ret = 1;
    w->order = 0;
    int tid = clone(waiter_body, stacks[i] + sizeof(stacks[i]),
                    THREAD_FLAGS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, w, (int *)&w->tid, 0,
                    (int *)&w->tid);
    if (tid <= 0) {
        ktap_diag("clone: %d", errno);
        return 0;
    }
    return 1;
}

/* Waits for the thread's exit through its child-TID word, with short
 * time-outs so that a lost wake-up shows as a slow join, not a hang. */
static int join(int i)
{
    struct waiter *w = &waiters[i];
    struct timespec ts = {0, 50 * MS};
    for (int n = 0; n < 200; n++) {
        uint32_t tid = (uint32_t)w->tid;
        if (!tid)
            return 1;
        futex((volatile uint32_t *)&w->tid, FUTEX_WAIT, tid, &ts, 0, 0);
    }
    ktap_diag("thread %d did not exit", i);
    return 0;
}

static int join_all(int n)
{
    int ok = 1;
    for (int i = 0; i < n; i++)
        ok &= join(i);
    return ok;
}

/* ---- cases ---- */

static int argument_errors(void)
{
    static volatile uint32_t words[2] __attribute__((aligned(8)));
    volatile uint32_t *w = words, *odd = (volatile uint32_t *)((char *)words + 2);
    struct timespec bad_ns = {0, 1000000000}, neg = {-1, 0}, ok = {0, 0};
    struct {
        volatile uint32_t *uaddr;
        int op;
        uint32_t val;
        const void *ts;
        volatile uint32_t *uaddr2;
        uint32_t val3;
        long want;
    } rows[] = {
        /* The word did not hold the expected value. */
        {w, FUTEX_WAIT, 1, 0, 0, 0, -EAGAIN},
        {w, FUTEX_WAIT | FUTEX_PRIVATE, 1, 0, 0, 0, -EAGAIN},
        {w, FUTEX_WAIT_BITSET, 1, 0, 0, ~0u, -EAGAIN},
        {w, FUTEX_CMP_REQUEUE, 1, (void *)1, w + 1, 5, -EAGAIN},
        /* A word that is not 4-byte aligned. */
        {odd, FUTEX_WAIT, 0, 0, 0, 0, -EINVAL},
        {odd, FUTEX_WAKE, 1, 0, 0, 0, -EINVAL},
        {odd, FUTEX_REQUEUE, 1, (void *)1, w, 0, -EINVAL},
        {w, FUTEX_REQUEUE, 1, (void *)1, odd, 0, -EINVAL},
        {odd, FUTEX_WAKE_OP, 1, (void *)1, w, 0, -EINVAL},
        {w, FUTEX_WAKE_OP, 1, (void *)1, odd, 0, -EINVAL},
        /* An empty bitset. */
        {w, FUTEX_WAIT_BITSET, 0, 0, 0, 0, -EINVAL},
        {w, FUTEX_WAKE_BITSET, 1, 0, 0, 0, -EINVAL},
        /* Time-out records out of range, or unreadable. */
        {w, FUTEX_WAIT, 0, &bad_ns, 0, 0, -EINVAL},
        {w, FUTEX_WAIT, 0, &neg, 0, 0, -EINVAL},
        {w, FUTEX_WAIT, 0, (void *)8, 0, 0, -EFAULT},
        /* Words outside the address space, or in no mapping. */
        {(volatile uint32_t *)0xc0000000u, FUTEX_WAKE, 1, 0, 0, 0, -EFAULT},
        {(volatile uint32_t *)0xc0000000u, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0, -EFAULT},
        {(volatile uint32_t *)16, FUTEX_WAIT, 0, 0, 0, 0, -EFAULT},
        {w, FUTEX_WAKE_OP, 1, (void *)1, (volatile uint32_t *)16, 0, -EFAULT},
        /* Commands that do not exist, and the real-time clock on a wake. */
        {w, 2, 0, 0, 0, 0, -ENOSYS},
        {w, 13, 0, 0, 0, 0, -ENOSYS},
        {w, FUTEX_WAKE | 0x200, 1, 0, 0, 0, -ENOSYS},
        {w, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, 0, 0, 0, -ENOSYS},
        /* An operation or comparison out of range (and the word is left). */
        {w, FUTEX_WAKE_OP, 1, (void *)1, w + 1, WAKE_OP(5, 1, 0, 0), -ENOSYS},
        {w, FUTEX_WAKE_OP, 1, (void *)1, w + 1, WAKE_OP(1, 1, 6, 0), -ENOSYS},
        /* What works: nobody to wake, and a zero time-out. */
        {w, FUTEX_WAKE, 1, 0, 0, 0, 0},
        {w, FUTEX_WAIT, 0, &ok, 0, 0, -ETIMEDOUT},
    };
    words[0] = 0;
    words[1] = 7;
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        long r = futex(rows[i].uaddr, rows[i].op, rows[i].val, rows[i].ts, rows[i].uaddr2, rows[i].val3);
        if (r != rows[i].want) {
            ktap_diag("row %u: op %#x gave %ld, not %ld", i, rows[i].op, r, rows[i].want);
            return 0;
        }
    }
    CHECK(words[0] == 0 && words[1] == 7);
    return 1;
}

static int wake_counts(void)
{
    static volatile uint32_t w;
    w = 0;
    returned = 0;
    for (int i = 0; i < 3; i++)
        CHECK(start_waiter(i, &w, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0));
    CHECK(await_waiters(&w, FUTEX_PRIVATE, 3));
    /* A shared wake does not find private waiters. */
    CHECK(futex(&w, FUTEX_WAKE, 3, 0, 0, 0) == 0);
    /* A count of 0 still wakes one. */
    CHECK(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE, 0, 0, 0, 0) == 1);
    CHECK(await_waiters(&w, FUTEX_PRIVATE, 2));
    CHECK(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0) == 2);
    CHECK(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0) == 0);
    CHECK(join_all(3));
    for (int i = 0; i < 3; i++)
        CHECK(waiters[i].ret == 0);
    return 1;
}

static int timeouts(void)
{
    static volatile uint32_t w;
    w = 5;
    struct timespec rel = {0, 60 * MS};
    struct {
        int op, clock;
        int absolute;
        long long offset_ns;
        long long at_least_ns;
    } rows[] = {
        {FUTEX_WAIT | FUTEX_PRIVATE, CLOCK_MONOTONIC, 0, 60 * MS, 60 * MS},
        {FUTEX_WAIT | FUTEX_CLOCK_REALTIME, CLOCK_MONOTONIC, 0, 60 * MS, 60 * MS},
        {FUTEX_WAIT_BITSET | FUTEX_PRIVATE, CLOCK_MONOTONIC, 1, 60 * MS, 60 * MS},
        {FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, CLOCK_REALTIME, 1, 60 * MS, 60 * MS},
        /* A deadline already past ends the wait at once. */
        {FUTEX_WAIT_BITSET, CLOCK_MONOTONIC, 1, -1, 0},
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        struct timespec ts = rel;
        long long start_mono = now_ns();
        if (rows[i].absolute) {
            /* Past deadlines are the clock's first second: the clock may
             * not have run for a second yet. */
            long long at = rows[i].offset_ns < 0 ? 1 : read_ns(rows[i].clock) + rows[i].offset_ns;
            ts.tv_sec = (time_t)(at / 1000000000LL);
            ts.tv_nsec = (long)(at % 1000000000LL);
        }
        long r = futex(&w, rows[i].op, 5, &ts, 0, ~0u);
        long long took = now_ns() - start_mono;
        if (r != -ETIMEDOUT || took < rows[i].at_least_ns || took > 2000 * MS) {
            ktap_diag("row %u: %ld after %lld ns", i, r, took);
            return 0;
        }
    }
    return 1;
}

static int bitsets_select_waiters(void)
{
    static volatile uint32_t w;
    w = 0;
    returned = 0;
    CHECK(start_waiter(0, &w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, 1));
    CHECK(start_waiter(1, &w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, 2));
    CHECK(await_waiters(&w, FUTEX_PRIVATE, 2));
    CHECK(futex(&w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, 0, 0, 4) == 0);
    CHECK(futex(&w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, 0, 0, 1) == 1);
    CHECK(join(0) && waiters[0].ret == 0);
    CHECK(waiters_on(&w, FUTEX_PRIVATE) == 1);
    /* A plain wake's bitset is all ones. */
    CHECK(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0) == 1);
    CHECK(join(1) && waiters[1].ret == 0);
    return 1;
}

static int requeue_moves_and_limits(void)
{
    static volatile uint32_t w1, w2;
    w1 = 3;
    w2 = 0;
    returned = 0;
    /* Queued one after the other, so the first is the oldest. */
    for (int i = 0; i < 5; i++) {
        CHECK(start_waiter(i, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 3, 0));
        CHECK(await_waiters(&w1, FUTEX_PRIVATE, i + 1));
    }
    CHECK(futex_n(&w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 2, &w2, 4) == -EAGAIN);
    CHECK(waiters_on(&w1, FUTEX_PRIVATE) == 5);
    CHECK(futex_n(&w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 2, &w2, 3) == 3);
    CHECK(join(0) && waiters[0].ret == 0 && waiters[0].order == 1);
    CHECK(waiters_on(&w1, FUTEX_PRIVATE) == 2);
    CHECK(waiters_on(&w2, FUTEX_PRIVATE) == 2);
    /* The requeued ones no longer hear the first word. */
    CHECK(futex(&w1, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0) == 1);
    CHECK(await_waiters(&w1, FUTEX_PRIVATE, 1));
    /* Without a compare; a requeue limit of 0 moves nobody. */
    CHECK(futex_n(&w1, FUTEX_REQUEUE | FUTEX_PRIVATE, 0, 0, &w2, 0) == 0);
    CHECK(futex_n(&w1, FUTEX_REQUEUE | FUTEX_PRIVATE, 0, INT_MAX, &w2, 0) == 1);
    CHECK(waiters_on(&w1, FUTEX_PRIVATE) == 0);
    CHECK(futex(&w2, FUTEX_WAKE | FUTEX_PRIVATE, INT_MAX, 0, 0, 0) == 3);
    CHECK(join_all(5));
    for (int i = 0; i < 5; i++)
        CHECK(waiters[i].ret == 0);
    return 1;
}

static int wake_op_operations_and_comparisons(void)
{
    static volatile uint32_t w1, w2;
    struct {
        uint32_t op;
        uint32_t before, after;
        int wakes_second;
    } rows[] = {
        /* The operations, each with a comparison that holds on the old value. */
        {WAKE_OP(0, 9, 0, 0), 0, 9, 1},           /* set; old == 0 */
        {WAKE_OP(1, 1, 4, 0), 0, 1, 0},           /* add; old > 0 fails */
        {WAKE_OP(1, 1, 4, 0), 5, 6, 1},           /* add; old > 0 */
        {WAKE_OP(2, 0x30, 1, 0), 3, 0x33, 1},     /* or; old != 0 */
        {WAKE_OP(3, 0x1, 2, 4), 3, 2, 1},         /* and-not; old < 4 */
        {WAKE_OP(4, 0xff, 3, 2), 3, 0xfc, 0},     /* xor; old <= 2 fails */
        {WAKE_OP(2 | OP_SHIFT, 3, 5, 1), 1, 9, 1}, /* or with 1 << 3; old >= 1 */
        /* Signed operands and comparisons. */
        {WAKE_OP(1, -2, 2, 0), 1, 0xffffffffu, 0},  /* add -2; old < 0 fails */
        {WAKE_OP(0, 0, 2, 0), 0xfffffff0u, 0, 1},   /* set 0; old (-16) < 0 */
        {WAKE_OP(0, 1, 5, -1), 0xfffffffeu, 1, 0},  /* old (-2) >= -1 fails */
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        w1 = 0;
        w2 = rows[i].before;
        returned = 0;
        CHECK(start_waiter(0, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0));
        CHECK(start_waiter(1, &w2, FUTEX_WAIT | FUTEX_PRIVATE, rows[i].before, 0));
        CHECK(await_waiters(&w1, FUTEX_PRIVATE, 1) && await_waiters(&w2, FUTEX_PRIVATE, 1));
        long r = futex_n(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &w2, rows[i].op);
        if (r != 1 + rows[i].wakes_second || w2 != rows[i].after) {
            ktap_diag("row %u: woke %ld, word %#x", i, r, (unsigned)w2);
            return 0;
        }
        CHECK(join(0) && waiters[0].ret == 0);
        if (!rows[i].wakes_second)
            CHECK(futex(&w2, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0) == 1);
        CHECK(join(1) && waiters[1].ret == 0);
    }
    return 1;
}

/* The child's end, through its exit status. */
static int child_status(int pid)
{
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

/* A word that the parent and a forked child both see: the child waits on
 * it (private_flag as given), the parent wakes through its own mapping. */
static int fork_waiter(volatile uint32_t *mine, volatile uint32_t *childs, int private_flag, long expect)
{
    volatile uint32_t *ready = mine + 1;
    *mine = 0;
    *ready = 0;
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        struct timespec ts = {0, 400 * MS};
        childs[1] = 1;
        long r = futex(childs, FUTEX_WAIT | private_flag, 0, &ts, 0, 0);
        _exit(r == expect ? 0 : 1 + (int)(-r & 0x7f));
    }
    for (int i = 0; i < 2000 && !*ready; i++)
        sched_yield();
    if (!private_flag)
        CHECK(await_waiters(mine, 0, 1));
    else
        sleep_ms(40);
    long woke = futex(mine, FUTEX_WAKE, 1, 0, 0, 0);
    long woke_private = futex(mine, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
    int status = child_status(pid);
    if (woke != (expect == 0) || woke_private != 0 || status != 0) {
        ktap_diag("woke %ld, private %ld, child status %#x", woke, woke_private, status);
        return 0;
    }
    return 1;
}

static int shared_across_fork_anonymous(void)
{
    volatile uint32_t *w = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(w != MAP_FAILED);
    int ok = fork_waiter(w, w, 0, 0);
    munmap((void *)w, 4096);
    return ok;
}

static int private_not_seen_across_fork(void)
{
    volatile uint32_t *w = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(w != MAP_FAILED);
    int ok = fork_waiter(w, w, FUTEX_PRIVATE, -ETIMEDOUT);
    munmap((void *)w, 4096);
    return ok;
}

static int shared_through_a_file_mapping(void)
{
    const char *path = "/futex-calls.map";
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    CHECK(ftruncate(fd, 8192) == 0);
    /* The same page at two addresses of each process. */
    volatile uint32_t *a = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    volatile uint32_t *b = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(a != MAP_FAILED && b != MAP_FAILED && a != b);
    int ok = fork_waiter(a + 1024 + 2, b + 1024 + 2, 0, 0);
    munmap((void *)a, 8192);
    munmap((void *)b, 8192);
    close(fd);
    unlink(path);
    return ok;
}

static volatile int handled;

static void on_signal(int sig)
{
    (void)sig;
    handled++;
}

static int catch_signal(int sig, unsigned flags)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = on_signal;
    act.sa_flags = flags;
    return rt_sigaction(sig, &act, 0, sizeof(sigset_t));
}

static int alarm_in_ms(long ms)
{
    struct itimerval it = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    return setitimer(ITIMER_REAL, &it, 0);
}

static int waker_body(void *arg)
{
    sleep_ms(150);
    futex(arg, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
    return 0;
}

static int signals_interrupt_or_restart(void)
{
    static volatile uint32_t w;
    w = 0;
    /* Caught without SA_RESTART: EINTR, with or without a time-out. */
    handled = 0;
    CHECK(catch_signal(SIGALRM, 0) == 0 && alarm_in_ms(30) == 0);
    CHECK(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0) == -EINTR && handled == 1);
    struct timespec ts = {5, 0};
    CHECK(alarm_in_ms(30) == 0);
    CHECK(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE, 0, &ts, 0, 0) == -EINTR && handled == 2);

    /* Caught with SA_RESTART: the wait goes on until a thread wakes it. */
    CHECK(catch_signal(SIGALRM, SA_RESTART) == 0);
    struct waiter *t = &waiters[0];
    int tid = clone(waker_body, stacks[0] + sizeof(stacks[0]),
                    THREAD_FLAGS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, (void *)&w, (int *)&t->tid, 0,
                    (int *)&t->tid);
    CHECK(tid > 0);
    CHECK(alarm_in_ms(30) == 0);
    long long start = now_ns();
    long r = futex(&w, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0);
    long long took = now_ns() - start;
    CHECK(join(0));
    if (r != 0 || handled != 3 || took < 100 * MS) {
        ktap_diag("restarted wait: %ld after %lld ns, %d signals", r, took, handled);
        return 0;
    }

    /* Stopped and continued in a timed wait: the restart keeps the first
     * deadline, so the wait ends when it was first due, not later. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        struct timespec rel = {0, 300 * MS};
        long long s = now_ns();
        long res = futex(&w, FUTEX_WAIT | FUTEX_PRIVATE, 0, &rel, 0, 0);
        long long d = now_ns() - s;
        _exit(res != -ETIMEDOUT ? 1 : d < 300 * MS ? 2 : d > 650 * MS ? 3 : 0);
    }
    sleep_ms(50);
    CHECK(kill(pid, SIGSTOP) == 0);
    sleep_ms(350);
    CHECK(kill(pid, SIGCONT) == 0);
    int status = child_status(pid);
    if (status != 0) {
        ktap_diag("stopped waiter: status %#x", status);
        return 0;
    }
    return 1;
}

static int exiting_body(void *arg)
{
    (void)arg;
    sleep_ms(100);
    return 0;
}

static int thread_exit_wakes_its_tid_word(void)
{
    struct waiter *t = &waiters[0];
    int tid = clone(exiting_body, stacks[0] + sizeof(stacks[0]),
                    THREAD_FLAGS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, 0, (int *)&t->tid, 0,
                    (int *)&t->tid);
    CHECK(tid > 0 && t->tid == tid);
    /* As a thread library joins: a shared wait, woken by the exit. */
    struct timespec ts = {5, 0};
    long r = futex((volatile uint32_t *)&t->tid, FUTEX_WAIT, (uint32_t)tid, &ts, 0, 0);
    CHECK(r == 0 && t->tid == 0);
    return 1;
}

int main(void)
{
    static const struct {
        int (*fn)(void);
        const char *name;
    } cases[] = {
#define C(f) {f, #f}
        C(argument_errors),
        C(wake_counts),
        C(timeouts),
        C(bitsets_select_waiters),
        C(requeue_moves_and_limits),
        C(wake_op_operations_and_comparisons),
        C(shared_across_fork_anonymous),
        C(private_not_seen_across_fork),
        C(shared_through_a_file_mapping),
        C(signals_interrupt_or_restart),
        C(thread_exit_wakes_its_tid_word),
#undef C
    };
    int n = sizeof(cases) / sizeof(cases[0]);
    ktap_plan(n);
    for (int i = 0; i < n; i++)
        ktap_result(cases[i].fn(), cases[i].name);
    return ktap_status();
}
