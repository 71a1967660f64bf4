#pragma once
// Read-copy update.  The kernel is not preemptible, so an rcu_sched reader
// is any stretch of code that does not schedule and only has to keep the
// compiler from moving its loads out of the section; an rcu_bh reader holds
// bottom halves off.  Writers wait for a grace period (synchronize_*) or
// queue a callback for after one (call_rcu_*), kernel/rcu.
#include <karvo/compiler.h>
#include <karvo/types.h>

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }
static __always_inline void rcu_read_lock_sched_notrace(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched_notrace(void) { barrier(); }
// karvo/bottom_half.h; macros, since that header's own includes reach this one.
#define rcu_read_lock_bh() local_bh_disable()
#define rcu_read_unlock_bh() local_bh_enable()

// A pointer published for lock-free readers: the pointee is complete first.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_sched(p) READ_ONCE(p)
#define rcu_dereference_bh(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)

typedef void (*rcu_callback_t)(struct callback_head *head);
typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);

// A callback slot below this value is the offset of the rcu_head inside an
// object that kfree_call_rcu frees.
#define RCU_KFREE_OFFSET_LIMIT 4096

// Freeing a whole object after a grace period, with its rcu_head field.
#define kfree_rcu(ptr, field)                                                            \
    kfree_call_rcu(&(ptr)->field,                                                        \
                   (rcu_callback_t)(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))

struct rcu_synchronize; // karvo/rcupdate_wait.h

__BEGIN_DECLS
// The calls of code that also runs in images without the RCU code (the bare
// images of the other subsystems) are weak: their callers test them.
void synchronize_sched(void) __weak;
void call_rcu_sched(struct callback_head *head, rcu_callback_t func) __weak;
void call_rcu(struct callback_head *head, rcu_callback_t func) __weak;
void synchronize_rcu(void) __weak;
// Frees the object holding head with kfree after a grace period; func is
// the offset of head inside the object.
void kfree_call_rcu(struct callback_head *head, rcu_callback_t func) __weak;
// Waits until every callback queued before it has run.
void rcu_barrier(void) __weak;

void call_rcu_bh(struct callback_head *head, rcu_callback_t func);
void synchronize_rcu_bh(void);
void synchronize_sched_expedited(void);
void synchronize_rcu_expedited(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);
unsigned long get_state_synchronize_rcu(void);
unsigned long get_state_synchronize_sched(void);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_sched(unsigned long oldstate);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array);
void wakeme_after_rcu(struct callback_head *head);

// The switches between normal and expedited grace periods.
bool rcu_gp_is_expedited(void);
bool rcu_gp_is_normal(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void rcu_end_inkernel_boot(void);
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_scheduler_active;

// The hooks of the scheduler, the interrupt entry and exit and the tick.
void rcu_note_context_switch(void);
void rcu_all_qs(void);
void rcu_sched_qs(void);
void rcu_bh_qs(void);
void rcu_check_callbacks(int user);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
void exit_rcu(void);

// Start-up and CPU hot-plug.
void rcu_init(void);
void rcu_scheduler_starting(void);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);

// Grace-period counters and forcing.
unsigned long rcu_batches_started(void);
unsigned long rcu_batches_started_sched(void);
unsigned long rcu_batches_started_bh(void);
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
unsigned long rcu_exp_batches_completed(void);
unsigned long rcu_exp_batches_completed_sched(void);
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
void show_rcu_gp_kthreads(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);

// Stall warnings.
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int sysctl_panic_on_rcu_stall;
unsigned long rcu_jiffies_till_stall_check(void);
void rcu_cpu_stall_reset(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
__END_DECLS
