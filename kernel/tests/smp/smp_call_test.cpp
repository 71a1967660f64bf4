// Cross-CPU calls, inter-CPU interrupts and CPU 1 going away and coming back,
// in the booted kernel on both hardware threads, from process 1.  The
// suite leaves CPU 1 online whatever its cases did, so the suites after it
// find both CPUs as the kernel booted them.  The
// simulator's test source counts each thread's raised software interrupts,
// so the cases can tell how many inter-CPU interrupts a path sent.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>

#include "../../irq/tests/testirq.h"
#include "../../../mm/tests/kernel/own_mm.h"
#include "two_cpus.h"

extern "C" {
extern struct cpumask cpu_callin_map, cpu_coherent_mask;
extern struct cpumask cpu_sibling_map[NR_CPUS], cpu_core_map[NR_CPUS], cpu_foreign_map[NR_CPUS];
void smp_send_reschedule(int cpu);
}

namespace {

constexpr unsigned int kIpiIrqCpu1 = MIPS_CPU_IRQ_BASE + 1;

int calls;
bool irqs_were_off;
int ran_on;

void note_call(void *info)
{
    calls++;
    irqs_were_off = irqs_disabled();
    ran_on = smp_processor_id();
    if (info)
        *(int *)info += 1;
}

template <typename F> bool wait_for(F cond)
{
    for (long i = 0; i < 20000000; i++) {
        if (cond())
            return true;
        barrier();
    }
    return cond();
}

// CPU 1 held in its call-function interrupt with interrupts off, so that
// what CPU 0 sends meanwhile waits for the next interrupt.
volatile int hold_entered, hold_release;

void hold_fn(void *)
{
    hold_entered = 1;
    while (!hold_release)
        barrier();
}

bool hold_cpu1()
{
    hold_entered = 0;
    hold_release = 0;
    if (smp_call_function_single(1, hold_fn, nullptr, 0))
        return false;
    return wait_for([] { return hold_entered != 0; });
}

void release_cpu1()
{
    hold_release = 1;
}

u32 raised1() { return testirq::sw_raised(1); }
unsigned int ipis_taken_on_cpu1() { return kstat_irqs_cpu(kIpiIrqCpu1, 1); }

void leave_cpu1_online(struct ktest *t)
{
    bring_up_cpu1(t);
    restore_cpus_allowed(t);
}

void cpu1_comes_up_with_its_maps(struct ktest *t)
{
    if (!both_online(t))
        return;
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &cpu_callin_map));
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(1, &cpu_callin_map));
    KTEST_EXPECT_TRUE(t, cpu_active(1));
    // Both threads are one core of one package, one thread counted per
    // core: each CPU is its own only sibling, the core map holds both, and
    // CPU 0 stands for the core in the foreign maps, so only CPU 1 has a
    // foreign CPU (CPU 0).
    static const unsigned long foreign[2] = {0ul, 1ul};
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        KTEST_EXPECT_TRUE(t, cpumask_equal(&cpu_sibling_map[cpu], cpumask_of(cpu)));
        KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_core_map[cpu])[0], 3ul);
        KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_foreign_map[cpu])[0], foreign[cpu]);
    }
    KTEST_EXPECT_TRUE(t, cpumask_equal(&cpu_coherent_mask, cpu_possible_mask));
    // TP1 was released from reset through register 22 select 2.
    KTEST_EXPECT_EQ(t, read_c0_qmips_action() & 1u, 1u);
}

void own_cpu_runs_at_once_without_an_interrupt(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    u32 before = testirq::sw_raised(0) + raised1();
    for (int wait = 0; wait <= 1; wait++) {
        calls = 0;
        irqs_were_off = false;
        KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), note_call, nullptr, wait), 0);
        KTEST_EXPECT_EQ(t, calls, 1);
        KTEST_EXPECT_TRUE(t, irqs_were_off);
    }
    KTEST_EXPECT_FALSE(t, irqs_disabled());
    KTEST_EXPECT_EQ(t, testirq::sw_raised(0) + raised1(), before);
}

void a_call_with_wait_runs_on_cpu1_after_one_interrupt(struct ktest *t)
{
    if (!both_online(t) || !testirq::present(t))
        return;
    for (int round = 0; round < 3; round++) {
        int count = 0;
        ran_on = -1;
        irqs_were_off = false;
        u32 before = raised1();
        KTEST_EXPECT_EQ(t, smp_call_function_single(1, note_call, &count, 1), 0);
        // Returned only once the function had run there.
        KTEST_EXPECT_EQ(t, count, 1);
        KTEST_EXPECT_EQ(t, ran_on, 1);
        KTEST_EXPECT_TRUE(t, irqs_were_off);
        KTEST_EXPECT_EQ(t, raised1() - before, 1u);
    }
    // A mask with both CPUs: the other one by interrupt, this one not at all.
    int count = 0;
    smp_call_function_many(cpu_online_mask, note_call, &count, true);
    KTEST_EXPECT_EQ(t, count, 1);
    KTEST_EXPECT_EQ(t, on_each_cpu(note_call, &count, 1), 0);
    KTEST_EXPECT_EQ(t, count, 3);
    ran_on = -1;
    KTEST_EXPECT_EQ(t, smp_call_function_any(cpumask_of(1), note_call, nullptr, 1), 0);
    KTEST_EXPECT_EQ(t, ran_on, 1);
    KTEST_EXPECT_EQ(t, smp_call_on_cpu(1, [](void *) { return smp_processor_id() + 40; }, nullptr, false), 41);
}

// What the held CPU's next interrupt finds.
struct seen {
    int order[4];
    int n;
    unsigned int ipis_at_run;
};
struct seen seen;

void log_call(void *info)
{
    seen.order[seen.n++] = (int)(long)info;
    seen.ipis_at_run = ipis_taken_on_cpu1();
}

int woken_on[2];

int woken_thread(void *data)
{
    int *slot = (int *)data;
    *slot = smp_processor_id();
    ktest_sleep_until_stopped();
    return 0;
}

void requests_sent_to_a_busy_cpu_arrive_with_one_interrupt(struct ktest *t)
{
    if (!both_online(t) || !testirq::present(t))
        return;
    struct task_struct *k[2];
    for (int i = 0; i < 2; i++) {
        woken_on[i] = -1;
        k[i] = kthread_create(woken_thread, &woken_on[i], "smp-woken/%d", i);
        KTEST_ASSERT_FALSE(t, IS_ERR(k[i]));
        kthread_bind(k[i], 1);
    }
    memset(&seen, 0, sizeof(seen));
    struct call_single_data a = {}, b = {};
    a.func = log_call;
    a.info = (void *)1l;
    b.func = log_call;
    b.info = (void *)2l;

    KTEST_ASSERT_TRUE(t, hold_cpu1());
    unsigned int ipis = ipis_taken_on_cpu1();
    u32 before = raised1();
    // Two wake-ups, a reschedule of their own and two asynchronous calls.
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    smp_send_reschedule(1);
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(1, &a), 0);
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(1, &b), 0);
    u32 sent = raised1() - before;
    release_cpu1();

    KTEST_EXPECT_TRUE(t, wait_for([] { return seen.n == 2; }));
    KTEST_EXPECT_TRUE(t, wait_for([] { return woken_on[0] >= 0 && woken_on[1] >= 0; }));
    // The software bit was raised once and stayed raised for the rest.
    KTEST_EXPECT_EQ(t, sent, 1u);
    // The calls ran in queue order, in the first interrupt after the hold.
    KTEST_EXPECT_EQ(t, seen.order[0], 1);
    KTEST_EXPECT_EQ(t, seen.order[1], 2);
    KTEST_EXPECT_EQ(t, seen.ipis_at_run - ipis, 1u);
    KTEST_EXPECT_EQ(t, woken_on[0], 1);
    KTEST_EXPECT_EQ(t, woken_on[1], 1);
    KTEST_EXPECT_EQ(t, a.flags, 0u);
    KTEST_EXPECT_EQ(t, b.flags, 0u);
    for (int i = 0; i < 2; i++)
        KTEST_EXPECT_EQ(t, kthread_stop(k[i]), 0);
}

struct cpu_work {
    struct work_struct work;
    int cpu;
    char comm[16];
};

void note_work(struct work_struct *w)
{
    struct cpu_work *cw = container_of(w, struct cpu_work, work);
    cw->cpu = smp_processor_id();
    memcpy(cw->comm, current->comm, sizeof(cw->comm));
}

void a_work_item_queued_on_cpu1_runs_in_its_worker(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct cpu_work cw = {};
    INIT_WORK(&cw.work, note_work);
    cw.cpu = -1;
    KTEST_EXPECT_TRUE(t, queue_work_on(1, system_wq, &cw.work));
    // CPU 1's worker may finish the item before the flush starts (flush
    // then has nothing to wait for); either way it has run once flush returns.
    flush_work(&cw.work);
    KTEST_EXPECT_FALSE(t, work_pending(&cw.work));
    KTEST_EXPECT_EQ(t, cw.cpu, 1);
    KTEST_EXPECT_EQ(t, strncmp(cw.comm, "kworker/1:", 10), 0);
}

void shoot_downs_reach_the_other_cpu(struct ktest *t)
{
    if (!both_online(t) || !testirq::present(t))
        return;
    struct {
        const char *what;
        void (*flush)();
    } table[] = {
        {"flush_tlb_all", [] { flush_tlb_all(); }},
        {"flush_tlb_one", [] { flush_tlb_one(0x80000000ul); }},
        {"flush_tlb_kernel_range", [] { flush_tlb_kernel_range(0xc0000000ul, 0xc0004000ul); }},
    };
    for (const auto &row : table) {
        u32 before = raised1();
        row.flush();
        KTEST_EXPECT_EQ(t, raised1() - before, 1u);
        if (raised1() - before != 1)
            ktest_log_str(t, row.what);
    }
}

// An address space that only the caller uses needs no interrupt: the other
// CPU drops its context instead.  A second user makes it shared, and the
// other CPU is interrupted to flush.
void flush_mm_body(struct ktest *t, struct mm_struct *mm)
{
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    u32 before = raised1();
    flush_tlb_mm(mm);
    u32 private_sent = raised1() - before;
    atomic_inc(&mm->mm_users);
    before = raised1();
    flush_tlb_mm(mm);
    u32 shared_sent = raised1() - before;
    atomic_dec(&mm->mm_users);
    KTEST_EXPECT_EQ(t, private_sent, 0u);
    KTEST_EXPECT_EQ(t, shared_sent, 1u);
}

void a_private_address_space_is_flushed_without_an_interrupt(struct ktest *t)
{
    if (!both_online(t) || !testirq::present(t))
        return;
    karvo::test::in_own_mm(t, flush_mm_body);
}

// Both CPUs send each other calls while each rewrites its Cause over and
// over and takes its ticks: every update of Cause reads and writes back the
// software bits that both threads share, so one that straddles the other
// CPU's raise or acknowledgement would lose a request, and the dispatch of a
// tick can find the other CPU's request pending.  Every call must arrive.
struct hammer {
    struct call_single_data csd;
    int sent, arrived;
};
struct hammer to_cpu0, to_cpu1;
volatile int hammer_stop;

void hammer_arrive(void *info)
{
    struct hammer *h = (struct hammer *)info;
    WRITE_ONCE(h->arrived, h->arrived + 1);
}

void rewrite_cause()
{
    change_c0_cause(CAUSEF_IV, read_c0_cause());
}

// Sends one call when the last one has landed; false when it never did.
bool hammer_send(struct hammer *h, int to)
{
    if (!wait_for([h] { return READ_ONCE(h->arrived) == h->sent; }))
        return false;
    h->csd.func = hammer_arrive;
    h->csd.info = h;
    h->sent = h->sent + 1;
    return smp_call_function_single_async(to, &h->csd) == 0;
}

int hammer_cpu1(void *)
{
    while (!hammer_stop) {
        for (int i = 0; i < 8; i++)
            rewrite_cause();
        if (!hammer_send(&to_cpu0, 0))
            break;
    }
    ktest_sleep_until_stopped();
    return 0;
}

void calls_survive_cause_updates_and_ticks_on_both_cpus(struct ktest *t)
{
    if (!both_online(t))
        return;
    memset(&to_cpu0, 0, sizeof(to_cpu0));
    memset(&to_cpu1, 0, sizeof(to_cpu1));
    hammer_stop = 0;
    struct task_struct *k = kthread_create(hammer_cpu1, nullptr, "smp-hammer");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);

    unsigned long start = jiffies;
    bool lost = false;
    // At least a few ticks on each CPU, and enough rounds to cross them.
    for (int round = 0; round < 3000 || jiffies - start < 20; round++) {
        for (int i = 0; i < 8; i++)
            rewrite_cause();
        if (!hammer_send(&to_cpu1, 1)) {
            lost = true;
            break;
        }
    }
    hammer_stop = 1;
    // The hammer may be past its look at hammer_stop with one more call to
    // send: its count is final only once it has gone.
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
    KTEST_EXPECT_FALSE(t, lost);
    KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(to_cpu1.arrived) == to_cpu1.sent; }));
    KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(to_cpu0.arrived) == READ_ONCE(to_cpu0.sent); }));
    KTEST_EXPECT_EQ(t, to_cpu1.arrived, to_cpu1.sent);
    KTEST_EXPECT_EQ(t, to_cpu0.arrived, to_cpu0.sent);
    KTEST_EXPECT_GT(t, to_cpu0.sent, 100);
    KTEST_EXPECT_GE(t, jiffies - start, 20ul);
}

// With CPU 1 offline, the paths that need no interrupt.
void offline_cpu1_checks(struct ktest *t)
{
    KTEST_EXPECT_FALSE(t, cpu_online(1));
    KTEST_EXPECT_FALSE(t, cpu_active(1));
    KTEST_EXPECT_FALSE(t, cpumask_test_cpu(1, &cpu_callin_map));
    KTEST_EXPECT_TRUE(t, cpumask_empty(&cpu_foreign_map[0]));

    calls = 0;
    for (int wait = 0; wait <= 1; wait++)
        KTEST_EXPECT_EQ(t, smp_call_function_single(1, note_call, nullptr, wait), -ENXIO);
    KTEST_EXPECT_EQ(t, smp_call_function_single(NR_CPUS, note_call, nullptr, 1), -ENXIO);

    struct call_single_data csd = {};
    csd.func = note_call;
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(1, &csd), -ENXIO);
    KTEST_EXPECT_EQ(t, csd.flags, 0u); // unlocked: reusable at once
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(0, &csd), 0);
    KTEST_EXPECT_EQ(t, csd.flags, 0u);
    KTEST_EXPECT_EQ(t, calls, 1);

    KTEST_EXPECT_EQ(t, smp_call_on_cpu(1, [](void *) { return 7; }, nullptr, false), -ENXIO);
    int count = 0;
    smp_call_function(note_call, &count, 1);
    KTEST_EXPECT_EQ(t, count, 0);
    on_each_cpu_mask(cpumask_of(1), note_call, &count, true);
    KTEST_EXPECT_EQ(t, count, 0);
    KTEST_EXPECT_EQ(t, smp_call_function_any(cpumask_of(1), note_call, nullptr, 1), -ENXIO);
}

void cpu1_goes_offline_and_comes_back(struct ktest *t)
{
    if (!both_online(t) || !testirq::present(t))
        return;
    KTEST_EXPECT_EQ(t, cpu_down(0), -EBUSY);
    KTEST_ASSERT_TRUE(t, cpu_online(0));
    KTEST_ASSERT_TRUE(t, cpu_online(1));

    KTEST_ASSERT_EQ(t, cpu_down(1), 0);
    offline_cpu1_checks(t);

    u32 before = raised1();
    KTEST_ASSERT_EQ(t, cpu_up(1), 0);
    KTEST_EXPECT_TRUE(t, cpu_online(1));
    KTEST_EXPECT_TRUE(t, cpu_active(1));
    // Woken from play_dead by its software interrupt, not reset again.
    KTEST_EXPECT_GE(t, raised1() - before, 1u);
    KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_foreign_map[1])[0], 1ul);
    ran_on = -1;
    KTEST_EXPECT_EQ(t, smp_call_function_single(1, note_call, nullptr, 1), 0);
    KTEST_EXPECT_EQ(t, ran_on, 1);
}

// A runnable thread bound to CPU 1 is moved off it, and a work item queued
// there runs, once per cycle.
int pinned_runs[2];

int pinned_thread(void *)
{
    while (!kthread_should_stop()) {
        pinned_runs[smp_processor_id()]++;
        yield();
    }
    return 0;
}

void cpu1_survives_offline_online_cycles(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct task_struct *k = kthread_create(pinned_thread, nullptr, "smp-pinned");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);

    constexpr int kCycles = 20;
    int runs = 0, rebound_runs = 0;
    for (int i = 0; i < kCycles; i++) {
        struct cpu_work cw = {};
        INIT_WORK(&cw.work, note_work);
        cw.cpu = -1;
        queue_work_on(1, system_wq, &cw.work);
        KTEST_ASSERT_EQ(t, cpu_down(1), 0);
        flush_work(&cw.work);
        runs += cw.cpu >= 0;
        KTEST_ASSERT_EQ(t, cpu_up(1), 0);
        // Back up, CPU 1's own workers take its items again.
        struct cpu_work after = {};
        INIT_WORK(&after.work, note_work);
        after.cpu = -1;
        queue_work_on(1, system_wq, &after.work);
        flush_work(&after.work);
        rebound_runs += after.cpu == 1 && strncmp(after.comm, "kworker/1:", 10) == 0;
    }
    KTEST_EXPECT_EQ(t, runs, kCycles);
    KTEST_EXPECT_EQ(t, rebound_runs, kCycles);
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
    KTEST_EXPECT_GT(t, pinned_runs[1], 0);
    // Moved to CPU 0 when CPU 1 went down with it queued there.
    KTEST_EXPECT_GT(t, pinned_runs[0], 0);
}

const struct ktest_case smp_call_cases[] = {
    KTEST_CASE(cpu1_comes_up_with_its_maps),
    KTEST_CASE(own_cpu_runs_at_once_without_an_interrupt),
    KTEST_CASE(a_call_with_wait_runs_on_cpu1_after_one_interrupt),
    KTEST_CASE(requests_sent_to_a_busy_cpu_arrive_with_one_interrupt),
    KTEST_CASE(a_work_item_queued_on_cpu1_runs_in_its_worker),
    KTEST_CASE(calls_survive_cause_updates_and_ticks_on_both_cpus),
    KTEST_CASE(shoot_downs_reach_the_other_cpu),
    KTEST_CASE(a_private_address_space_is_flushed_without_an_interrupt),
    KTEST_CASE(cpu1_goes_offline_and_comes_back),
    KTEST_CASE(cpu1_survives_offline_online_cycles),
    {},
};

} // namespace

KTEST_SUITE_FULL(smp_call, smp_call_cases, bring_up_cpu1_run_on_cpu0, leave_cpu1_online);
