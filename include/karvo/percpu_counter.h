#pragma once
// Counts updated often from every CPU and read rarely: each CPU keeps a
// small delta and folds it into the shared count, under the counter's lock,
// once it reaches the batch.  A rough read is off by at most batch x CPUs.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/percpu.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

struct lock_class_key;

struct percpu_counter {
    raw_spinlock_t lock;
    s64 count;
    struct list_head list; // on percpu_counters, for the CPU-dead fold
    s32 __percpu *counters;
};

__BEGIN_DECLS
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
__END_DECLS

#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init((fbc), (value), (gfp), nullptr)

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
    return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
    __percpu_counter_add(fbc, amount, percpu_counter_batch);
}

static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
    return __percpu_counter_sum(fbc);
}

// The shared count alone; two loads, so it may tear against a fold.
static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
    return READ_ONCE(fbc->count);
}

// Never negative: a rough read may be below zero while the exact sum is not.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
    s64 ret = READ_ONCE(fbc->count);
    return ret >= 0 ? ret : 0;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
    return fbc->counters != nullptr;
}

static inline void percpu_counter_inc(struct percpu_counter *fbc)
{
    percpu_counter_add(fbc, 1);
}

static inline void percpu_counter_dec(struct percpu_counter *fbc)
{
    percpu_counter_add(fbc, -1);
}

static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
    percpu_counter_add(fbc, -amount);
}
