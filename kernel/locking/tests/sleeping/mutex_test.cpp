// Mutex owner-word states through the fast and slow paths, the hand-off to
// the head waiter, signals, and the wound-wait results, with the other tasks
// played by the stand-in scheduler's script.
#include <karvo/atomic.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mutex.h>
#include <karvo/sched.h>
#include <karvo/ww_mutex.h>
#include "lock_double.h"

#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

namespace {

unsigned long word(struct mutex *m)
{
    return (unsigned long)atomic_read(&m->owner);
}

unsigned long as_word(struct task_struct *p)
{
    return (unsigned long)p;
}

struct task_struct *const A = &ltasks[1];
struct task_struct *const B = &ltasks[2];
struct task_struct *const C = &ltasks[3];

void do_unlock(void *m) __no_thread_safety_analysis
{
    mutex_unlock(static_cast<struct mutex *>(m));
}

void do_trylock(void *m) __no_thread_safety_analysis
{
    (void)mutex_trylock(static_cast<struct mutex *>(m));
}

// The owner word seen right after a step, for the cases to check.
unsigned long seen_after_unlock;
void do_unlock_and_look(void *m) __no_thread_safety_analysis
{
    auto *lock = static_cast<struct mutex *>(m);
    mutex_unlock(lock);
    seen_after_unlock = word(lock);
}

void unlock_then_c_takes(void *m)
{
    do_unlock(m);
    run_as(C);
    do_trylock(m);
}

} // namespace

CASE(uncontended_lock_and_unlock_leave_the_word_clear)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_MUTEX(m);
    run_as(A);
    mutex_lock(&m);
    KTEST_EXPECT_EQ(t, word(&m), as_word(A));
    KTEST_EXPECT_TRUE(t, mutex_is_locked(&m));
    KTEST_EXPECT_EQ(t, mutex_trylock(&m), 0);
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, word(&m), 0ul);
    KTEST_EXPECT_TRUE(t, list_empty(&m.wait_list));
    KTEST_EXPECT_EQ(t, mutex_trylock(&m), 1);
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, word(&m), 0ul);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
}

CASE(a_release_wakes_the_sleeper_which_takes_the_lock_and_clears_the_flags)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_MUTEX(m);
    run_as(A);
    mutex_lock(&m);
    add_step(A, do_unlock_and_look, &m);
    run_as(B);
    mutex_lock(&m);
    KTEST_EXPECT_EQ(t, ld.sleeps, 1);
    KTEST_ASSERT_EQ(t, ld.wakes, 1);
    KTEST_EXPECT_EQ(t, ld.woken[0], B);
    // Freed with the waiters bit kept for the woken task's retry.
    KTEST_EXPECT_EQ(t, seen_after_unlock, (unsigned long)MUTEX_FLAG_WAITERS);
    KTEST_EXPECT_EQ(t, word(&m), as_word(B));
    KTEST_EXPECT_TRUE(t, list_empty(&m.wait_list));
    KTEST_EXPECT_EQ(t, ld.refs, 0);
    KTEST_EXPECT_EQ(t, B->state, (long)STATE_RUNNING);
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, word(&m), 0ul);
}

// B sleeps; A releases and C slips in before B runs.  B, now woken and at
// the head, sets the hand-off bit; C's release makes B the owner directly.
CASE(the_hand_off_bit_makes_the_head_waiter_the_owner)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_MUTEX(m);
    run_as(A);
    mutex_lock(&m);
    add_step(A, unlock_then_c_takes, &m);
    add_step(C, do_unlock_and_look, &m);
    run_as(B);
    mutex_lock(&m);
    KTEST_EXPECT_EQ(t, ld.sleeps, 2);
    KTEST_EXPECT_EQ(t, ld.wakes, 2);
    KTEST_EXPECT_EQ(t, seen_after_unlock, as_word(B) | MUTEX_FLAG_WAITERS);
    KTEST_EXPECT_EQ(t, word(&m), as_word(B));
    KTEST_EXPECT_EQ(t, ld.refs, 0);
    mutex_unlock(&m);
}

CASE(trylock_on_a_free_lock_keeps_the_flag_bits)
{
    bare_thread th;
    lock_double_reset(th);
    static const unsigned long flag_rows[] = {MUTEX_FLAG_WAITERS, MUTEX_FLAG_HANDOFF, MUTEX_FLAGS};
    for (unsigned long flags : flag_rows) {
        DEFINE_MUTEX(m);
        atomic_set(&m.owner, (int)flags);
        KTEST_EXPECT_EQ(t, mutex_trylock(&m), 1);
        KTEST_EXPECT_EQ(t, word(&m), as_word(&ltasks[0]) | flags);
        // A held lock is refused, flags or not.
        run_as(A);
        KTEST_EXPECT_EQ(t, mutex_trylock(&m), 0);
        run_as(&ltasks[0]);
    }
}

CASE(interruptible_and_killable_locks_with_signals)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_MUTEX(m);
    // Free: taken whatever is pending.
    set_sigpending(true);
    KTEST_EXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
    mutex_unlock(&m);
    // Held: queued, unqueued, -EINTR without a sleep; the flags stay.
    run_as(A);
    mutex_lock(&m);
    run_as(B);
    KTEST_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&m.wait_list));
    KTEST_EXPECT_EQ(t, word(&m), as_word(A) | MUTEX_FLAG_WAITERS);
    KTEST_EXPECT_EQ(t, B->state, (long)STATE_RUNNING);
    // Killable: SIGKILL ends the wait at once.
    ld.fatal = 1;
    KTEST_EXPECT_EQ(t, mutex_lock_killable(&m), -EINTR);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
    // Another signal does not; the holder's release ends the wait.
    ld.fatal = 0;
    add_step(A, do_unlock, &m);
    KTEST_EXPECT_EQ(t, mutex_lock_killable(&m), 0);
    KTEST_EXPECT_EQ(t, ld.sleeps, 1);
    KTEST_EXPECT_EQ(t, word(&m), as_word(B));
    // The release after the stale waiters bit wakes nobody.
    mutex_unlock(&m);
    KTEST_EXPECT_EQ(t, word(&m), 0ul);
    KTEST_EXPECT_EQ(t, ld.wakes, 1);
}

CASE(atomic_dec_and_mutex_lock_takes_the_lock_only_for_the_last_count)
{
    bare_thread th;
    lock_double_reset(th);
    static const struct {
        int count;
        int want;
        int after;
        bool held;
    } rows[] = {{3, 0, 2, false}, {2, 0, 1, false}, {1, 1, 0, true}};
    for (const auto &row : rows) {
        DEFINE_MUTEX(m);
        atomic_t c = ATOMIC_INIT(row.count);
        KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&c, &m), row.want);
        KTEST_EXPECT_EQ(t, atomic_read(&c), row.after);
        KTEST_EXPECT_EQ(t, word(&m), row.held ? as_word(&ltasks[0]) : 0ul);
        if (row.held)
            mutex_unlock(&m);
    }
}

namespace {
void ww_unlock_step(void *arg)
{
    ww_mutex_unlock(static_cast<struct ww_mutex *>(arg));
}
} // namespace

CASE(wound_wait_results)
{
    bare_thread th;
    lock_double_reset(th);
    DEFINE_WW_CLASS(cls);
    DEFINE_WW_MUTEX(l1);
    DEFINE_WW_MUTEX(l2);
    struct ww_context old_ctx, young_ctx;
    ww_acquire_init(&old_ctx, &cls);
    ww_acquire_init(&young_ctx, &cls);
    KTEST_ASSERT_LT(t, (s32)(old_ctx.stamp - young_ctx.stamp), 0);

    run_as(A);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &old_ctx), 0);
    KTEST_EXPECT_EQ(t, l2.ctx, &old_ctx);
    KTEST_EXPECT_EQ(t, old_ctx.acquired, 1u);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &old_ctx), -EALREADY);
    KTEST_EXPECT_EQ(t, old_ctx.acquired, 1u);

    // The young context holds l1 and wants l2 from the old one: back off.
    run_as(B);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l1, &young_ctx), 0);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &young_ctx), -EDEADLK);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock_interruptible(&l2, &young_ctx), -EDEADLK);
    KTEST_EXPECT_EQ(t, ld.sleeps, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&l2.base.wait_list));
    KTEST_EXPECT_EQ(t, young_ctx.acquired, 1u);

    // Holding nothing it waits, and gets l2 when the old context lets go.
    ww_mutex_unlock(&l1);
    KTEST_EXPECT_EQ(t, young_ctx.acquired, 0u);
    KTEST_EXPECT_NULL(t, l1.ctx);
    add_step(A, ww_unlock_step, &l2);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &young_ctx), 0);
    KTEST_EXPECT_EQ(t, ld.sleeps, 1);
    KTEST_EXPECT_EQ(t, l2.ctx, &young_ctx);
    KTEST_EXPECT_EQ(t, young_ctx.acquired, 1u);
    KTEST_EXPECT_EQ(t, old_ctx.acquired, 0u);

    // The old context holding l1 waits for l2 rather than back off.
    run_as(A);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l1, &old_ctx), 0);
    add_step(B, ww_unlock_step, &l2);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l2, &old_ctx), 0);
    KTEST_EXPECT_EQ(t, ld.sleeps, 2);
    KTEST_EXPECT_EQ(t, old_ctx.acquired, 2u);
    // A signal for the interruptible form comes before the back-off test.
    run_as(B);
    DEFINE_WW_MUTEX(l3);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l3, &young_ctx), 0);
    set_sigpending(true);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock_interruptible(&l1, &young_ctx), -EINTR);
    KTEST_EXPECT_EQ(t, __ww_mutex_lock(&l1, &young_ctx), -EDEADLK);
    set_sigpending(false);
    ww_mutex_unlock(&l3);
    run_as(A);
    ww_mutex_unlock(&l2);
    ww_mutex_unlock(&l1);
    KTEST_EXPECT_EQ(t, old_ctx.acquired, 0u);
    KTEST_EXPECT_EQ(t, word(&l1.base) & ~(unsigned long)MUTEX_FLAGS, 0ul);
    KTEST_EXPECT_EQ(t, word(&l2.base) & ~(unsigned long)MUTEX_FLAGS, 0ul);
}

static const struct ktest_case mutex_cases[] = {
    KTEST_CASE(uncontended_lock_and_unlock_leave_the_word_clear),
    KTEST_CASE(a_release_wakes_the_sleeper_which_takes_the_lock_and_clears_the_flags),
    KTEST_CASE(the_hand_off_bit_makes_the_head_waiter_the_owner),
    KTEST_CASE(trylock_on_a_free_lock_keeps_the_flag_bits),
    KTEST_CASE(interruptible_and_killable_locks_with_signals),
    KTEST_CASE(atomic_dec_and_mutex_lock_takes_the_lock_only_for_the_last_count),
    KTEST_CASE(wound_wait_results),
    {},
};
KTEST_SUITE(mutex, mutex_cases);
