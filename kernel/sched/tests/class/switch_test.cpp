// The scheduler end to end on one simulated CPU: the case's own thread
// becomes CPU 0's idle task through sched_init, kernel threads are forked
// onto real stacks and switched to with the architecture's resume, and the
// idle task gets the CPU back once every thread sleeps.
#include <bare/entry.h>
#include "sched_env.h"
#include <karvo/irqflags.h>

extern "C" {
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, struct task_struct *p);
unsigned long sched_bench_run(unsigned long rounds);
}

namespace sched_bare {

kthread_slot boot_slot __aligned(THREAD_SIZE);
kthread_slot slots[3] __aligned(THREAD_SIZE);

// Makes the caller the boot thread of a fresh scheduler on CPU 0; returns
// the $28 to put back.
void *start_scheduler(void)
{
    void *saved;
    __asm__ __volatile__("move %0, $28" : "=r"(saved));
    memset(&boot_slot, 0, sizeof(boot_slot));
    struct task_struct *boot = &boot_slot.task;
    boot_slot.stack.ti.task = boot;
    boot->stack = &boot_slot.stack.ti;
    boot->flags = PF_KTHREAD;
    boot->prio = boot->static_prio = boot->normal_prio = DEFAULT_PRIO;
    boot->policy = SCHED_NORMAL;
    boot->sched_class = &fair_sched_class;
    __asm__ __volatile__("move $28, %0" : : "r"(&boot_slot.stack.ti) : "memory");

    // One CPU: the per-CPU areas all sit at offset 0.
    set_cpu_possible(1, false);
    set_cpu_present(1, false);
    set_cpu_online(1, false);
    set_cpu_active(1, false);
    set_cpu_possible(0, true);
    set_cpu_present(0, true);
    set_cpu_online(0, true);
    set_cpu_active(0, true);
    memset(cpu_rq(0), 0, sizeof(struct rq));
    sched_init();
    return saved;
}

void stop_scheduler(void *saved)
{
    scheduler_running = 0;
    __asm__ __volatile__("move $28, %0" : : "r"(saved) : "memory");
}

struct task_struct *spawn(kthread_slot *s, void (*fn)(void *), void *arg, int fifo_prio)
{
    memset(s, 0, sizeof(*s));
    struct task_struct *p = &s->task;
    s->stack.ti.task = p;
    p->stack = &s->stack.ti;
    p->flags = PF_KTHREAD;
    p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO;
    p->policy = SCHED_NORMAL;
    cpumask_set_cpu(0, &p->cpus_allowed);
    p->nr_cpus_allowed = 1;
    set_load_weight(p);
    if (sched_fork(0, p) != 0 || copy_thread(0, (unsigned long)fn, (unsigned long)arg, p) != 0)
        return nullptr;
    if (fifo_prio) {
        struct sched_param sp = { fifo_prio };
        if (sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0)
            return nullptr;
    }
    wake_up_new_task(p);
    return p;
}

} // namespace sched_bare

namespace sched_bare {

void sleep_forever(void)
{
    for (;;) {
        set_current_state(STATE_UNINTERRUPTIBLE);
        schedule();
    }
}

// Ping-pong: each side passes the turn, wakes the other and sleeps until the
// turn comes back.
struct pingpong {
    struct task_struct *side[2];
    volatile int turn;
    volatile unsigned long rounds_left;
    unsigned long rounds_done[2];
    volatile int finished;
};
pingpong pp;

void pingpong_main(void *arg)
{
    int me = (int)(unsigned long)arg;
    for (;;) {
        set_current_state(STATE_INTERRUPTIBLE);
        while (pp.turn != me) {
            schedule();
            set_current_state(STATE_INTERRUPTIBLE);
        }
        __set_current_state(STATE_RUNNING);
        if (!pp.rounds_left) {
            pp.finished = 1;
            sleep_forever();
        }
        pp.rounds_left = pp.rounds_left - 1;
        pp.rounds_done[me]++;
        pp.turn = !me;
        wake_up_process(pp.side[!me]);
    }
}

void run_pingpong(unsigned long rounds)
{
    memset(&pp, 0, sizeof(pp));
    pp.rounds_left = rounds;
    pp.side[0] = spawn(&slots[0], pingpong_main, (void *)0ul, 0);
    pp.side[1] = spawn(&slots[1], pingpong_main, (void *)1ul, 0);
    while (!pp.finished)
        schedule();
}

// Order of first runs.
struct order_log {
    int n;
    int who[4];
} order;

void log_and_sleep(void *arg)
{
    order.who[order.n++] = (int)(unsigned long)arg;
    sleep_forever();
}

struct signal_probe {
    long state_after;
    int on_rq_after;
    int woke;
    int killable_woke;
} probe;

void signal_main(void *arg)
{
    set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
    set_current_state(STATE_INTERRUPTIBLE);
    schedule();
    probe.state_after = current->state;
    probe.on_rq_after = current->on_rq;
    // Uninterruptible, the sleep happens whatever is pending.
    set_current_state(STATE_UNINTERRUPTIBLE);
    schedule();
    probe.woke = 1;
    // Killable, it sleeps unless the pending signal is the kill signal.
    set_current_state(STATE_KILLABLE);
    schedule();
    probe.killable_woke = 1;
    clear_bit(TIF_SIGPENDING, &current_thread_info()->flags);
    sleep_forever();
}

} // namespace sched_bare

using namespace sched_bare;

static void two_threads_ping_pong_without_lost_wakeups(struct ktest *t)
{
    void *saved = start_scheduler();
    struct rq *rq = cpu_rq(0);
    KTEST_EXPECT_TRUE(t, rq->idle == &boot_slot.task);
    KTEST_EXPECT_EQ(t, ktest_strcmp(boot_slot.task.comm, "swapper/0"), 0);
    u64 switches = rq->nr_switches;
    run_pingpong(10000);
    KTEST_EXPECT_EQ(t, pp.rounds_done[0], 5000ul);
    KTEST_EXPECT_EQ(t, pp.rounds_done[1], 5000ul);
    // Each round is one switch, plus the way in and back to the idle task.
    KTEST_EXPECT_GE(t, rq->nr_switches - switches, 10000ull);
    KTEST_EXPECT_LE(t, rq->nr_switches - switches, 10004ull);
    KTEST_EXPECT_TRUE(t, rq->curr == &boot_slot.task);
    KTEST_EXPECT_EQ(t, rq->nr_running, 0u);
    KTEST_EXPECT_EQ(t, pp.side[0]->on_rq, 0);
    KTEST_EXPECT_GE(t, pp.side[0]->nvcsw, 4999ul);
    stop_scheduler(saved);
}

static void fifo_thread_runs_before_fair_one(struct ktest *t)
{
    void *saved = start_scheduler();
    order = {};
    spawn(&slots[0], log_and_sleep, (void *)1ul, 0);
    spawn(&slots[1], log_and_sleep, (void *)2ul, 10);
    spawn(&slots[2], log_and_sleep, (void *)3ul, 0);
    while (order.n < 3)
        schedule();
    KTEST_EXPECT_EQ(t, order.who[0], 2);
    // Each fair child starts one virtual slice past the floor, its slice
    // counted with the children already queued: the later child's slice is
    // shorter, so it runs first.
    KTEST_EXPECT_EQ(t, order.who[1], 3);
    KTEST_EXPECT_EQ(t, order.who[2], 1);
    KTEST_EXPECT_TRUE(t, slots[1].task.sched_class == &rt_sched_class);
    KTEST_EXPECT_EQ(t, slots[1].task.prio, 89);
    stop_scheduler(saved);
}

static void pending_signal_cancels_an_interruptible_sleep(struct ktest *t)
{
    void *saved = start_scheduler();
    probe = {};
    probe.state_after = -1;
    struct task_struct *p = spawn(&slots[0], signal_main, nullptr, 0);
    schedule();
    KTEST_EXPECT_EQ(t, probe.state_after, 0l);
    KTEST_EXPECT_EQ(t, probe.on_rq_after, ON_RQ_QUEUED);
    KTEST_EXPECT_EQ(t, probe.woke, 0);
    KTEST_EXPECT_EQ(t, p->state, (long)STATE_UNINTERRUPTIBLE);
    // An interruptible-only wake-up leaves it asleep; a normal one wakes it.
    KTEST_EXPECT_EQ(t, wake_up_state(p, STATE_INTERRUPTIBLE), 0);
    KTEST_EXPECT_EQ(t, wake_up_process(p), 1);
    schedule();
    KTEST_EXPECT_EQ(t, probe.woke, 1);
    KTEST_EXPECT_EQ(t, probe.killable_woke, 0);
    KTEST_EXPECT_EQ(t, p->state, (long)STATE_KILLABLE);
    KTEST_EXPECT_EQ(t, wake_up_process(p), 1);
    schedule();
    KTEST_EXPECT_EQ(t, probe.killable_woke, 1);
    stop_scheduler(saved);
}

// make bench: guest instructions per wake-up and switch between two kernel
// threads.
extern "C" BARE_ENTRY unsigned long sched_bench_run(unsigned long rounds)
{
    bare_thread th;
    void *saved = start_scheduler();
    run_pingpong(rounds);
    unsigned long done = pp.rounds_done[0] + pp.rounds_done[1];
    stop_scheduler(saved);
    return done;
}

static const struct ktest_case switch_cases[] = {
    KTEST_CASE(two_threads_ping_pong_without_lost_wakeups),
    KTEST_CASE(fifo_thread_runs_before_fair_one),
    KTEST_CASE(pending_signal_cancels_an_interruptible_sleep),
    {},
};
KTEST_SUITE(sched_switch, switch_cases);
