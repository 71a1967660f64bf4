// Priority-inheritance mutexes: the order of the waiter tree, boosting along
// a chain of owners and undoing it, the depth limit and deadlock results.
// Waiters of other tasks are queued without sleeping through the proxy
// calls, the way the futex code queues them.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include "lock_double.h"

#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

namespace {

struct task_struct *task(int i)
{
    return &ltasks[i];
}

void set_prio(struct task_struct *p, int prio)
{
    p->prio = p->normal_prio = prio;
}

unsigned long word(struct rt_mutex *l)
{
    return (unsigned long)l->owner;
}

// The waiter of `p` on `l`, queued for it as the futex code would.
int block(struct rt_mutex *l, struct rt_mutex_waiter *w, struct task_struct *p)
{
    *w = {};
    RB_CLEAR_NODE(&w->tree_entry);
    RB_CLEAR_NODE(&w->pi_tree_entry);
    return rt_mutex_start_proxy_lock(l, w, p);
}

} // namespace

// Priorities first; two deadline waiters by deadline; equal ones in arrival
// order.  The owner follows the top waiter.
CASE(waiters_are_served_by_priority_then_deadline_then_arrival)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_RT_MUTEX(l);
    rt_mutex_init_proxy_locked(&l, task(0));
    static const struct {
        int prio;
        u64 deadline;
    } arrivals[] = {{120, 0}, {50, 0}, {50, 0}, {-1, 2000}, {-1, 1000}};
    static const int served[] = {5, 4, 2, 3, 1};
    struct rt_mutex_waiter w[6];
    for (int i = 0; i < 5; i++) {
        struct task_struct *p = task(i + 1);
        set_prio(p, arrivals[i].prio);
        p->dl.deadline = arrivals[i].deadline;
        KTEST_ASSERT_EQ(t, block(&l, &w[i + 1], p), 0);
    }
    KTEST_EXPECT_EQ(t, task(0)->prio, -1);
    KTEST_EXPECT_EQ(t, rt_mutex_get_top_task(task(0)), task(5));
    KTEST_EXPECT_EQ(t, rt_mutex_getprio(task(0)), -1);

    // Each release hands the lock to the top waiter, which takes it.
    run_as(task(0));
    for (int next : served) {
        KTEST_ASSERT_EQ(t, rt_mutex_next_owner(&l), task(next));
        rt_mutex_unlock(&l);
        KTEST_EXPECT_EQ(t, word(&l), RT_MUTEX_HAS_WAITERS);
        KTEST_EXPECT_EQ(t, ld.woken[ld.wakes - 1], task(next));
        run_as(task(next));
        KTEST_ASSERT_EQ(t, rt_mutex_finish_proxy_lock(&l, nullptr, &w[next]), 0);
        KTEST_EXPECT_EQ(t, task(next)->pi_blocked_on, (struct rt_mutex_waiter *)nullptr);
    }
    // The first owner lost its boost with the lock.
    KTEST_EXPECT_EQ(t, task(0)->prio, 120);
    KTEST_EXPECT_EQ(t, (unsigned long)l.owner, (unsigned long)task(1));
    rt_mutex_unlock(&l);
    KTEST_EXPECT_EQ(t, word(&l), 0ul);
    KTEST_EXPECT_EQ(t, ld.refs, 0);
}

namespace {
// T1 owns L1 and waits for L2, T2 owns L2 and waits for L3, T3 owns L3.
struct chain {
    struct rt_mutex l[3];
    struct rt_mutex_waiter w[3];
};

void build_chain(struct ktest *t, struct chain *c)
{
    for (int i = 0; i < 3; i++)
        rt_mutex_init_proxy_locked(&c->l[i], task(i + 1));
    KTEST_EXPECT_EQ(t, block(&c->l[1], &c->w[0], task(1)), 0);
    KTEST_EXPECT_EQ(t, block(&c->l[2], &c->w[1], task(2)), 0);
}
} // namespace

CASE(a_fifo_waiter_boosts_a_chain_of_three_owners_and_unlock_undoes_it)
{
    bare_thread th;
    lock_double_reset(th);
    struct chain c;
    build_chain(t, &c);
    for (int i = 1; i <= 3; i++)
        KTEST_EXPECT_EQ(t, task(i)->prio, 120);

    // A FIFO task of priority 49 (prio 50) blocks on L1.
    set_prio(task(4), 50);
    struct rt_mutex_waiter w;
    KTEST_ASSERT_EQ(t, block(&c.l[0], &w, task(4)), 0);
    for (int i = 1; i <= 3; i++)
        KTEST_EXPECT_EQ(t, task(i)->prio, 50);
    KTEST_EXPECT_EQ(t, c.w[0].prio, 50);
    KTEST_EXPECT_EQ(t, c.w[1].prio, 50);
    KTEST_EXPECT_EQ(t, ld.refs, 0);

    // T3 releases L3: its boost goes, T2 is woken for the lock.
    run_as(task(3));
    rt_mutex_unlock(&c.l[2]);
    KTEST_EXPECT_EQ(t, task(3)->prio, 120);
    KTEST_EXPECT_EQ(t, ld.woken[ld.wakes - 1], task(2));
    run_as(task(2));
    KTEST_ASSERT_EQ(t, rt_mutex_finish_proxy_lock(&c.l[2], nullptr, &c.w[1]), 0);
    // T2 still owns L2, which T1 (boosted) waits for: still boosted.
    KTEST_EXPECT_EQ(t, task(2)->prio, 50);
    rt_mutex_unlock(&c.l[2]);
    rt_mutex_unlock(&c.l[1]);
    KTEST_EXPECT_EQ(t, task(2)->prio, 120);
    KTEST_EXPECT_EQ(t, ld.refs, 0);
}

// The waiter gives up (a signal): every owner of the chain drops back.
CASE(a_waiter_that_gives_up_deboosts_the_chain)
{
    bare_thread th;
    lock_double_reset(th);
    struct chain c;
    build_chain(t, &c);
    set_prio(task(4), 50);
    struct rt_mutex_waiter w;
    KTEST_ASSERT_EQ(t, block(&c.l[0], &w, task(4)), 0);
    KTEST_EXPECT_EQ(t, task(3)->prio, 50);
    run_as(task(4));
    set_sigpending(true);
    KTEST_EXPECT_EQ(t, rt_mutex_finish_proxy_lock(&c.l[0], nullptr, &w), -EINTR);
    for (int i = 1; i <= 3; i++)
        KTEST_EXPECT_EQ(t, task(i)->prio, 120);
    KTEST_EXPECT_EQ(t, c.w[0].prio, 120);
    KTEST_EXPECT_EQ(t, task(4)->pi_blocked_on, (struct rt_mutex_waiter *)nullptr);
    // No waiter is left on L1: its has-waiters bit is gone too.
    KTEST_EXPECT_EQ(t, word(&c.l[0]), (unsigned long)task(1));
    KTEST_EXPECT_EQ(t, ld.refs, 0);
}

CASE(a_priority_change_of_a_blocked_task_travels_the_chain)
{
    bare_thread th;
    lock_double_reset(th);
    struct chain c;
    build_chain(t, &c);
    // T1 itself becomes FIFO: T2 and T3, which it waits behind, follow.
    set_prio(task(1), 30);
    rt_mutex_adjust_pi(task(1));
    KTEST_EXPECT_EQ(t, task(2)->prio, 30);
    KTEST_EXPECT_EQ(t, task(3)->prio, 30);
    set_prio(task(1), 120);
    rt_mutex_adjust_pi(task(1));
    KTEST_EXPECT_EQ(t, task(2)->prio, 120);
    KTEST_EXPECT_EQ(t, task(3)->prio, 120);

    // The top waiter of L3 drops behind another: T3 falls to the new top.
    set_prio(task(4), 70);
    struct rt_mutex_waiter w;
    KTEST_ASSERT_EQ(t, block(&c.l[2], &w, task(4)), 0);
    set_prio(task(1), 40);
    rt_mutex_adjust_pi(task(1));
    KTEST_EXPECT_EQ(t, task(3)->prio, 40);
    set_prio(task(1), 90);
    rt_mutex_adjust_pi(task(1));
    KTEST_EXPECT_EQ(t, task(2)->prio, 90);
    KTEST_EXPECT_EQ(t, task(3)->prio, 70);
    KTEST_EXPECT_EQ(t, rt_mutex_get_top_task(task(3)), task(4));
    KTEST_EXPECT_EQ(t, ld.refs, 0);
}

// A chain of five owners walked with a limit of two steps, twice with the
// same limit (one message) and once with another (a second message).
CASE(the_chain_walk_stops_at_max_lock_depth)
{
    bare_thread th;
    lock_double_reset(th);
    int saved = max_lock_depth;
    struct rt_mutex l[5];
    struct rt_mutex_waiter w[5];
    for (int i = 0; i < 5; i++)
        rt_mutex_init_proxy_locked(&l[i], task(i));
    for (int i = 0; i < 4; i++)
        KTEST_ASSERT_EQ(t, block(&l[i + 1], &w[i], task(i)), 0);
    KTEST_EXPECT_EQ(t, ld.messages, 0);

    max_lock_depth = 2;
    struct rt_mutex_waiter x;
    set_prio(task(5), 10);
    KTEST_EXPECT_EQ(t, block(&l[0], &x, task(5)), -EDEADLK);
    KTEST_EXPECT_TRUE(t, logged("Maximum lock depth 2 reached task: "));
    KTEST_EXPECT_EQ(t, ld.messages, 1);
    KTEST_EXPECT_EQ(t, task(5)->pi_blocked_on, (struct rt_mutex_waiter *)nullptr);
    KTEST_EXPECT_EQ(t, task(0)->prio, 120);
    KTEST_EXPECT_EQ(t, block(&l[0], &x, task(5)), -EDEADLK);
    KTEST_EXPECT_EQ(t, ld.messages, 1);
    max_lock_depth = 3;
    KTEST_EXPECT_EQ(t, block(&l[0], &x, task(5)), -EDEADLK);
    KTEST_EXPECT_EQ(t, ld.messages, 2);
    KTEST_EXPECT_TRUE(t, logged("Maximum lock depth 3 reached task: "));
    // Within the limit the walk reaches the end of the chain.
    max_lock_depth = 1024;
    KTEST_EXPECT_EQ(t, block(&l[0], &x, task(5)), 0);
    KTEST_EXPECT_EQ(t, task(4)->prio, 10);
    KTEST_EXPECT_EQ(t, ld.refs, 0);
    max_lock_depth = saved;
}

CASE(deadlocks_are_reported_to_the_interruptible_callers)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_RT_MUTEX(l1);
    DEFINE_RT_MUTEX(l2);
    // The caller's own lock: -EDEADLK without a sleep.
    run_as(task(1));
    KTEST_EXPECT_EQ(t, rt_mutex_lock_interruptible(&l1), 0);
    KTEST_EXPECT_EQ(t, rt_mutex_lock_interruptible(&l1), -EDEADLK);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
    KTEST_EXPECT_EQ(t, word(&l1), (unsigned long)task(1));
    // T1 waits for L2 held by T2; T2 asking for L1 closes the cycle.  T2
    // is the higher task, so the walk it starts has a boost to carry and
    // goes on until it meets T2's own lock.
    rt_mutex_init_proxy_locked(&l2, task(2));
    struct rt_mutex_waiter w;
    KTEST_ASSERT_EQ(t, block(&l2, &w, task(1)), 0);
    run_as(task(2));
    set_prio(task(2), 50);
    KTEST_EXPECT_EQ(t, rt_mutex_lock_interruptible(&l1), -EDEADLK);
    KTEST_EXPECT_EQ(t, task(1)->prio, 120);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
    KTEST_EXPECT_EQ(t, task(2)->pi_blocked_on, (struct rt_mutex_waiter *)nullptr);
    KTEST_EXPECT_EQ(t, ld.refs, 0);
}

// owner == 1: released to the woken top waiter, not yet taken.
CASE(only_a_strictly_higher_task_steals_a_reserved_lock)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_RT_MUTEX(l);
    rt_mutex_init_proxy_locked(&l, task(0));
    struct rt_mutex_waiter w;
    set_prio(task(1), 60);
    KTEST_ASSERT_EQ(t, block(&l, &w, task(1)), 0);
    run_as(task(0));
    rt_mutex_unlock(&l);
    KTEST_ASSERT_EQ(t, word(&l), RT_MUTEX_HAS_WAITERS);

    run_as(task(2));
    set_prio(task(2), 60);
    KTEST_EXPECT_EQ(t, rt_mutex_trylock(&l), 0);
    KTEST_EXPECT_EQ(t, word(&l), RT_MUTEX_HAS_WAITERS);
    set_prio(task(2), 59);
    KTEST_EXPECT_EQ(t, rt_mutex_trylock(&l), 1);
    KTEST_EXPECT_EQ(t, word(&l), (unsigned long)task(2) | RT_MUTEX_HAS_WAITERS);
    // The waiter is now the thief's: it inherits its priority.
    KTEST_EXPECT_EQ(t, rt_mutex_get_top_task(task(2)), task(1));
    rt_mutex_unlock(&l);
    run_as(task(1));
    KTEST_EXPECT_EQ(t, rt_mutex_finish_proxy_lock(&l, nullptr, &w), 0);
    rt_mutex_unlock(&l);
    KTEST_EXPECT_EQ(t, word(&l), 0ul);
}

CASE(unlock_clears_a_stale_waiters_bit)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_RT_MUTEX(l);
    rt_mutex_lock(&l);
    l.owner = (struct task_struct *)((unsigned long)task(0) | RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&l);
    KTEST_EXPECT_EQ(t, word(&l), 0ul);
    KTEST_EXPECT_EQ(t, ld.wakes, 0);
    rt_mutex_destroy(&l);
}

static const struct ktest_case rtmutex_cases[] = {
    KTEST_CASE(waiters_are_served_by_priority_then_deadline_then_arrival),
    KTEST_CASE(a_fifo_waiter_boosts_a_chain_of_three_owners_and_unlock_undoes_it),
    KTEST_CASE(a_waiter_that_gives_up_deboosts_the_chain),
    KTEST_CASE(a_priority_change_of_a_blocked_task_travels_the_chain),
    KTEST_CASE(the_chain_walk_stops_at_max_lock_depth),
    KTEST_CASE(deadlocks_are_reported_to_the_interruptible_callers),
    KTEST_CASE(only_a_strictly_higher_task_steals_a_reserved_lock),
    KTEST_CASE(unlock_clears_a_stale_waiters_bit),
    {},
};
KTEST_SUITE(rtmutex, rtmutex_cases);
