/*
 * Numbers the softirq vectors, declares the calls that register, raise and run them, and defines
 * tasklets. The inline tasklet schedulers set the queued bit before handing a tasklet to the
 * out-of-line queueing calls.
 */
#pragma once
// Softirq vectors and tasklets.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <asm/bitops.h>

// The enumerators run from 0 in this order, and NR_SOFTIRQ_VECTORS counts them and sizes
// softirq_to_name.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQ_VECTORS
};

struct softirq_action {
    void (*action)(struct softirq_action *);
};

// Tasklet states: queued, and running on some CPU.
#define TASKLET_STATE_SCHED 0
#define TASKLET_STATE_RUN 1

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    atomic_t count;
    void (*func)(unsigned long);
    unsigned long data;
};

__BEGIN_DECLS
extern const char *const softirq_to_name[NR_SOFTIRQ_VECTORS];
void open_softirq(int nr, void (*action)(struct softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq(void);
unsigned int local_softirq_pending(void);

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
__END_DECLS

static inline void tasklet_schedule(struct tasklet_struct *t)
{
    // test_and_set_bit returns the old bit, so only the caller that moves SCHED from 0 to 1 queues
    // the tasklet; scheduling it again before it runs does nothing.
    if (!(test_and_set_bit(TASKLET_STATE_SCHED, &t->state)))
        __tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
    if (!(test_and_set_bit(TASKLET_STATE_SCHED, &t->state)))
        __tasklet_hi_schedule(t);
}

// count is a disable depth: two disables need two enables before it is back to 0; the _nosync form
// only increments and does not wait for a running instance.
static inline void tasklet_disable_nosync(struct tasklet_struct *t) { atomic_inc(&t->count); }
static inline void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }
