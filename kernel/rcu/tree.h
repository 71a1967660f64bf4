/*
 * Declares the per-flavor grace-period records, and the functions of tree.cpp, tree_exp.cpp and
 * tree_stall.cpp that work on them. Each flavor has one rcu_state. It owns the array of rcu_node
 * records and points at a per-CPU rcu_data array, and each rcu_data points at its CPU's
 * rcu_dynticks entry and back at its rcu_state through rsp. Each CPU owns one bit in its leaf's
 * masks, placed by leaf_node_cpu_bit. Grace-period numbers are u32 fields in the state, the nodes
 * and each rcu_data, compared with the wrapping macros. The traversal macros bound their loops by
 * the runtime rcu_num_nodes, not by the RCU_NUM_NODES array size.
 */
#pragma once
// The records of tree RCU, shared by the files of kernel/rcu and by the
// suites that drive them.  Two CPUs fit one node, which is both the root
// and the only leaf; the code still walks the tree as a tree, so that the
// loops read as what they are.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/rcupdate.h>
#include <karvo/spinlock.h>
#include <karvo/swait.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct task_struct;
struct softirq_action;
struct notifier_block;

#define RCU_NUM_LVLS 1
#define RCU_NUM_NODES 1
#define RCU_FANOUT_LEAF 32

// Grace-period numbers wrap: a is before b when the signed difference is negative.
#define ULONG_CMP_LT(a, b) ((s32)((u32)(a) - (u32)(b)) < 0)
// Only the low 32 bits count. With a = 0xfffffffe and b = 1, the difference is 0xfffffffd, which
// as s32 is -3, so a is before b and ULONG_CMP_GE(a, b) is false. The order holds only while the
// two values are less than 2^31 apart.
#define ULONG_CMP_GE(a, b) (!ULONG_CMP_LT(a, b))

// Both counters start 300 before the wrap, so that the wrap is met early.
#define RCU_GP_START_VALUE 0xfffffed4u

// Requests to the grace-period thread.
#define RCU_GP_FLAG_INIT 0x1
// These are bit flags, so both requests can be pending together in rcu_state.gp_flags.
#define RCU_GP_FLAG_FQS 0x2

// What the grace-period thread is doing.
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_WAIT_FQS 3
#define RCU_GP_DOING_FQS 4
#define RCU_GP_CLEANUP 5
#define RCU_GP_CLEANED 6

// The four segments of a CPU's callback list.
#define RCU_DONE_TAIL 0
// These values index cbtail and cbgp, whose length RCU_NEXT_SIZE equals the number of segments.
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_NEXT_SIZE 4

// The busy value of dynticks_nesting: one process level and the marker.
#define DYNTICK_TASK_NEST_VALUE 0x0100000000000000LL
// NEST_VALUE is bit 56, NEST_MASK covers bits 56 to 62, and FLAG is bit 54, below the mask. Adding
// FLAG to one nesting level gives the busy value 0x0140000000000000 that the static_assert checks.
#define DYNTICK_TASK_NEST_MASK 0x7f00000000000000LL
#define DYNTICK_TASK_FLAG 0x0040000000000000LL
#define DYNTICK_TASK_EXIT_IDLE (DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG)
static_assert(DYNTICK_TASK_EXIT_IDLE == 0x0140000000000000LL, "the busy value");

// The unset value of the scan intervals until rcu_init computes them.
#define RCU_JIFFIES_UNSET 0xfffffffful
#define RCU_JIFFIES_FQS_DIV 256
// This is one tick when HZ is 250 or less, two above 250 up to 500, and three above 500. HZ = 1000
// gives 1 + 1 + 1 = 3.
#define RCU_JIFFIES_TILL_FORCE_QS (1 + (HZ > 250) + (HZ > 500))

#define RCU_STALL_RAT_DELAY 2

// Per-CPU idle-tracking record, one entry per CPU in the rcu_dynticks array, reached from
// rcu_data.dynticks. dynticks_nesting is 64-bit so it can hold the DYNTICK_TASK values above.
struct rcu_dynticks {
    long long dynticks_nesting;
    int dynticks_nmi_nesting;
    atomic_t dynticks;
};

// One node of the combining tree. The unsigned long masks carry one bit per CPU from cpu_lo to
// cpu_hi, placed by leaf_node_cpu_bit, so a leaf can span at most the bit width of unsigned long.
// gpnum and completed are u32, so the wrapping macros apply to them directly.
struct rcu_node {
    raw_spinlock_t lock;
    u32 gpnum;
    u32 completed;
    unsigned long qsmask;
    unsigned long qsmaskinit;
    unsigned long qsmask_online;
    unsigned long expmask;
    unsigned long expmaskinit;
    unsigned long expmask_seen;
    unsigned long parent_mask;
    int cpu_lo;
    int cpu_hi;
    u8 parent_index;
    u8 level;
    struct rcu_node *parent;
    u8 future_gp_needed[2];
    raw_spinlock_t fqs_lock;
    spinlock_t exp_lock;
    u32 exp_seq_requested;
    struct wait_queue_head exp_wq[4];
};

struct rcu_state;

struct rcu_data {
    u32 completed;
    u32 gpnum;
    u32 rcu_qs_ctr_snap;
    // The union lets qs_pending.s test both pending bytes in one read: it is nonzero when normal,
    // expedited or both are nonzero.
    union {
        struct {
            u8 normal;
            u8 expedited;
        } b;
        u16 s;
    } qs_pending;
    bool qs_wanted;
    bool been_online;
    bool gp_wrapped;
    struct rcu_node *leaf;
    unsigned long leaf_mask;
    u32 ticks_this_gp;

    // The callbacks: one chain cut into four segments by the tails.
    struct callback_head *cblist;
    // Each segment has one cbtail entry and one cbgp entry at the same index. The cbtail entries
    // are pointers to pointers, so each can address the link in the chain where a segment ends.
    struct callback_head **cbtail[RCU_NEXT_SIZE];
    u32 cbgp[RCU_NEXT_SIZE];
    long qlen_lazy;
    long qlen;
    long qlen_at_last_check;
    u32 n_force_qs_snap;
    long blimit;
    struct callback_head barrier_head;

    struct rcu_dynticks *dynticks;
    int dynticks_snap;
    u32 cond_resched_completed;
    int exp_dynticks_snap;
    u32 softirq_snap;

    int cpu;
    struct rcu_state *rsp;
};

// One instance per flavor, rcu_sched_state and rcu_bh_state, linked through flavors onto
// rcu_struct_flavors so that for_each_rcu_flavor visits each. node is sized by RCU_NUM_NODES,
// while level holds one pointer per tree level.
struct rcu_state {
    struct rcu_node node[RCU_NUM_NODES];
    struct rcu_node *level[RCU_NUM_LVLS];
    u8 flavor_mask;
    struct rcu_data *data;
    call_rcu_func_t call;
    int ncpus;

    u32 gpnum;
    u32 completed;
    struct task_struct *gp_kthread;
    struct swait_queue_head gp_wq;
    u16 gp_flags;
    u16 gp_state;

    // The callbacks of dead CPUs, until a survivor adopts them.
    raw_spinlock_t orphan_lock;
    // Each orphan list keeps a head and the address of its final link, the same pairing that
    // cblist and cbtail use.
    struct callback_head *orphan_pending;
    struct callback_head **orphan_pending_tail;
    struct callback_head *orphan_done;
    struct callback_head **orphan_done_tail;
    long qlen_lazy;
    long qlen;

    struct mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    struct completion barrier_completion;
    u32 barrier_sequence;

    struct mutex exp_mutex;
    struct mutex exp_wake_mutex;
    u32 expedited_sequence;
    struct swait_queue_head expedited_wq;
    int ncpus_snap;

    u32 jiffies_force_qs;
    u32 jiffies_kick_kthreads;
    u32 n_force_qs;
    u32 gp_start;
    u32 gp_activity;
    u32 jiffies_stall;
    u32 jiffies_resched;
    u32 n_force_qs_gpstart;

    const char *name;
    struct list_head flavors;
};

#define rcu_get_root(rsp) (&(rsp)->node[0])
#define rcu_first_leaf(rsp) ((rsp)->level[RCU_NUM_LVLS - 1])
// Walks node in array order and stops at the runtime rcu_num_nodes, which must not exceed
// RCU_NUM_NODES or the loop runs past the array.
#define rcu_for_each_node_breadth_first(rsp, rnp) \
    for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp) \
    for ((rnp) = rcu_first_leaf(rsp); (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)
// cpu_hi is inclusive, so a leaf with cpu_lo 0 and cpu_hi 1 visits CPUs 0 and 1.
#define for_each_leaf_node_possible_cpu(rnp, cpu) \
    for ((cpu) = (rnp)->cpu_lo; (cpu) <= (rnp)->cpu_hi; (cpu)++)
// CPU 1 on a leaf with cpu_lo 0 maps to bit 0x2. The shift is relative to cpu_lo, so the same CPU
// would get a different bit in a leaf that starts elsewhere.
#define leaf_node_cpu_bit(rnp, cpu) (1ul << ((cpu) - (rnp)->cpu_lo))

__BEGIN_DECLS
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
extern struct rcu_data rcu_sched_data[NR_CPUS];
extern struct rcu_data rcu_bh_data[NR_CPUS];
extern struct rcu_dynticks rcu_dynticks[NR_CPUS];
extern int rcu_sched_qs_mask[NR_CPUS];
extern u32 rcu_qs_ctr[NR_CPUS];
extern struct list_head rcu_struct_flavors;
extern const char *const gp_state_names[];

extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern int kthread_prio;
extern int rcu_scheduler_fully_active;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern bool rcu_kick_kthreads;
extern long blimit, qhimark, qlowmark;
extern atomic_t rcu_expedited_nesting;

// tree.cpp
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
bool rcu_start_gp(struct rcu_state *rsp);
bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, u32 gps,
                       unsigned long flags);
void force_quiescent_state(struct rcu_state *rsp);
int dyntick_save_progress_counter(struct rcu_data *rdp);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp);
void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *rdp));
int rcu_gp_kthread(void *arg);
void rcu_gp_kthread_wake(struct rcu_state *rsp);
void rcu_init_one(struct rcu_state *rsp);
void rcu_init_geometry(void);
int rcu_spawn_gp_kthread(void);
void __call_rcu(struct callback_head *head, rcu_callback_t func, struct rcu_state *rsp, int cpu,
                bool lazy);
void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp);
void rcu_process_callbacks(struct softirq_action *unused);
void _rcu_barrier(struct rcu_state *rsp);
void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp);
void rcu_sched_qs_mask_momentary(void);
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);
bool rcu_cpu_has_callbacks(bool *all_lazy);
unsigned int rcu_softirq_count(int cpu);
bool rcu_cb_list_empty(const struct rcu_data *rdp);
bool rcu_cb_list_disabled(const struct rcu_data *rdp);
void rcu_cb_list_init(struct rcu_data *rdp);
// One more grace period is wanted for this CPU's callbacks.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp, u32 *c_out);

// tree_exp.cpp
void rcu_report_exp_cpu_mult(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long mask,
                             bool wake);
void sync_sched_exp_handler(void *data);
void _synchronize_rcu_expedited(struct rcu_state *rsp, void (*func)(void *info));
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu);
int rcu_exp_runtime_mode(void);

// tree_stall.cpp
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
void record_gp_stall_check_time(struct rcu_state *rsp);
int check_cpu_stall_init(void);
int rcu_panic(struct notifier_block *this_nb, unsigned long ev, void *ptr);
void rcu_check_gp_kthread_starvation(struct rcu_state *rsp);
void rcu_dump_cpu_stacks(struct rcu_state *rsp);
void print_cpu_stall_info(struct rcu_state *rsp, int cpu);
__END_DECLS

