// Wait queues and bit waits against the stand-in scheduler: the order and
// budget of the wake-up walk, the pending-signal test of the prepare calls,
// the waiting loops, and the filtering of the shared bit queues.
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/wait.h>
#include <karvo/wait_bit.h>
#include "sched_double.h"

namespace {

// Entries with a recording wake function; `refuse` makes it answer 0.
struct rec_entry {
    // Embedded so that container_of can get back to the rec_entry from the queue entry the wake
    // walk passes.
    struct wait_queue_entry e;
    // The value rec_wake records, so a case can check the order of the calls.
    int id;
    // When set, rec_wake answers 0, as a waiter that declines the wake-up would.
    bool refuse;
};
// Ids in call order; only the first 8 calls are kept.
int order[8];
// Counts every accepted call, even past 8, so a case can see too many calls and not just a wrong
// order.
int norder;
// The wake flags each accepted call received, indexed like order.
unsigned last_flags[8];

// Returning 1 counts as a wake-up for the walk's budget. The entry is never removed, so the
// entries stay queued after a wake.
int rec_wake(struct wait_queue_entry *e, unsigned mode, int flags, void *key)
{
    auto *r = container_of(e, struct rec_entry, e);
    // A refused call returns before recording, so norder does not count it.
    if (r->refuse)
        return 0;
    if (norder < 8) {
        order[norder] = r->id;
        last_flags[norder] = (unsigned)flags;
    }
    norder++;
    return 1;
}

void rec_init(struct rec_entry *r, int id)
{
    // Installs rec_wake as the wake function of the entry.
    init_waitqueue_func_entry(&r->e, rec_wake);
    r->id = id;
    r->refuse = false;
}

bool queued(struct wait_queue_entry *e)
{
    // An entry counts as queued while its node does not point back to itself.
    return !list_empty(&e->node);
}

} // namespace

// Each case becomes a static ktest function of `t`, with the thread-safety analysis switched off
// for its body.
#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

// Three non-exclusive waiters (front-inserted, so the last added is first)
// and two exclusive ones behind them.
CASE(wake_walk_meets_non_exclusive_first_and_spends_the_budget_on_exclusive)
{
    // budget is the exclusive count given to __wake_up, and want the ids expected, in call order.
    static const struct {
        int budget;
        int want[5];
        int nwant;
    } rows[] = {
        {1, {3, 2, 1, 4}, 4},
        {2, {3, 2, 1, 4, 5}, 5},
        {0, {3, 2, 1, 4, 5}, 5},
    };
    // Each row builds a fresh queue, so the rows cannot affect one another.
    for (const auto &row : rows) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        struct rec_entry r[5];
        for (int i = 0; i < 5; i++)
            rec_init(&r[i], i + 1);
        // Plain adds go to the front and exclusive adds to the back. The queue ends as 3,2,1,4,5,
        // so budget 1 stops after 4, budget 2 reaches 5, and 0 puts no limit on the walk.
        add_wait_queue(&q, &r[0].e);
        add_wait_queue(&q, &r[1].e);
        add_wait_queue_exclusive(&q, &r[3].e);
        add_wait_queue(&q, &r[2].e);
        add_wait_queue_exclusive(&q, &r[4].e);
        norder = 0;
        __wake_up(&q, WAKE_MODE_NORMAL, row.budget, nullptr);
        KTEST_EXPECT_EQ(t, norder, row.nwant);
        // The bound on norder keeps the loop inside what rec_wake recorded when too few calls
        // came.
        for (int i = 0; i < row.nwant && i < norder; i++)
            KTEST_EXPECT_EQ(t, order[i], row.want[i]);
        // The recording function leaves entries queued.
        for (auto &e : r)
            KTEST_EXPECT_TRUE(t, queued(&e.e));
    }
}

CASE(an_exclusive_waiter_that_refuses_costs_no_budget)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    struct rec_entry a, b, c;
    rec_init(&a, 1);
    rec_init(&b, 2);
    rec_init(&c, 3);
    // The first exclusive waiter declines, so the single unit of budget must go to b.
    a.refuse = true;
    add_wait_queue_exclusive(&q, &a.e);
    add_wait_queue_exclusive(&q, &b.e);
    add_wait_queue_exclusive(&q, &c.e);
    norder = 0;
    wake_up(&q);
    // norder is 1 because a's refusal is not recorded and c is never called, which shows that b
    // took the budget.
    KTEST_ASSERT_EQ(t, norder, 1);
    KTEST_EXPECT_EQ(t, order[0], 2);
}

CASE(sync_wake_flag_only_for_a_budget_of_one)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    struct rec_entry a;
    rec_init(&a, 1);
    add_wait_queue(&q, &a.e);
    static const struct {
        int budget;
        unsigned flags;
    } rows[] = {{1, WAKE_SYNC}, {2, 0}, {0, 0}};
    for (const auto &row : rows) {
        norder = 0;
        __wake_up_sync_key(&q, WAKE_MODE_NORMAL, row.budget, nullptr);
        // The assert stops the row if no call was made, before last_flags[0] is read.
        KTEST_ASSERT_EQ(t, norder, 1);
        KTEST_EXPECT_EQ(t, last_flags[0], row.flags);
    }
    // A null queue head is expected to be passed over without a crash.
    __wake_up_sync_key(nullptr, WAKE_MODE_NORMAL, 1, nullptr);
}

CASE(prepare_to_wait_event_and_pending_signals)
{
    bare_thread th;
    static const struct {
        int state;
        bool sigpending;
        int fatal;
        // want is prepare_to_wait_event's result. Uninterruptible ignores every signal. Killable
        // ends only when a signal is pending and sd.fatal is set. Interruptible ends on any
        // pending signal.
        long want;
    } rows[] = {
        {STATE_UNINTERRUPTIBLE, true, 1, 0},
        {STATE_KILLABLE, true, 0, 0},
        {STATE_KILLABLE, true, 1, -ERESTARTSYS},
        {STATE_KILLABLE, false, 1, 0},
        {STATE_INTERRUPTIBLE, true, 0, -ERESTARTSYS},
        {STATE_INTERRUPTIBLE, false, 0, 0},
    };
    for (const auto &row : rows) {
        sched_double_reset(th);
        set_signal_pending(th, row.sigpending);
        sd.fatal = row.fatal;
        DECLARE_WAIT_QUEUE_HEAD(q);
        struct wait_queue_entry e;
        // Flags of 0: a plain, non-exclusive entry.
        init_wait_entry(&e, 0);
        // A second pass, as the loop makes one: the entry is already queued.
        set_signal_pending(th, false);
        // The first pass, with no signal, queues the entry and puts the task to sleep, as the
        // loop's first pass does.
        KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &e, row.state), 0);
        // The task is set running again so the second pass starts as a loop would after a wake-up.
        __set_current_state(STATE_RUNNING);
        set_signal_pending(th, row.sigpending);
        long r = prepare_to_wait_event(&q, &e, row.state);
        KTEST_EXPECT_EQ(t, r, row.want);
        // An error result must leave the entry off the queue and the task running. Success leaves
        // both queued and asleep, so finish_wait must undo them.
        if (r) {
            KTEST_EXPECT_FALSE(t, queued(&e));
            KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
        } else {
            KTEST_EXPECT_TRUE(t, queued(&e));
            KTEST_EXPECT_EQ(t, tasks[0].state, (long)row.state);
            finish_wait(&q, &e);
        }
        KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
    }
}

CASE(prepare_twice_queues_once_and_exclusive_goes_to_the_back)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_WAIT_QUEUE_HEAD(q);
    struct rec_entry other;
    rec_init(&other, 9);
    // A non-exclusive entry added first, which w then goes in front of.
    add_wait_queue(&q, &other.e);
    DEFINE_WAIT(w);
    prepare_to_wait(&q, &w, STATE_UNINTERRUPTIBLE);
    // The second prepare must not queue w again. The checks below find the list to be w then
    // other, with other last.
    prepare_to_wait(&q, &w, STATE_UNINTERRUPTIBLE);
    KTEST_EXPECT_EQ(t, q.waiters.next, &w.node);
    KTEST_EXPECT_EQ(t, q.waiters.next->next, &other.e.node);
    KTEST_EXPECT_EQ(t, q.waiters.prev, &other.e.node);
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_UNINTERRUPTIBLE);
    finish_wait(&q, &w);
    DEFINE_WAIT(x);
    // The exclusive prepare puts x at the back, behind other.
    prepare_to_wait_exclusive(&q, &x, STATE_INTERRUPTIBLE);
    KTEST_EXPECT_EQ(t, q.waiters.prev, &x.node);
    KTEST_EXPECT_TRUE(t, x.flags & WAIT_FLAG_EXCLUSIVE);
    finish_wait(&q, &x);
    // finish_wait sets the task running again and unlinks x, so only other is left.
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
    KTEST_EXPECT_EQ(t, q.waiters.next, &other.e.node);
    KTEST_EXPECT_EQ(t, q.waiters.prev, &other.e.node);
}

// The lock is a ticket lock: its `next` half counts every acquisition.
CASE(finish_wait_after_an_autoremove_wake_takes_no_lock)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_WAIT_QUEUE_HEAD(q);
    DEFINE_WAIT(w);
    // The DEFINE_WAIT entry removes itself when its wake succeeds, so wake_up leaves it unqueued.
    prepare_to_wait(&q, &w, STATE_UNINTERRUPTIBLE);
    wake_up(&q);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_FALSE(t, queued(&w));
    // This is the ticket count before finish_wait. An unchanged value afterwards shows that no
    // lock was taken.
    u16 before = q.lock.rlock.raw_lock.h.next;
    finish_wait(&q, &w);
    KTEST_EXPECT_EQ(t, q.lock.rlock.raw_lock.h.next, before);
    // A running task is not woken: the walk finds nothing more to do.
    prepare_to_wait(&q, &w, STATE_UNINTERRUPTIBLE);
    // With the task running, the wake function declines, so the entry stays queued.
    __set_current_state(STATE_RUNNING);
    wake_up(&q);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_TRUE(t, queued(&w));
    finish_wait(&q, &w);
    // This time finish_wait finds the entry still queued and must take the lock to remove it.
    KTEST_EXPECT_NE(t, q.lock.rlock.raw_lock.h.next, before);
    KTEST_EXPECT_FALSE(t, queued(&w));
}

// wait_woken skips the sleep when the wake-up came first.
CASE(wait_woken_consumes_an_early_mark_without_sleeping)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_WAIT_QUEUE_HEAD(q);
    // woken_wake_function marks the entry WOKEN as well as waking its task.
    DEFINE_WAIT_FUNC(w, woken_wake_function);
    add_wait_queue(&q, &w);
    tasks[0].state = STATE_INTERRUPTIBLE;
    wake_up(&q);
    KTEST_EXPECT_TRUE(t, w.flags & WAIT_FLAG_WOKEN);
    // Unlike the autoremove entries, this one stays queued after its wake.
    KTEST_EXPECT_TRUE(t, queued(&w));
    // The mark is there, so the time-out comes back unchanged, no sleep happens and the mark is
    // cleared.
    KTEST_EXPECT_EQ(t, wait_woken(&w, STATE_INTERRUPTIBLE, 77), 77);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    KTEST_EXPECT_FALSE(t, w.flags & WAIT_FLAG_WOKEN);
    // Without the mark it sleeps and returns what the sleep left.
    sd.timeout_left = 5;
    // With the mark gone, wait_woken sleeps, and schedule_timeout reports the 5 set just above.
    KTEST_EXPECT_EQ(t, wait_woken(&w, STATE_INTERRUPTIBLE, 77), 5);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
    // wait_woken leaves the entry queued, so the case removes it itself.
    remove_wait_queue(&q, &w);
}

namespace {
// Couples a queue with its condition, so that one sleep callback can make the condition true and
// then wake the queue.
struct flag_waker {
    struct wait_queue_head *q;
    int *flag;
};
void set_flag_and_wake(void *arg)
{
    auto *fw = static_cast<struct flag_waker *>(arg);
    *fw->flag = 1;
    wake_up(fw->q);
}
} // namespace

CASE(wait_event_timed_results)
{
    bare_thread th;
    DECLARE_WAIT_QUEUE_HEAD(q);
    int cond = 0;
    struct flag_waker fw = {&q, &cond};

    // Condition true at the start: the time-out, or 1 for a time-out of 0.
    sched_double_reset(th);
    cond = 1;
    // The condition is already true, so the whole 40 comes back without a sleep.
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 40), 40);
    // A time-out of 0 with the condition true gives 1 rather than 0, so it does not read as a
    // time-out.
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 0), 1);
    // False with a time-out of 0: 0 at once, nothing queued.
    cond = 0;
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 0), 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    // Timed out with the condition false.
    sd.timeout_left = 0;
    // timeout_left 0 makes the one sleep use the whole time, and the condition is still false.
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 40), 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    // Woken with time left; and with the time used up at the same moment.
    sched_double_reset(th);
    sd.while_asleep = set_flag_and_wake;
    sd.arg = &fw;
    // The waker sets cond and wakes the queued current task, so the loop ends with the 12 the
    // sleep left.
    sd.timeout_left = 12;
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 40), 12);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    cond = 0;
    // schedule() forgot the callback after running it, so it is set again. sd.arg still points at
    // fw.
    sd.while_asleep = set_flag_and_wake;
    sd.timeout_left = 0;
    // The condition came true just as the time ran out, so the result is 1 rather than 0.
    KTEST_EXPECT_EQ(t, wait_event_timeout(q, cond, 40), 1);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
}

CASE(wait_event_interruptible_ends_on_a_signal_unqueued)
{
    bare_thread th;
    sched_double_reset(th);
    DECLARE_WAIT_QUEUE_HEAD(q);
    int cond = 0;
    set_signal_pending(th, true);
    // The pending signal ends the wait before any sleep, with no entry left queued and the task
    // running.
    KTEST_EXPECT_EQ(t, wait_event_interruptible(q, cond), -ERESTARTSYS);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
    KTEST_EXPECT_EQ(t, tasks[0].state, (long)STATE_RUNNING);
    // An uninterruptible wait is not cut short; the waker ends it.
    struct flag_waker fw = {&q, &cond};
    // The signal is still pending, yet the uninterruptible wait sleeps once until the waker sets
    // cond.
    sd.while_asleep = set_flag_and_wake;
    sd.arg = &fw;
    wait_event(q, cond);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&q.waiters));
}

// ---- bit waits -------------------------------------------------------------

namespace {
// Shared bit words of the bit-wait cases. Their address is also the key the bit hash uses.
unsigned long words[8];

// Two bits of `words` whose queues are the same table entry.
bool colliding_bits(int *a, int *b)
{
    // Tries every pair of bits 0 to 255 until two share a table slot. If none do it returns false,
    // and the case that uses it then stops on its assert.
    for (int i = 0; i < 256; i++)
        for (int j = i + 1; j < 256; j++)
            if (bit_waitqueue(words, i) == bit_waitqueue(words, j)) {
                *a = i;
                *b = j;
                return true;
            }
    return false;
}

// Queues a bit waiter for `task` the way __wait_on_bit does before sleeping.
void queue_bit_waiter(bare_thread &th, struct bit_wait_entry *w, struct task_struct *task, int bit,
                      bool exclusive)
{
    // prepare_to_wait records and changes the current task, so the waiter's own task is made
    // current for the call.
    set_current_task(th, task);
    // The key names the word and bit, which wake_bit_function compares against the bit being
    // woken.
    w->key = (struct bit_wait_key)__WAIT_BIT_KEY_INITIALIZER(words, bit);
    init_waitqueue_func_entry(&w->wq_entry, wake_bit_function);
    // Set after init_waitqueue_func_entry, so the wake-up reaches `task` rather than whatever that
    // call left.
    w->wq_entry.private_data = task;
    struct wait_queue_head *q = bit_waitqueue(words, bit);
    if (exclusive)
        prepare_to_wait_exclusive(q, &w->wq_entry, STATE_UNINTERRUPTIBLE);
    else
        prepare_to_wait(q, &w->wq_entry, STATE_UNINTERRUPTIBLE);
    // Restores tasks[0] as current for the rest of the case.
    set_current_task(th, &tasks[0]);
}
} // namespace

CASE(bit_hash_is_the_top_byte_of_the_golden_product)
{
    // The table is set up before any slot is looked up.
    bit_wait_table_init();
    // The address is only hashed, never dereferenced.
    void *w = (void *)0x80001000u;
    // The key is the address shifted left by 5 with the bit number in the low bits. It is
    // multiplied, and the top 8 bits of the 32-bit product pick the slot.
    u32 v = (0x80001000u << 5) | 7u;
    KTEST_EXPECT_EQ(t, bit_waitqueue(w, 7), &bit_wait_table[(u32)(v * 0x61C88647u) >> 24]);
    // For bit 0 the OR adds nothing, so the shifted address alone is multiplied.
    KTEST_EXPECT_EQ(t, bit_waitqueue(w, 0), &bit_wait_table[(0x80001000u << 5) * 0x61C88647u >> 24]);
}

CASE(wake_up_bit_wakes_only_its_own_bit_and_only_once_clear)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    int a, b;
    KTEST_ASSERT_TRUE(t, colliding_bits(&a, &b));
    // Both bits are set first, so each waiter has a bit to wait on.
    set_bit((unsigned long)a, words);
    set_bit((unsigned long)b, words);
    struct bit_wait_entry wa, wb;
    queue_bit_waiter(th, &wa, &tasks[1], a, false);
    queue_bit_waiter(th, &wb, &tasks[2], b, false);

    // Still set: the wake function refuses.
    wake_up_bit(words, a);
    KTEST_EXPECT_EQ(t, sd.wakes, 0);
    clear_bit((unsigned long)a, words);
    // Once bit a is clear, only tasks[1] is woken. wb shares the queue but has a different key
    // bit, so its task stays asleep and queued.
    wake_up_bit(words, a);
    KTEST_ASSERT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_EQ(t, sd.woken[0], &tasks[1]);
    KTEST_EXPECT_FALSE(t, queued(&wa.wq_entry));
    KTEST_EXPECT_TRUE(t, queued(&wb.wq_entry));
    KTEST_EXPECT_EQ(t, tasks[2].state, (long)STATE_UNINTERRUPTIBLE);
    clear_bit((unsigned long)b, words);
    wake_up_bit(words, b);
    KTEST_EXPECT_EQ(t, sd.wakes, 2);
    // Bits a and b share one queue, and it must be empty once both waiters are gone.
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, a)->waiters));
}

CASE(bit_wake_budget_is_every_waiter_and_one_lock_waiter)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    // Bit 0 is set only while the waiters queue, then cleared at once by zeroing the word.
    words[0] = 1;
    struct bit_wait_entry w[4];
    // The two exclusive waiters go to the back and the plain one to the front, so the queue is
    // tasks[3], tasks[1], tasks[2].
    queue_bit_waiter(th, &w[0], &tasks[1], 0, true);
    queue_bit_waiter(th, &w[1], &tasks[2], 0, true);
    queue_bit_waiter(th, &w[2], &tasks[3], 0, false);
    words[0] = 0;
    wake_up_bit(words, 0);
    // Two wake-ups: the plain waiter tasks[3], then the first exclusive waiter tasks[1], which
    // takes the single unit of budget. tasks[2] stays queued.
    KTEST_ASSERT_EQ(t, sd.wakes, 2);
    KTEST_EXPECT_EQ(t, sd.woken[0], &tasks[3]);
    KTEST_EXPECT_EQ(t, sd.woken[1], &tasks[1]);
    KTEST_EXPECT_TRUE(t, queued(&w[1].wq_entry));
    // The second wake-up reaches the remaining exclusive waiter.
    wake_up_bit(words, 0);
    KTEST_EXPECT_EQ(t, sd.wakes, 3);
}

namespace {
void clear_bit0_and_wake(void *)
{
    clear_bit(0, words);
    // The full barrier puts the cleared bit before the look at the queue that wake_up_bit makes.
    smp_mb();
    wake_up_bit(words, 0);
}

// An action that frees the bit and still reports -EINTR, to check which of the two the lock path
// trusts.
int clear_and_fail(struct bit_wait_key *key, int mode)
{
    clear_bit((unsigned long)key->bit_nr, static_cast<unsigned long *>(key->word));
    return -EINTR;
}

// Counts the calls of counting_action.
int actions_run;
int counting_action(atomic_t *)
{
    actions_run++;
    return 0;
}
} // namespace

CASE(wait_on_bit_sleeps_until_the_bit_clears)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    words[0] = 0;
    // A bit that is already clear returns 0 without a sleep.
    KTEST_EXPECT_EQ(t, wait_on_bit(words, 0, STATE_UNINTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    words[0] = 1;
    // The callback clears the bit and wakes the waiter during its one sleep.
    sd.while_asleep = clear_bit0_and_wake;
    KTEST_EXPECT_EQ(t, wait_on_bit(words, 0, STATE_UNINTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, 0)->waiters));
    // Interruptible with a signal pending: the action's -EINTR.
    words[0] = 1;
    set_signal_pending(th, true);
    // The bit stays set, so the -EINTR comes from the action run with a signal pending, and the
    // entry must still be removed.
    KTEST_EXPECT_EQ(t, wait_on_bit(words, 0, STATE_INTERRUPTIBLE), -EINTR);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, 0)->waiters));
}

CASE(wait_on_bit_lock_takes_the_bit)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    words[0] = 0;
    KTEST_EXPECT_EQ(t, wait_on_bit_lock(words, 0, STATE_UNINTERRUPTIBLE), 0);
    // A free bit is taken at once: the word becomes 1 and no sleep happens.
    KTEST_EXPECT_EQ(t, words[0], 1ul);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    // Held: sleep until the holder clears it, then own it.
    sd.while_asleep = clear_bit0_and_wake;
    KTEST_EXPECT_EQ(t, wait_on_bit_lock(words, 0, STATE_UNINTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, words[0], 1ul);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, 0)->waiters));
    // The action fails but the bit came free in the same pass: owned, 0.
    KTEST_EXPECT_EQ(t, wait_on_bit_lock_action(words, 0, clear_and_fail, STATE_INTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, words[0], 1ul);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, 0)->waiters));
    // It fails and the bit stays taken: the error.
    set_signal_pending(th, true);
    // The bit stays held and the action fails with a signal pending, so the error comes back and
    // the word is unchanged.
    KTEST_EXPECT_EQ(t, wait_on_bit_lock(words, 0, STATE_INTERRUPTIBLE), -EINTR);
    KTEST_EXPECT_EQ(t, words[0], 1ul);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(words, 0)->waiters));
}

CASE(bit_wait_timeout_past_expiry_is_eagain_without_sleeping)
{
    bare_thread th;
    sched_double_reset(th);
    // jiffies is global: the case sets the current time to 1000 and puts it back to 0 at the end.
    jiffies = 1000;
    struct bit_wait_key key = __WAIT_BIT_KEY_INITIALIZER(words, 0);
    static const struct {
        unsigned long expiry;
        int want;
        int sleeps;
    } rows[] = {{1000, -EAGAIN, 0}, {999, -EAGAIN, 0}, {1001, 0, 1}, {(unsigned long)-5, -EAGAIN, 0}};
    for (const auto &row : rows) {
        // sleeps is zeroed per row so each row's count stands alone.
        sd.sleeps = 0;
        key.timeout = row.expiry;
        KTEST_EXPECT_EQ(t, bit_wait_timeout(&key, STATE_UNINTERRUPTIBLE), row.want);
        KTEST_EXPECT_EQ(t, sd.sleeps, row.sleeps);
    }
    jiffies = 0;
}

CASE(atomic_t_wait_on_zero_runs_no_action)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    atomic_t c = ATOMIC_INIT(0);
    actions_run = 0;
    // A counter already at 0 returns 0 without calling the action or queueing anything in its
    // slot.
    KTEST_EXPECT_EQ(t, out_of_line_wait_on_atomic_t(&c, counting_action, STATE_UNINTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, actions_run, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&bit_waitqueue(&c, 0)->waiters));
}

CASE(wake_up_atomic_t_needs_zero)
{
    bare_thread th;
    sched_double_reset(th);
    bit_wait_table_init();
    atomic_t c = ATOMIC_INIT(2);
    // Built by hand for tasks[1], with the atomic_t key and wake function. The node is then made
    // empty so the entry starts unqueued.
    struct bit_wait_entry w = {
        __WAIT_ATOMIC_T_KEY_INITIALIZER(&c), {0, &tasks[1], wake_atomic_t_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&w.wq_entry.node);
    set_current_task(th, &tasks[1]);
    prepare_to_wait(bit_waitqueue(&c, 0), &w.wq_entry, STATE_UNINTERRUPTIBLE);
    set_current_task(th, &tasks[0]);
    // The count is 2, so the wake function declines and nobody wakes.
    wake_up_atomic_t(&c);
    KTEST_EXPECT_EQ(t, sd.wakes, 0);
    // A bit waiter on the same word and bit 0 is someone else's.
    atomic_set(&c, 0);
    // A plain bit wake-up for the same address and bit 0 must not reach the atomic_t waiter, even
    // with the count at 0.
    __wake_up_bit(bit_waitqueue(&c, 0), &c, 0);
    KTEST_EXPECT_EQ(t, sd.wakes, 0);
    // With the count at 0, the atomic wake-up wakes tasks[1] and unlinks its entry.
    wake_up_atomic_t(&c);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_FALSE(t, queued(&w.wq_entry));
}

static const struct ktest_case wait_cases[] = {
    KTEST_CASE(wake_walk_meets_non_exclusive_first_and_spends_the_budget_on_exclusive),
    KTEST_CASE(an_exclusive_waiter_that_refuses_costs_no_budget),
    KTEST_CASE(sync_wake_flag_only_for_a_budget_of_one),
    KTEST_CASE(prepare_to_wait_event_and_pending_signals),
    KTEST_CASE(prepare_twice_queues_once_and_exclusive_goes_to_the_back),
    KTEST_CASE(finish_wait_after_an_autoremove_wake_takes_no_lock),
    KTEST_CASE(wait_woken_consumes_an_early_mark_without_sleeping),
    KTEST_CASE(wait_event_timed_results),
    KTEST_CASE(wait_event_interruptible_ends_on_a_signal_unqueued),
    {},
};
KTEST_SUITE(wait_queue, wait_cases);

static const struct ktest_case wait_bit_cases[] = {
    KTEST_CASE(bit_hash_is_the_top_byte_of_the_golden_product),
    KTEST_CASE(wake_up_bit_wakes_only_its_own_bit_and_only_once_clear),
    KTEST_CASE(bit_wake_budget_is_every_waiter_and_one_lock_waiter),
    KTEST_CASE(wait_on_bit_sleeps_until_the_bit_clears),
    KTEST_CASE(wait_on_bit_lock_takes_the_bit),
    KTEST_CASE(bit_wait_timeout_past_expiry_is_eagain_without_sleeping),
    KTEST_CASE(atomic_t_wait_on_zero_runs_no_action),
    KTEST_CASE(wake_up_atomic_t_needs_zero),
    {},
};
KTEST_SUITE(wait_bit, wait_bit_cases);
