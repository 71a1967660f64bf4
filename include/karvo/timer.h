#pragma once
// Wheel timers counted in jiffies: one wheel per CPU, expired from the TIMER
// softirq that the tick raises.  A timer fires no earlier than its expiry and
// at most one granule of its wheel level later.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct lock_class_key;

struct timer_list {
    // The bucket chain; a NULL back-link means the timer is not pending.
    struct hlist_node links;
    unsigned long expires;          // absolute, in jiffies
    void (*function)(unsigned long data);
    unsigned long data;
    u32 flags;                      // wheel CPU in bits 0-17, then state and bucket
};

// Flag bits.  The CPU number is valid unless the timer is migrating between
// two wheels.  A deferrable or pinned timer only keeps its mark; an
// interrupt-safe one runs its function with interrupts off and may be
// deleted synchronously from hard-interrupt context.
#define TIMER_CPUMASK 0x0003FFFF
#define TIMER_MIGRATING 0x00040000
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000
#define TIMER_PINNED 0x00100000
#define TIMER_IRQSAFE 0x00200000
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000

// The wheel: 9 levels of 64 buckets, level L with a granule of 8^L jiffies.
#define LVL_CLK_SHIFT 3
#define LVL_BITS 6
#define LVL_SIZE (1u << LVL_BITS)
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
// Expiries further out are placed as if they were this far.
#define WHEEL_TIMEOUT_CUTOFF 1056964608ul
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - (1ul << 21))

__BEGIN_DECLS
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

// Expiries rounded to a whole second (skewed by 3 jiffies per CPU) so that
// timers that need not be exact fire together; the relative forms take and
// give a delay.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The bucket an expiry goes to on a wheel whose clock stands at clk.
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk);

// The wheel part of the tick: raises the TIMER softirq when the wheel is due
// (and runs the high-resolution timers while they still ride on the tick).
void run_local_timers(void);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);
__END_DECLS

static inline void init_timer(struct timer_list *timer)
{
    init_timer_key(timer, 0, nullptr, nullptr);
}

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long),
                               unsigned long data)
{
    init_timer_key(timer, 0, nullptr, nullptr);
    timer->function = function;
    timer->data = data;
}

static inline bool timer_pending(const struct timer_list *timer)
{
    return READ_ONCE(timer->links.prev_link) != nullptr;
}
