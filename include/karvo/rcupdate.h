#pragma once
// RCU read-side sections.  The kernel is not preemptible, so a reader only has
// to keep the compiler from moving its loads out of the section; writers wait
// for a grace period, which the RCU code provides (weak until it lands).
#include <karvo/compiler.h>
#include <karvo/types.h>

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }

// A pointer published for lock-free readers: the pointee is complete first.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_sched(p) READ_ONCE(p)

__BEGIN_DECLS
void synchronize_sched(void) __weak;
void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *head)) __weak;
typedef void (*rcu_callback_t)(struct callback_head *head);
void call_rcu(struct callback_head *head, rcu_callback_t func) __weak;
void synchronize_rcu(void) __weak;
// Frees the object holding head with kfree after a grace period; func is
// the offset of head inside the object.
void kfree_call_rcu(struct callback_head *head, rcu_callback_t func) __weak;
// Waits until every callback queued before it has run.
void rcu_barrier(void) __weak;
__END_DECLS
