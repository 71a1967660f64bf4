/*
 * Priority-inheritance futexes and robust lists from user mode, run as
 * process 1 on both CPUs: the lock word's states and the errors of the PI
 * commands, a real-time waiter boosting the owner and the unlock handing
 * the word to the top waiter, time-outs, the requeue from a condition
 * variable onto a PI mutex, the owner-died marking when a thread exits
 * holding robust futexes, and the robust-list calls with their access
 * check.  Threads share errno, so every call a thread makes goes through
 * futex_pi_sys, which returns the negative error instead.  Prints KTAP; the
 * exit status is ktap_status().
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

long futex_pi_sys(long a0, long a1, long a2, long a3, long a4, long a5, long nr);
int mkdir(const char *path, int mode);
int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data);

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

#define SCHED_FIFO 1
#define MS 1000000LL

#define THREAD_FLAGS                                                                                  \
    (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |               \
     CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID)

typedef volatile uint32_t word_t;

static long sys(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    return futex_pi_sys(a0, a1, a2, a3, a4, a5, nr);
}

static long futex(word_t *uaddr, int op, uint32_t val, const void *timeout, word_t *uaddr2, uint32_t val3)
{
    return sys(__NR_futex, (long)uaddr, op, (long)val, (long)timeout, (long)uaddr2, (long)val3);
}

static int my_tid(void) { return (int)sys(__NR_gettid, 0, 0, 0, 0, 0, 0); }

static int cas(word_t *w, uint32_t old, uint32_t new)
{
    return __atomic_compare_exchange_n(w, &old, new, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* The user-space half of the protocol: the kernel only when contended. */
static long pi_lock(word_t *w, int tid)
{
    if (cas(w, 0, (uint32_t)tid))
        return 0;
    return futex(w, FUTEX_LOCK_PI, 0, 0, 0, 0);
}

static long pi_unlock(word_t *w, int tid)
{
    if (cas(w, (uint32_t)tid, 0))
        return 0;
    return futex(w, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
}

static int set_fifo(int prio)
{
    int param = prio;
    return (int)sys(__NR_sched_setscheduler, 0, SCHED_FIFO, (long)&param, 0, 0, 0);
}

/* ---- threads ---- */

struct thread {
    volatile int tid; /* cleared by the kernel when the thread is gone */
    char stack[16384] __attribute__((aligned(16)));
};

static struct thread threads[4];

static int start(int slot, int (*fn)(void *), void *arg)
{
    struct thread *t = &threads[slot];
    return clone(fn, t->stack + sizeof(t->stack), THREAD_FLAGS, arg, (int *)&t->tid, 0, (int *)&t->tid);
}

/* Waits at most about 5 s for the thread to be gone. */
static int join(int slot)
{
    struct timespec step = {0, 100 * MS};
    for (int i = 0; i < 50; i++) {
        int tid = threads[slot].tid;
        if (!tid)
            return 1;
        futex((word_t *)&threads[slot].tid, FUTEX_WAIT, (uint32_t)tid, &step, 0, 0);
    }
    return threads[slot].tid == 0;
}

/* One field of /proc/self/task/TID/stat: 3 is the state letter, 18 the
 * priority (the effective one less 100: 20 for nice 0, -1 - p for a
 * real-time priority p).  -1000 when it cannot be read. */
static int stat_field(int tid, int field)
{
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1000;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return -1000;
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p)
        return -1000;
    p += 2; /* field 3 */
    for (int f = 3; f < field; f++) {
        p = strchr(p, ' ');
        if (!p)
            return -1000;
        p++;
    }
    return field == 3 ? *p : (int)strtol(p, 0, 10);
}

static int prio_of(int tid) { return stat_field(tid, 18); }

/* Polls for up to 2 s. */
static int eventually(int (*cond)(void *), void *arg)
{
    long long end = now_ns() + 2000 * MS;
    while (now_ns() < end) {
        if (cond(arg))
            return 1;
        sched_yield();
    }
    return cond(arg);
}

static int sleeping(void *tid) { return stat_field(*(volatile int *)tid, 3) == 'S'; }

static int wait_sleeping(volatile int *tid)
{
    while (!*tid)
        sched_yield();
    return eventually(sleeping, (void *)tid);
}

static int proc_mounted(void)
{
    mkdir("/proc", 0555);
    return mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY;
}

/* ---- the word's states and the errors, from one thread ---- */

enum who { NOBODY, SELF, KTHREADD, NO_SUCH_TASK };

static uint32_t tid_of(enum who w, int me)
{
    switch (w) {
    case SELF:
        return (uint32_t)me;
    case KTHREADD:
        return 2;
    case NO_SUCH_TASK:
        return 0x3ffff000u;
    default:
        return 0;
    }
}

static int word_states_and_errors(void)
{
    static const struct {
        const char *what;
        enum who before;
        uint32_t before_bits;
        int op;
        long ret;
        enum who after;
        uint32_t after_bits;
    } cases[] = {
        {"lock a free word", NOBODY, 0, FUTEX_LOCK_PI, 0, SELF, 0},
        {"trylock a free word", NOBODY, 0, FUTEX_TRYLOCK_PI, 0, SELF, 0},
        {"take over from a dead owner", NOBODY, FUTEX_OWNER_DIED, FUTEX_LOCK_PI, 0, SELF, FUTEX_OWNER_DIED},
        {"lock one's own", SELF, 0, FUTEX_LOCK_PI, -EDEADLK, SELF, 0},
        {"trylock one's own", SELF, FUTEX_WAITERS, FUTEX_TRYLOCK_PI, -EDEADLK, SELF, FUTEX_WAITERS},
        {"unlock with no kernel waiter", SELF, FUTEX_WAITERS, FUTEX_UNLOCK_PI, 0, NOBODY, 0},
        {"unlock drops owner-died", SELF, FUTEX_OWNER_DIED, FUTEX_UNLOCK_PI, 0, NOBODY, 0},
        {"unlock another's", KTHREADD, 0, FUTEX_UNLOCK_PI, -EPERM, KTHREADD, 0},
        {"unlock a free word", NOBODY, 0, FUTEX_UNLOCK_PI, -EPERM, NOBODY, 0},
        {"lock a kernel thread's", KTHREADD, 0, FUTEX_LOCK_PI, -EPERM, KTHREADD, FUTEX_WAITERS},
        {"lock a missing owner's", NO_SUCH_TASK, 0, FUTEX_LOCK_PI, -ESRCH, NO_SUCH_TASK, FUTEX_WAITERS},
    };
    int me = my_tid(), ok = 1;
    static word_t w;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        w = tid_of(cases[i].before, me) | cases[i].before_bits;
        long r = futex(&w, cases[i].op, 0, 0, 0, 0);
        uint32_t want = tid_of(cases[i].after, me) | cases[i].after_bits;
        if (r != cases[i].ret || w != want) {
            ktap_diag("%s: returned %ld, word %#x; expected %ld, word %#x", cases[i].what, r, (unsigned)w,
                      cases[i].ret, (unsigned)want);
            ok = 0;
        }
    }
    /* A word that is not 4-byte aligned names no futex. */
    static uint32_t pair[2];
    CHECK(futex((word_t *)((char *)pair + 2), FUTEX_LOCK_PI, 0, 0, 0, 0) == -EINVAL);
    return ok;
}

/* ---- contention: boosting and the hand-over ---- */

struct waiter {
    word_t *word;
    word_t *cond; /* for the requeue: the condition variable waited on */
    int rtprio;
    volatile int tid;
    volatile long ret;
    volatile uint32_t seen; /* the word as the waiter found it on return */
    volatile int order;
};

static volatile int served;

static int pi_waiter(void *arg)
{
    struct waiter *w = arg;
    if (w->rtprio && set_fifo(w->rtprio)) {
        w->ret = -1000;
        w->tid = my_tid();
        return 1;
    }
    w->tid = my_tid();
    if (w->cond)
        w->ret = futex(w->cond, FUTEX_WAIT_REQUEUE_PI, 0, 0, w->word, 0);
    else
        w->ret = futex(w->word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    w->seen = *w->word;
    w->order = __atomic_add_fetch(&served, 1, __ATOMIC_SEQ_CST);
    if (w->ret == 0)
        pi_unlock(w->word, w->tid);
    return 0;
}

struct boost {
    int tid, prio;
};

static int boosted_to(void *arg)
{
    struct boost *b = arg;
    return prio_of(b->tid) == b->prio;
}

static int waiter_boosts_owner_and_unlock_hands_over(void)
{
    static word_t lock;
    int me = my_tid();
    lock = 0;
    served = 0;
    CHECK(pi_lock(&lock, me) == 0 && lock == (uint32_t)me);
    CHECK(prio_of(me) == 20);

    /* FIFO 50 blocks first: the owner runs at its priority. */
    struct waiter high = {&lock, 0, 50, 0, 1, 0, 0}, low = {&lock, 0, 30, 0, 1, 0, 0};
    CHECK(start(0, pi_waiter, &high) > 0);
    CHECK(wait_sleeping(&high.tid));
    struct boost b = {me, -51};
    int boosted = eventually(boosted_to, &b);
    ktap_diag("owner priority %d with a FIFO 50 waiter, word %#x", prio_of(me), (unsigned)lock);
    CHECK(boosted);
    CHECK(lock == ((uint32_t)me | FUTEX_WAITERS));

    /* A lower waiter changes nothing. */
    CHECK(start(1, pi_waiter, &low) > 0);
    CHECK(wait_sleeping(&low.tid));
    CHECK(prio_of(me) == -51);

    /* The unlock gives the word to the top waiter and drops the boost. */
    CHECK(pi_unlock(&lock, me) == 0);
    CHECK(prio_of(me) == 20);
    CHECK(join(0) && join(1));
    ktap_diag("high: %ld, saw %#x, served %d; low: %ld, saw %#x, served %d", high.ret, (unsigned)high.seen,
              high.order, low.ret, (unsigned)low.seen, low.order);
    CHECK(high.ret == 0 && high.seen == ((uint32_t)high.tid | FUTEX_WAITERS) && high.order == 1);
    CHECK(low.ret == 0 && low.seen == ((uint32_t)low.tid | FUTEX_WAITERS) && low.order == 2);
    CHECK(lock == 0);
    return 1;
}

/* ---- time-outs and trylock against a live owner ---- */

static word_t park;

static int parked(void *arg)
{
    (void)arg;
    while (!park)
        futex(&park, FUTEX_WAIT, 0, 0, 0, 0);
    return 0;
}

static int lock_times_out_and_trylock_does_not_wait(void)
{
    static word_t lock;
    park = 0;
    int owner = start(0, parked, 0);
    CHECK(owner > 0);
    lock = (uint32_t)owner;

    struct timespec now, until;
    CHECK(clock_gettime(CLOCK_REALTIME, &now) == 0);
    until = now;
    until.tv_nsec += 50 * MS;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    long long start_ns = now_ns();
    long r = futex(&lock, FUTEX_LOCK_PI, 0, &until, 0, 0);
    long long waited = now_ns() - start_ns;
    ktap_diag("lock-PI with a 50 ms deadline: %ld after %lld ns, word %#x", r, waited, (unsigned)lock);
    CHECK(r == -ETIMEDOUT && waited >= 50 * MS && waited < 2000 * MS);
    CHECK(lock == ((uint32_t)owner | FUTEX_WAITERS));

    start_ns = now_ns();
    CHECK(futex(&lock, FUTEX_TRYLOCK_PI, 0, 0, 0, 0) == -EAGAIN);
    CHECK(now_ns() - start_ns < 50 * MS);

    park = 1;
    futex(&park, FUTEX_WAKE, 1, 0, 0, 0);
    CHECK(join(0));
    /* The owner is gone now: its thread id names nobody. */
    CHECK(futex(&lock, FUTEX_LOCK_PI, 0, 0, 0, 0) == -ESRCH);
    return 1;
}

/* ---- requeue from a condition variable onto the PI mutex ---- */

static int requeue_moves_waiter_onto_mutex(void)
{
    static word_t cond, mutex;
    int me = my_tid();
    /* Held by us at the requeue: the waiter queues on the mutex and
     * boosts us; free: the waiter is handed it at once. */
    for (int held = 1; held >= 0; held--) {
        cond = 0;
        mutex = held ? (uint32_t)me : 0;
        struct waiter w = {&mutex, &cond, 40, 0, 1, 0, 0};
        served = 0;
        CHECK(start(0, pi_waiter, &w) > 0);
        CHECK(wait_sleeping(&w.tid));
        long r = futex(&cond, FUTEX_CMP_REQUEUE_PI, 1, (void *)0x7fffffff, &mutex, 0);
        ktap_diag("%s mutex: requeue %ld, mutex %#x", held ? "held" : "free", r, (unsigned)mutex);
        CHECK(r == 1);
        if (held) {
            CHECK(mutex == ((uint32_t)me | FUTEX_WAITERS));
            struct boost b = {me, -41};
            CHECK(eventually(boosted_to, &b));
            CHECK(pi_unlock(&mutex, me) == 0);
            CHECK(prio_of(me) == 20);
        }
        CHECK(join(0));
        ktap_diag("waiter: %ld, saw %#x", w.ret, (unsigned)w.seen);
        CHECK(w.ret == 0 && w.seen == ((uint32_t)w.tid | FUTEX_WAITERS));
        CHECK(mutex == 0);
    }
    return 1;
}

static int requeue_refuses_misuse(void)
{
    static word_t cond, mutex;
    cond = 5;
    mutex = 0;
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI, 2, (void *)1, &mutex, 5) == -EINVAL);
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI, 1, (void *)1, &cond, 5) == -EINVAL);
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI, 1, (void *)1, &mutex, 6) == -EAGAIN);
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI, 1, (void *)1, &mutex, 5) == 0);
    CHECK(futex(&cond, FUTEX_WAIT_REQUEUE_PI, 5, 0, &cond, 0) == -EINVAL);
    CHECK(futex(&cond, FUTEX_WAIT_REQUEUE_PI, 4, 0, &mutex, 0) == -EAGAIN);
    /* A time-out while still waiting on the condition variable. */
    struct timespec until;
    CHECK(clock_gettime(CLOCK_MONOTONIC, &until) == 0);
    until.tv_nsec += 20 * MS;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    CHECK(futex(&cond, FUTEX_WAIT_REQUEUE_PI, 5, &until, &mutex, 0) == -ETIMEDOUT);
    CHECK(mutex == 0);
    return 1;
}

/* ---- robust lists ---- */

struct robust_list {
    struct robust_list *next;
};

struct robust_list_head {
    struct robust_list list;
    long futex_offset;
    struct robust_list *pending;
};

/* A lock as a robust-list user lays it out: the link, then the word. */
struct robust_lock {
    struct robust_list link;
    word_t word;
};

#define PI_LINK(p) ((struct robust_list *)((uintptr_t)(p) | 1))

static struct robust_lock pi_held, plain_held, pending_lock, others_lock;
static struct robust_list_head dying_head;
static word_t dying_go;

/* Holds a robust PI lock, a robust plain lock and one whose lock is in
 * progress, then exits without letting go of them. */
static int dying_owner(void *arg)
{
    (void)arg;
    int me = my_tid();
    dying_head.list.next = PI_LINK(&pi_held.link);
    pi_held.link.next = &plain_held.link;
    plain_held.link.next = &others_lock.link;
    others_lock.link.next = &dying_head.list;
    dying_head.futex_offset = (long)offsetof(struct robust_lock, word);
    dying_head.pending = &pending_lock.link;
    if (sys(__NR_set_robust_list, (long)&dying_head, sizeof(dying_head), 0, 0, 0, 0))
        return 1;
    if (pi_lock(&pi_held.word, me))
        return 2;
    plain_held.word = (uint32_t)me;
    pending_lock.word = (uint32_t)me;
    while (!dying_go)
        futex(&dying_go, FUTEX_WAIT, 0, 0, 0, 0);
    return 0;
}

/* Waits for the plain robust lock as a user-space mutex would. */
static int plain_waiter(void *arg)
{
    struct waiter *w = arg;
    w->tid = my_tid();
    for (;;) {
        uint32_t v = *w->word;
        if (!(v & FUTEX_TID_MASK) || (v & FUTEX_OWNER_DIED))
            break;
        if (!(v & FUTEX_WAITERS) && !cas(w->word, v, v | FUTEX_WAITERS))
            continue;
        w->ret = futex(w->word, FUTEX_WAIT, v | FUTEX_WAITERS, 0, 0, 0);
    }
    w->seen = *w->word;
    return 0;
}

static int owner_death_marks_robust_locks_and_wakes_waiters(void)
{
    pi_held.word = plain_held.word = pending_lock.word = 0;
    others_lock.word = 2; /* somebody else's: left alone */
    dying_go = 0;
    int owner = start(0, dying_owner, 0);
    CHECK(owner > 0);
    CHECK(eventually(sleeping, (void *)&threads[0].tid));
    CHECK(pi_held.word == (uint32_t)owner && plain_held.word == (uint32_t)owner);

    struct waiter pw = {&pi_held.word, 0, 0, 0, 1, 0, 0}, nw = {&plain_held.word, 0, 0, 0, 1, 0, 0};
    CHECK(start(1, pi_waiter, &pw) > 0);
    CHECK(start(2, plain_waiter, &nw) > 0);
    CHECK(wait_sleeping(&pw.tid) && wait_sleeping(&nw.tid));
    CHECK(pi_held.word == ((uint32_t)owner | FUTEX_WAITERS));
    CHECK(plain_held.word == ((uint32_t)owner | FUTEX_WAITERS));

    dying_go = 1;
    futex(&dying_go, FUTEX_WAKE, 1, 0, 0, 0);
    CHECK(join(0));
    CHECK(join(1) && join(2));
    ktap_diag("PI waiter: %ld, saw %#x; plain waiter: %ld, saw %#x; pending %#x, other %#x", pw.ret,
              (unsigned)pw.seen, nw.ret, (unsigned)nw.seen, (unsigned)pending_lock.word,
              (unsigned)others_lock.word);
    /* The PI waiter owns the lock, and knows its owner died. */
    CHECK(pw.ret == 0 && pw.seen == ((uint32_t)pw.tid | FUTEX_WAITERS | FUTEX_OWNER_DIED));
    CHECK(nw.ret == 0 && nw.seen == (FUTEX_WAITERS | FUTEX_OWNER_DIED));
    CHECK(pending_lock.word == FUTEX_OWNER_DIED);
    CHECK(others_lock.word == 2);
    return 1;
}

static struct robust_lock looped;
static struct robust_list_head looped_head;

/* A list that links back to itself without reaching the head. */
static int looping_owner(void *arg)
{
    (void)arg;
    int me = my_tid();
    looped.link.next = &looped.link;
    looped.word = (uint32_t)me;
    looped_head.list.next = &looped.link;
    looped_head.futex_offset = (long)offsetof(struct robust_lock, word);
    looped_head.pending = &pending_lock.link;
    pending_lock.word = (uint32_t)me;
    return sys(__NR_set_robust_list, (long)&looped_head, sizeof(looped_head), 0, 0, 0, 0) ? 1 : 0;
}

static int circular_list_ends_at_its_bound(void)
{
    CHECK(start(0, looping_owner, 0) > 0);
    CHECK(join(0));
    /* The walk stopped by its bound and then handled the pending entry. */
    CHECK(looped.word == FUTEX_OWNER_DIED);
    CHECK(pending_lock.word == FUTEX_OWNER_DIED);
    return 1;
}

static int robust_list_calls_and_their_access_check(void)
{
    static struct robust_list_head head = {{&head.list}, 0, 0};
    struct robust_list_head *got = 0;
    size_t len = 0;
    CHECK(sys(__NR_set_robust_list, (long)&head, 24, 0, 0, 0, 0) == -EINVAL);
    CHECK(sys(__NR_set_robust_list, (long)&head, 12, 0, 0, 0, 0) == 0);
    CHECK(sys(__NR_get_robust_list, 0, (long)&got, (long)&len, 0, 0, 0) == 0);
    CHECK(got == &head && len == 12);
    CHECK(sys(__NR_get_robust_list, 0x3ffff000, (long)&got, (long)&len, 0, 0, 0) == -ESRCH);
    CHECK(sys(__NR_get_robust_list, 0, 4, (long)&len, 0, 0, 0) == -EFAULT);

    /* Another thread's list, with the rights of the same user. */
    park = 0;
    int tid = start(1, parked, 0);
    CHECK(tid > 0);
    CHECK(sys(__NR_get_robust_list, tid, (long)&got, (long)&len, 0, 0, 0) == 0);
    CHECK(got == 0 && len == 12);
    park = 1;
    futex(&park, FUTEX_WAKE, 1, 0, 0, 0);
    CHECK(join(1));

    /* A process of another user may not read ours. */
    int parent = getpid();
    int child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000, 0, 0, 0))
            _exit(2);
        _exit(sys(__NR_get_robust_list, parent, (long)&got, (long)&len, 0, 0, 0) == -EPERM ? 0 : 1);
    }
    int status;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(sys(__NR_set_robust_list, 0, 12, 0, 0, 0, 0) == 0);
    return 1;
}

int main(void)
{
    /* Cases that watch the threads' states and priorities need /proc. */
    static const struct {
        int (*fn)(void);
        const char *name;
        int needs_proc;
    } cases[] = {
#define C(f, p) {f, #f, p}
        C(word_states_and_errors, 0),
        C(waiter_boosts_owner_and_unlock_hands_over, 1),
        C(lock_times_out_and_trylock_does_not_wait, 0),
        C(requeue_moves_waiter_onto_mutex, 1),
        C(requeue_refuses_misuse, 0),
        C(owner_death_marks_robust_locks_and_wakes_waiters, 1),
        C(circular_list_ends_at_its_bound, 0),
        C(robust_list_calls_and_their_access_check, 0),
#undef C
    };
    int n = sizeof(cases) / sizeof(cases[0]);
    int have_proc = proc_mounted();
    ktap_plan(n);
    for (int i = 0; i < n; i++) {
        if (!have_proc && cases[i].needs_proc)
            ktap_skip(cases[i].name, "no /proc to read the threads' states from");
        else
            ktap_result(cases[i].fn(), cases[i].name);
    }
    return ktap_status();
}
