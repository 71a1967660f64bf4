/*
 * Defines the per-interrupt descriptor, which wraps the embedded irq_common_data and irq_data with
 * the core's lock, flow handler, action list, counters and state words, plus inline accessors that
 * move between an irq_data and its descriptor.
 */
#pragma once
// The interrupt descriptor: one per interrupt number, in a fixed table.
#include <karvo/atomic.h>
#include <karvo/container_of.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;

// Core state bits of a descriptor.
#define IRQS_AUTODETECT 0x001
#define IRQS_SPURIOUS_DISABLED 0x002
#define IRQS_POLL_INPROGRESS 0x008
#define IRQS_ONESHOT 0x020
#define IRQS_REPLAY 0x040
#define IRQS_WAITING 0x080
#define IRQS_PENDING 0x200
#define IRQS_SUSPENDED 0x800

// The IRQS_* values above are each a separate bit, so several core states can be set in istate at
// the same time.
struct irq_desc {
    struct irq_common_data irq_common_data;
    struct irq_data irq_data;
    unsigned int *kstat_irqs;          // one counter per CPU
    irq_flow_handler_t handle_irq;
    struct irqaction *action;
    unsigned int status_use_accessors;
    // Reached through the istate alias defined below; it holds the IRQS_* core state bits.
    unsigned int core_internal_state__do_not_mess_with_it;
    unsigned int depth;
    unsigned int wake_depth;
    unsigned int irq_count;
    unsigned long last_unhandled;
    unsigned int irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    raw_spinlock_t lock;
    struct cpumask *percpu_enabled;
    const struct cpumask *percpu_partition;
    const struct cpumask *affinity_hint;
    struct irq_affinity_notify *affinity_notify;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head_t wait_for_threads;
    unsigned int nr_actions;
    unsigned int no_suspend_depth;
    unsigned int cond_suspend_depth;
    unsigned int force_resume_depth;
    struct proc_dir_entry *dir;
    struct module *owner;
    const char *name;
};

// Short names for the fields the core reads most.
#define istate core_internal_state__do_not_mess_with_it

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
    // Goes through data->common rather than through data itself, so it requires that pointer to
    // address the irq_common_data embedded in an irq_desc.
    return container_of(data->common, struct irq_desc, irq_common_data);
}

static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
