// The scheduling system calls from user mode, through the exception
// fixture: the o32 entry reaches them through the call table, arguments in
// registers and records in the user's data page.
#include <karvo/cred.h>
#include "../../sched.h"
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include "tfix.h"

TFIX_PROG(u_sys);

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];

// The root domain's priority map and heap come from here.
static char heap[1024] __aligned(8);
static size_t heap_used;

void *__kmalloc(size_t size, gfp_t flags)
{
    size = (size + 7) & ~7u;
    if (heap_used + size > sizeof(heap))
        heap_used = 0;
    void *p = heap + heap_used;
    heap_used += size;
    memset(p, 0, size);
    return p;
}

void kfree(const void *) {}
}

namespace {

constexpr unsigned long BUF = TFIX_UDATA + 0x800;   // records the calls read and write
constexpr unsigned long MASK = TFIX_UDATA + 0x900;

// The user task as a normal task of CPU 0 that is not on the runqueue.
void prepare_scheduler(void)
{
    struct rq *rq = cpu_rq(0);
    memset(rq, 0, sizeof(*rq));
    raw_spin_lock_init(&rq->lock);
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    INIT_LIST_HEAD(&rq->cfs_tasks);
    set_cpu_possible(0, true);
    set_cpu_present(0, true);
    set_cpu_online(0, true);
    set_cpu_active(0, true);
    init_rootdomain(&def_root_domain);
    rq->rd = &def_root_domain;
    cpumask_set_cpu(0, &def_root_domain.span);

    struct task_struct *p = tfix_utask();
    // The calls are checked as an ordinary user's: no capability held.
    static struct cred user_cred;
    user_cred = init_cred;
    user_cred.cap_effective = user_cred.cap_permitted = CAP_EMPTY_SET;
    p->cred = p->real_cred = &user_cred;
    task_thread_info(p)->cpu = 0;
    p->policy = SCHED_NORMAL;
    p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO;
    p->rt_priority = 0;
    p->sched_reset_on_fork = 0;
    p->sched_class = &fair_sched_class;
    p->on_rq = 0;
    set_load_weight(p);
    raw_spin_lock_init(&p->pi_lock);
    INIT_LIST_HEAD(&p->se.tasks_node);
    INIT_LIST_HEAD(&p->rt.run_list);
    RB_CLEAR_NODE(&p->dl.rb_node);
    RB_CLEAR_NODE(&p->pushable_dl_node);
    plist_node_init(&p->pushable_node, MAX_PRIO);
    cpumask_clear(&p->cpus_allowed);
    cpumask_set_cpu(0, &p->cpus_allowed);
    p->nr_cpus_allowed = 1;
}

struct result {
    long v0;
    unsigned long a3;
};

struct result sys(unsigned long nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 2, nr);
    tfix_ureg(&u, 4, a0);
    tfix_ureg(&u, 5, a1);
    tfix_ureg(&u, 6, a2);
    tfix_ureg(&u, 7, a3);
    tfix_ureg(&u, 16, TFIX_UDATA);
    struct tfix_exit ex;
    TFIX_USER(u_sys, &u, &ex);
    struct result r = { -9999, 9 };
    if (ex.kind == TFIX_EXIT_SYSCALL)
        memcpy(&r, tfix_kaddr(TFIX_UDATA), sizeof(r));
    return r;
}

// What the user sees: the error number with a3 set, or the value.
long user_result(struct result r)
{
    return r.a3 ? -r.v0 : r.v0;
}

void put_attr(u32 size, u32 policy, u64 runtime, u64 deadline, u64 period, unsigned char tail)
{
    unsigned char *b = (unsigned char *)tfix_kaddr(BUF);
    memset(b, 0, 64);
    struct sched_attr a = {};
    a.size = size;
    a.sched_policy = policy;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    memcpy(b, &a, sizeof(a));
    b[55] = tail;
}

void put_param(int prio)
{
    memcpy(tfix_kaddr(BUF), &prio, sizeof(prio));
}

} // namespace

TFIX_CASE(scheduling_calls_from_user_mode)
{
    prepare_scheduler();

    // The first user run maps the data page that the records go to.
    KTEST_EXPECT_EQ(t, user_result(sys(4160, 0, 4, BUF, 0)), (long)-EINVAL);          // policy 4
    put_param(0);
    KTEST_EXPECT_EQ(t, user_result(sys(4160, 0, SCHED_FIFO, BUF, 0)), (long)-EINVAL); // FIFO priority 0
    KTEST_EXPECT_EQ(t, user_result(sys(4160, 0, SCHED_NORMAL, TFIX_UHOLE, 0)), (long)-EFAULT);
    put_param(10);
    // An unprivileged task without a real-time limit may not choose FIFO.
    KTEST_EXPECT_EQ(t, user_result(sys(4160, 0, SCHED_FIFO, BUF, 0)), (long)-EPERM);

    put_attr(56, SCHED_NORMAL, 0, 0, 0, 0);
    KTEST_EXPECT_EQ(t, user_result(sys(4349, 0, BUF, 0, 0)), 0l);
    put_attr(56, SCHED_NORMAL, 0, 0, 0, 1);
    KTEST_EXPECT_EQ(t, user_result(sys(4349, 0, BUF, 0, 0)), (long)-E2BIG);
    KTEST_EXPECT_EQ(t, *(u32 *)tfix_kaddr(BUF), 48u);
    put_attr(48, SCHED_DEADLINE, 1023, 1000000, 1000000, 0);
    KTEST_EXPECT_EQ(t, user_result(sys(4349, 0, BUF, 0, 0)), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, user_result(sys(4349, 0, TFIX_UHOLE, 0, 0)), (long)-EFAULT);

    KTEST_EXPECT_EQ(t, user_result(sys(4240, 0, 4, MASK, 0)), 4l);
    KTEST_EXPECT_EQ(t, *(u32 *)tfix_kaddr(MASK), 1u);
    KTEST_EXPECT_EQ(t, user_result(sys(4240, 0, 3, MASK, 0)), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, user_result(sys(4163, SCHED_RR, 0, 0, 0)), 99l);
    KTEST_EXPECT_EQ(t, user_result(sys(4164, SCHED_FIFO, 0, 0, 0)), 1l);

    // The round-robin slice is 100 ms; FIFO has none.
    struct sched_param rr = { 5 };
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(tfix_utask(), SCHED_RR, &rr), 0);
    KTEST_EXPECT_EQ(t, user_result(sys(4165, 0, BUF, 0, 0)), 0l);
    s32 *ts = (s32 *)tfix_kaddr(BUF);
    KTEST_EXPECT_EQ(t, ts[0], 0);
    KTEST_EXPECT_EQ(t, ts[1], 100000000);
    KTEST_EXPECT_EQ(t, user_result(sys(4161, 0, 0, 0, 0)), (long)SCHED_RR);
    struct sched_param fifo = { 7 };
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(tfix_utask(), SCHED_FIFO, &fifo), 0);
    KTEST_EXPECT_EQ(t, user_result(sys(4165, 0, BUF, 0, 0)), 0l);
    KTEST_EXPECT_EQ(t, ts[0], 0);
    KTEST_EXPECT_EQ(t, ts[1], 0);
    KTEST_EXPECT_EQ(t, user_result(sys(4159, 0, BUF, 0, 0)), 0l);
    KTEST_EXPECT_EQ(t, *(s32 *)tfix_kaddr(BUF), 7);
}

static const struct ktest_case sched_user_cases[] = {
    KTEST_CASE(scheduling_calls_from_user_mode),
    {},
};
KTEST_SUITE(sched_user_syscalls, sched_user_cases);
