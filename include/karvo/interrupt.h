/*
 * Declares how drivers install and remove handlers on interrupt lines and steer those lines; only
 * request_irq and irq_set_affinity have bodies here, and both just forward. A handler is given
 * either as a caller-built irqaction, for setup_irq and remove_irq, or as loose arguments plus a
 * dev_id, for the request calls and free_irq. Per-CPU lines repeat that split, using percpu_dev_id
 * in place of dev_id. Legacy probing passes the value from probe_irq_on into probe_irq_off or
 * probe_irq_mask.
 */
#pragma once
// Interrupt handlers: the action records drivers install on a line, the
// request and free calls, and disabling, enabling and routing lines.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/hardirq.h>
#include <karvo/irq.h>
#include <karvo/irqreturn.h>
#include <karvo/kref.h>
#include <karvo/workqueue.h>

// The low four bits hold a trigger type, the same mask as IRQ_TYPE_SENSE_MASK in irq.h. Every
// other IRQF_ value below is a single bit from 0x80 up, so none overlaps it: IRQF_SHARED |
// IRQ_TYPE_LEVEL_HIGH is 0x84.
#define IRQF_TRIGGER_MASK 0xf
#define IRQF_SHARED 0x80
#define IRQF_PROBE_SHARED 0x100
#define IRQF_TIMER 0x200
#define IRQF_PERCPU 0x400
#define IRQF_NOBALANCING 0x800
#define IRQF_IRQPOLL 0x1000
#define IRQF_ONESHOT 0x2000
#define IRQF_NO_SUSPEND 0x4000
#define IRQF_FORCE_RESUME 0x8000
#define IRQF_NO_THREAD 0x10000
#define IRQF_EARLY_RESUME 0x20000
#define IRQF_COND_SUSPEND 0x40000

#define IRQ_NOTCONNECTED 0x80000000u

// Bits of an action's thread_flags.
#define IRQTF_RUNTHREAD 0
#define IRQTF_WARNED 1
#define IRQTF_AFFINITY 2
#define IRQTF_FORCED_THREAD 3

#define IRQC_IS_HARDIRQ 0
#define IRQC_IS_NESTED 1

struct task_struct;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id;
    // Links actions of the same type into a singly linked chain.
    struct irqaction *next;
    irq_handler_t thread_fn;
    struct task_struct *thread;
    struct irqaction *secondary;
    unsigned int irq;
    unsigned int flags;
    // Indexed by the IRQTF_ numbers above, which are bit positions rather than masks:
    // IRQTF_AFFINITY, 2, stands for the value 4.
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    struct proc_dir_entry *dir;
};

// A driver's record for affinity changes; notify runs in process context.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct work_struct work;
    void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
    // Receives the embedded kref, not the record, so it has to get back to the enclosing
    // irq_affinity_notify from that member.
    void (*release)(struct kref *ref);
};

// Vectors at either end of a multi-vector device that are not spread.
struct irq_affinity {
    // With 10 vectors, pre_vectors 1 and post_vectors 2, the first vector and the last two are
    // left out, so 7 are spread.
    int pre_vectors;
    int post_vectors;
};

__BEGIN_DECLS
extern bool force_irqthreads;

irqreturn_t no_action(int irq, void *dev_id);
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
// Takes a record the caller built, and remove_irq takes that same record back; free_irq has only
// the line and dev_id to go on.
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
void free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void irq_wake_thread(unsigned int irq, void *dev_id);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
struct cpumask *irq_create_affinity_masks(int nvecs, const struct irq_affinity *affd);
int irq_calc_affinity_vectors(int maxvec, const struct irq_affinity *affd);

// Per-CPU-devid lines: one action, a cookie per CPU, enabled CPU by CPU.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// Auto-probing for legacy drivers.
unsigned long probe_irq_on(void);
// val is the value probe_irq_on returned.
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
__END_DECLS

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                              void *dev)
{
    // No thread function is passed, so the line gets only handler.
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
    // Passes force as false; the mask goes through unchanged.
    return __irq_set_affinity(irq, cpumask, false);
}
