// Completions and simple wait queues against the stand-in scheduler: the
// count of signals, who wakes and in which order, signals and time-outs.
#include <karvo/completion.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/swait.h>
#include "sched_double.h"

// Each case becomes a static ktest function of `t`, and the thread-safety analysis is switched off
// for the case bodies.
#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

namespace {

// A waiter of another task, queued as wait_for_common queues its own.
void queue_waiter(struct completion *x, struct wait_queue_entry *w, struct task_struct *p)
{
    init_waitqueue_entry(w, p);
    // The exclusive flag lets each complete() stop after one waiter. The tail insert keeps the
    // queue oldest-first, which the order check of the second case relies on.
    w->flags = WAIT_FLAG_EXCLUSIVE;
    p->state = STATE_UNINTERRUPTIBLE;
    // The entry goes onto the completion's own wait list under that list's lock.
    spin_lock_irq(&x->wait.lock);
    __add_wait_queue_entry_tail(&x->wait, w);
    spin_unlock_irq(&x->wait.lock);
}

// These callbacks fit sd.while_asleep. schedule() runs them once while the current task sleeps, so
// they act as another task signalling meanwhile.
void do_complete(void *arg)
{
    complete(static_cast<struct completion *>(arg));
}

void do_complete_all(void *arg)
{
    complete_all(static_cast<struct completion *>(arg));
}

} // namespace

CASE(complete_before_the_wait_returns_the_full_time_out)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_COMPLETION(c);
    // The signal is already there before any wait starts.
    complete(&c);
    // No sleep happens, so the whole 250 comes back rather than what a sleep would leave.
    KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 250), 250ul);
    KTEST_EXPECT_EQ(t, c.done, 0u);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
}

CASE(one_complete_wakes_the_oldest_waiter_only)
{
    bare_thread th;
    sched_double_reset(th);
    struct completion c;
    init_completion(&c);
    struct wait_queue_entry w[3];
    // Queued in the order tasks[1], tasks[2], tasks[3]; tasks[0] stays current and never waits.
    for (int i = 0; i < 3; i++)
        queue_waiter(&c, &w[i], &tasks[i + 1]);
    for (int i = 0; i < 3; i++) {
        complete(&c);
        // The assert stops the case before woken[i] is read if a wake-up went missing.
        KTEST_ASSERT_EQ(t, sd.wakes, i + 1);
        KTEST_EXPECT_EQ(t, sd.woken[i], &tasks[i + 1]);
        // A woken waiter is still queued until it runs; a second complete
        // passes over it because it is running.
        KTEST_EXPECT_EQ(t, tasks[i + 1].state, (long)STATE_RUNNING);
    }
    // Every complete() counts one signal even when it wakes someone. The three woken waiters have
    // not run yet, so all three signals are still there for them.
    KTEST_EXPECT_EQ(t, c.done, 3u);
}

CASE(complete_all_wakes_everyone_and_later_waits_pass)
{
    bare_thread th;
    sched_double_reset(th);
    struct completion c;
    init_completion(&c);
    struct wait_queue_entry other;
    // tasks[1] waits beside the current task, so complete_all must wake two tasks.
    queue_waiter(&c, &other, &tasks[1]);
    // The current task sleeps; complete_all comes meanwhile.
    sd.while_asleep = do_complete_all;
    sd.arg = &c;
    wait_for_completion(&c);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    // The two wake-ups are tasks[1] and the sleeping current task tasks[0].
    KTEST_EXPECT_EQ(t, sd.wakes, 2);
    KTEST_EXPECT_EQ(t, tasks[1].state, (long)STATE_RUNNING);
    // After complete_all, later waits pass without sleeping, so sleeps stays at 1.
    wait_for_completion(&c);
    wait_for_completion(&c);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    // The expected value is the count complete_all leaves, less one for each of the three waits
    // that returned.
    KTEST_EXPECT_EQ(t, c.done, 0x7fffffffu - 3);
}

CASE(interruptible_and_killable_waits_and_signals)
{
    bare_thread th;
    sched_double_reset(th);
    struct completion c;
    init_completion(&c);
    // The signal stays pending through every wait below; nothing clears it.
    set_signal_pending(th, true);
    // With nothing completed and a signal pending, the interruptible wait gives up before sleeping
    // and must not leave its entry queued or its task asleep.
    KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&c), -ERESTARTSYS);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    KTEST_EXPECT_EQ(t, c.done, 0u);
    KTEST_EXPECT_TRUE(t, list_empty(&c.wait.waiters));
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
    // A signal already there is taken whatever is pending.
    complete(&c);
    KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&c), 0);
    KTEST_EXPECT_EQ(t, c.done, 0u);
    // Killable: an ordinary signal does not end the wait, SIGKILL does.
    sd.while_asleep = do_complete;
    sd.arg = &c;
    KTEST_EXPECT_EQ(t, wait_for_completion_killable(&c), 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    // A fatal signal makes both killable forms return -ERESTARTSYS at once. sleeps stays 1, and
    // the timed form gives the same error in its long result.
    sd.fatal = 1;
    KTEST_EXPECT_EQ(t, wait_for_completion_killable(&c), -ERESTARTSYS);
    KTEST_EXPECT_EQ(t, wait_for_completion_killable_timeout(&c, 9), -ERESTARTSYS);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&c.wait.waiters));
}

CASE(time_out_and_signal_at_the_same_moment)
{
    bare_thread th;
    sched_double_reset(th);
    struct completion c;
    init_completion(&c);
    // Time up and completed during the same sleep: 1, the signal consumed.
    sd.while_asleep = do_complete;
    sd.arg = &c;
    // With timeout_left at 0, schedule_timeout reports the whole time as used up.
    sd.timeout_left = 0;
    // The result is 1 rather than 0 because the completion arrived, and it tells a success from a
    // time-out.
    KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 10), 1ul);
    KTEST_EXPECT_EQ(t, c.done, 0u);
    // Time up with nothing there: 0, and a later complete is kept.
    KTEST_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&c, 10), 0);
    KTEST_EXPECT_TRUE(t, list_empty(&c.wait.waiters));
    complete(&c);
    // The only earlier wake-up was tasks[0] during the first timed wait. This complete() finds no
    // waiter and only raises done.
    KTEST_EXPECT_EQ(t, c.done, 1u);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    // Woken with time left: what the sleep left.
    sd.timeout_left = 4;
    sd.while_asleep = do_complete;
    // The kept signal is consumed here, so the next wait really sleeps and gets the 4 its sleep
    // leaves.
    KTEST_EXPECT_TRUE(t, try_wait_for_completion(&c));
    KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 10), 4ul);
}

CASE(try_wait_and_completion_done)
{
    // No scheduler reset is needed: none of these calls sleeps.
    DECLARE_COMPLETION(c);
    KTEST_EXPECT_FALSE(t, try_wait_for_completion(&c));
    KTEST_EXPECT_FALSE(t, completion_done(&c));
    complete(&c);
    KTEST_EXPECT_TRUE(t, completion_done(&c));
    KTEST_EXPECT_EQ(t, c.done, 1u);
    KTEST_EXPECT_TRUE(t, try_wait_for_completion(&c));
    // The single signal was consumed by the previous try.
    KTEST_EXPECT_FALSE(t, try_wait_for_completion(&c));
    KTEST_EXPECT_EQ(t, c.done, 0u);
    // complete_all adds to what is there.
    complete(&c);
    complete_all(&c);
    // 0x80000000 is the 1 from complete() plus the amount complete_all adds, the same amount the
    // arithmetic of the complete_all case shows.
    KTEST_EXPECT_EQ(t, c.done, 0x80000000u);
}

CASE(swake_up_wakes_the_latest_waiter_and_all_wakes_both)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_SWAIT_QUEUE_HEAD(q);
    struct swait_queue_entry w1, w2;
    INIT_LIST_HEAD(&w1.node);
    INIT_LIST_HEAD(&w2.node);
    // Switching the current task makes each prepare_to_swait record and put to sleep a different
    // task: tasks[1] uninterruptible, tasks[2] interruptible.
    set_current_task(th, &tasks[1]);
    prepare_to_swait(&q, &w1, STATE_UNINTERRUPTIBLE);
    set_current_task(th, &tasks[2]);
    prepare_to_swait(&q, &w2, STATE_INTERRUPTIBLE);
    set_current_task(th, &tasks[0]);
    // One wake-up is expected, and it goes to tasks[2], the waiter queued last. Its entry is taken
    // off the list, while w1 stays.
    swake_up(&q);
    KTEST_ASSERT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_EQ(t, sd.woken[0], &tasks[2]);
    KTEST_EXPECT_TRUE(t, list_empty(&w2.node));
    KTEST_EXPECT_FALSE(t, list_empty(&w1.node));
    set_current_task(th, &tasks[2]);
    // w2 is queued again so that swake_up_all has two sleepers to wake.
    prepare_to_swait(&q, &w2, STATE_INTERRUPTIBLE);
    set_current_task(th, &tasks[0]);
    swake_up_all(&q);
    // Three wake-ups in total: one from swake_up and two from swake_up_all, which must also unlink
    // both entries.
    KTEST_EXPECT_EQ(t, sd.wakes, 3);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
    KTEST_EXPECT_TRUE(t, list_empty(&w1.node));
    KTEST_EXPECT_TRUE(t, list_empty(&w2.node));
    // On an empty queue both calls are expected to wake no one.
    swake_up(&q);
    swake_up_all(&q);
    KTEST_EXPECT_EQ(t, sd.wakes, 3);
}

CASE(prepare_to_swait_event_with_a_signal_leaves_the_entry_where_it_was)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_SWAIT_QUEUE_HEAD(q);
    DECLARE_SWAITQUEUE(w);
    // The first pass, with no signal, queues w and sets the current task interruptible.
    KTEST_EXPECT_EQ(t, prepare_to_swait_event(&q, &w, STATE_INTERRUPTIBLE), 0);
    __set_current_state(STATE_RUNNING);
    set_signal_pending(th, true);
    // On the second pass the pending signal gives -ERESTARTSYS. The entry stays queued but the
    // task is left running, so the caller has to call finish_swait.
    KTEST_EXPECT_EQ(t, prepare_to_swait_event(&q, &w, STATE_INTERRUPTIBLE), -ERESTARTSYS);
    KTEST_EXPECT_FALSE(t, list_empty(&w.node));
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
    finish_swait(&q, &w);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
    // The loop form: finish_swait on the signal path too.
    int cond = 0;
    // The signal is still pending, so the loop returns before any sleep and unlinks its own entry.
    KTEST_EXPECT_EQ(t, swait_event_interruptible(q, cond), -ERESTARTSYS);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
}

static const struct ktest_case completion_cases[] = {
    KTEST_CASE(complete_before_the_wait_returns_the_full_time_out),
    KTEST_CASE(one_complete_wakes_the_oldest_waiter_only),
    KTEST_CASE(complete_all_wakes_everyone_and_later_waits_pass),
    KTEST_CASE(interruptible_and_killable_waits_and_signals),
    KTEST_CASE(time_out_and_signal_at_the_same_moment),
    KTEST_CASE(try_wait_and_completion_done),
    {},
};
KTEST_SUITE(completion, completion_cases);

static const struct ktest_case swait_cases[] = {
    KTEST_CASE(swake_up_wakes_the_latest_waiter_and_all_wakes_both),
    KTEST_CASE(prepare_to_swait_event_with_a_signal_leaves_the_entry_where_it_was),
    {},
};
KTEST_SUITE(swait, swait_cases);
