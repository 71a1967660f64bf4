#pragma once
// Sleepable RCU: readers may sleep inside their sections.  Each user has its
// own domain, so a long reader delays only that domain's grace periods.
// Readers count themselves in one of two per-CPU banks, chosen by bit 0 of
// `completed`; a grace period flips the bank and waits until the old bank's
// counters sum to zero, twice.
#include <karvo/compiler.h>
#include <karvo/percpu.h>
#include <karvo/rcupdate.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>
#include <karvo/workqueue.h>

struct srcu_struct_array {
    u32 readers[2];
    u32 seq[2];
};

// A singly linked batch of callbacks; empty while tail points at head.
struct rcu_batch {
    struct callback_head *head;
    struct callback_head **tail;
};

#define RCU_BATCH_INIT(name) { nullptr, &(name).head }

struct srcu_struct {
    u32 completed;
    struct srcu_struct_array __percpu *counters;
    spinlock_t queue_lock; // guards new_cbs and running
    bool running;
    struct rcu_batch new_cbs;
    struct rcu_batch first_check;
    struct rcu_batch second_check;
    struct rcu_batch done_cbs;
    struct delayed_work work;
};

__BEGIN_DECLS
void process_srcu(struct work_struct *work);
__END_DECLS

// A domain defined statically: its counters are a static per-CPU record and
// it starts 300 flips before the counter wraps.
#define __SRCU_STRUCT_INIT(name, pcpu)                                                     \
    {                                                                                      \
        .completed = 0xfffffed4u, .counters = &pcpu, .queue_lock = __SPIN_LOCK_UNLOCKED,   \
        .running = false, .new_cbs = RCU_BATCH_INIT(name.new_cbs),                         \
        .first_check = RCU_BATCH_INIT(name.first_check),                                   \
        .second_check = RCU_BATCH_INIT(name.second_check),                                 \
        .done_cbs = RCU_BATCH_INIT(name.done_cbs),                                         \
        .work = {{{0}, LIST_HEAD_INIT(name.work.work.entry), process_srcu}, {}, nullptr, 0}, \
    }

#define __DEFINE_SRCU(name, is_static)                                                     \
    static DEFINE_PER_CPU(struct srcu_struct_array, name##_srcu_array);                    \
    is_static struct srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_array)
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, /* not static */)
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

__BEGIN_DECLS
[[nodiscard]] int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct callback_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
__END_DECLS

static inline int srcu_read_lock(struct srcu_struct *sp)
{
    return __srcu_read_lock(sp);
}

static inline void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    __srcu_read_unlock(sp, idx);
}

#define srcu_dereference(p, sp) READ_ONCE(p)
