// The pure parts of tree RCU, bare: the callback segments against given
// grace-period numbers, the reports climbing the tree, the idle counter,
// and the controls that clamp or switch.
#include <karvo/ktest.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/smp.h>
#include <karvo/string.h>

#include "../tree.h"

extern "C" {
// The image carries no interrupt code: the per-CPU softirq counts are the
// fixture's.
struct kernel_stat kstat[NR_CPUS];
ssize_t rcu_expedited_show(char *buf);
ssize_t rcu_expedited_store(const char *buf, size_t count);
}

namespace {

// A flavour of its own, with no thread: no request ever wakes anybody.
struct fixture {
    struct rcu_state rs;
    struct rcu_data rd;
    struct callback_head cb[8];
};

fixture fx;

void setup(u32 completed, u32 gpnum)
{
    memset(&fx, 0, sizeof(fx));
    fx.rs.gpnum = gpnum;
    fx.rs.completed = completed;
    fx.rs.node[0].gpnum = gpnum;
    fx.rs.node[0].completed = completed;
    fx.rs.node[0].cpu_hi = 1;
    fx.rs.level[0] = &fx.rs.node[0];
    fx.rs.data = &fx.rd;
    fx.rd.rsp = &fx.rs;
    fx.rd.leaf = &fx.rs.node[0];
    fx.rd.leaf_mask = 1;
    rcu_cb_list_init(&fx.rd);
}

void enqueue(struct callback_head *h)
{
    h->next = nullptr;
    *fx.rd.cbtail[RCU_NEXT_TAIL] = h;
    fx.rd.cbtail[RCU_NEXT_TAIL] = &h->next;
    fx.rd.qlen++;
}

// The callbacks of segment seg, in order: the links from the end of the
// segment before it up to its own tail.
unsigned int segment(int seg, struct callback_head **out)
{
    struct callback_head **from = seg ? fx.rd.cbtail[seg - 1] : &fx.rd.cblist;
    unsigned int n = 0;
    for (struct callback_head **p = from; p != fx.rd.cbtail[seg]; p = &(*p)->next)
        out[n++] = *p;
    return n;
}

unsigned int seg_len(int seg)
{
    struct callback_head *out[8];
    return segment(seg, out);
}

// New callbacks wait for the next grace period when none runs, for the one
// after the running one otherwise; the numbers carry through the wrap.
void accelerate_numbers_new_callbacks(struct ktest *t)
{
    static const struct {
        u32 completed, gpnum, want;
    } rows[] = {
        {100, 100, 101},
        {100, 101, 102},
        {0xffffffffu, 0xffffffffu, 0},
        {0xfffffffeu, 0xffffffffu, 0},
        {RCU_GP_START_VALUE, RCU_GP_START_VALUE, RCU_GP_START_VALUE + 1},
    };
    for (const auto &r : rows) {
        setup(r.completed, r.gpnum);
        enqueue(&fx.cb[0]);
        enqueue(&fx.cb[1]);
        KTEST_EXPECT_FALSE(t, rcu_accelerate_cbs(&fx.rs, &fx.rs.node[0], &fx.rd));
        KTEST_EXPECT_EQ(t, seg_len(RCU_DONE_TAIL), 0u);
        KTEST_EXPECT_EQ(t, seg_len(RCU_WAIT_TAIL), 2u);
        KTEST_EXPECT_EQ(t, fx.rd.cbgp[RCU_WAIT_TAIL], r.want);
        KTEST_EXPECT_EQ(t, fx.rs.node[0].future_gp_needed[r.want & 1], 1);
    }
}

// Callbacks queued while a number is assigned join a later segment, and
// move to done only when their own grace period has ended.
void advance_moves_ended_segments_to_done(struct ktest *t)
{
    setup(200, 201);
    enqueue(&fx.cb[0]);
    rcu_accelerate_cbs(&fx.rs, &fx.rs.node[0], &fx.rd); // waits for 202
    KTEST_EXPECT_EQ(t, fx.rd.cbgp[RCU_WAIT_TAIL], 202u);

    // 201 ends: the CPU notices, the first callback is still waiting.
    fx.rs.node[0].completed = 201;
    fx.rs.node[0].gpnum = 202;
    enqueue(&fx.cb[1]);
    enqueue(&fx.cb[2]);
    rcu_advance_cbs(&fx.rs, &fx.rs.node[0], &fx.rd);
    KTEST_EXPECT_EQ(t, seg_len(RCU_DONE_TAIL), 0u);
    KTEST_EXPECT_EQ(t, seg_len(RCU_WAIT_TAIL), 1u);
    KTEST_EXPECT_EQ(t, fx.rd.cbgp[RCU_WAIT_TAIL], 202u);
    KTEST_EXPECT_EQ(t, seg_len(RCU_NEXT_READY_TAIL), 2u);
    KTEST_EXPECT_EQ(t, fx.rd.cbgp[RCU_NEXT_READY_TAIL], 203u);

    // 202 ends: the first is done, the other two close up into wait.
    fx.rs.node[0].completed = 202;
    rcu_advance_cbs(&fx.rs, &fx.rs.node[0], &fx.rd);
    struct callback_head *out[8];
    KTEST_ASSERT_EQ(t, segment(RCU_DONE_TAIL, out), 1u);
    KTEST_EXPECT_EQ(t, out[0], &fx.cb[0]);
    KTEST_ASSERT_EQ(t, segment(RCU_WAIT_TAIL, out), 2u);
    KTEST_EXPECT_EQ(t, out[0], &fx.cb[1]);
    KTEST_EXPECT_EQ(t, out[1], &fx.cb[2]);
    KTEST_EXPECT_EQ(t, fx.rd.cbgp[RCU_WAIT_TAIL], 203u);
    KTEST_EXPECT_EQ(t, seg_len(RCU_NEXT_READY_TAIL), 0u);

    // 203 ends: all three are done, in queueing order.
    fx.rs.node[0].completed = 203;
    fx.rs.node[0].gpnum = 203;
    rcu_advance_cbs(&fx.rs, &fx.rs.node[0], &fx.rd);
    KTEST_ASSERT_EQ(t, segment(RCU_DONE_TAIL, out), 3u);
    for (unsigned int i = 0; i < 3; i++)
        KTEST_EXPECT_EQ(t, out[i], &fx.cb[i]);
    KTEST_EXPECT_EQ(t, fx.rd.cbtail[RCU_DONE_TAIL], fx.rd.cbtail[RCU_NEXT_TAIL]);
}

// A disabled list (an offline CPU) is left alone.
void disabled_list_is_left_alone(struct ktest *t)
{
    setup(5, 5);
    fx.rd.cbtail[RCU_NEXT_TAIL] = nullptr;
    KTEST_EXPECT_FALSE(t, rcu_accelerate_cbs(&fx.rs, &fx.rs.node[0], &fx.rd));
    KTEST_EXPECT_FALSE(t, rcu_advance_cbs(&fx.rs, &fx.rs.node[0], &fx.rd));
    KTEST_EXPECT_FALSE(t, cpu_needs_another_gp(&fx.rs, &fx.rd));
}

// A CPU notices a new grace period and whether it waits for it; reports of
// an older grace period or of CPUs already reported change nothing; the last
// report asks the thread to end the grace period.
void reports_clear_the_mask_of_their_grace_period_only(struct ktest *t) __no_thread_safety_analysis
{
    setup(10, 11);
    fx.rs.node[0].qsmask = 0x3;
    fx.rd.gpnum = 10;
    fx.rd.completed = 10;
    __note_gp_changes(&fx.rs, &fx.rs.node[0], &fx.rd);
    KTEST_EXPECT_EQ(t, fx.rd.gpnum, 11u);
    KTEST_EXPECT_TRUE(t, fx.rd.qs_wanted);
    KTEST_EXPECT_EQ(t, fx.rd.qs_pending.b.normal, 1);

    struct rcu_node *rnp = &fx.rs.node[0];
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_report_qs_rnp(0x1, &fx.rs, rnp, 10, flags); // stale
    KTEST_EXPECT_EQ(t, rnp->qsmask, 0x3ul);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_report_qs_rnp(0x1, &fx.rs, rnp, 11, flags);
    KTEST_EXPECT_EQ(t, rnp->qsmask, 0x2ul);
    KTEST_EXPECT_EQ(t, fx.rs.gp_flags & RCU_GP_FLAG_FQS, 0);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_report_qs_rnp(0x1, &fx.rs, rnp, 11, flags); // again
    KTEST_EXPECT_EQ(t, rnp->qsmask, 0x2ul);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_report_qs_rnp(0x2, &fx.rs, rnp, 11, flags);
    KTEST_EXPECT_EQ(t, rnp->qsmask, 0ul);
    KTEST_EXPECT_EQ(t, fx.rs.gp_flags & RCU_GP_FLAG_FQS, RCU_GP_FLAG_FQS);
    KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&rnp->lock));
}

// The first scan counts an idle CPU as quiescent; later scans count one that
// went through idle since, or moved its counter by a momentary idle.
void scans_read_the_idle_counter(struct ktest *t)
{
    setup(20, 21);
    struct rcu_dynticks dt = {DYNTICK_TASK_EXIT_IDLE, 0, {7}};
    fx.rd.dynticks = &dt;
    fx.rd.gpnum = 21;
    fx.rs.gp_start = (u32)jiffies_or_zero();
    KTEST_EXPECT_EQ(t, dyntick_save_progress_counter(&fx.rd), 0);
    KTEST_EXPECT_EQ(t, fx.rd.dynticks_snap, 7);
    KTEST_EXPECT_EQ(t, rcu_implicit_dynticks_qs(&fx.rd), 0); // still busy, grace period young
    atomic_add(2, &dt.dynticks);
    KTEST_EXPECT_EQ(t, rcu_implicit_dynticks_qs(&fx.rd), 1);
    atomic_set(&dt.dynticks, 8);
    KTEST_EXPECT_EQ(t, dyntick_save_progress_counter(&fx.rd), 1);
    KTEST_EXPECT_FALSE(t, fx.rd.gp_wrapped);
    // A CPU more than a quarter of the number space behind resynchronises.
    fx.rd.gpnum = 21 - 0x40000000u;
    KTEST_EXPECT_EQ(t, dyntick_save_progress_counter(&fx.rd), 1);
    KTEST_EXPECT_TRUE(t, fx.rd.gp_wrapped);
}

// The idle counter is odd whenever RCU watches the CPU: in tasks, in
// interrupts taken from idle, in NMIs; even only in idle itself.
void idle_counter_follows_idle_interrupts_and_nmis(struct ktest *t)
{
    struct rcu_dynticks *dt = &rcu_dynticks[smp_processor_id()];
    struct rcu_dynticks saved = *dt;
    dt->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    dt->dynticks_nmi_nesting = 0;
    atomic_set(&dt->dynticks, 1);

    rcu_idle_enter();
    KTEST_EXPECT_EQ(t, dt->dynticks_nesting, 0ll);
    KTEST_EXPECT_FALSE(t, rcu_is_watching());
    unsigned long flags = arch_local_irq_save();
    rcu_irq_enter();
    KTEST_EXPECT_TRUE(t, rcu_is_watching());
    int inside = atomic_read(&dt->dynticks);
    rcu_irq_enter(); // nested: only the nesting moves
    KTEST_EXPECT_EQ(t, atomic_read(&dt->dynticks), inside);
    KTEST_EXPECT_EQ(t, dt->dynticks_nesting, 2ll);
    rcu_nmi_enter(); // inside an interrupt: the counter stays odd
    KTEST_EXPECT_EQ(t, dt->dynticks_nmi_nesting, 2);
    KTEST_EXPECT_EQ(t, atomic_read(&dt->dynticks), inside);
    rcu_nmi_exit();
    rcu_irq_exit();
    rcu_irq_exit();
    KTEST_EXPECT_FALSE(t, rcu_is_watching());
    rcu_nmi_enter(); // from idle
    KTEST_EXPECT_TRUE(t, rcu_is_watching());
    KTEST_EXPECT_EQ(t, dt->dynticks_nmi_nesting, 1);
    rcu_nmi_exit();
    KTEST_EXPECT_FALSE(t, rcu_is_watching());
    arch_local_irq_restore(flags);
    rcu_idle_exit();
    KTEST_EXPECT_TRUE(t, rcu_is_watching());
    KTEST_EXPECT_EQ(t, dt->dynticks_nesting, DYNTICK_TASK_EXIT_IDLE);
    KTEST_EXPECT_EQ(t, atomic_read(&dt->dynticks), 7);

    // Idle entered at a deeper process level only drops one level.
    dt->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE + DYNTICK_TASK_NEST_VALUE;
    rcu_idle_enter();
    KTEST_EXPECT_EQ(t, dt->dynticks_nesting, DYNTICK_TASK_EXIT_IDLE);
    KTEST_EXPECT_TRUE(t, rcu_is_watching());
    *dt = saved;
}

void stall_timeout_is_clamped_and_written_back(struct ktest *t)
{
    static const struct {
        int set, seconds;
    } rows[] = {{1, 3}, {3, 3}, {21, 21}, {300, 300}, {1000, 300}, {-5, 3}};
    int saved = rcu_cpu_stall_timeout;
    for (const auto &r : rows) {
        rcu_cpu_stall_timeout = r.set;
        KTEST_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), (unsigned long)r.seconds * 1000);
        KTEST_EXPECT_EQ(t, rcu_cpu_stall_timeout, r.seconds);
    }
    rcu_cpu_stall_timeout = saved;
}

void expedite_switches_nest_and_parse(struct ktest *t)
{
    int saved_active = rcu_scheduler_active;
    rcu_scheduler_active = 2;
    KTEST_EXPECT_FALSE(t, rcu_gp_is_expedited());
    rcu_expedite_gp();
    rcu_expedite_gp();
    rcu_unexpedite_gp();
    KTEST_EXPECT_TRUE(t, rcu_gp_is_expedited());
    rcu_unexpedite_gp();
    KTEST_EXPECT_FALSE(t, rcu_gp_is_expedited());

    char buf[16];
    KTEST_EXPECT_EQ(t, rcu_expedited_store("nope", 4), (ssize_t)-22);
    KTEST_EXPECT_EQ(t, rcu_expedited, 0);
    KTEST_EXPECT_EQ(t, rcu_expedited_store("0x1\n", 4), (ssize_t)4);
    KTEST_EXPECT_TRUE(t, rcu_gp_is_expedited());
    KTEST_EXPECT_EQ(t, rcu_expedited_show(buf), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, buf, "1\n");
    rcu_expedited = 0;

    // rcu_normal turns expedited requests into normal ones, except at boot.
    rcu_normal = 1;
    KTEST_EXPECT_TRUE(t, rcu_gp_is_normal());
    rcu_scheduler_active = 1;
    KTEST_EXPECT_FALSE(t, rcu_gp_is_normal());
    KTEST_EXPECT_TRUE(t, rcu_gp_is_expedited());
    rcu_normal = 0;
    rcu_scheduler_active = saved_active;
}

// The bare image runs without a thread: the cases get a thread_info of
// their own on CPU 0, for smp_processor_id and the interrupt levels.
struct thread_info case_ti;
void *saved_gp;

int give_a_thread(struct ktest *t)
{
    memset(&case_ti, 0, sizeof(case_ti));
    __asm__ __volatile__("move %0, $28" : "=r"(saved_gp));
    __asm__ __volatile__("move $28, %0" : : "r"(&case_ti) : "memory");
    return 0;
}

void take_the_thread_back(struct ktest *t)
{
    __asm__ __volatile__("move $28, %0" : : "r"(saved_gp) : "memory");
}

const struct ktest_case rcu_tree_cases[] = {
    KTEST_CASE(accelerate_numbers_new_callbacks),
    KTEST_CASE(advance_moves_ended_segments_to_done),
    KTEST_CASE(disabled_list_is_left_alone),
    KTEST_CASE(reports_clear_the_mask_of_their_grace_period_only),
    KTEST_CASE(scans_read_the_idle_counter),
    KTEST_CASE(idle_counter_follows_idle_interrupts_and_nmis),
    KTEST_CASE(stall_timeout_is_clamped_and_written_back),
    KTEST_CASE(expedite_switches_nest_and_parse),
    {},
};

} // namespace

KTEST_SUITE_FULL(rcu_tree, rcu_tree_cases, give_a_thread, take_the_thread_back);
