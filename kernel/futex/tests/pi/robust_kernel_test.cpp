// Robust lists and timed priority-inheritance waits in the booted kernel.
// The robust-list walk runs in a kernel thread with an address space of its
// own, on lists laid out in user memory there, so every read and write of
// the walk goes through the user-access paths a dying program's would.
#include <asm/uaccess.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/pid.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/timekeeping.h>
#include "../../../../mm/tests/kernel/own_mm.h"
#include "../../../sched/tests/board/kworker.h"
#include "../../pi.h"

extern "C" long SyS_wait4(int pid, int __user *stat_addr, int options, void __user *ru);

namespace {

// The body runs in a child with an address space of its own, passing for a
// process; the child is reaped here, so no other suite's wait finds it.
void in_own_mm(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm))
{
    struct karvo::test::mm_run r;
    r.body = body;
    r.t = t;
    r.as_process = true;
    init_completion(&r.done);
    long pid = kernel_thread(karvo::test::run_in_own_mm, &r, SIGCHLD);
    KTEST_ASSERT_TRUE(t, pid > 0);
    wait_for_completion(&r.done);
    int status;
    KTEST_EXPECT_EQ(t, SyS_wait4((int)pid, (int __user *)&status, 0, nullptr), pid);
}

constexpr unsigned long kMs = 1000000;

unsigned long map_pages(unsigned long n)
{
    return vm_mmap(nullptr, 0, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

u32 peek(unsigned long addr)
{
    u32 v = 0xdeadbeef;
    if (get_user(v, (u32 __user *)addr))
        return 0xdeadbeef;
    return v;
}

bool poke(unsigned long addr, u32 v)
{
    return put_user(v, (u32 __user *)addr) == 0;
}

// A dead owner's word loses its thread id and gains the owner-died bit;
// the waiters bit stays.  Words it does not own and words it cannot reach
// are left alone.
void death_body(struct ktest *t, struct mm_struct *)
{
    unsigned long page = map_pages(1);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(page));
    u32 me = (u32)task_pid_vnr(current);
    enum holder { NONE, SELF, OTHER };
    static const struct {
        const char *what;
        holder before;
        u32 before_bits;
        int pi;
        holder after;
        u32 after_bits;
    } cases[] = {
        {"held", SELF, 0, 0, NONE, FUTEX_OWNER_DIED},
        {"held with waiters", SELF, FUTEX_WAITERS, 0, NONE, FUTEX_WAITERS | FUTEX_OWNER_DIED},
        {"held PI with waiters", SELF, FUTEX_WAITERS, 1, NONE, FUTEX_WAITERS | FUTEX_OWNER_DIED},
        {"held after a take-over", SELF, FUTEX_OWNER_DIED, 0, NONE, FUTEX_OWNER_DIED},
        {"another's", OTHER, FUTEX_WAITERS, 0, OTHER, FUTEX_WAITERS},
        {"free with a dead owner", NONE, FUTEX_OWNER_DIED, 0, NONE, FUTEX_OWNER_DIED},
    };
    auto tid = [me](holder h) { return h == SELF ? me : h == OTHER ? me + 1 : 0u; };
    for (const auto &c : cases) {
        KTEST_ASSERT_TRUE(t, poke(page, tid(c.before) | c.before_bits));
        int ret = handle_futex_death((u32 __user *)page, current, c.pi);
        if (ret != 0 || peek(page) != (tid(c.after) | c.after_bits))
            KTEST_FAIL(t, c.what);
    }
    // An unmapped word: the walk must stop.
    KTEST_EXPECT_EQ(t, vm_munmap(page, PAGE_SIZE), 0);
    KTEST_EXPECT_EQ(t, handle_futex_death((u32 __user *)page, current, 0), -1);
}

void a_dead_owners_words_are_marked(struct ktest *t)
{
    in_own_mm(t, death_body);
}

// Entries of eight bytes: the link word, then the futex word.
struct layout {
    unsigned long base;
    unsigned long head;
    unsigned long entry(unsigned i) const { return base + 16 + 8 * i; }
};

bool write_head(unsigned long head, unsigned long first, long offset, unsigned long pending)
{
    return poke(head, (u32)first) && poke(head + 4, (u32)offset) && poke(head + 8, (u32)pending);
}

// A list that never comes back to its head is walked for 2048 entries and
// no more, and the pending entry is still handled after that.
void bound_body(struct ktest *t, struct mm_struct *)
{
    const unsigned n = ROBUST_LIST_LIMIT + 2;
    unsigned long pages = (16 + 8 * (n + 1) + PAGE_SIZE - 1) / PAGE_SIZE;
    struct layout l = {map_pages(pages), 0};
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(l.base));
    l.head = l.base;
    u32 me = (u32)task_pid_vnr(current);
    for (unsigned i = 0; i < n; i++) {
        // The last entry links back to the first, not to the head.
        unsigned long next = i + 1 < n ? l.entry(i + 1) : l.entry(0);
        KTEST_ASSERT_TRUE(t, poke(l.entry(i), (u32)next) && poke(l.entry(i) + 4, me));
    }
    unsigned long pending = l.entry(n);
    KTEST_ASSERT_TRUE(t, poke(pending, 0) && poke(pending + 4, me));
    KTEST_ASSERT_TRUE(t, write_head(l.head, l.entry(0), 4, pending));

    current->robust_list = (struct robust_list_head __user *)l.head;
    exit_robust_list(current);
    current->robust_list = nullptr;

    unsigned marked = 0;
    for (unsigned i = 0; i < n; i++)
        marked += peek(l.entry(i) + 4) == FUTEX_OWNER_DIED;
    KTEST_EXPECT_EQ(t, marked, (unsigned)ROBUST_LIST_LIMIT);
    KTEST_EXPECT_EQ(t, peek(l.entry(ROBUST_LIST_LIMIT) + 4), me);
    KTEST_EXPECT_EQ(t, peek(pending + 4), FUTEX_OWNER_DIED);
}

void a_list_that_does_not_end_stops_at_its_bound(struct ktest *t)
{
    in_own_mm(t, bound_body);
}

// The link word of an entry cannot be read: that entry is still handled
// (its futex word is elsewhere), then the walk ends, pending entry and
// all.  Entries flagged PI are marked the same way, without a wake-up.
void fault_body(struct ktest *t, struct mm_struct *)
{
    unsigned long base = map_pages(2);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(base));
    unsigned long hole = base + PAGE_SIZE;
    KTEST_ASSERT_EQ(t, vm_munmap(hole, PAGE_SIZE), 0);
    u32 me = (u32)task_pid_vnr(current);
    // Futex words sit 64 bytes before their links.
    const long offset = -64;
    unsigned long head = base, first = base + 1024, second = hole, pending = base + 2048;
    KTEST_ASSERT_TRUE(t, poke(first, (u32)(second | 1)) && poke(first + offset, me));
    KTEST_ASSERT_TRUE(t, poke(second + offset, me | FUTEX_WAITERS));
    KTEST_ASSERT_TRUE(t, poke(pending + offset, me));
    KTEST_ASSERT_TRUE(t, write_head(head, first, offset, pending));

    current->robust_list = (struct robust_list_head __user *)head;
    exit_robust_list(current);
    current->robust_list = nullptr;

    KTEST_EXPECT_EQ(t, peek(first + offset), FUTEX_OWNER_DIED);
    KTEST_EXPECT_EQ(t, peek(second + offset), FUTEX_WAITERS | FUTEX_OWNER_DIED);
    KTEST_EXPECT_EQ(t, peek(pending + offset), me);

    // A head that cannot be read ends everything before it starts.
    current->robust_list = (struct robust_list_head __user *)hole;
    exit_robust_list(current);
    current->robust_list = nullptr;
    KTEST_EXPECT_EQ(t, peek(pending + offset), me);
}

void a_fault_ends_the_walk_silently(struct ktest *t)
{
    in_own_mm(t, fault_body);
}

// ---- a timed priority-inheritance wait ------------------------------------

struct timed_probe {
    struct rt_mutex *lock;
    ktime_t waited;
    int rt_priority;
};

int timed_locker(void *arg)
{
    auto *p = static_cast<struct timed_probe *>(arg);
    struct sched_param sp = {p->rt_priority};
    if (sched_setscheduler_nocheck(current, SCHED_FIFO, &sp))
        return -1000;
    struct hrtimer_sleeper to;
    hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(&to, current);
    ktime_t start = ktime_get();
    hrtimer_set_expires(&to.timer, start + 200 * kMs);
    int ret = rt_mutex_timed_lock(p->lock, &to);
    p->waited = ktime_get() - start;
    return ret;
}

int idle_owner(void *)
{
    return 0;
}

// A real-time waiter raises the owner to its priority while it waits, and
// when its time runs out the owner drops back.
void a_timed_waiter_boosts_until_it_times_out(struct ktest *t) __no_thread_safety_analysis
{
    if (!kworkers_available(t))
        return;
    if (!sched_setscheduler_nocheck) {
        ktest_skip(t, "the scheduling policies are not in this image yet");
        return;
    }
    struct kworker owner, waiter;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &owner, idle_owner, nullptr, "ktest-pi-owner"));
    wait_for_completion(&owner.done);
    KTEST_EXPECT_EQ(t, owner.task->prio, 120);

    DEFINE_RT_MUTEX(l);
    rt_mutex_init_proxy_locked(&l, owner.task);
    struct timed_probe p = {&l, 0, 49};
    KTEST_ASSERT_TRUE(t, kworker_start(t, &waiter, timed_locker, &p, "ktest-pi-timed"));
    KTEST_EXPECT_TRUE(t, yield_until([&] { return READ_ONCE(owner.task->prio) == 50; }));

    KTEST_EXPECT_EQ(t, kworker_finish(&waiter), -ETIMEDOUT);
    KTEST_EXPECT_GE(t, p.waited, (ktime_t)(200 * kMs));
    KTEST_EXPECT_LT(t, p.waited, (ktime_t)(2000 * kMs));
    KTEST_EXPECT_EQ(t, owner.task->prio, 120);
    // The waiter left no trace: the owner holds the lock alone.
    KTEST_EXPECT_EQ(t, (unsigned long)l.owner, (unsigned long)owner.task);
    KTEST_EXPECT_NULL(t, rt_mutex_get_top_task(owner.task));
    rt_mutex_proxy_unlock(&l, owner.task);
    KTEST_EXPECT_EQ(t, (unsigned long)l.owner, 0ul);
    // Its function has returned already (the wait above): only stop it.
    (void)kthread_stop(owner.task);
}

const struct ktest_case robust_cases[] = {
    KTEST_CASE(a_dead_owners_words_are_marked),
    KTEST_CASE(a_list_that_does_not_end_stops_at_its_bound),
    KTEST_CASE(a_fault_ends_the_walk_silently),
    KTEST_CASE(a_timed_waiter_boosts_until_it_times_out),
    {},
};

} // namespace

KTEST_SUITE(futex_robust, robust_cases);
