/*
 * Gives policy numbers, the user attribute record with a check on its size, a wake-queue head and
 * its initialiser, and declarations of the scheduler's functions. Every function is declared weak,
 * so an image links even where no definition of it is present. Only the wake-queue head has
 * structure here: an initialiser that ties its tail pointer to its own first field.
 */
#pragma once
// The scheduler's entry points for the rest of the kernel: policies and
// their records, wake-ups, fork and start-up steps, affinity.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;
struct cpumask;

// The scheduler and the sleeping primitives live in a text range of their
// own, so that a sleeping task's stack walk can step over them.
#define __sched __section(".sched.text")

// The policy numbers leave 4 unassigned.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
// A bit ORed onto a policy number, far above every policy value, so the two can be split by
// masking: SCHED_FIFO with it is 0x40000001.
#define SCHED_RESET_ON_FORK 0x40000000
#define SETPARAM_POLICY -1
#define SCHED_FLAG_RESET_ON_FORK 0x01

#define MAX_USER_RT_PRIO 100

struct sched_param {
    int sched_priority;
};

// Every u64 falls on an 8-byte offset (flags 8, runtime 24, deadline 32, period 40), so there is
// no padding and the size is 4+4+8+4+4+8+8+8 = 48.
struct sched_attr {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
};
// Adding, removing or resizing a field changes the size and stops the build at the assert below.
#define SCHED_ATTR_SIZE_VER0 48
static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER0, "the user record is 48 bytes");

// A singly linked queue: `first` is the head, and `lastp` points at the link to fill next, so an
// append needs no walk.
struct wake_q_head {
    struct wake_q_node *first;
    struct wake_q_node **lastp;
};
// The queue ends in this non-null address rather than NULL.
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
// `lastp` starts as the address of this variable's own `first`, so the head must be defined in
// place; a copy would still point at the original.
#define DEFINE_WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first }

__BEGIN_DECLS
// Start-up.
void sched_init(void) __weak;
void sched_init_smp(void) __weak;
void sched_clock_init(void) __weak;
int migration_init(void) __weak;
void init_idle(struct task_struct *idle, int cpu) __weak;
void init_idle_bootup_task(struct task_struct *idle) __weak;
void schedule_preempt_disabled(void) __weak;
void cpu_startup_entry(int state) __weak;
void sched_set_stop_task(int cpu, struct task_struct *stop) __weak;

// Fork and exit.
int sched_fork(unsigned long clone_flags, struct task_struct *p) __weak;
void wake_up_new_task(struct task_struct *p) __weak;
void schedule_tail(struct task_struct *prev) __weak;
void sched_exec(void) __weak;
// Declared as never returning, so callers need no code after the call.
__noreturn void do_task_dead(void) __weak;

// Waking and yielding.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags) __weak;
int wake_up_state(struct task_struct *p, unsigned int state) __weak;
void wake_q_add(struct wake_q_head *head, struct task_struct *task) __weak;
void wake_up_q(struct wake_q_head *head) __weak;
void scheduler_ipi(void) __weak;
void kick_process(struct task_struct *p) __weak;
void wake_up_if_idle(int cpu) __weak;
bool cpus_share_cache(int this_cpu, int that_cpu) __weak;
void yield(void) __weak;
int yield_to(struct task_struct *p, bool preempt) __weak;
void preempt_schedule_irq(void) __weak;
int __cond_resched_softirq(void) __weak;

// Tick and statistics.
void scheduler_tick(void) __weak;
void account_process_tick(struct task_struct *p, int user_tick) __weak;
void calc_global_load(unsigned long ticks) __weak;
void get_avenrun(unsigned long *loads, unsigned long offset, int shift) __weak;
unsigned long nr_running(void) __weak;
u64 nr_context_switches(void) __weak;
unsigned long nr_iowait(void) __weak;
unsigned long long task_sched_runtime(struct task_struct *p) __weak;
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st) __weak;
int task_curr(const struct task_struct *p) __weak;
bool single_task_running(void) __weak;
int idle_cpu(int cpu) __weak;
struct task_struct *idle_task(int cpu) __weak;

// Policies and priorities.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param) __weak;
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) __weak;
int sched_setattr(struct task_struct *p, const struct sched_attr *attr) __weak;
void set_user_nice(struct task_struct *p, long nice) __weak;
int can_nice(const struct task_struct *p, const int nice) __weak;
int task_prio(const struct task_struct *p) __weak;
void rt_mutex_setprio(struct task_struct *p, int prio) __weak;

// Affinity.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) __weak;
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) __weak;
long sched_setaffinity(int pid, const struct cpumask *new_mask) __weak;
long sched_getaffinity(int pid, struct cpumask *mask) __weak;

// Diagnostics.
void sched_show_task(struct task_struct *p) __weak;
void show_state_filter(unsigned long state_filter) __weak;
void dump_cpu_task(int cpu) __weak;
__END_DECLS

