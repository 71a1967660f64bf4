// Notifier chains: priority order, the stop bit, call limits, removal (also
// of the running callback) and the grace period after atomic removal.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/notifier.h>
#include <karvo/spinlock.h>
#include <bare/thread.h>

namespace {

// Embeds the notifier_block so record() can get back to the whole probe through container_of. That
// gives it the id to log and the result to hand back to the chain walker.
struct probe {
    struct notifier_block nb;
    int id;
    int result;
    struct raw_notifier_head *unregister_from; // set: the callback removes itself
};

// The ids of the first eight callbacks, in call order. calls keeps counting past eight, so an
// extra call still shows up in the count even though its id is not stored.
int order[8];
int calls;

// Logs the probe's id and counts the call. It then removes the block from unregister_from when
// that is set, and returns the probe's preset result, which decides whether the walk goes on.
int record(struct notifier_block *nb, unsigned long action, void *data)
{
    probe *p = container_of(nb, probe, nb);
    if (calls < 8)
        order[calls] = p->id;
    calls++;
    if (p->unregister_from)
        raw_notifier_chain_unregister(p->unregister_from, nb);
    return p->result;
}

// Each test calls this after registering and before each walk, so calls and order describe only
// that one walk.
void reset(void)
{
    calls = 0;
    for (int &o : order)
        o = 0;
}

// Returns the probe by value, and the caller registers its own copy. That copy must stay in place
// while it is on a chain, which is why tests keep probes and chains as locals of the same
// function. With the default NOTIFY_OK the walk carries on past the block.
probe make(int id, int priority, int result = NOTIFY_OK)
{
    probe p = {};
    p.nb.notifier_call = record;
    p.nb.priority = priority;
    p.id = id;
    p.result = result;
    return p;
}

} // namespace

// Priorities 10, 0, 0 and 5 registered as blocks 1, 2, 3 and 4 must run as 1, 4, 2, 3. Higher
// priority runs first, and block 2 runs before block 3 because blocks of equal priority keep their
// registration order.
static void higher_priority_first_equal_in_registration_order(struct ktest *t)
{
    RAW_NOTIFIER_HEAD(chain);
    probe a = make(1, 10), b = make(2, 0), c = make(3, 0), d = make(4, 5);
    probe *all4[] = {&a, &b, &c, &d};
    for (probe *p : all4)
        KTEST_EXPECT_EQ(t, raw_notifier_chain_register(&chain, &p->nb), 0);
    reset();
    KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
    // Asserted rather than expected, so the order array is not compared when the count is already
    // wrong.
    KTEST_ASSERT_EQ(t, calls, 4);
    const int want[] = {1, 4, 2, 3};
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, order[i], want[i]);
}

static void stop_bit_and_call_limits(struct ktest *t)
{
    RAW_NOTIFIER_HEAD(chain);
    reset();
    // An empty chain calls nothing and reports NOTIFY_DONE.
    KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
    KTEST_EXPECT_EQ(t, calls, 0);

    // Priorities 3, 2 and 1 give the walk a, b, c. b returns NOTIFY_STOP, so c is never reached:
    // there are two calls, and the stop value is the result.
    probe a = make(1, 3), b = make(2, 2, NOTIFY_STOP), c = make(3, 1);
    probe *all3[] = {&a, &b, &c};
    for (probe *p : all3)
        raw_notifier_chain_register(&chain, &p->nb);
    reset();
    KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_STOP);
    KTEST_EXPECT_EQ(t, calls, 2);

    int nr_calls = 0;
    reset();
    // A limit of one call runs only the first block, a with id 1. nr_calls reports that single
    // call, and a's NOTIFY_OK is the result.
    KTEST_EXPECT_EQ(t, __raw_notifier_call_chain(&chain, 0, nullptr, 1, &nr_calls), NOTIFY_OK);
    KTEST_EXPECT_EQ(t, calls, 1);
    KTEST_EXPECT_EQ(t, nr_calls, 1);
    KTEST_EXPECT_EQ(t, order[0], 1);

    // Refusal stops as well, and its value comes back.
    b.result = NOTIFY_BAD;
    reset();
    KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_BAD);
    KTEST_EXPECT_EQ(t, calls, 2);
}

static void removal_and_self_removal(struct ktest *t)
{
    RAW_NOTIFIER_HEAD(chain);
    probe a = make(1, 2), b = make(2, 1), c = make(3, 0), stranger = make(9, 0);
    probe *all3[] = {&a, &b, &c};
    for (probe *p : all3)
        raw_notifier_chain_register(&chain, &p->nb);
    // Unregistering a block that was never registered gives -ENOENT.
    KTEST_EXPECT_EQ(t, raw_notifier_chain_unregister(&chain, &stranger.nb), -ENOENT);

    // The middle block removes itself while the chain is walked.
    b.unregister_from = &chain;
    reset();
    // b removes itself during its own call, yet the walk still reaches c, so there are three
    // calls. The next walk sees only a and c.
    raw_notifier_call_chain(&chain, 0, nullptr);
    KTEST_EXPECT_EQ(t, calls, 3);
    reset();
    raw_notifier_call_chain(&chain, 0, nullptr);
    KTEST_EXPECT_EQ(t, calls, 2);
    KTEST_EXPECT_EQ(t, order[0], 1);
    KTEST_EXPECT_EQ(t, order[1], 3);
}

// One CPU runs: with or without RCU in the image, a removed block is off
// the chain when the removal returns, and the lock is free again.
static void atomic_removal_takes_effect_at_once(struct ktest *t)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    probe a = make(1, 0), b = make(2, 0), stranger = make(9, 0);
    atomic_notifier_chain_register(&chain, &a.nb);
    atomic_notifier_chain_register(&chain, &b.nb);
    KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&chain, &a.nb), 0);
    KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&chain, &stranger.nb), -ENOENT);
    // The removal must have released the chain's spinlock by the time it returns.
    KTEST_EXPECT_FALSE(t, spin_is_locked(&chain.lock));
    reset();
    atomic_notifier_call_chain(&chain, 0, nullptr);
    KTEST_EXPECT_EQ(t, calls, 1);
    KTEST_EXPECT_EQ(t, order[0], 2);
}

static void blocking_chain_and_conditional_registration(struct ktest *t)
{
    bare_thread th; // the semaphore records the current task
    long task_state = 0;
    // The semaphore records the current task, so the thread's task pointer is aimed at a local
    // long. task_state must outlive every chain call below.
    th.ti()->task = reinterpret_cast<struct task_struct *>(&task_state);
    BLOCKING_NOTIFIER_HEAD(chain);
    probe a = make(1, 0), b = make(2, 0);
    // Booting and running take different paths through the semaphore.
    const enum system_states states[] = {SYSTEM_BOOTING, SYSTEM_RUNNING};
    // Each pass ends with both blocks unregistered, so the next state starts from an empty chain.
    for (enum system_states state : states) {
        system_state = state;
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_register(&chain, &a.nb), 0);
        // a is already on the chain, so cond_register reports success without adding a second
        // entry. Two calls, not three, follow.
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
        reset();
        KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
        KTEST_EXPECT_EQ(t, calls, 2);
        // A count of zero after the walk shows the read side of the semaphore was released.
        KTEST_EXPECT_EQ(t, chain.rwsem.count, 0);
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &a.nb), 0);
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &b.nb), 0);
        KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &b.nb), -ENOENT);
    }
    system_state = SYSTEM_BOOTING;
    reset();
    // The chain left empty by the loop calls nothing and returns NOTIFY_DONE.
    KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
    KTEST_EXPECT_EQ(t, calls, 0);
}

// Copy of the last report passed to die_seen, so its fields can be checked after notify_die
// returns.
static struct die_args seen_die;
static int die_seen(struct notifier_block *nb, unsigned long val, void *data)
{
    seen_die = *static_cast<struct die_args *>(data);
    return val == 3 ? NOTIFY_STOP : NOTIFY_OK;
}

static void die_chain_passes_the_report(struct ktest *t)
{
    struct notifier_block nb = {die_seen, nullptr, 0};
    KTEST_ASSERT_EQ(t, register_die_notifier(&nb), 0);
    // notify_die packs the string, the null regs, err 12, trapnr 9 and signr 5 into die_args.
    // Value 3 makes die_seen stop, and that stop value comes back.
    KTEST_EXPECT_EQ(t, notify_die(3, "Break", nullptr, 12, 9, 5), NOTIFY_STOP);
    KTEST_EXPECT_STREQ(t, seen_die.str, "Break");
    KTEST_EXPECT_EQ(t, seen_die.err, 12l);
    KTEST_EXPECT_EQ(t, seen_die.trapnr, 9);
    KTEST_EXPECT_EQ(t, seen_die.signr, 5);
    KTEST_EXPECT_EQ(t, unregister_die_notifier(&nb), 0);
    KTEST_EXPECT_EQ(t, notify_die(3, "Break", nullptr, 0, 0, 0), NOTIFY_DONE);
}

// The empty entry ends the case table.
static const struct ktest_case notifier_cases[] = {
    KTEST_CASE(higher_priority_first_equal_in_registration_order),
    KTEST_CASE(stop_bit_and_call_limits),
    KTEST_CASE(removal_and_self_removal),
    KTEST_CASE(atomic_removal_takes_effect_at_once),
    KTEST_CASE(blocking_chain_and_conditional_registration),
    KTEST_CASE(die_chain_passes_the_report),
    {},
};
KTEST_SUITE(notifier, notifier_cases);
