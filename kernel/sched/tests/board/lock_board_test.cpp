// Mutexes and priority-inheritance mutexes in the booted kernel, contended
// by real kernel threads on the real scheduler.
#include <asm/barrier.h>
#include <karvo/atomic.h>
#include <karvo/completion.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mutex.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/ww_mutex.h>
#include "kworker.h"

namespace {

unsigned long owner_word(struct mutex *m)
{
    return (unsigned long)atomic_read(&m->owner);
}

// ---- mutexes ---------------------------------------------------------------

struct mutex_probe {
    struct mutex *m;
    int got;
    int sigpending; // ask with a signal pending
};

int mutex_taker(void *arg) __no_thread_safety_analysis
{
    auto *p = static_cast<struct mutex_probe *>(arg);
    if (p->sigpending)
        set_sigpending(current, true);
    int ret = mutex_lock_interruptible(p->m);
    set_sigpending(current, false);
    if (ret)
        return ret;
    WRITE_ONCE(p->got, 1);
    mutex_unlock(p->m);
    return 0;
}

// The sleeper is woken by a release but the case takes the lock again
// first; the sleeper, now woken at the head, asks for the hand-off, and the
// next release makes it the owner before it even runs.
void the_hand_off_bit_makes_the_head_waiter_the_owner(struct ktest *t) __no_thread_safety_analysis
{
    if (!kworkers_available(t))
        return;
    DEFINE_MUTEX(m);
    struct mutex_probe p = {&m, 0, 0};
    mutex_lock(&m);
    struct kworker w;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &w, mutex_taker, &p, "ktest-mutex"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(w.task); }));
    KTEST_EXPECT_EQ(t, owner_word(&m), (unsigned long)current | MUTEX_FLAG_WAITERS);

    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, owner_word(&m), (unsigned long)MUTEX_FLAG_WAITERS);
    // Free with its flags: trylock takes it and keeps them.
    KTEST_ASSERT_EQ(t, mutex_trylock(&m), 1);
    KTEST_EXPECT_EQ(t, owner_word(&m), (unsigned long)current | MUTEX_FLAG_WAITERS);

    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(w.task) && (owner_word(&m) & MUTEX_FLAG_HANDOFF); }));
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, __mutex_owner(&m), w.task);
    KTEST_EXPECT_EQ(t, p.got, 0);
    KTEST_EXPECT_EQ(t, kworker_finish(&w), 0);
    KTEST_EXPECT_EQ(t, p.got, 1);
    KTEST_EXPECT_EQ(t, owner_word(&m), 0ul);
}

void mutex_lock_interruptible_with_a_signal_pending(struct ktest *t) __no_thread_safety_analysis
{
    if (!kworkers_available(t))
        return;
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    struct mutex_probe sig = {&m, 0, 1};
    struct mutex_probe plain = {&m, 0, 0};
    struct kworker ws, wp;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &ws, mutex_taker, &sig, "ktest-mutex-sig"));
    KTEST_EXPECT_EQ(t, kworker_finish(&ws), -EINTR);
    KTEST_EXPECT_EQ(t, __mutex_owner(&m), current);
    KTEST_EXPECT_TRUE(t, list_empty(&m.wait_list));
    KTEST_ASSERT_TRUE(t, kworker_start(t, &wp, mutex_taker, &plain, "ktest-mutex"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(wp.task); }));
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, kworker_finish(&wp), 0);
    KTEST_EXPECT_EQ(t, plain.got, 1);
    KTEST_EXPECT_EQ(t, owner_word(&m), 0ul);
}

void atomic_dec_and_mutex_lock_for_the_last_reference(struct ktest *t) __no_thread_safety_analysis
{
    DEFINE_MUTEX(m);
    atomic_t refs = ATOMIC_INIT(2);
    KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&refs, &m), 0);
    KTEST_EXPECT_FALSE(t, mutex_is_locked(&m));
    KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&refs, &m), 1);
    KTEST_EXPECT_EQ(t, __mutex_owner(&m), current);
    KTEST_EXPECT_EQ(t, atomic_read(&refs), 0);
    mutex_unlock(&m);
}

// ---- wound-wait ------------------------------------------------------------

struct ww_probe {
    struct ww_class *cls;
    struct ww_mutex *lock;
    struct completion held;
    struct completion release;
};

int ww_old_holder(void *arg)
{
    auto *p = static_cast<struct ww_probe *>(arg);
    struct ww_context ctx;
    ww_acquire_init(&ctx, p->cls);
    int ret = __ww_mutex_lock(p->lock, &ctx);
    complete(&p->held);
    wait_for_completion(&p->release);
    ww_mutex_unlock(p->lock);
    return ret;
}

void wound_wait_results_between_two_contexts(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    DEFINE_WW_CLASS(cls);
    DEFINE_WW_MUTEX(l1);
    DEFINE_WW_MUTEX(l2);
    struct ww_probe p;
    p.cls = &cls;
    p.lock = &l2;
    init_completion(&p.held);
    init_completion(&p.release);
    struct kworker old;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &old, ww_old_holder, &p, "ktest-ww"));
    wait_for_completion(&p.held);

    struct ww_context young;
    ww_acquire_init(&young, &cls);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l1, &young), 0);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l1, &young), -EALREADY);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &young), -EDEADLK);
    // Backed off and holding nothing, the young context waits its turn.
    ww_mutex_unlock(&l1);
    complete(&p.release);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &young), 0);
    KTEST_EXPECT_EQ(t, young.acquired, 1u);
    ww_mutex_unlock(&l2);
    KTEST_EXPECT_EQ(t, kworker_finish(&old), 0);
}

// ---- priority inheritance ----------------------------------------------------

// Link i owns lock i, then (but for the last) waits for lock i + 1; the last
// holds its lock until the case releases it.  Each notes its priority once
// it has let go of everything.
struct pi_chain {
    int n;
    struct rt_mutex locks[4];
    struct completion ready[4];
    struct completion release;
    int prio_after[4];
};

struct pi_link {
    struct pi_chain *c;
    int i;
};

int pi_link_thread(void *arg)
{
    auto *l = static_cast<struct pi_link *>(arg);
    struct pi_chain *c = l->c;
    rt_mutex_lock(&c->locks[l->i]);
    complete(&c->ready[l->i]);
    if (l->i + 1 < c->n) {
        rt_mutex_lock(&c->locks[l->i + 1]);
        rt_mutex_unlock(&c->locks[l->i + 1]);
    } else {
        wait_for_completion(&c->release);
    }
    rt_mutex_unlock(&c->locks[l->i]);
    c->prio_after[l->i] = current->prio;
    return 0;
}

struct pi_top {
    struct rt_mutex *lock;
    int result;
};

// A FIFO task of priority 49: effective priority 50.
int pi_fifo_waiter(void *arg)
{
    auto *p = static_cast<struct pi_top *>(arg);
    struct sched_param param = {49};
    int ret = sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
    if (ret)
        return ret;
    p->result = rt_mutex_lock_interruptible(p->lock);
    if (!p->result)
        rt_mutex_unlock(p->lock);
    return 0;
}

// The links start from the last, each once the previous one is asleep on
// the lock it waits for.
bool build_pi_chain(struct ktest *t, struct pi_chain *c, struct pi_link *links, struct kworker *w, int n)
{
    c->n = n;
    init_completion(&c->release);
    for (int i = 0; i < n; i++) {
        rt_mutex_init(&c->locks[i]);
        init_completion(&c->ready[i]);
        c->prio_after[i] = -1000;
    }
    for (int i = n - 1; i >= 0; i--) {
        links[i] = {c, i};
        if (!kworker_start(t, &w[i], pi_link_thread, &links[i], "ktest-pi"))
            return false;
        wait_for_completion(&c->ready[i]);
        if (!yield_until([&] { return task_asleep(w[i].task); }))
            return false;
    }
    return true;
}

bool sched_calls_available(struct ktest *t)
{
    if (sched_setscheduler_nocheck)
        return true;
    ktest_skip(t, "the scheduling policies are not in this image yet");
    return false;
}

void a_fifo_waiter_boosts_a_chain_of_three_fair_owners(struct ktest *t)
{
    if (!kworkers_available(t) || !sched_calls_available(t))
        return;
    struct pi_chain c;
    struct pi_link links[3];
    struct kworker w[3];
    KTEST_ASSERT_TRUE(t, build_pi_chain(t, &c, links, w, 3));
    for (auto &k : w)
        KTEST_EXPECT_EQ(t, k.task->prio, 120);

    struct pi_top top = {&c.locks[0], -1};
    struct kworker fifo;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &fifo, pi_fifo_waiter, &top, "ktest-pi-fifo"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(fifo.task) && fifo.task->prio == 50; }));
    for (auto &k : w)
        KTEST_EXPECT_EQ(t, k.task->prio, 50);

    // The last owner lets go: the chain unwinds and every boost is undone.
    complete(&c.release);
    KTEST_EXPECT_EQ(t, kworker_finish(&fifo), 0);
    KTEST_EXPECT_EQ(t, top.result, 0);
    for (int i = 0; i < 3; i++) {
        KTEST_EXPECT_EQ(t, kworker_finish(&w[i]), 0);
        KTEST_EXPECT_EQ(t, c.prio_after[i], 120);
    }
}

void the_chain_walk_stops_at_max_lock_depth(struct ktest *t)
{
    if (!kworkers_available(t) || !sched_calls_available(t))
        return;
    struct pi_chain c;
    struct pi_link links[3];
    struct kworker w[3];
    KTEST_ASSERT_TRUE(t, build_pi_chain(t, &c, links, w, 3));

    int saved = max_lock_depth;
    max_lock_depth = 1;
    struct pi_top top = {&c.locks[0], -1};
    struct kworker fifo;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &fifo, pi_fifo_waiter, &top, "ktest-pi-deep"));
    KTEST_EXPECT_EQ(t, kworker_finish(&fifo), 0);
    max_lock_depth = saved;
    KTEST_EXPECT_EQ(t, top.result, -EDEADLK);
    // The walk went one step, to the second owner, and was undone; the
    // third was never reached.
    for (auto &k : w)
        KTEST_EXPECT_EQ(t, k.task->prio, 120);
    KTEST_EXPECT_EQ(t, rt_mutex_get_top_task(w[0].task), (struct task_struct *)nullptr);

    complete(&c.release);
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_EQ(t, kworker_finish(&w[i]), 0);
}

// The deadlocked task never comes back: its lock and flag live on.
DEFINE_RT_MUTEX(self_lock);
int self_locker_returned;

int self_locker(void *arg)
{
    rt_mutex_lock(&self_lock);
    rt_mutex_lock(&self_lock);
    WRITE_ONCE(self_locker_returned, 1);
    return 0;
}

// rt_mutex_lock has no result: taking a lock it holds, the task reports the
// deadlock and stays blocked, even when something wakes it.
void rt_mutex_lock_on_its_own_lock_stays_blocked(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct kworker w;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &w, self_locker, nullptr, "ktest-deadlock"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(w.task); }));
    KTEST_EXPECT_EQ(t, READ_ONCE(w.task->state), (long)STATE_UNINTERRUPTIBLE);
    wake_up_process(w.task);
    KTEST_EXPECT_TRUE(t, yield_until([&] { return task_asleep(w.task); }));
    KTEST_EXPECT_EQ(t, READ_ONCE(self_locker_returned), 0);
    KTEST_EXPECT_EQ(t, (unsigned long)READ_ONCE(self_lock.owner) & ~RT_MUTEX_HAS_WAITERS,
                    (unsigned long)w.task);
}

const struct ktest_case lock_board_cases[] = {
    KTEST_CASE(the_hand_off_bit_makes_the_head_waiter_the_owner),
    KTEST_CASE(mutex_lock_interruptible_with_a_signal_pending),
    KTEST_CASE(atomic_dec_and_mutex_lock_for_the_last_reference),
    KTEST_CASE(wound_wait_results_between_two_contexts),
    KTEST_CASE(a_fifo_waiter_boosts_a_chain_of_three_fair_owners),
    KTEST_CASE(the_chain_walk_stops_at_max_lock_depth),
    KTEST_CASE(rt_mutex_lock_on_its_own_lock_stays_blocked),
    {},
};

} // namespace

KTEST_SUITE(lock_board, lock_board_cases);
