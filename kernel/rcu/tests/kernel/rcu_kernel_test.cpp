// RCU in the booted kernel, from process 1: the grace-period threads,
// callbacks through real grace periods, barriers, the one-CPU shortcuts,
// sleepable RCU with a reader that sleeps, the reader fast-path switch, the
// per-CPU reader-writer semaphores on it, and SRCU notifier chains.
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/notifier.h>
#include <karvo/percpu-rwsem.h>
#include <karvo/rcupdate_wait.h>
#include <karvo/rcu_sync.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/srcu.h>
#include <karvo/string.h>
#include <karvo/timer.h>
#include <karvo/workqueue.h>

#include "../../tree.h"

// The host's benchmark stops here before and after the round trips of the
// case below.
extern "C" noinline void rcu_bench_mark(int phase)
{
    __asm__ __volatile__("" ::"r"(phase) : "memory");
}

namespace {

void let_others_run(void)
{
    for (int i = 0; i < 8; i++)
        yield();
}

void grace_period_threads_run_each_flavour(struct ktest *t)
{
    struct rcu_state *first = list_first_entry(&rcu_struct_flavors, struct rcu_state, flavors);
    KTEST_EXPECT_EQ(t, first, &rcu_sched_state);
    KTEST_EXPECT_EQ(t, rcu_sched_state.flavor_mask, 2);
    KTEST_EXPECT_EQ(t, rcu_bh_state.flavor_mask, 1);
    KTEST_ASSERT_NOT_NULL(t, rcu_sched_state.gp_kthread);
    KTEST_ASSERT_NOT_NULL(t, rcu_bh_state.gp_kthread);
    KTEST_EXPECT_STREQ(t, rcu_sched_state.gp_kthread->comm, "rcu_sched");
    KTEST_EXPECT_STREQ(t, rcu_bh_state.gp_kthread->comm, "rcu_bh");
    KTEST_EXPECT_EQ(t, rcu_scheduler_fully_active, 1);
    KTEST_EXPECT_EQ(t, rcu_scheduler_active, 2);
    KTEST_EXPECT_EQ(t, jiffies_till_first_fqs, 3ul);
    KTEST_EXPECT_EQ(t, jiffies_till_next_fqs, 3ul);
    // The counters started 300 before the wrap.
    KTEST_EXPECT_TRUE(t, ULONG_CMP_GE((u32)rcu_batches_completed_sched(), RCU_GP_START_VALUE));
    KTEST_EXPECT_TRUE(t, ULONG_CMP_GE((u32)rcu_batches_started_bh(), (u32)rcu_batches_completed_bh()));
}

struct order_cb {
    struct callback_head head;
    int seq;
};

int ran[8], nran;

void note_order(struct callback_head *head)
{
    struct order_cb *cb = container_of(head, struct order_cb, head);
    if (nran < 8)
        ran[nran++] = cb->seq;
}

// Callbacks queued on one CPU run after a grace period, in queueing order;
// the barrier returns once every one queued before it has run.
void callbacks_run_in_order_after_a_grace_period(struct ktest *t)
{
    static struct order_cb cbs[6];
    nran = 0;
    u32 before = (u32)rcu_batches_completed_sched();
    for (int i = 0; i < 4; i++) {
        cbs[i].seq = i;
        call_rcu_sched(&cbs[i].head, note_order);
    }
    KTEST_EXPECT_EQ(t, nran, 0); // a grace period is still to come
    rcu_barrier();
    KTEST_ASSERT_EQ(t, nran, 4);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, ran[i], i);
    KTEST_EXPECT_TRUE(t, ULONG_CMP_LT(before, (u32)rcu_batches_completed_sched()));

    nran = 0;
    for (int i = 4; i < 6; i++) {
        cbs[i].seq = i;
        call_rcu_bh(&cbs[i].head, note_order);
    }
    rcu_barrier_bh();
    KTEST_ASSERT_EQ(t, nran, 2);
    KTEST_EXPECT_EQ(t, ran[0], 4);
    KTEST_EXPECT_EQ(t, ran[1], 5);
}

// With one CPU online, blocking is itself a grace period: the synchronous
// forms return without one, expedited or not.
void one_cpu_waits_return_at_once(struct ktest *t)
{
    if (num_online_cpus() != 1) {
        ktest_skip(t, "more than one CPU is online");
        return;
    }
    u32 completed = (u32)rcu_batches_completed_sched();
    u32 exp = (u32)rcu_exp_batches_completed();
    synchronize_sched();
    synchronize_rcu_bh();
    synchronize_sched_expedited();
    KTEST_EXPECT_EQ(t, (u32)rcu_batches_completed_sched(), completed);
    KTEST_EXPECT_EQ(t, (u32)rcu_exp_batches_completed(), exp);

    // A state taken now is covered once a later grace period has ended.
    unsigned long snap = get_state_synchronize_rcu();
    static struct order_cb cb;
    nran = 0;
    call_rcu(&cb.head, note_order);
    rcu_barrier();
    KTEST_EXPECT_TRUE(t, ULONG_CMP_LT((u32)snap, (u32)rcu_batches_completed_sched()));
    cond_synchronize_rcu(snap);
    KTEST_EXPECT_EQ(t, nran, 1);
}

// Round trips for the host's benchmark: each queues one callback and waits
// for it.
void call_rcu_round_trips(struct ktest *t)
{
    u32 before = (u32)rcu_batches_completed_sched();
    rcu_bench_mark(0);
    for (int i = 0; i < 100; i++) {
        struct rcu_synchronize rs;
        call_rcu_func_t crf = call_rcu_sched;
        __wait_rcu_gp(false, 1, &crf, &rs);
    }
    rcu_bench_mark(1);
    KTEST_EXPECT_TRUE(t, ULONG_CMP_GE((u32)rcu_batches_completed_sched(), before + 100));
}

DEFINE_STATIC_SRCU(test_srcu);

// A grace period with no reader passes in the caller, one flip on.
void srcu_without_readers_flips_once(struct ktest *t)
{
    u32 c = (u32)srcu_batches_completed(&test_srcu);
    synchronize_srcu(&test_srcu);
    KTEST_EXPECT_EQ(t, (u32)srcu_batches_completed(&test_srcu), c + 1);

    struct srcu_struct dyn;
    KTEST_ASSERT_EQ(t, init_srcu_struct(&dyn), 0);
    KTEST_EXPECT_EQ(t, (u32)srcu_batches_completed(&dyn), 0u);
    int idx = srcu_read_lock(&dyn);
    KTEST_EXPECT_EQ(t, idx, 0);
    srcu_read_unlock(&dyn, idx);
    synchronize_srcu_expedited(&dyn);
    KTEST_EXPECT_EQ(t, (u32)srcu_batches_completed(&dyn), 1u);
    cleanup_srcu_struct(&dyn);
    KTEST_EXPECT_EQ(t, dyn.counters, (struct srcu_struct_array *)nullptr);
}

struct srcu_sleeper {
    struct completion inside, release, out;
    int done;
};

int srcu_reader(void *arg)
{
    struct srcu_sleeper *s = (struct srcu_sleeper *)arg;
    int idx = srcu_read_lock(&test_srcu);
    complete(&s->inside);
    wait_for_completion(&s->release); // sleeps inside the section
    srcu_read_unlock(&test_srcu, idx);
    return 0;
}

int srcu_writer(void *arg)
{
    struct srcu_sleeper *s = (struct srcu_sleeper *)arg;
    synchronize_srcu(&test_srcu);
    WRITE_ONCE(s->done, 1);
    complete(&s->out);
    return 0;
}

// A reader that sleeps inside its section holds the grace period up until
// it leaves.
extern "C" void update_process_times(int user_tick) __weak;

void srcu_reader_sleeps_across_a_grace_period(struct ktest *t)
{
    // Without them the batches are driven in a loop that gives the CPU
    // away (the synchronous caller's, or the work re-queued at once), which
    // the scheduler may never leave without a clock.
    if (!queue_delayed_work_on || !update_process_times) {
        ktest_skip(t, "needs the work queues and the tick that spaces SRCU's work runs");
        return;
    }
    static struct srcu_sleeper s;
    init_completion(&s.inside);
    init_completion(&s.release);
    init_completion(&s.out);
    s.done = 0;
    struct task_struct *r = kthread_run(srcu_reader, &s, "srcu-reader");
    KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(r));
    wait_for_completion(&s.inside);
    struct task_struct *w = kthread_run(srcu_writer, &s, "srcu-writer");
    KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(w));
    for (int i = 0; i < 20; i++)
        let_others_run();
    KTEST_EXPECT_EQ(t, READ_ONCE(s.done), 0);
    complete(&s.release);
    wait_for_completion(&s.out);
    KTEST_EXPECT_EQ(t, READ_ONCE(s.done), 1);
    let_others_run();
}

// Writers switch readers to the slow path at once on one CPU; they return
// to the fast path only through the callback, a grace period after the last
// writer left with none inside.
void rcu_sync_holds_readers_until_a_quiet_grace_period(struct ktest *t)
{
    static struct rcu_sync rs;
    rcu_sync_init(&rs, RCU_SCHED_SYNC);
    KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&rs));

    // enter, exit, enter before the callback ran: no wait, and the callback
    // leaves the readers where they are.
    rcu_sync_enter(&rs);
    KTEST_EXPECT_EQ(t, rs.gp_state, SYNC_PASSED);
    rcu_sync_exit(&rs);
    KTEST_EXPECT_EQ(t, rs.cb_state, CB_QUEUED);
    rcu_sync_enter(&rs);
    rcu_barrier_sched();
    KTEST_EXPECT_EQ(t, rs.cb_state, CB_NONE);
    KTEST_EXPECT_EQ(t, rs.gp_state, SYNC_PASSED);
    rcu_sync_exit(&rs);
    rcu_barrier_sched();
    KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&rs));

    // enter, exit, enter, exit: queued once, run twice.
    rcu_sync_enter(&rs);
    rcu_sync_exit(&rs);
    rcu_sync_enter(&rs);
    rcu_sync_exit(&rs);
    KTEST_EXPECT_EQ(t, rs.cb_state, CB_AGAIN);
    // The first run queues the callback again, behind the first barrier's.
    rcu_barrier_sched();
    rcu_barrier_sched();
    KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&rs));
    rcu_sync_dtor(&rs);

    rcu_sync_init(&rs, RCU_SYNC);
    rcu_sync_enter_start(&rs);
    KTEST_EXPECT_EQ(t, rs.gp_state, SYNC_PASSED);
    KTEST_EXPECT_EQ(t, rs.gp_count, 1);
}

void percpu_rwsem_readers_switch_paths_around_a_writer(struct ktest *t)
{
    static struct percpu_rw_semaphore sem;
    KTEST_ASSERT_EQ(t, percpu_init_rwsem(&sem), 0);
    unsigned int *here = percpu_read_count_here(&sem);
    percpu_down_read(&sem);
    KTEST_EXPECT_EQ(t, *here, 1u);
    percpu_up_read(&sem);
    KTEST_EXPECT_EQ(t, *here, 0u);

    percpu_down_write(&sem);
    KTEST_EXPECT_EQ(t, sem.readers_block, 1);
    KTEST_EXPECT_FALSE(t, rcu_sync_is_idle(&sem.sync));
    KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 0);
    KTEST_EXPECT_EQ(t, *here, 0u);
    percpu_up_write(&sem);
    KTEST_EXPECT_EQ(t, sem.readers_block, 0);

    // Slow path until the grace period after the writer.
    KTEST_EXPECT_EQ(t, percpu_down_read_trylock(&sem), 1);
    KTEST_EXPECT_EQ(t, *here, 1u);
    percpu_up_read(&sem);
    rcu_barrier_sched();
    KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&sem.sync));
    percpu_free_rwsem(&sem);
    KTEST_EXPECT_EQ(t, sem.read_count, (unsigned int *)nullptr);
    percpu_free_rwsem(&sem); // a second call does nothing
}

int order_out[4], norder_out;

int nb_note(struct notifier_block *nb, unsigned long val, void *v)
{
    if (norder_out < 4)
        order_out[norder_out++] = nb->priority;
    return nb->priority == 7 ? NOTIFY_STOP : NOTIFY_OK;
}

void srcu_chain_calls_by_priority(struct ktest *t)
{
    static struct srcu_notifier_head nh;
    srcu_init_notifier_head(&nh);
    KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&nh, 0, nullptr), NOTIFY_DONE);
    static struct notifier_block a = {nb_note, nullptr, 10}, b = {nb_note, nullptr, 0},
                                 c = {nb_note, nullptr, 0}, d = {nb_note, nullptr, 5},
                                 stop = {nb_note, nullptr, 7};
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &a), 0);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &b), 0);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &c), 0);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &d), 0);
    norder_out = 0;
    KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&nh, 1, nullptr), NOTIFY_OK);
    KTEST_ASSERT_EQ(t, norder_out, 4);
    KTEST_EXPECT_EQ(t, order_out[0], 10);
    KTEST_EXPECT_EQ(t, order_out[1], 5);
    KTEST_EXPECT_EQ(t, order_out[2], 0);
    int calls = 0;
    norder_out = 0;
    __srcu_notifier_call_chain(&nh, 1, nullptr, 1, &calls);
    KTEST_EXPECT_EQ(t, calls, 1);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &stop), 0);
    norder_out = 0;
    KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&nh, 1, nullptr), NOTIFY_STOP);
    KTEST_EXPECT_EQ(t, norder_out, 2);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &stop), 0);
    KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &stop), -ENOENT);
    norder_out = 0;
    srcu_notifier_call_chain(&nh, 1, nullptr);
    KTEST_EXPECT_EQ(t, norder_out, 4);
}

const struct ktest_case rcu_kernel_cases[] = {
    KTEST_CASE(grace_period_threads_run_each_flavour),
    KTEST_CASE(callbacks_run_in_order_after_a_grace_period),
    KTEST_CASE(one_cpu_waits_return_at_once),
    KTEST_CASE(call_rcu_round_trips),
    KTEST_CASE(srcu_without_readers_flips_once),
    KTEST_CASE(srcu_reader_sleeps_across_a_grace_period),
    KTEST_CASE(rcu_sync_holds_readers_until_a_quiet_grace_period),
    KTEST_CASE(percpu_rwsem_readers_switch_paths_around_a_writer),
    KTEST_CASE(srcu_chain_calls_by_priority),
    {},
};

} // namespace

KTEST_SUITE(rcu_kernel, rcu_kernel_cases);
