// Wait queues, bit waits and completions in the booted kernel, between real
// kernel threads on the real scheduler.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <karvo/completion.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/wait.h>
#include <karvo/wait_bit.h>
#include "kworker.h"

namespace {

// ---- two threads taking turns ----------------------------------------------

constexpr int kRounds = 100000;

struct pingpong {
    struct wait_queue_head q;
    int turn;
    int rounds[2];
};

struct pp_side {
    struct pingpong *pp;
    int me;
};

int pp_thread(void *arg)
{
    auto *s = static_cast<struct pp_side *>(arg);
    struct pingpong *pp = s->pp;
    for (int i = 0; i < kRounds; i++) {
        wait_event(pp->q, READ_ONCE(pp->turn) == s->me);
        pp->rounds[s->me]++;
        WRITE_ONCE(pp->turn, 1 - s->me);
        smp_mb();
        wake_up(&pp->q);
    }
    return 0;
}

void ping_pong_loses_no_wake_up(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct pingpong pp;
    init_waitqueue_head(&pp.q);
    pp.turn = 0;
    pp.rounds[0] = pp.rounds[1] = 0;
    struct pp_side sides[2] = {{&pp, 0}, {&pp, 1}};
    struct kworker w[2];
    KTEST_ASSERT_TRUE(t, kworker_start(t, &w[0], pp_thread, &sides[0], "ktest-ping"));
    KTEST_ASSERT_TRUE(t, kworker_start(t, &w[1], pp_thread, &sides[1], "ktest-pong"));
    KTEST_EXPECT_EQ(t, kworker_finish(&w[0]), 0);
    KTEST_EXPECT_EQ(t, kworker_finish(&w[1]), 0);
    KTEST_EXPECT_EQ(t, pp.rounds[0], kRounds);
    KTEST_EXPECT_EQ(t, pp.rounds[1], kRounds);
    KTEST_EXPECT_EQ(t, pp.turn, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&pp.q.waiters));
}

// ---- a pending signal at schedule ------------------------------------------

struct sig_probe {
    int returned;
    long state_after;
};

int sig_sleeper(void *arg)
{
    auto *p = static_cast<struct sig_probe *>(arg);
    set_sigpending(current, true);
    set_current_state(STATE_INTERRUPTIBLE);
    schedule();
    p->state_after = current->state;
    p->returned = 1;
    set_sigpending(current, false);
    return 0;
}

// The sleeper must come back from schedule by itself.  Should it be taken
// off its runqueue instead, the case finds it asleep and wakes it, so that
// the run goes on, and fails.
void a_pending_signal_keeps_an_interruptible_sleeper_running(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct sig_probe probe = {0, -1};
    struct kworker w;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &w, sig_sleeper, &probe, "ktest-signal"));
    bool found_asleep = false;
    bool returned = yield_until([&] {
        if (READ_ONCE(probe.returned))
            return true;
        // Asleep first, then not yet returned: on the other CPU the sleeper
        // may return and go to sleep in its worker loop between the two.
        if (task_asleep(w.task) && !READ_ONCE(probe.returned)) {
            found_asleep = true;
            wake_up_process(w.task);
        }
        return false;
    });
    KTEST_EXPECT_TRUE(t, returned);
    KTEST_EXPECT_FALSE(t, found_asleep);
    KTEST_EXPECT_EQ(t, probe.state_after, (long)STATE_RUNNING);
    KTEST_EXPECT_EQ(t, kworker_finish(&w), 0);
}

// ---- who a wake-up wakes -------------------------------------------------

struct order_queue {
    struct wait_queue_head q;
    int order[8];
    int nwoken;
};

struct order_waiter {
    struct order_queue *oq;
    int id;
    bool exclusive;
    struct wait_queue_entry entry;
};

// Notes who was woken, in the walk's order, then wakes it for real.
int order_wake(struct wait_queue_entry *e, unsigned mode, int flags, void *key)
{
    auto *w = container_of(e, struct order_waiter, entry);
    int ret = autoremove_wake_function(e, mode, flags, key);
    if (ret && w->oq->nwoken < 8)
        w->oq->order[w->oq->nwoken++] = w->id;
    return ret;
}

int order_sleeper(void *arg)
{
    auto *w = static_cast<struct order_waiter *>(arg);
    init_waitqueue_func_entry(&w->entry, order_wake);
    w->entry.private_data = current;
    if (w->exclusive)
        prepare_to_wait_exclusive(&w->oq->q, &w->entry, STATE_UNINTERRUPTIBLE);
    else
        prepare_to_wait(&w->oq->q, &w->entry, STATE_UNINTERRUPTIBLE);
    // Still queued means not woken yet: the wake function unlinks it.
    while (!list_empty_careful(&w->entry.node)) {
        schedule();
        set_current_state(STATE_UNINTERRUPTIBLE);
    }
    finish_wait(&w->oq->q, &w->entry);
    return 0;
}

// Three non-exclusive sleepers (ids 1-3, queued in that order, so 3 is at
// the front) and two exclusive ones behind them (4, 5): one wake-up wakes
// the three and the first exclusive one, the next one the last.
void one_wake_up_wakes_every_shared_waiter_and_one_exclusive(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct order_queue oq;
    init_waitqueue_head(&oq.q);
    oq.nwoken = 0;
    struct order_waiter ws[5];
    struct kworker kw[5];
    for (int i = 0; i < 5; i++) {
        ws[i].oq = &oq;
        ws[i].id = i + 1;
        ws[i].exclusive = i >= 3;
        KTEST_ASSERT_TRUE(t, kworker_start(t, &kw[i], order_sleeper, &ws[i], "ktest-waiter"));
        // One at a time, so that the queue order is the start order.
        KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(kw[i].task); }));
    }
    wake_up(&oq.q);
    static const int first[] = {3, 2, 1, 4};
    KTEST_ASSERT_EQ(t, oq.nwoken, 4);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, oq.order[i], first[i]);
    KTEST_EXPECT_TRUE(t, task_asleep(kw[4].task));
    wake_up(&oq.q);
    KTEST_ASSERT_EQ(t, oq.nwoken, 5);
    KTEST_EXPECT_EQ(t, oq.order[4], 5);
    for (auto &w : kw)
        KTEST_EXPECT_EQ(t, kworker_finish(&w), 0);
    KTEST_EXPECT_TRUE(t, list_empty(&oq.q.waiters));
}

// ---- bit waits ---------------------------------------------------------------

struct bit_probe {
    unsigned long word;
    int got_lock;
    int saw_clear;
};

int bit_locker(void *arg)
{
    auto *b = static_cast<struct bit_probe *>(arg);
    int ret = wait_on_bit_lock(&b->word, 3, STATE_UNINTERRUPTIBLE);
    WRITE_ONCE(b->got_lock, 1);
    // Held until the case has looked; then released for the bit waiter.
    wait_on_bit(&b->word, 4, STATE_UNINTERRUPTIBLE);
    clear_bit_unlock(3, &b->word);
    smp_mb();
    wake_up_bit(&b->word, 3);
    return ret;
}

int bit_waiter(void *arg)
{
    auto *b = static_cast<struct bit_probe *>(arg);
    int ret = wait_on_bit(&b->word, 3, STATE_UNINTERRUPTIBLE);
    WRITE_ONCE(b->saw_clear, 1);
    return ret;
}

void bit_lock_and_bit_wait_between_threads(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct bit_probe b = {0, 0, 0};
    set_bit(3, &b.word);
    set_bit(4, &b.word);
    struct kworker locker, waiter;
    KTEST_ASSERT_TRUE(t, kworker_start(t, &locker, bit_locker, &b, "ktest-bitlock"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(locker.task); }));
    KTEST_EXPECT_EQ(t, b.got_lock, 0);

    // The case releases bit 3: the locker takes it as its own.
    clear_bit_unlock(3, &b.word);
    smp_mb();
    wake_up_bit(&b.word, 3);
    KTEST_ASSERT_TRUE(t, yield_until([&] { return READ_ONCE(b.got_lock) != 0; }));
    KTEST_EXPECT_TRUE(t, test_bit_in_word(3, &b.word));

    // A plain bit waiter sleeps while the locker holds it.
    KTEST_ASSERT_TRUE(t, kworker_start(t, &waiter, bit_waiter, &b, "ktest-bitwait"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(waiter.task) && task_asleep(locker.task); }));
    KTEST_EXPECT_EQ(t, b.saw_clear, 0);
    clear_bit(4, &b.word);
    smp_mb();
    wake_up_bit(&b.word, 4);
    KTEST_EXPECT_EQ(t, kworker_finish(&locker), 0);
    KTEST_EXPECT_EQ(t, kworker_finish(&waiter), 0);
    KTEST_EXPECT_EQ(t, b.saw_clear, 1);
    KTEST_EXPECT_EQ(t, b.word, 0ul);
}

// ---- completions ---------------------------------------------------------

int completion_waiter(void *arg)
{
    wait_for_completion(static_cast<struct completion *>(arg));
    return 0;
}

void complete_all_wakes_every_waiter_and_later_ones_pass(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct completion c;
    init_completion(&c);
    struct kworker w[3];
    for (auto &k : w)
        KTEST_ASSERT_TRUE(t, kworker_start(t, &k, completion_waiter, &c, "ktest-compl"));
    KTEST_ASSERT_TRUE(t, yield_until([&] {
        return task_asleep(w[0].task) && task_asleep(w[1].task) && task_asleep(w[2].task);
    }));
    complete_all(&c);
    for (auto &k : w)
        KTEST_EXPECT_EQ(t, kworker_finish(&k), 0);
    wait_for_completion(&c);
    KTEST_EXPECT_EQ(t, c.done, 0x7fffffffu - 4);
    KTEST_EXPECT_TRUE(t, completion_done(&c));
}

void complete_wakes_one_waiter_per_signal(struct ktest *t)
{
    if (!kworkers_available(t))
        return;
    struct completion c;
    init_completion(&c);
    struct kworker w[2];
    for (auto &k : w)
        KTEST_ASSERT_TRUE(t, kworker_start(t, &k, completion_waiter, &c, "ktest-compl"));
    KTEST_ASSERT_TRUE(t, yield_until([&] { return task_asleep(w[0].task) && task_asleep(w[1].task); }));
    complete(&c);
    KTEST_ASSERT_TRUE(t, yield_until([&] { return completion_done(&w[0].done) || completion_done(&w[1].done); }));
    // The second waiter still sleeps.
    KTEST_EXPECT_FALSE(t, completion_done(&w[0].done) && completion_done(&w[1].done));
    complete(&c);
    for (auto &k : w)
        KTEST_EXPECT_EQ(t, kworker_finish(&k), 0);
    KTEST_EXPECT_EQ(t, c.done, 0u);
}

void timed_completion_waits(struct ktest *t)
{
    if (!schedule_timeout) {
        ktest_skip(t, "schedule_timeout (the time issue) is not in this image yet");
        return;
    }
    struct completion c;
    init_completion(&c);
    KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 2), 0ul);
    complete(&c);
    KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 50), 50ul);
}

const struct ktest_case wait_board_cases[] = {
    KTEST_CASE(ping_pong_loses_no_wake_up),
    KTEST_CASE(a_pending_signal_keeps_an_interruptible_sleeper_running),
    KTEST_CASE(one_wake_up_wakes_every_shared_waiter_and_one_exclusive),
    KTEST_CASE(bit_lock_and_bit_wait_between_threads),
    KTEST_CASE(complete_all_wakes_every_waiter_and_later_ones_pass),
    KTEST_CASE(complete_wakes_one_waiter_per_signal),
    KTEST_CASE(timed_completion_waits),
    {},
};

} // namespace

KTEST_SUITE(wait_board, wait_board_cases);
