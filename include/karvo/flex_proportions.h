#pragma once
// Floating proportions: each participant's share of recent events, with
// every count halved at each new period (more when several have passed).
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/percpu_counter.h>
#include <karvo/seqlock.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

// Limits are fractions of 1024.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    struct percpu_counter events; // every event; starts at 1, never divides by 0
    unsigned int period;
    seqcount_t sequence; // bumped around each period change
};

// Counted under the caller's own serialisation.
struct fprop_local_single {
    unsigned long events;
    unsigned int period; // the global period it was last aged to
    raw_spinlock_t lock;
};

struct fprop_local_percpu {
    struct percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock;
};

__BEGIN_DECLS
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
__END_DECLS
