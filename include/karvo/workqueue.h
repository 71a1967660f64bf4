/*
 * Describes deferred work: an item carries a function and one atomic state word, a delayed item
 * adds a timer, and queues are reached only through the out-of-line calls declared below. While
 * queued, the state word's low 8 bits hold four flags and a 4-bit flush colour, and the bits above
 * hold the pool_workqueue. Off queue, bit 4 becomes a canceling flag and bits 5 and up hold a pool
 * number. The inline helpers only pick defaults: WORK_CPU_UNBOUND when no CPU is given, and
 * system_wq for the schedule_* family. A delayed item's timer is set to call delayed_work_timer_fn
 * with the item's own address.
 */
#pragma once
// Deferred work run by worker threads: items, delayed items, queues and the
// shared queues every subsystem uses.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/list.h>
#include <karvo/timer.h>
#include <karvo/types.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

// The state word of an item.  While queued (WORK_STRUCT_PWQ set) the upper
// bits hold the pool_workqueue; off queue they hold the number of the pool
// that last ran the item.
enum {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_DELAYED_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    // The colour field takes bits 4 to 7, so the flags and colour together fill the low 8 bits:
    // WORK_STRUCT_FLAG_MASK is 0xff, and WORK_STRUCT_WQ_DATA_MASK keeps everything above.
    WORK_STRUCT_COLOR_SHIFT = 4,
    WORK_STRUCT_COLOR_BITS = 4,

    WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_DELAYED = 1 << WORK_STRUCT_DELAYED_BIT,
    WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
    WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,

    // A 4-bit field holds 0 to 15; 15 doubles as WORK_NO_COLOR, leaving 0 to 14 as real colours.
    WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1, // 15 flush colours
    WORK_NO_COLOR = WORK_NR_COLORS,

    WORK_STRUCT_FLAG_BITS = WORK_STRUCT_COLOR_SHIFT + WORK_STRUCT_COLOR_BITS,
    // Off queue no colour is kept, so bit 4 is reused as the canceling flag and the pool number
    // starts at bit 5; 5 + 27 fills all 32 bits.
    WORK_OFFQ_CANCELING_BIT = 4,
    WORK_OFFQ_CANCELING = 1 << WORK_OFFQ_CANCELING_BIT,
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_OFFQ_POOL_BITS = 27,
    WORK_OFFQ_POOL_NONE = (1 << WORK_OFFQ_POOL_BITS) - 1,

    // All 27 pool bits set and shifted to bit 5 gives 0xffffffe0 as an unsigned word, stored
    // through int so it fits the enum; its low 5 bits are clear, so an item in this state has
    // neither PENDING nor PWQ set.
    WORK_STRUCT_NO_POOL = (int)((unsigned)WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT),
    WORK_STRUCT_FLAG_MASK = (1 << WORK_STRUCT_FLAG_BITS) - 1,
    WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK,

    // The pool_workqueue address keeps the flag bits clear.
    WORK_PWQ_ALIGN = 1 << WORK_STRUCT_FLAG_BITS,

    WORK_BUSY_PENDING = 1,
    WORK_BUSY_RUNNING = 2,
};

struct work_struct {
    atomic_t data; // the state word above
    struct list_head entry;
    // Called with the item itself; a handler whose item sits inside a larger object recovers that
    // object with container_of, as to_delayed_work does.
    work_func_t func;
};

// The timer's callback receives the address of this whole structure, so the timer path can reach
// the embedded item; wq and cpu start as null and 0.
struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    struct workqueue_struct *wq;
    int cpu;
};

// A work item for execute_in_process_context.
struct execute_work {
    struct work_struct work;
};

// Any CPU.
#define WORK_CPU_UNBOUND NR_CPUS

// Queue flags.
enum {
    WQ_UNBOUND = 1 << 1,
    WQ_FREEZABLE = 1 << 2,
    WQ_MEM_RECLAIM = 1 << 3,
    WQ_HIGHPRI = 1 << 4,
    WQ_CPU_INTENSIVE = 1 << 5,
    WQ_SYSFS = 1 << 6,
    WQ_POWER_EFFICIENT = 1 << 7,
    // Flags with leading underscores sit from bit 16 up, clear of the public flags in bits 1 to 7;
    // the unprefixed names below are aliases with the same values.
    __WQ_DRAINING = 1 << 16,
    __WQ_ORDERED = 1 << 17,
    __WQ_LEGACY = 1 << 18,
    WQ_DRAINING = __WQ_DRAINING,
    WQ_ORDERED = __WQ_ORDERED,
    WQ_LEGACY = __WQ_LEGACY,

    WQ_MAX_ACTIVE = 512,
    WQ_MAX_UNBOUND_PER_CPU = 4,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

// The larger of 512 and four per CPU: with 64 CPUs, 4 × 64 = 256, so the limit is 512; with 256
// CPUs it is 1024.
#define WQ_UNBOUND_MAX_ACTIVE \
    (WQ_MAX_ACTIVE > WQ_MAX_UNBOUND_PER_CPU * NR_CPUS ? WQ_MAX_ACTIVE : WQ_MAX_UNBOUND_PER_CPU * NR_CPUS)

// Attributes of an unbound pool or queue.
struct workqueue_attrs {
    int nice;
    struct cpumask cpumask;
    bool no_numa;
};

#define WORK_DATA_INIT() ATOMIC_INIT(WORK_STRUCT_NO_POOL)
// LIST_HEAD_INIT names the entry of the variable being defined, so the list points at itself as
// INIT_WORK leaves it; the data word gets the same no-pool value.
#define __WORK_INITIALIZER(n, f) { WORK_DATA_INIT(), LIST_HEAD_INIT((n).entry), (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

// Leaves the item idle: no flags, the pool number all ones, and an empty entry list.
static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
    atomic_set(&work->data, WORK_STRUCT_NO_POOL);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
// Here identical to INIT_WORK.
#define INIT_WORK_ONSTACK(w, f) INIT_WORK((w), (f))

static inline unsigned int work_data_bits(const struct work_struct *work)
{
    return (unsigned int)atomic_read(&work->data);
}

static inline bool work_pending(const struct work_struct *work)
{
    // One atomic read of bit 0; the answer can be out of date as soon as it is returned if the
    // word changes on another CPU.
    return work_data_bits(work) & WORK_STRUCT_PENDING;
}

static inline bool delayed_work_pending(const struct delayed_work *dwork)
{
    return work_pending(&dwork->work);
}

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
    // Valid only for a work_struct that is the work member of a delayed_work; for any other item
    // the result points at unrelated memory.
    return container_of(work, struct delayed_work, work);
}

// Weak where callers live in images that may not link the work queues:
// such a caller tests the function it calls first.
__BEGIN_DECLS
extern struct workqueue_struct *system_wq __weak;
extern struct workqueue_struct *system_highpri_wq __weak;
extern struct workqueue_struct *system_long_wq __weak;
extern struct workqueue_struct *system_unbound_wq __weak;
extern struct workqueue_struct *system_freezable_wq __weak;
extern struct workqueue_struct *system_power_efficient_wq __weak;
extern struct workqueue_struct *system_freezable_power_efficient_wq __weak;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) __weak;
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay) __weak;
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay) __weak;
bool cancel_work(struct work_struct *work) __weak;
bool cancel_work_sync(struct work_struct *work) __weak;
bool cancel_delayed_work(struct delayed_work *dwork) __weak;
bool cancel_delayed_work_sync(struct delayed_work *dwork) __weak;
bool flush_work(struct work_struct *work) __weak;
bool flush_delayed_work(struct delayed_work *dwork) __weak;
void delayed_work_timer_fn(unsigned long data) __weak;
void flush_workqueue(struct workqueue_struct *wq) __weak;
void drain_workqueue(struct workqueue_struct *wq) __weak;
unsigned int work_busy(struct work_struct *work) __weak;
bool workqueue_congested(int cpu, struct workqueue_struct *wq) __weak;
int execute_in_process_context(work_func_t fn, struct execute_work *ew) __weak;
int schedule_on_each_cpu(work_func_t func) __weak;
long work_on_cpu(int cpu, long (*fn)(void *arg), void *arg) __weak;
void set_worker_desc(const char *fmt, ...) __weak __printf(1, 2);
void print_worker_info(const char *log_lvl, struct task_struct *task) __weak;
void show_workqueue_state(void) __weak;

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name,
                                               ...) __weak __printf(1, 6);
void destroy_workqueue(struct workqueue_struct *wq) __weak;
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active) __weak;
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask) __weak;
void free_workqueue_attrs(struct workqueue_attrs *attrs) __weak;
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs) __weak;
int workqueue_set_unbound_cpumask(struct cpumask *cpumask) __weak;
int workqueue_sysfs_register(struct workqueue_struct *wq) __weak;
bool current_is_workqueue_rescuer(void) __weak;

void workqueue_init_early(void) __weak;
void workqueue_init(void) __weak;
void freeze_workqueues_begin(void) __weak;
bool freeze_workqueues_busy(void) __weak;
void thaw_workqueues(void) __weak;
int workqueue_prepare_cpu(unsigned int cpu) __weak;
int workqueue_online_cpu(unsigned int cpu) __weak;
int workqueue_offline_cpu(unsigned int cpu) __weak;
__END_DECLS

#define alloc_workqueue(fmt, flags, max_active, ...) \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) \
    alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, (name))

static inline void __init_delayed_work(struct delayed_work *dwork, work_func_t func, unsigned int tflags)
{
    INIT_WORK(&dwork->work, func);
    // The timer is always IRQ-safe; tflags only add to that, as INIT_DEFERRABLE_WORK adds
    // TIMER_DEFERRABLE.
    init_timer_key(&dwork->timer, TIMER_IRQSAFE | tflags, nullptr, nullptr);
    dwork->timer.function = delayed_work_timer_fn;
    // The timer callback takes an unsigned long, so the delayed item's address travels through it
    // as an integer.
    dwork->timer.data = (unsigned long)dwork;
    dwork->wq = nullptr;
    dwork->cpu = 0;
}

static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
    __init_delayed_work(dwork, func, 0);
}

static inline void INIT_DEFERRABLE_WORK(struct delayed_work *dwork, work_func_t func)
{
    __init_delayed_work(dwork, func, TIMER_DEFERRABLE);
}

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    // WORK_CPU_UNBOUND is NR_CPUS, one past any real CPU number, so it cannot be mistaken for a
    // request for a particular CPU.
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                      unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
                                    unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
    // The schedule_* helpers only fix the queue to system_wq; the CPU and delay pass through
    // unchanged.
    return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_work(struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, dwork, delay);
}

static inline void flush_scheduled_work(void)
{
    // Flushes the whole shared system_wq, not only the caller's own items.
    flush_workqueue(system_wq);
}
