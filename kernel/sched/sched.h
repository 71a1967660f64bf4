/*
 * Declares the per-CPU runqueue with the fair, real-time and deadline queues embedded in it, the
 * function-pointer table through which the core drives each scheduling class, and the root-domain
 * and scheduling-domain records that group CPUs for balancing. The classes form a list linked by
 * next from stop_sched_class, and for_each_class visits them in that order. Code holding a class
 * queue gets back to its runqueue through container_of, so each cfs_rq, rt_rq and dl_rq passed to
 * those helpers must be the one embedded in a struct rq. Inline helpers keep shared state in step:
 * add_nr_running raises the root domain's overload flag, the load updates drop the cached inverse
 * weight, and queue_balance_callback chains each callback head at most once.
 */
#pragma once
// The runqueue, the class table and what the scheduling classes share.
//
// Lock order: a task's pi_lock, then runqueue locks (two of them lowest
// address first), then inside a runqueue lock the real-time runtime locks,
// a root domain's deadline-bandwidth lock and the deadline heap's lock.
#include <karvo/atomic.h>
#include <karvo/bitmap.h>
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/list.h>
#include <karvo/llist.h>
#include <karvo/percpu.h>
#include <karvo/plist.h>
#include <karvo/preempt.h>
#include <karvo/rbtree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/stop_machine.h>
#include <karvo/types.h>
#include <asm/bitops.h>

// Runqueue locks are handed across functions (task_rq_lock and its unlock,
// the double locks, a switch that takes the lock in one task and drops it in
// the next), which the thread-safety analysis cannot follow.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

struct rq;
struct mm_struct;

// Task states beyond those every subsystem uses.
#define STATE_STOPPED 0x4
#define STATE_WAKING 0x100
#define STATE_NOLOAD 0x400
#define STATE_NEW 0x800
// STATE_NORMAL matches a task in either sleeping state, so one mask test covers both.
#define STATE_NORMAL (STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE)

// on_rq holds 0, ON_RQ_QUEUED or ON_RQ_MIGRATING as separate values, not independent bits.
// task_on_rq_queued tests for equality with 1, so a task in the middle of migration (2) reads as
// not queued, and a task is never both.
#define ON_RQ_QUEUED 1
#define ON_RQ_MIGRATING 2

// Task flags the scheduler reads.
#define PF_VCPU 0x00000010
#define PF_FROZEN 0x00010000

// The enqueue and dequeue flags share values where they pair up: DEQUEUE_SAVE and ENQUEUE_RESTORE
// are both 0x02, both MOVE flags are 0x04, and ENQUEUE_WAKEUP and DEQUEUE_SLEEP share 0x01.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_HEAD 0x08
#define ENQUEUE_REPLENISH 0x10
#define ENQUEUE_MIGRATED 0x20
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04

#define WF_SYNC 0x1
#define WF_FORK 0x2
#define WF_MIGRATED 0x4

// These carry the same values as DOMAIN_BALANCE_EXEC, DOMAIN_BALANCE_FORK, DOMAIN_BALANCE_WAKE and
// DOMAIN_WAKE_AFFINE, so an SD_ flag ANDed with a domain's flags tests the matching DOMAIN_ bit.
#define SD_BALANCE_EXEC 0x04
#define SD_BALANCE_FORK 0x08
#define SD_BALANCE_WAKE 0x10
#define SD_WAKE_AFFINE 0x20

#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02

#define MAX_DL_PRIO 0
// Lower numbers mean higher priority: deadline priorities are negative, and NICE_TO_PRIO maps nice
// -20..19 onto 100..139, so MAX_PRIO is one past the last value a nice level can reach.
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
// Worked example: NICE_TO_PRIO(-5) = 115 and PRIO_TO_NICE(115) = -5; the two macros are exact
// inverses.
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

// What a class's pick returns when a higher class became runnable meanwhile.
#define RETRY_TASK ((struct task_struct *)-1UL)

#define NICE_0_LOAD 1024
#define WMULT_CONST (~0U)
#define WEIGHT_IDLEPRIO 3
// The inverse weight that goes with WEIGHT_IDLEPRIO: WMULT_CONST / WEIGHT_IDLEPRIO = 4294967295 /
// 3 = 1431655765 exactly.
#define WMULT_IDLEPRIO 1431655765

// Fixed at build time; the fair, real-time and core code test bits of it.
#define SCHED_FEAT_WORD 0xAF3Bu
// True when any bit of the argument is set in the word, so passing several FEAT_ bits ORed
// together asks whether at least one is enabled, not whether all are.
#define sched_feat(bit) ((SCHED_FEAT_WORD & (bit)) != 0)
#define FEAT_GENTLE_FAIR_SLEEPERS 0x0001
#define FEAT_START_DEBIT 0x0002
#define FEAT_NEXT_BUDDY 0x0004
#define FEAT_LAST_BUDDY 0x0008
#define FEAT_WAKEUP_PREEMPTION 0x0020
#define FEAT_HRTICK 0x0040
#define FEAT_DOUBLE_TICK 0x0080
#define FEAT_RT_PUSH_IPI 0x0800
#define FEAT_RT_RUNTIME_SHARE 0x2000
#define FEAT_ATTACH_AGE_LOAD 0x8000

#define LOAD_AVG_MAX 47742
#define LOAD_AVG_MAX_N 345
#define LOAD_AVG_PERIOD 32

// The *_policy tests read p->policy, while dl_task and rt_task read p->prio, so the two kinds of
// test can disagree when p->prio is not the value that p->policy would give.
static inline int task_has_dl_policy(const struct task_struct *p) { return p->policy == SCHED_DEADLINE; }
static inline int task_has_rt_policy(const struct task_struct *p)
{
    return p->policy == SCHED_FIFO || p->policy == SCHED_RR;
}
// Any negative prio counts as deadline, since MAX_DL_PRIO is 0; prio 0 itself does not.
static inline int dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline int dl_task(const struct task_struct *p) { return dl_prio(p->prio); }
static inline int rt_task(const struct task_struct *p) { return rt_prio(p->prio); }
static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
// True for exactly six policies: SCHED_IDLE, SCHED_NORMAL, SCHED_BATCH, SCHED_FIFO, SCHED_RR and
// SCHED_DEADLINE; any other value is rejected.
static inline bool valid_policy(int policy)
{
    return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}

// Compares through the signed difference so the order stays right across u64 wraparound, provided
// the two times lie within 2^63 of each other. Example: a = 2^64-1 and b = 2 give a - b = 2^64-3,
// which is -3 as s64, so a counts as before b.
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

// ---------------------------------------------------------------- class table

struct sched_class {
    // Links the classes into the list that for_each_class walks from stop_sched_class until a
    // class whose next is NULL.
    const struct sched_class *next;
    void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
    void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
    void (*put_prev_task)(struct rq *rq, struct task_struct *p);
    int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(struct task_struct *p);
    void (*task_woken)(struct rq *this_rq, struct task_struct *task);
    void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
    void (*rq_online)(struct rq *rq);
    void (*rq_offline)(struct rq *rq);
    void (*set_curr_task)(struct rq *rq);
    void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
    void (*task_fork)(struct task_struct *p);
    void (*task_dead)(struct task_struct *p);
    void (*switched_from)(struct rq *this_rq, struct task_struct *task);
    void (*switched_to)(struct rq *this_rq, struct task_struct *task);
    void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
    unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
    void (*update_curr)(struct rq *rq);
};
// Counts the 23 members above, next plus 22 hooks; adding or removing a hook without changing this
// number fails the build, as does any member that makes the struct larger than 23 pointers.
static_assert(sizeof(struct sched_class) == 23 * sizeof(void *), "23 word slots");

__BEGIN_DECLS
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern const struct sched_class fake_sched_class;
__END_DECLS

#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

// ---------------------------------------------------------------- CPU priority map and deadline heap

#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
    atomic_t count;
    struct cpumask mask;
};

struct cpupri {
    // One entry per value from CPUPRI_IDLE (0) up to MAX_RT_PRIO + 1; CPUPRI_INVALID (-1) is not
    // an index into this array and has to be ruled out before indexing with a priority.
    struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int *cpu_to_pri;
};

struct cpudl_item {
    u64 dl;
    int cpu;
    int idx;
};

struct cpudl {
    // Nests inside a runqueue lock per the lock order at the top of this file; taking a runqueue
    // lock while holding it would invert that order.
    raw_spinlock_t lock;
    int size;
    struct cpumask free_cpus;
    struct cpudl_item *elements;
};

__BEGIN_DECLS
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
void cpudl_clear(struct cpudl *cp, int cpu);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
__END_DECLS

// ---------------------------------------------------------------- bandwidth records

struct dl_bw {
    raw_spinlock_t lock;
    // Worked unit: a reservation of half a CPU is 2^19 = 524288 in these units, and a whole CPU is
    // 2^20 = 1048576.
    s64 bw;        // per CPU, 2^-20 units; -1 no limit
    u64 total_bw;  // admitted tasks
};

struct rt_bandwidth {
    // Per the file's lock order this lock nests inside a runqueue lock, as does the rt_rq lock of
    // the same name.
    raw_spinlock_t rt_runtime_lock;
    s64 rt_period;
    u64 rt_runtime;
    struct hrtimer rt_period_timer;
    int rt_period_active;
};

struct dl_bandwidth {
    raw_spinlock_t dl_runtime_lock;
    u64 dl_runtime;
    u64 dl_period;
};

// What the CPUs of one partition share: the real-time and deadline classes'
// cross-CPU state and the CPUs online for scheduling.  A runqueue always
// belongs to one; a root domain lives while runqueues hold it and is freed
// one grace period after the last leaves.
struct root_domain {
    atomic_t refcount;
    struct callback_head rcu;
    unsigned long capacity_max;
    struct cpumask span;
    struct cpumask online;
    // Written by add_nr_running with READ_ONCE and WRITE_ONCE rather than under a lock; nothing in
    // this file clears it, and sub_nr_running leaves it set.
    bool overload;
    struct cpumask dlo_mask;
    atomic_t dlo_count;
    struct dl_bw dl_bw;
    struct cpudl cpudl;
    struct cpumask rto_mask;
    atomic_t rto_count;
    struct cpupri cpupri;
};

// ---------------------------------------------------------------- scheduling domains

#define DOMAIN_BALANCE 0x0001
#define DOMAIN_BALANCE_NEWIDLE 0x0002
#define DOMAIN_BALANCE_EXEC 0x0004
#define DOMAIN_BALANCE_FORK 0x0008
#define DOMAIN_BALANCE_WAKE 0x0010
#define DOMAIN_WAKE_AFFINE 0x0020
#define DOMAIN_ASYM_CAPACITY 0x0040
#define DOMAIN_SHARE_CAPACITY 0x0080
#define DOMAIN_TOPOLOGY_SPARE 0x0100
#define DOMAIN_SHARE_CACHE 0x0200
#define DOMAIN_SERIALIZE 0x0400
#define DOMAIN_ASYM_PACKING 0x0800
#define DOMAIN_PREFER_SIBLING 0x1000
#define DOMAIN_OVERLAP 0x2000
// DOMAIN_TOPOLOGY_FLAGS below is 0x4BC0, the OR of DOMAIN_ASYM_CAPACITY, SHARE_CAPACITY,
// TOPOLOGY_SPARE, SHARE_CACHE, ASYM_PACKING and NUMA; the balancing, wake, SERIALIZE,
// PREFER_SIBLING and OVERLAP flags lie outside it.
#define DOMAIN_NUMA 0x4000
// The flags a topology description may set.
#define DOMAIN_TOPOLOGY_FLAGS 0x4BC0

#define TOPOLOGY_OVERLAP 0x1

struct sched_group_capacity {
    atomic_t ref;
    unsigned long capacity;
    unsigned long capacity_min;
    unsigned long update_at;
    int imbalanced;
    struct cpumask balance_mask;
};

struct sched_group {
    // Because the list is circular, a walk starts at a domain's groups and stops on coming back to
    // that group; a domain with a single group has next pointing to itself.
    struct sched_group *next; // circular
    atomic_t ref;
    unsigned int weight;
    struct sched_group_capacity *capacity;
    int preferred_cpu;
    struct cpumask span;
};

struct sched_domain_shared {
    atomic_t ref;
    atomic_t busy_cpus;
};

struct topology_level;

struct sched_domain {
    struct sched_domain *parent, *child;
    struct sched_group *groups; // the first holds this domain's CPU
    unsigned int interval_min, interval_max;
    unsigned int busy_multiplier;
    unsigned int imbalance_percent;
    unsigned int cache_hot_tries;
    unsigned int load_index_busy, load_index_idle, load_index_newidle, load_index_wake, load_index_forkexec;
    unsigned int sibling_capacity;
    int flags;
    int level;
    unsigned long balanced_at;
    unsigned int interval;
    unsigned int failed_balances;
    u64 newidle_cost_max;
    unsigned long newidle_cost_decay_at;
    u64 idle_scan_cost;
    // build_data and rcu share storage, so build_data must not be read once the domain has been
    // handed to RCU, and the rcu head is only usable after building is finished.
    union {
        struct topology_level *build_data; // while being built
        struct callback_head rcu;          // once retired
    };
    struct sched_domain_shared *shared;
    unsigned int span_count;
    struct cpumask span;
};

// The per-CPU records of one level while a partition is built.
struct sd_data {
    // Each array is indexed by CPU number and has NR_CPUS slots, one record per CPU for this
    // level.
    struct sched_domain *sd[NR_CPUS];
    struct sched_domain_shared *sds[NR_CPUS];
    struct sched_group *sg[NR_CPUS];
    struct sched_group_capacity *sgc[NR_CPUS];
};

struct topology_level {
    const struct cpumask *(*mask)(int cpu);
    int (*flags_fn)(void);
    int flags;
    int numa_level;
    struct sd_data data;
};

struct domain_attr {
    int relax_level;
};

// rcu_dereference_sched needs an RCU-sched read-side section, such as disabled preemption, held
// for the whole walk; the loop climbs parent pointers from the lowest domain until it reaches
// NULL.
#define for_each_domain(cpu, __sd) \
    for (__sd = rcu_dereference_sched(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

static inline bool cpumask_subset_of(const struct cpumask *a, const struct cpumask *b)
{
    // Worked example on the first bitmap word: a = 0b0101 and b = 0b0111 give 0b0101 & 0b1000 = 0,
    // so a is a subset of b; a = 0b1001 leaves 0b1000 and is not.
    return (cpumask_bits(a)[0] & ~cpumask_bits(b)[0]) == 0;
}

static inline bool cpumask_meets(const struct cpumask *a, const struct cpumask *b)
{
    // True when the first words share at least one set bit: 0b0110 and 0b0011 meet on bit 1.
    return (cpumask_bits(a)[0] & cpumask_bits(b)[0]) != 0;
}

static inline void cpumask_without(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
    // dst may be the same mask as a or b, because both are read before the single store. Example:
    // a = 0b1110 and b = 0b0100 give 0b1010.
    cpumask_bits(dst)[0] = cpumask_bits(a)[0] & ~cpumask_bits(b)[0];
}

// ---------------------------------------------------------------- class runqueues

struct cfs_rq {
    struct load_weight load;
    unsigned int nr_running;
    unsigned int h_nr_running;
    u64 min_vruntime;
    u64 min_vruntime_copy;
    struct rb_root tasks_timeline;
    struct rb_node *rb_leftmost;
    struct sched_entity *curr, *next, *last, *skip;
    struct sched_avg avg;
    u64 runnable_load_sum;
    unsigned long runnable_load_avg;
    atomic_t removed_load_avg, removed_util_avg;
    u64 load_last_update_time_copy;
};

// One bit more than there are priority lists: the bitmap covers MAX_RT_PRIO + 1 positions, while
// queue holds MAX_RT_PRIO lists.
#define RT_BITMAP_BITS (MAX_RT_PRIO + 1)
struct rt_prio_array {
    DECLARE_BITMAP(bitmap, RT_BITMAP_BITS);
    struct list_head queue[MAX_RT_PRIO];
};

// A runqueue whose real-time runtime is unlimited (or, while it is offline,
// not lent).
#define RUNTIME_INF (~0ULL)

struct rt_rq {
    struct rt_prio_array active;
    unsigned int rt_nr_running;
    unsigned int rr_nr_running;
    int highest_prio;
    int next_prio;
    unsigned long rt_nr_migratory;
    unsigned long rt_nr_total;
    int overloaded;
    // A plist keeps its nodes sorted by their priority value, lowest first, so the first pushable
    // task is the one with the smallest value.
    struct plist_head pushable_tasks;
    int push_flags;
    int push_cpu;
    raw_spinlock_t push_lock;
    int rt_queued;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;
    // Nests inside this runqueue's lock per the file's lock order.
    raw_spinlock_t rt_runtime_lock;
};

struct dl_rq {
    struct rb_root rb_root;
    struct rb_node *rb_leftmost;
    unsigned long dl_nr_running;
    u64 earliest_dl;
    u64 next_dl;
    unsigned long dl_nr_migratory;
    int overloaded;
    struct rb_root pushable_dl_tasks_root;
    struct rb_node *pushable_dl_tasks_leftmost;
};

struct balance_callback {
    struct balance_callback *next;
    void (*func)(struct rq *rq);
};

struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;
    unsigned long cpu_load[5];
    struct load_weight load;
    unsigned long nr_load_updates;
    u64 nr_switches;
    struct cfs_rq cfs;
    struct rt_rq rt;
    struct dl_rq dl;
    unsigned long nr_uninterruptible;
    struct task_struct *curr, *idle, *stop;
    unsigned long next_balance;
    struct mm_struct *prev_mm;
    unsigned int clock_update_flags;
    u64 clock;
    u64 clock_task;
    atomic_t nr_iowait;
    struct root_domain *rd;
    struct sched_domain *sd; // lowest domain, published for RCU-sched readers
    unsigned long cpu_capacity;
    unsigned long cpu_capacity_orig;
    // Singly linked, newest first: queue_balance_callback pushes at the head, so a walk from here
    // meets callbacks in the reverse of the order they were queued.
    struct balance_callback *balance_callback;
    unsigned char idle_balance;
    int active_balance;
    int push_cpu;
    struct cpu_stop_work active_balance_work;
    int cpu;
    int online;
    struct list_head cfs_tasks;
    u64 rt_avg;
    u64 age_stamp;
    u64 idle_stamp;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    unsigned long calc_load_update;
    long calc_load_active;
    int hrtick_csd_pending;
    // An llist, so other CPUs can add entries without taking this runqueue's lock.
    struct llist_head wake_list;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct rq, runqueues);
extern struct root_domain def_root_domain;
extern struct rt_bandwidth def_rt_bandwidth;
extern struct dl_bandwidth def_dl_bandwidth;
extern int scheduler_running;
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
extern unsigned int sysctl_sched_migration_cost;
__END_DECLS

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline unsigned int task_cpu(const struct task_struct *p)
{
    // The CPU recorded in the task's thread_info; task_rq and every lookup built on it follow this
    // value, so they name the right runqueue only while this field is current.
    return task_thread_info(p)->cpu;
}

// task_current asks whether p is this runqueue's curr, while task_running reads p->on_cpu and
// ignores rq, so the two answers come from different fields.
static inline int task_current(struct rq *rq, struct task_struct *p) { return rq->curr == p; }
static inline int task_running(struct rq *rq, struct task_struct *p) { return p->on_cpu; }
static inline int task_on_rq_queued(const struct task_struct *p) { return p->on_rq == ON_RQ_QUEUED; }
static inline int task_on_rq_migrating(const struct task_struct *p) { return p->on_rq == ON_RQ_MIGRATING; }

static inline u64 rq_clock(struct rq *rq) { return rq->clock; }
static inline u64 rq_clock_task(struct rq *rq) { return rq->clock_task; }

// Only RQCF_REQ_SKIP changes; RQCF_ACT_SKIP and any other bits of clock_update_flags keep their
// values.
static inline void rq_clock_skip_update(struct rq *rq, bool skip)
{
    if (skip)
        rq->clock_update_flags |= RQCF_REQ_SKIP;
    else
        rq->clock_update_flags &= ~RQCF_REQ_SKIP;
}

// Valid only for a sched_entity embedded as the se member of a task_struct; container_of on any
// other entity yields a pointer to no real task.
static inline struct task_struct *task_of(struct sched_entity *se)
{
    return container_of(se, struct task_struct, se);
}

// The same container_of rule holds for rq_of, rq_of_rt_rq and rq_of_dl_rq: each assumes its
// argument is the cfs, rt or dl member of a struct rq.
static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
    return container_of(cfs_rq, struct rq, cfs);
}

static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
    return container_of(rt_rq, struct rq, rt);
}

static inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
    return container_of(dl_rq, struct rq, dl);
}

static inline bool test_tsk_need_resched(struct task_struct *p)
{
    // The set and clear helpers use atomic bitops on the thread flags, so they don't lose other
    // bits being changed in the same word at the same time.
    return test_ti_thread_flag(task_thread_info(p), TIF_NEED_RESCHED);
}

static inline void set_tsk_need_resched(struct task_struct *p)
{
    set_bit(TIF_NEED_RESCHED, &task_thread_info(p)->flags);
}

static inline void clear_tsk_need_resched(struct task_struct *p)
{
    clear_bit(TIF_NEED_RESCHED, &task_thread_info(p)->flags);
}

// The task-count rule: reaching two runnable tasks marks the domain overloaded.
static inline void add_nr_running(struct rq *rq, unsigned count)
{
    // Overload is raised only on the step from fewer than two tasks to two or more. Example: prev
    // 1 plus count 1 reaches 2 and sets the flag; prev 3 plus 1 skips it, as does any call while
    // the flag is already set, so the shared root domain is not stored to on every enqueue.
    unsigned prev = rq->nr_running;
    rq->nr_running = prev + count;
    if (prev < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overload))
        WRITE_ONCE(rq->rd->overload, true);
}

static inline void sub_nr_running(struct rq *rq, unsigned count)
{
    // Leaves the root domain's overload flag alone even when the count falls below two; count must
    // not exceed nr_running, since the unsigned field would wrap.
    rq->nr_running -= count;
}

// At most four heads per CPU exist (real-time and deadline push and pull),
// so finding whether one is queued walks a list of at most four.
static inline void queue_balance_callback(struct rq *rq, struct balance_callback *head,
                                          void (*func)(struct rq *rq))
{
    // Duplicates are found by pointer identity; a head already on the list returns early and keeps
    // its earlier func, so a second call with a different func does not replace it.
    for (struct balance_callback *b = rq->balance_callback; b; b = b->next)
        if (b == head)
            return;
    head->func = func;
    head->next = rq->balance_callback;
    rq->balance_callback = head;
}

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
    lw->weight += inc;
    // Zeroing inv_weight discards the cached reciprocal of the old weight after every change;
    // update_load_sub and update_load_set do the same.
    lw->inv_weight = 0;
}

static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}

static inline void update_load_set(struct load_weight *lw, unsigned long w)
{
    lw->weight = w;
    lw->inv_weight = 0;
}

static inline int cpu_of(struct rq *rq) { return rq->cpu; }

__BEGIN_DECLS
// The work-queue layer's hooks for its workers going to sleep and waking.
struct task_struct *wq_worker_sleeping(struct task_struct *task) __weak;
void wq_worker_waking_up(struct task_struct *task, int cpu) __weak;

// Core.
void update_rq_clock(struct rq *rq);
void resched_curr(struct rq *rq);
void resched_cpu(int cpu);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
// Each lock call is released by the unlock of the same name: task_rq_unlock takes the task and the
// flags that task_rq_lock filled in, while __task_rq_unlock takes only the runqueue.
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
struct rq *__task_rq_lock(struct task_struct *p);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags);
void __task_rq_unlock(struct rq *rq);
void double_lock_balance_both(struct rq *a, struct rq *b);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest);
void double_rq_lock(struct rq *a, struct rq *b);
void double_rq_unlock(struct rq *a, struct rq *b);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask);
void set_load_weight(struct task_struct *p);
void balance_callback_run(struct rq *rq);
void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags);
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags);
void sched_ttwu_pending(void);
int select_fallback_rq(int cpu, struct task_struct *p);
void __schedule_bug(struct task_struct *prev);
void smp_send_reschedule(int cpu) __weak;
int idle_cpu(int cpu);
u64 sched_clock_cpu(int cpu);
void sched_avg_update(struct rq *rq);
void calc_global_load_tick(struct rq *rq);
long calc_load_fold_active(struct rq *rq, long adjust);
void account_group_exec_runtime(struct task_struct *p, u64 ns);
void account_group_user_time(struct task_struct *p, u64 cputime);
void account_group_system_time(struct task_struct *p, u64 cputime);
int __sched_setscheduler_nocheck_stop(struct task_struct *p);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
int init_rootdomain(struct root_domain *rd);
void init_dl_bw(struct dl_bw *dl_b);

// Domains and balancing.
void sched_init_domains(void);
void sched_domains_init_cpu(int cpu);
int build_sched_domains(const struct cpumask *cpu_map, struct domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int n);
void free_sched_domains(struct cpumask *doms, unsigned int n);
int group_balance_cpu(struct sched_group *sg);
void set_sched_topology(struct topology_level *tl);
int arch_update_cpu_topology(void);
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
void update_group_capacity(struct sched_domain *sd, int cpu);
void update_max_interval(void);
void trigger_load_balance(struct rq *rq);
void cpu_load_update_active(struct rq *this_rq);
int idle_balance(struct rq *this_rq);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
extern struct mutex sched_domains_mutex;
extern struct topology_level *sched_domain_topology;
extern int default_relax_domain_level;
extern unsigned long max_load_balance_interval;
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
u64 to_ratio(u64 period, u64 runtime);
struct dl_bw *dl_bw_of(int i);
int dl_bw_cpus(int i);
void __dl_clear_params(struct task_struct *p);

// The classes.
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_rt_rq(struct rt_rq *rt_rq);
void init_dl_rq(struct dl_rq *dl_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_sched_fair_class(void);
void init_sched_rt_class(void);
void init_sched_dl_class(void);
void sched_init_granularity(void);
void update_sysctl(void);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct sched_entity *se);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_curr(struct cfs_rq *cfs_rq);
void place_vruntime(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
void update_min_vruntime(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
u64 __compute_runnable_contrib(u64 n);
u64 decay_load(u64 val, u64 n);
int accumulate_sched_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
                         struct cfs_rq *cfs_rq);
__END_DECLS

// Two runqueue locks at once, lowest address first.
static inline void double_rq_lock_irq_off(struct rq *a, struct rq *b) __no_thread_safety_analysis
{
    // When a == b the lock is taken once, so the caller must release it once. With two runqueues
    // the lower address goes first: if one CPU locks (x, y) and another (y, x), both start with
    // the lower of the two and neither can hold one lock while waiting for the other. Only
    // raw_spin_lock is used, so interrupt state is left as the caller set it.
    if (a == b) {
        raw_spin_lock(&a->lock);
    } else if (a < b) {
        raw_spin_lock(&a->lock);
        raw_spin_lock(&b->lock);
    } else {
        raw_spin_lock(&b->lock);
        raw_spin_lock(&a->lock);
    }
}

#ifndef cpu_relax
// Fallback when the platform defines no cpu_relax: a compiler barrier only, which makes a spin
// loop reload memory but issues no pause instruction.
#define cpu_relax() barrier()
#endif

static inline int task_nice(const struct task_struct *p)
{
    // Example: static_prio 120 gives nice 0 and 100 gives -20; p->prio plays no part, so a change
    // to it alone leaves the reported nice unchanged.
    return PRIO_TO_NICE(p->static_prio);
}
