// Work queues and asynchronous calls in the booted kernel, from process 1:
// items on the shared and private queues, concurrency management when an
// item sleeps, non-reentrancy, active limits, ordered queues, flushing,
// cancelling, draining, freezing and unbound attributes.
#include <karvo/async.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/percpu.h>
#include <karvo/sched.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>

#include "../../workqueue_internal.h"

namespace {

// Lets workers run until cond holds; false when it never does.
template <typename F> bool run_until(F cond)
{
    // Polls up to 4000 times and yields between tries so that workers can run. The last check
    // catches a condition that became true after the final yield.
    for (int i = 0; i < 4000; i++) {
        if (cond())
            return true;
        yield();
    }
    return cond();
}

// Walks the process list and returns the first task whose comm matches exactly, or nullptr when
// none does.
struct task_struct *task_named(const char *comm)
{
    struct task_struct *p;
    for_each_process(p)
        if (!strcmp(p->comm, comm))
            return p;
    return nullptr;
}

// An item that counts its runs and can be held on a gate.
struct probe {
    struct work_struct work;
    // When set, probe_fn blocks on this completion after it has logged its start and requeued, so
    // a case can hold a run in the middle.
    struct completion *gate;
    // Counts finished runs only: it is raised after the gate, so it lags in_flight while a run is
    // held.
    int runs;
    // Raised before the gate and lowered after it, so in_flight == 1 means a run has started and
    // is held. max_in_flight is the highest value seen, which shows whether two runs ever
    // overlapped.
    int in_flight;
    int max_in_flight;
    int requeue;                 // runs left that queue the item again
    struct workqueue_struct *wq;
    // The task that ran the item most recently; cases compare its identity or read its priority.
    struct task_struct *ran_on;
    // Written into order_log when the run starts, so the log shows the order in which the runs
    // began.
    int order_slot;
};

// Has room for eight starts; later runs are not logged. Cases reset norder before use.
int order_log[8], norder;

void probe_fn(struct work_struct *work)
{
    struct probe *p = container_of(work, struct probe, work);
    p->in_flight++;
    if (p->in_flight > p->max_in_flight)
        p->max_in_flight = p->in_flight;
    p->ran_on = current;
    if (norder < 8)
        order_log[norder++] = p->order_slot;
    // Queues the item again before waiting on the gate, so it is pending again while this instance
    // still runs.
    if (p->requeue > 0) {
        p->requeue--;
        queue_work(p->wq, &p->work);
    }

    if (p->gate)
        wait_for_completion(p->gate);
    p->runs++;
    p->in_flight--;
}

void init_probe(struct probe *p, struct workqueue_struct *wq, struct completion *gate = nullptr)
{
    // Zeroes requeue, order_slot, the counters and ran_on. INIT_WORK comes after the memset so
    // that the work's data word is set by INIT_WORK rather than left at zero.
    memset(p, 0, sizeof(*p));
    INIT_WORK(&p->work, probe_fn);
    p->wq = wq;
    p->gate = gate;
}

void items_run_once_and_remember_their_pool(struct ktest *t)
{
    struct probe p;
    init_probe(&p, system_wq);
    KTEST_EXPECT_EQ(t, work_data_bits(&p.work), 0xFFFFFFE0u);
    KTEST_ASSERT_TRUE(t, queue_work_on(0, system_wq, &p.work));
    // Returns false because the pending bit stays set until a worker takes the item off the queue.
    KTEST_EXPECT_FALSE(t, queue_work_on(0, system_wq, &p.work)); // still pending
    KTEST_ASSERT_TRUE(t, run_until([&] { return p.runs == 1; }));
    // Off queue the word holds the number of the pool that ran it.
    int pool_id = per_cpu(cpu_worker_pools, 0)[0].id;
    // Compares with the pool id of CPU 0's normal pool shifted left by 5.
    KTEST_EXPECT_EQ(t, work_data_bits(&p.work), (unsigned int)pool_id << 5);
    // The item ran in a workqueue worker thread, not in the caller.
    KTEST_EXPECT_TRUE(t, p.ran_on->flags & PF_WQ_WORKER);
    KTEST_EXPECT_TRUE(t, queue_work_on(0, system_wq, &p.work));
    KTEST_EXPECT_TRUE(t, run_until([&] { return p.runs == 2; }));
    // The count moves inside the function; on the other CPU the worker
    // may still be between its return and the pool's book-keeping.
    flush_work(&p.work);
    // 0 means the item is neither pending nor running.
    KTEST_EXPECT_EQ(t, work_busy(&p.work), 0u);
}

void shared_queues_pools_and_worker_names(struct ktest *t)
{
    static const struct {
        struct workqueue_struct **wq;
        const char *name;
        unsigned int flags;
    } shared[] = {
        {&system_wq, "events", 0},
        {&system_highpri_wq, "events_highpri", WQ_HIGHPRI},
        {&system_long_wq, "events_long", 0},
        {&system_unbound_wq, "events_unbound", WQ_UNBOUND},
        {&system_freezable_wq, "events_freezable", WQ_FREEZABLE},
        {&system_power_efficient_wq, "events_power_efficient", WQ_POWER_EFFICIENT},
        {&system_freezable_power_efficient_wq, "events_freezable_power_efficient",
         WQ_FREEZABLE | WQ_POWER_EFFICIENT},
    };
    for (auto &s : shared) {
        KTEST_ASSERT_TRUE(t, *s.wq != nullptr);
        // Names are cut to the record's 23 characters.
        KTEST_EXPECT_EQ(t, strncmp((*s.wq)->name, s.name, WQ_NAME_LEN - 1), 0);
        KTEST_EXPECT_LT(t, strlen((*s.wq)->name), (size_t)WQ_NAME_LEN);
        KTEST_EXPECT_EQ(t, (*s.wq)->flags, s.flags);
    }
    // 512 is the same upper bound that the clamp table enforces on queues that are asked for more.
    KTEST_EXPECT_EQ(t, system_unbound_wq->saved_max_active, 512);

    // Pool numbers follow CPU order, the normal pool before the high one.
    KTEST_EXPECT_EQ(t, per_cpu(cpu_worker_pools, 0)[0].id, 0);
    KTEST_EXPECT_EQ(t, per_cpu(cpu_worker_pools, 0)[1].id, 1);
    // Pool 1 on CPU 0 is the high-priority pool; its attributes carry nice -20.
    KTEST_EXPECT_EQ(t, per_cpu(cpu_worker_pools, 0)[1].attrs->nice, -20);

    KTEST_EXPECT_TRUE(t, task_named("kworker/0:0") != nullptr);
    KTEST_EXPECT_TRUE(t, task_named("kworker/0:0H") != nullptr);
    char name[16];
    // Unbound workers are named after their pool id with a u prefix, for example kworker/u<id>:0
    // for the unbound queue's default pool.
    snprintf(name, sizeof(name), "kworker/u%d:0", system_unbound_wq->dfl_pwq->pool->id);
    KTEST_EXPECT_TRUE(t, task_named(name) != nullptr);
    struct task_struct *w = task_named("kworker/0:0H");
    if (w)
        KTEST_EXPECT_EQ(t, (w->static_prio - 120), -20);
}

void a_sleeping_item_lets_the_next_one_start(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct probe a, b;
    init_probe(&a, system_wq, &gate);
    init_probe(&b, system_wq);
    queue_work_on(0, system_wq, &a.work);
    // Waits until a has entered probe_fn and is blocked on its gate.
    KTEST_ASSERT_TRUE(t, run_until([&] { return a.in_flight == 1; }));
    // a sleeps on its gate: the pool has no running worker and starts b on
    // another one, creating it if it must.
    queue_work_on(0, system_wq, &b.work);
    KTEST_EXPECT_TRUE(t, run_until([&] { return b.runs == 1; }));
    KTEST_EXPECT_EQ(t, a.runs, 0);
    // b ran on a different worker, because a's worker is still asleep.
    KTEST_EXPECT_TRUE(t, a.ran_on != b.ran_on);
    complete(&gate);
    KTEST_EXPECT_TRUE(t, run_until([&] { return a.runs == 1; }));
}

void a_running_item_queued_again_waits_for_itself(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct probe p;
    init_probe(&p, system_wq, &gate);
    // The first run queues the item once more and then sleeps, so the next instance is pending
    // while this one runs.
    p.requeue = 1;
    queue_work_on(0, system_wq, &p.work);
    KTEST_ASSERT_TRUE(t, run_until([&] { return p.in_flight == 1; }));
    // Queued again from its own run and then asleep: another worker of the
    // pool finds it running and leaves it to this one.
    for (int i = 0; i < 200; i++)
        yield();
    // The item is pending again but still has only one instance executing.
    KTEST_EXPECT_EQ(t, p.in_flight, 1);
    KTEST_EXPECT_TRUE(t, work_busy(&p.work) & WORK_BUSY_RUNNING);
    // complete_all rather than complete, because the second run also waits on the gate and would
    // otherwise block for ever.
    complete_all(&gate);
    KTEST_EXPECT_TRUE(t, run_until([&] { return p.runs == 2; }));
    // A value of 1 shows that the two runs never overlapped.
    KTEST_EXPECT_EQ(t, p.max_in_flight, 1);
}

void max_active_delays_the_rest(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    // Allows two active items per CPU; the third and fourth must wait.
    struct workqueue_struct *wq = alloc_workqueue("ktest_limit", 0, 2);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    struct probe p[4];
    for (auto &x : p) {
        init_probe(&x, wq, &gate);
        queue_work_on(0, wq, &x.work);
    }
    struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, 0);
    KTEST_EXPECT_TRUE(t, run_until([&] { return p[0].in_flight + p[1].in_flight == 2; }));
    for (int i = 0; i < 100; i++)
        yield();
    // The two items over the limit have not started even after 100 yields.
    KTEST_EXPECT_EQ(t, p[2].in_flight + p[3].in_flight, 0);
    KTEST_EXPECT_EQ(t, pwq->nr_active, 2);
    // The queue reports congestion on CPU 0 while delayed items wait.
    KTEST_EXPECT_TRUE(t, workqueue_congested(0, wq));
    // Items waiting over the limit carry the delayed bit.
    KTEST_EXPECT_TRUE(t, work_data_bits(&p[3].work) & WORK_STRUCT_DELAYED);
    complete_all(&gate);
    // Opening the gate lets the first two finish, and each finish admits one delayed item, so all
    // four complete.
    KTEST_EXPECT_TRUE(t, run_until([&] { return p[0].runs + p[1].runs + p[2].runs + p[3].runs == 4; }));
    KTEST_EXPECT_FALSE(t, workqueue_congested(0, wq));
    destroy_workqueue(wq);
}

void max_active_is_clamped(struct ktest *t)
{
    static const struct {
        unsigned int flags;
        int asked, got;
    } rows[] = {
        {0, 0, 256}, {0, 600, 512}, {0, -1, 1}, {0, 7, 7}, {WQ_UNBOUND, 600, 512}, {WQ_UNBOUND, 0, 256},
    };
    for (auto &r : rows) {
        struct workqueue_struct *wq = alloc_workqueue("ktest_clamp", r.flags, r.asked);
        KTEST_ASSERT_TRUE(t, wq != nullptr);
        KTEST_EXPECT_EQ(t, wq->saved_max_active, r.got);
        destroy_workqueue(wq);
    }
}

void ordered_queue_runs_in_order(struct ktest *t)
{
    struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    // An ordered queue is created with a limit of one active item.
    KTEST_EXPECT_EQ(t, wq->saved_max_active, 1);
    DECLARE_COMPLETION_ONSTACK(gate);
    struct probe p[5];
    norder = 0;
    for (int i = 0; i < 5; i++) {
        // Only the first item is gated; the other four would run at once if the queue let them.
        init_probe(&p[i], wq, i == 0 ? &gate : nullptr);
        p[i].order_slot = i;
        queue_work(wq, &p[i].work);
    }
    // The first sleeps; nothing behind it may start meanwhile.
    KTEST_ASSERT_TRUE(t, run_until([&] { return p[0].in_flight == 1; }));
    for (int i = 0; i < 100; i++)
        yield();
    // After 100 yields only p[0] has logged a start.
    KTEST_EXPECT_EQ(t, norder, 1);
    complete(&gate);
    // p[4] is queued last, so once it has run all five have run.
    KTEST_ASSERT_TRUE(t, run_until([&] { return p[4].runs == 1; }));
    KTEST_ASSERT_EQ(t, norder, 5);
    // The starts are logged as 0 through 4, the order in which the items were queued.
    for (int i = 0; i < 5; i++)
        KTEST_EXPECT_EQ(t, order_log[i], i);
    destroy_workqueue(wq);
}

// A kernel thread that blocks in a call while the case goes on.
struct helper {
    void (*fn)(struct helper *h);
    struct work_struct *work;
    struct workqueue_struct *wq;
    bool ret;
    // volatile so that the case's polling loop reads the value again on every check instead of
    // caching it.
    volatile bool done;
};

int helper_thread(void *data)
{
    struct helper *h = (struct helper *)data;
    h->fn(h);
    h->done = true;
    return 0;
}

void start_helper(struct helper *h)
{
    h->done = false;
    // If the thread cannot be created, done is set at once so that polling loops end. The case's
    // expectations then fail instead of hanging.
    struct task_struct *k = kthread_run(helper_thread, h, "ktest_wq_helper");
    if (IS_ERR(k))
        h->done = true;
}

void do_flush_work(struct helper *h) { h->ret = flush_work(h->work); }
void do_flush_workqueue(struct helper *h) { flush_workqueue(h->wq); }
void do_drain(struct helper *h) { drain_workqueue(h->wq); }

void flush_work_waits_for_the_running_instance(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct probe p;
    init_probe(&p, system_wq, &gate);
    // flush_work returns false for an item that was never queued.
    KTEST_EXPECT_FALSE(t, flush_work(&p.work)); // never queued
    queue_work_on(0, system_wq, &p.work);
    KTEST_ASSERT_TRUE(t, run_until([&] { return p.in_flight == 1; }));
    // The helper thread blocks in flush_work while p is held on its gate.
    struct helper h = {do_flush_work, &p.work, nullptr, false, false};
    start_helper(&h);
    for (int i = 0; i < 100; i++)
        yield();
    // The flush is still waiting because the running instance has not returned.
    KTEST_EXPECT_FALSE(t, h.done);
    complete(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return h.done; }));
    // flush_work returned true because it had an instance to wait for.
    KTEST_EXPECT_TRUE(t, h.ret);
    KTEST_EXPECT_EQ(t, p.runs, 1);
    KTEST_EXPECT_FALSE(t, flush_work(&p.work)); // ran and gone
}

void flush_workqueue_waits_for_what_was_queued(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    // A limit of 0 takes the default of 256, as the clamp table shows, so all three items can be
    // active at once.
    struct workqueue_struct *wq = alloc_workqueue("ktest_flush", 0, 0);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    struct probe p[3];
    for (auto &x : p) {
        init_probe(&x, wq, &gate);
        queue_work_on(0, wq, &x.work);
    }
    struct helper h = {do_flush_workqueue, nullptr, wq, false, false};
    start_helper(&h);
    for (int i = 0; i < 100; i++)
        yield();
    KTEST_EXPECT_FALSE(t, h.done);
    complete_all(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return h.done; }));
    KTEST_EXPECT_EQ(t, p[0].runs + p[1].runs + p[2].runs, 3);
    // The colours moved on and came back level.
    KTEST_EXPECT_EQ(t, wq->flush_color, wq->work_color);
    destroy_workqueue(wq);
}

void do_cancel_sync(struct helper *h) { h->ret = cancel_work_sync(h->work); }

void cancel_work_sync_stops_a_requeueing_item(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct probe p;
    init_probe(&p, system_wq, &gate);
    // A requeue count this large keeps the item queuing itself on every run for the whole case.
    p.requeue = 1 << 30;
    queue_work_on(0, system_wq, &p.work);
    // Each round lets one held run finish, then waits until run i has been counted and the next
    // instance is running. After three rounds the fourth run is held and pending again.
    for (int i = 1; i <= 3; i++) {
        complete(&gate);
        KTEST_ASSERT_TRUE(t, run_until([&] { return p.runs == i && p.in_flight == 1; }));
    }
    // Running, and queued again by its own run: the canceller takes the
    // queued instance off and waits for the running one.
    struct helper h = {do_cancel_sync, &p.work, nullptr, false, false};
    start_helper(&h);
    // Waits until the data word shows the pattern the canceller leaves while it holds the item.
    KTEST_ASSERT_TRUE(t, run_until([&] { return (work_data_bits(&p.work) & 0x15) == 0x11; }));
    KTEST_EXPECT_FALSE(t, queue_work(system_wq, &p.work)); // held by the canceller
    KTEST_EXPECT_FALSE(t, h.done);
    complete(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return h.done; }));
    // The item was pending when cancelled, so cancel_work_sync returns true.
    KTEST_EXPECT_TRUE(t, h.ret);
    KTEST_EXPECT_EQ(t, work_data_bits(&p.work), 0xFFFFFFE0u);
    for (int i = 0; i < 100; i++)
        yield();
    // Four runs: the three released earlier and the one that was running when the cancel began.
    // The pending instance that was taken off never ran.
    KTEST_EXPECT_EQ(t, p.runs, 4);
    KTEST_EXPECT_EQ(t, p.in_flight, 0);
    KTEST_EXPECT_EQ(t, work_busy(&p.work), 0u);
}

void cancel_work_takes_a_waiting_item_off(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    // A limit of one active item, so b is delayed behind a.
    struct workqueue_struct *wq = alloc_workqueue("ktest_cancel", 0, 1);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    struct probe a, b;
    init_probe(&a, wq, &gate);
    init_probe(&b, wq);
    queue_work_on(0, wq, &a.work);
    queue_work_on(0, wq, &b.work); // over the limit: delayed
    KTEST_ASSERT_TRUE(t, run_until([&] { return a.in_flight == 1; }));
    // The first cancel finds b pending and returns true; the second finds nothing and returns
    // false.
    KTEST_EXPECT_TRUE(t, cancel_work(&b.work));
    KTEST_EXPECT_FALSE(t, work_pending(&b.work));
    KTEST_EXPECT_FALSE(t, cancel_work(&b.work));
    // With the delayed item gone, the queue is no longer congested.
    KTEST_EXPECT_FALSE(t, workqueue_congested(0, wq));
    complete(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return a.runs == 1; }));
    for (int i = 0; i < 50; i++)
        yield();
    KTEST_EXPECT_EQ(t, b.runs, 0);
    destroy_workqueue(wq);
}

void drain_follows_chains_and_refuses_outsiders(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct workqueue_struct *wq = alloc_workqueue("ktest_drain", 0, 0);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    struct probe chain, outsider;
    init_probe(&chain, wq, &gate);
    init_probe(&outsider, wq);
    // Ten requeues give eleven runs in all. Because each requeue comes from inside the queue, the
    // drain keeps waiting for it.
    chain.requeue = 10;
    queue_work_on(0, wq, &chain.work);
    KTEST_ASSERT_TRUE(t, run_until([&] { return chain.in_flight == 1; }));
    struct helper h = {do_drain, nullptr, wq, false, false};
    start_helper(&h);
    // Waits until drain_workqueue has marked the queue as draining.
    KTEST_ASSERT_TRUE(t, run_until([&] { return (wq->flags & __WQ_DRAINING) != 0; }));
    // From outside the queue while it drains: refused, and the item stays
    // pending for good.
    KTEST_EXPECT_TRUE(t, queue_work(wq, &outsider.work));
    complete_all(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return h.done; }));
    KTEST_EXPECT_EQ(t, chain.runs, 11);
    KTEST_EXPECT_EQ(t, outsider.runs, 0);
    KTEST_EXPECT_TRUE(t, work_pending(&outsider.work));
    // The draining flag is cleared once the drain returns.
    KTEST_EXPECT_FALSE(t, wq->flags & __WQ_DRAINING);
    destroy_workqueue(wq);
}

void freezing_holds_freezable_items(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(gate);
    struct workqueue_struct *wq = alloc_workqueue("ktest_frozen", WQ_FREEZABLE, 0);
    KTEST_ASSERT_TRUE(t, wq != nullptr);
    struct probe running, held;
    init_probe(&running, wq, &gate);
    init_probe(&held, wq);
    queue_work_on(0, wq, &running.work);
    KTEST_ASSERT_TRUE(t, run_until([&] { return running.in_flight == 1; }));

    freeze_workqueues_begin();
    // The queue still counts as busy while an item that started before the freeze is running.
    KTEST_EXPECT_TRUE(t, freeze_workqueues_busy()); // its item still runs
    // Queued after the freeze began, so it must wait for the thaw.
    queue_work_on(0, wq, &held.work);
    complete(&gate);
    KTEST_ASSERT_TRUE(t, run_until([&] { return running.runs == 1; }));
    // Its worker drops the active count only once the function returns.
    flush_work(&running.work);
    // After the running item's worker has finished, the freezer no longer sees active work.
    KTEST_EXPECT_FALSE(t, freeze_workqueues_busy());
    for (int i = 0; i < 50; i++)
        yield();
    KTEST_EXPECT_EQ(t, held.runs, 0);
    thaw_workqueues();
    KTEST_EXPECT_TRUE(t, run_until([&] { return held.runs == 1; }));
    destroy_workqueue(wq);
}

long double_it(void *arg)
{
    // Returns 2 * arg only when called in a workqueue worker and -1 otherwise, so 21 giving 42
    // shows that work_on_cpu ran the function in a worker.
    return current_wq_worker() ? 2 * (long)arg : -1;
}

int each_cpu_runs;
void count_cpu(struct work_struct *work) { each_cpu_runs++; }

void work_on_cpu_and_each_cpu(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, work_on_cpu(0, double_it, (void *)21), 42);
    each_cpu_runs = 0;
    KTEST_EXPECT_EQ(t, schedule_on_each_cpu(count_cpu), 0);
    // schedule_on_each_cpu returns after one run on every online CPU.
    KTEST_EXPECT_EQ(t, each_cpu_runs, (int)num_online_cpus());
}

void unbound_attributes_pick_shared_pools(struct ktest *t)
{
    struct workqueue_struct *a = alloc_workqueue("ktest_ub_a", WQ_UNBOUND, 0);
    struct workqueue_struct *b = alloc_workqueue("ktest_ub_b", WQ_UNBOUND, 0);
    struct workqueue_struct *bound = alloc_workqueue("ktest_bound", 0, 0);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, a && b && bound && attrs);
    // Equal attributes: one pool.
    KTEST_EXPECT_TRUE(t, a->dfl_pwq->pool == b->dfl_pwq->pool);
    KTEST_EXPECT_TRUE(t, a->dfl_pwq->pool == system_unbound_wq->dfl_pwq->pool);

    attrs->nice = -5;
    KTEST_EXPECT_EQ(t, apply_workqueue_attrs(a, attrs), 0);
    KTEST_EXPECT_EQ(t, a->dfl_pwq->pool->attrs->nice, -5);
    // After its attributes change, a moves to a pool with nice -5 and b stays on the default pool.
    KTEST_EXPECT_TRUE(t, a->dfl_pwq->pool != b->dfl_pwq->pool);
    KTEST_EXPECT_EQ(t, apply_workqueue_attrs(b, attrs), 0);
    // Applying the same attributes to b puts it on a's new pool.
    KTEST_EXPECT_TRUE(t, a->dfl_pwq->pool == b->dfl_pwq->pool);
    // A bound queue refuses unbound attributes with -EINVAL.
    KTEST_EXPECT_EQ(t, apply_workqueue_attrs(bound, attrs), -EINVAL);

    // Items still run on the new pool.
    struct probe p;
    init_probe(&p, a);
    queue_work(a, &p.work);
    KTEST_EXPECT_TRUE(t, run_until([&] { return p.runs == 1; }));
    // The worker that ran the item has static_prio minus 120 equal to -5, the new pool's nice.
    KTEST_EXPECT_EQ(t, (p.ran_on->static_prio - 120), -5);

    free_workqueue_attrs(attrs);
    destroy_workqueue(a);
    destroy_workqueue(b);
    destroy_workqueue(bound);
}

// ------------------------------------------------------------ async calls

struct completion *async_gates[2];
// Entry i records whether call i ran in async context. async_done_mask gets bit i when call i
// finishes.
bool async_saw_async[2];
int async_done_mask;

void async_fn(void *data, async_cookie_t cookie)
{
    // data carries the call's index, 0 or 1, which picks its gate and its bit.
    int i = (int)(uintptr_t)data;
    async_saw_async[i] = current_is_async();
    if (async_gates[i])
        wait_for_completion(async_gates[i]);
    async_done_mask |= 1 << i;
}

ASYNC_DOMAIN_EXCLUSIVE(ktest_domain);

void async_cookies_and_waits(struct ktest *t)
{
    DECLARE_COMPLETION_ONSTACK(g0);
    DECLARE_COMPLETION_ONSTACK(g1);
    async_gates[0] = &g0;
    async_gates[1] = &g1;
    async_done_mask = 0;
    async_saw_async[0] = async_saw_async[1] = false;

    // With nothing scheduled in the domain, the wait returns at once.
    async_synchronize_full_domain(&ktest_domain); // empty: at once
    async_cookie_t c0 = async_schedule_domain(async_fn, (void *)0, &ktest_domain);
    async_cookie_t c1 = async_schedule_domain(async_fn, (void *)1, &ktest_domain);
    // Cookies are handed out in sequence, so the second call gets the first cookie plus one.
    KTEST_EXPECT_EQ(t, c1, c0 + 1);
    // Both calls are running and are held on their gates.
    KTEST_ASSERT_TRUE(t, run_until([&] { return async_saw_async[0] && async_saw_async[1]; }));

    // Not registered: the wait for everything does not wait for it.
    async_synchronize_full();
    // async_synchronize_full does not wait for calls in this exclusive domain, so neither has
    // finished.
    KTEST_EXPECT_EQ(t, async_done_mask, 0);

    complete(&g0);
    // Waits only for calls scheduled before c1, that is call 0. Call 1 stays on its gate, so the
    // mask is 1.
    async_synchronize_cookie_domain(c1, &ktest_domain);
    KTEST_EXPECT_EQ(t, async_done_mask, 1); // the second still runs
    complete(&g1);
    async_synchronize_full_domain(&ktest_domain);
    KTEST_EXPECT_EQ(t, async_done_mask, 3);
    // The test thread itself is not an async call.
    KTEST_EXPECT_FALSE(t, current_is_async());
}

// The empty entry at the end marks the end of the table.
const struct ktest_case workqueue_cases[] = {
    KTEST_CASE(items_run_once_and_remember_their_pool),
    KTEST_CASE(shared_queues_pools_and_worker_names),
    KTEST_CASE(a_sleeping_item_lets_the_next_one_start),
    KTEST_CASE(a_running_item_queued_again_waits_for_itself),
    KTEST_CASE(max_active_delays_the_rest),
    KTEST_CASE(max_active_is_clamped),
    KTEST_CASE(ordered_queue_runs_in_order),
    KTEST_CASE(flush_work_waits_for_the_running_instance),
    KTEST_CASE(flush_workqueue_waits_for_what_was_queued),
    KTEST_CASE(cancel_work_sync_stops_a_requeueing_item),
    KTEST_CASE(cancel_work_takes_a_waiting_item_off),
    KTEST_CASE(drain_follows_chains_and_refuses_outsiders),
    KTEST_CASE(freezing_holds_freezable_items),
    KTEST_CASE(work_on_cpu_and_each_cpu),
    KTEST_CASE(unbound_attributes_pick_shared_pools),
    KTEST_CASE(async_cookies_and_waits),
    {},
};

} // namespace

KTEST_SUITE(workqueue, workqueue_cases);
