// Work queues: worker pools and their workers, work items and their state
// word, flushing by colour, queues and their attributes, and the per-CPU
// pools' side of CPU hot-plug.
//
// The pending bit of an item's state word is the lock on the item's state:
// whoever sets it owns the item until it is on a list, and a pool's lock
// guards everything the pool holds.  Concurrency management keeps about one
// runnable worker per pool: the scheduler tells a pool when its running
// worker blocks, and the pool wakes an idle one.
#include <karvo/bitmap.h>
#include <karvo/bug.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/device.h>
#include <karvo/errno.h>
#include <karvo/hash.h>
#include <karvo/jhash.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/kthread.h>
#include <karvo/moduleparam.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>
#include <karvo/wait.h>

#include "workqueue_internal.h"

#undef MODULE_PARAM_PREFIX
// The module parameters below take the prefix "workqueue.", e.g. workqueue.power_efficient.
#define MODULE_PARAM_PREFIX "workqueue."

// The tick may be missing from an image: delayed work is then queued at
// once, since its timer would never fire.
extern "C" {
long schedule_timeout_interruptible(long timeout);
void rcu_note_voluntary_context_switch(struct task_struct *t) __weak;
}


// ------------------------------------------------------------ global state

DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
// Maps pool ids to pools. Off-queue state words store only the id, and get_work_pool looks it up
// here.
DEFINE_IDR(worker_pool_idr);
// Unbound pools shared by every link with equal attributes, keyed by a hash of nice and cpumask;
// changed under wq_pool_mutex.
static struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
// Guards every queue's maydays list and each link's mayday_node.
static DEFINE_SPINLOCK(wq_mayday_lock);

// Guards the workqueues list, the pool idr, the unbound pool hash, wq_unbound_cpumask and
// workqueue_freezing.
DEFINE_MUTEX(wq_pool_mutex);
LIST_HEAD(workqueues);
// Set by workqueue_init once workers exist; before that, flushes are refused with a warning and
// new unbound pools get no worker.
bool wq_online;
bool workqueue_freezing;
struct cpumask wq_unbound_cpumask;
static struct kmem_cache *pwq_cache;
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
// This CPU's last round-robin pick for unbound items; wq_select_unbound_cpu continues from it.
static DEFINE_PER_CPU(int, wq_rr_cpu_last);
static bool printed_dbg_warning;

// debug_force_rr_cpu can be changed at run time (0644); the other two are read-only (0444) and act
// only when read.
static bool wq_debug_force_rr_cpu;
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
static bool wq_power_efficient;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
static bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

static void workqueue_sysfs_unregister(struct workqueue_struct *wq);

// Cancellers of one item wait here for each other.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

// A CPU's standard pools: index 0 is the normal pool and index 1 the high-priority one, matching
// std_nice in workqueue_init_early and the highpri index in alloc_and_link_pwqs.
#define for_each_cpu_worker_pool(pool, cpu)                                       \
    for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                             \
         (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

// An RCU list walk; callers hold wq->mutex or an RCU-sched read lock.
#define for_each_pwq(pwq, wq) list_for_each_entry_rcu((pwq), &(wq)->pwqs, pwqs_node)

// RCU-sched frees of pools, links and queues.  Without the RCU code there
// is no other CPU running and no reader outlives the caller.
static void free_after_grace(struct callback_head *head, void (*fn)(struct callback_head *))
{
    // call_rcu_sched is weak and may be absent.
    if (call_rcu_sched)
        call_rcu_sched(head, fn);
    else
        fn(head);
}

// ------------------------------------------------------------ the state word

static inline void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
    // Only the owner of the pending bit may rewrite the word; the warning catches a write without
    // it.
    WARN_ON_ONCE(!work_pending(work));
    atomic_set(&work->data, (int)(data | flags));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra_flags)
{
    // The link pointer and the flags share one word; init_pwq checks that the pointer's low flag
    // bits are zero.
    set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
    // Off-queue form: the pool id in the high bits and pending still set, so the grabber keeps
    // ownership.
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

// Used when an item starts running: pending clears so the item can be queued again while its
// function runs.
static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
    // The item's earlier stores are visible before anyone can queue it again.
    smp_wmb();
    atomic_set(&work->data, (int)((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT));
    // Full barrier: the clear is visible before anything the caller does next, such as running the
    // item's function.
    smp_mb();
}

static void clear_work_data(struct work_struct *work)
{
    smp_wmb();
    // No pool and no pending: the item is idle and points at nothing.
    atomic_set(&work->data, WORK_STRUCT_NO_POOL);
}

// Null when the word holds a pool id rather than a link.
static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
    unsigned int data = work_data_bits(work);
    if (data & WORK_STRUCT_PWQ)
        return (struct pool_workqueue *)(uintptr_t)(data & WORK_STRUCT_WQ_DATA_MASK);
    return nullptr;
}

// The pool that holds or last ran the item; read under RCU-sched or a lock.
static struct worker_pool *get_work_pool(struct work_struct *work)
{
    unsigned int data = work_data_bits(work);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(uintptr_t)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
    // Off-queue word: the pool id sits above WORK_OFFQ_POOL_SHIFT; WORK_OFFQ_POOL_NONE means no
    // pool was ever recorded.
    int pool_id = (int)(data >> WORK_OFFQ_POOL_SHIFT);
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return (struct worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

static int get_work_pool_id(struct work_struct *work)
{
    unsigned int data = work_data_bits(work);
    if (data & WORK_STRUCT_PWQ)
        return ((struct pool_workqueue *)(uintptr_t)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
    return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

static void mark_work_canceling(struct work_struct *work)
{
    // Keeps the pool id so flush_work can still find a running instance, and adds CANCELING with
    // pending so every other grab gets -ENOENT.
    unsigned long pool_id = (unsigned long)get_work_pool_id(work);
    set_work_data(work, pool_id << WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

static bool work_is_canceling(struct work_struct *work)
{
    unsigned int data = work_data_bits(work);
    // CANCELING is only meaningful in the off-queue form, which has no link pointer.
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

static inline unsigned int work_color_to_flags(int color)
{
    return (unsigned int)color << WORK_STRUCT_COLOR_SHIFT;
}

static inline int get_work_color(struct work_struct *work)
{
    return (int)((work_data_bits(work) >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

static inline int work_next_color(int color)
{
    // Colours cycle: with N colours, N - 1 wraps to 0.
    return (color + 1) % WORK_NR_COLORS;
}

static bool test_and_set_pending(struct work_struct *work)
{
    // Atomic: false means the bit was clear and the caller now owns the item.
    return test_and_set_bit(WORK_STRUCT_PENDING_BIT, (volatile unsigned long *)&work->data.counter);
}

// --------------------------------------------------- concurrency management

static bool __need_more_worker(struct worker_pool *pool)
{
    // nr_running counts workers that are not flagged WORKER_NOT_RUNNING and not asleep; zero means
    // nobody is running work.
    return !atomic_read(&pool->nr_running);
}

static bool need_more_worker(struct worker_pool *pool)
{
    return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(struct worker_pool *pool)
{
    return pool->nr_idle;
}

static bool keep_working(struct worker_pool *pool)
{
    // A worker goes on to the next item only while work remains and no other worker counts as
    // running.
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
    // Work waits, nothing runs and no idle worker can be woken.
    return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
    bool managing = mutex_is_locked(&pool->manager_arb);
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    // The manager counts as idle. With 10 workers and 3 idle, (3 - 2) * 4 = 4 < 7 busy; with 4
    // idle, (4 - 2) * 4 = 8 >= 6 busy, so the pool has too many.
    return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

static struct worker *first_idle_worker(struct worker_pool *pool)
{
    if (unlikely(list_empty(&pool->idle_list)))
        return nullptr;
    // The most recently idled worker, since worker_enter_idle adds at the head.
    return list_first_entry(&pool->idle_list, struct worker, entry);
}

static void wake_up_worker(struct worker_pool *pool)
{
    struct worker *worker = first_idle_worker(pool);
    if (likely(worker))
        wake_up_process(worker->task);
}

extern "C" struct worker *current_wq_worker(void)
{
    if (current->flags & PF_WQ_WORKER)
        return (struct worker *)kthread_data(current);
    return nullptr;
}

extern "C" void wq_worker_waking_up(struct task_struct *task, int cpu)
{
    // Scheduler hook when a worker wakes: it counts as running again unless it carries a
    // not-running flag.
    struct worker *worker = (struct worker *)kthread_data(task);
    if (!(worker->flags & WORKER_NOT_RUNNING)) {
        WARN_ON_ONCE(worker->pool->cpu != cpu);
        atomic_inc(&worker->pool->nr_running);
    }
}

// Scheduler hook when a worker blocks: returns an idle worker to wake when the pool would have
// nobody running but work left.
extern "C" struct task_struct *wq_worker_sleeping(struct task_struct *task)
{
    struct worker *worker = (struct worker *)kthread_data(task);
    if (worker->flags & WORKER_NOT_RUNNING)
        return nullptr;
    struct worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(pool->cpu != (int)raw_smp_processor_id()))
        return nullptr;
    // The queueing side links the item before it reads nr_running, and this
    // side drops nr_running before it reads the list: one of the two sees
    // the other.  idle_list is stable here: the runqueue lock is held on
    // the pool's own CPU.
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
        struct worker *to_wakeup = first_idle_worker(pool);
        return to_wakeup ? to_wakeup->task : nullptr;
    }
    return nullptr;
}

static void worker_set_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;
    WARN_ON_ONCE(worker->task != current);
    // Only the change from running to not running lowers the count; adding a second not-running
    // flag changes nothing.
    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
        atomic_dec(&pool->nr_running);
    worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;
    unsigned int oflags = worker->flags;
    WARN_ON_ONCE(worker->task != current);
    worker->flags &= ~flags;
    // The count rises only when the last not-running flag goes.
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(worker->flags & WORKER_NOT_RUNNING))
            atomic_inc(&pool->nr_running);
}

// --------------------------------------------------------------- idleness

static void worker_enter_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    // Refuses to make a worker idle twice or while it is still listed elsewhere.
    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.prev_link)))
        return;
    worker->flags |= WORKER_IDLE;
    pool->nr_idle++;
    // The idle time that idle_worker_timeout measures from.
    worker->last_active = jiffies_or_zero();
    list_add(&worker->entry, &pool->idle_list);

    // The idle timer starts only when the pool has a surplus of idle workers.
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies_or_zero() + IDLE_WORKER_TIMEOUT);

    // All idle yet some counted as running: the counting went wrong.
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

static void worker_leave_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker->flags &= ~WORKER_IDLE;
    pool->nr_idle--;
    list_del_init(&worker->entry);
}

// ------------------------------------------------------------ the busy hash

static struct hlist_head *busy_bucket(struct worker_pool *pool, struct work_struct *work)
{
    // Bucket chosen from the item's address.
    return &pool->busy_hash[hash_32((u32)(uintptr_t)work, BUSY_WORKER_HASH_ORDER)];
}

// Matching the function too keeps a freed and reused item from being taken
// for the one still running.
static struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
    struct hlist_node *n;
    for (n = busy_bucket(pool, work)->first; n; n = n->next) {
        struct worker *worker = container_of(n, struct worker, hentry);
        if (worker->current_work == work && worker->current_func == work->func)
            return worker;
    }
    return nullptr;
}

// Moves the item and the items linked behind it to head; *nextp is left at
// the entry after the run, so a caller walking the list can go on.
static void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
    // The list's own head is never reached: the last linked item is
    // followed by one that is not linked, or the run ends at the first.
    while (true) {
        // The next entry is read before the move changes the links.
        struct work_struct *n = list_next_entry(work, entry);
        bool linked = work_data_bits(work) & WORK_STRUCT_LINKED;
        list_move_tail(&work->entry, head);
        if (!linked) {
            if (nextp)
                *nextp = n;
            return;
        }
        work = n;
    }
}

// ----------------------------------------------- pool_workqueue references

static void get_pwq(struct pool_workqueue *pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

static void put_pwq(struct pool_workqueue *pwq)
{
    // Callers hold pool->lock. Only an unbound link may reach zero; its release is queued on the
    // system queue.
    if (likely(--pwq->refcnt))
        return;
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    // The release takes wq->mutex and wq_pool_mutex: not under pool->lock.
    schedule_work(&pwq->unbound_release_work);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
{
    if (pwq) {
        spin_lock_irq(&pwq->pool->lock);
        put_pwq(pwq);
        spin_unlock_irq(&pwq->pool->lock);
    }
}

static void pwq_activate_delayed_work(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    // watchdog_ts restarts when the worklist goes from empty to non-empty; the dump shows the time
    // since it as "hung".
    if (list_empty(&pwq->pool->worklist))
        pwq->pool->watchdog_ts = jiffies_or_zero();
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    clear_bit(WORK_STRUCT_DELAYED_BIT, (volatile unsigned long *)&work->data.counter);
    // nr_active counts a link's items on the pool's worklist or running; parked items are not
    // counted.
    pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
    struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);
    pwq_activate_delayed_work(work);
}

// One item of the colour has finished (or was taken off its list).
static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
    // WORK_NO_COLOR items (flush barriers) are never counted in nr_in_flight or nr_active; only
    // their link reference is dropped.
    if (color == WORK_NO_COLOR)
        goto out_put;

    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    // A freed active slot starts the oldest parked item.
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_delayed(pwq);

    // The flush of this colour is done on this link once its count reaches 0; the last such link
    // completes the first flusher.
    if (likely(pwq->flush_color != color))
        goto out_put;
    if (pwq->nr_in_flight[color])
        goto out_put;
    pwq->flush_color = -1;
    if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
        complete(&pwq->wq->first_flusher->done);
out_put:
    put_pwq(pwq);
}

// ------------------------------------------------------------ grabbing

// Takes ownership of the item's pending bit: 1 when it was pending and has
// been taken off its timer or list, 0 when it was idle, -EAGAIN while
// another CPU is between states, -ENOENT while a synchronous cancel runs.
// Interrupts stay disabled for the caller on 1 and 0.
static int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
    __no_thread_safety_analysis
{
    // Interrupts go off before the item is touched and stay off on returns 1 and 0, while the
    // caller owns pending.
    local_irq_save(*flags);

    if (is_dwork) {
        struct delayed_work *dwork = to_delayed_work(work);
        // The timer was armed only by the pending owner, so deleting it hands pending to this
        // caller.
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }

    // The bit was clear: the caller now owns an idle item.
    if (!test_and_set_pending(work))
        return 0;

    rcu_read_lock();
    struct worker_pool *pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        // The state word still naming a link of this pool means the item is
        // on one of its lists, and the lock keeps it there.
        struct pool_workqueue *pwq = get_work_pwq(work);
        // A link of this pool means the item is on that pool's worklist or delayed list. Anything
        // else means it is running or moving between pools, which gives -EAGAIN.
        if (pwq && pwq->pool == pool) {
            // A parked item is activated first so that the nr_active decrement in
            // pwq_dec_nr_in_flight has a matching increment.
            if (work_data_bits(work) & WORK_STRUCT_DELAYED)
                pwq_activate_delayed_work(work);
            list_del_init(&work->entry);
            pwq_dec_nr_in_flight(pwq, get_work_color(work));
            // Keeps pending and the pool id, so a later queueing still finds where the item last
            // ran.
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            rcu_read_unlock();
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    rcu_read_unlock();
    local_irq_restore(*flags);
    // A synchronous cancel owns the item.
    if (work_is_canceling(work))
        return -ENOENT;
    barrier();
    return -EAGAIN;
}

// ------------------------------------------------------------ queueing

static void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
                        unsigned int extra_flags)
{
    struct worker_pool *pool = pwq->pool;
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    // Each queued item holds one reference on its link, dropped by pwq_dec_nr_in_flight.
    get_pwq(pwq);
    // Pairs with the decrement in wq_worker_sleeping.
    smp_mb();
    // Wakes an idle worker only when nobody in the pool counts as running.
    if (__need_more_worker(pool))
        wake_up_worker(pool);
}

static bool is_chained_work(struct workqueue_struct *wq)
{
    struct worker *worker = current_wq_worker();
    // True when the caller is a worker running an item of this same queue, i.e. chained work.
    return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

// For unbound requests: the local CPU when it is in the unbound mask; otherwise the next online
// CPU in the mask after this CPU's last pick. With mask {2, 5}, last pick 2 and NR_CPUS 8, it
// tries 3, 4, then 5 and picks 5.
static int wq_select_unbound_cpu(int cpu)
{
    if (likely(!wq_debug_force_rr_cpu)) {
        if (cpumask_test_cpu(cpu, &wq_unbound_cpumask))
            return cpu;
    } else if (!printed_dbg_warning) {
        pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
        printed_dbg_warning = true;
    }
    // An empty mask leaves the local CPU.
    if (cpumask_empty(&wq_unbound_cpumask))
        return cpu;

    int last = *this_cpu_ptr(&wq_rr_cpu_last);
    int pick = -1;
    for (int n = 1; n <= NR_CPUS; n++) {
        int c = (last + n) % NR_CPUS;
        if (cpumask_test_cpu(c, &wq_unbound_cpumask) && cpu_online(c)) {
            pick = c;
            break;
        }
    }
    if (pick < 0)
        pick = cpu;
    *this_cpu_ptr(&wq_rr_cpu_last) = pick;
    return pick;
}

static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
    __no_thread_safety_analysis
{
    struct pool_workqueue *pwq;
    struct worker_pool *last_pool;
    struct list_head *worklist;
    unsigned int work_flags;
    unsigned int req_cpu = (unsigned int)cpu;

    WARN_ON_ONCE(!irqs_disabled());

    // While draining, only chained work is accepted; anything else is dropped with a warning.
    if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
        return;
retry:
    // An unbound request picks its CPU again on each retry.
    if (req_cpu == WORK_CPU_UNBOUND)
        cpu = wq_select_unbound_cpu((int)raw_smp_processor_id());

    // Per-CPU queues use that CPU's link; an unbound queue uses its one table entry.
    if (!(wq->flags & WQ_UNBOUND))
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
        pwq = READ_ONCE(wq->numa_pwq_tbl[0]);

    // An item still running on another pool of this queue goes behind that
    // run, so it never runs twice at once.
    last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
        spin_lock(&last_pool->lock);
        struct worker *worker = find_worker_executing_work(last_pool, work);
        // Only a run of this same queue holds the item back; last_pool's lock stays held because
        // that worker's link belongs to it.
        if (worker && worker->current_pwq->wq == wq) {
            pwq = worker->current_pwq;
        } else {
            spin_unlock(&last_pool->lock);
            spin_lock(&pwq->pool->lock);
        }
    } else {
        spin_lock(&pwq->pool->lock);
    }

    // Zero references means this link is being released.
    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            // A replacement is being installed: look again.
            spin_unlock(&pwq->pool->lock);
            barrier();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }

    // Already on a list although the caller owns pending: refused with a warning.
    if (WARN_ON(!list_empty(&work->entry))) {
        spin_unlock(&pwq->pool->lock);
        return;
    }

    // Counted in the link's current colour, so a flush of that colour waits for it.
    pwq->nr_in_flight[pwq->work_color]++;
    work_flags = work_color_to_flags(pwq->work_color);

    // Below max_active the item goes to the pool; otherwise it is parked in delayed_works with
    // DELAYED set.
    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
        if (list_empty(worklist))
            pwq->pool->watchdog_ts = jiffies_or_zero();
    } else {
        work_flags |= WORK_STRUCT_DELAYED;
        worklist = &pwq->delayed_works;
    }

    insert_work(pwq, work, worklist, work_flags);
    spin_unlock(&pwq->pool->lock);
}

// False when the item was already pending; nothing changes then.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_pending(work)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

void delayed_work_timer_fn(unsigned long data)
{
    struct delayed_work *dwork = (struct delayed_work *)data;
    // The timer runs with interrupts off (an interrupt-safe timer).
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                                 unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct work_struct *work = &dwork->work;

    WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    // A zero delay queues at once.
    if (!delay || !&jiffies) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    // Stored for delayed_work_timer_fn, which queues with them.
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies_or_zero() + delay;
    // With WORK_CPU_UNBOUND the timer runs on the local CPU and the target CPU is chosen when it
    // fires.
    add_timer_on(timer, cpu == WORK_CPU_UNBOUND ? (int)raw_smp_processor_id() : cpu);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_pending(&dwork->work)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay)
{
    unsigned long flags;
    int ret;
    // Retries while another CPU has the item in transit.
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));

    // 1 or 0: the caller owns the item and re-arms it with the new delay. Returns true when it was
    // pending before.
    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT: a canceller owns it, and calls it pending.
    return ret != 0;
}

// ------------------------------------------------------------ pools

static void idle_worker_timeout(unsigned long data);
static void pool_mayday_timeout(unsigned long data);
static void destroy_worker(struct worker *worker);

static int init_worker_pool(struct worker_pool *pool)
{
    spin_lock_init(&pool->lock);
    // -1 means no id yet; cpu -1 marks an unbound pool.
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    // Stays disassociated until workqueue_init or a CPU coming online binds it.
    pool->flags |= POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies_or_zero();
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &b : pool->busy_hash)
        b.first = nullptr;

    init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, nullptr, nullptr);
    init_timer_key(&pool->mayday_timer, 0, nullptr, nullptr);
    pool->idle_timer.function = idle_worker_timeout;
    pool->idle_timer.data = (unsigned long)pool;
    pool->mayday_timer.function = pool_mayday_timeout;
    pool->mayday_timer.data = (unsigned long)pool;

    mutex_init(&pool->manager_arb);
    mutex_init(&pool->attach_mutex);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    pool->hash_node.next = nullptr;
    pool->hash_node.prev_link = nullptr;
    // For unbound pools, the number of links sharing the pool.
    pool->refcnt = 1;

    pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!pool->attrs)
        return -ENOMEM;
    return 0;
}

static int worker_pool_assign_id(struct worker_pool *pool)
{
    // Ids stay below WORK_OFFQ_POOL_NONE, which is kept to mean "no pool".
    int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
    struct workqueue_attrs *attrs = (struct workqueue_attrs *)kzalloc(sizeof(*attrs), gfp_mask);
    if (!attrs)
        return nullptr;
    // Zeroed fields give nice 0; the mask starts as all possible CPUs.
    cpumask_copy(&attrs->cpumask, cpu_possible_mask);
    return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
    kfree(attrs);
}

static void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(&to->cpumask, &from->cpumask);
    to->no_numa = from->no_numa;
}

static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
    u32 hash = jhash_1word((u32)attrs->nice, 0);
    hash = jhash(cpumask_bits(&attrs->cpumask), sizeof(u32), hash);
    return hash;
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
    // no_numa is not compared, so attributes differing only there share one pool.
    return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

// ------------------------------------------------------------ workers

static struct worker *alloc_worker(int node)
{
    struct worker *worker = (struct worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
    if (worker) {
        INIT_LIST_HEAD(&worker->entry);
        INIT_LIST_HEAD(&worker->scheduled);
        INIT_LIST_HEAD(&worker->node);
        // WORKER_PREP: not counted as running until worker_thread clears it.
        worker->flags = WORKER_PREP;
    }
    return worker;
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
    mutex_lock(&pool->attach_mutex);
    // set_cpus_allowed_ptr is weak; when present it pins the worker to the pool's CPUs.
    if (set_cpus_allowed_ptr)
        set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
    // Workers of a disassociated pool are flagged unbound and so are never counted as running.
    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;
    list_add_tail(&worker->node, &pool->workers);
    mutex_unlock(&pool->attach_mutex);
}

static void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool)
{
    struct completion *detach_completion = nullptr;
    mutex_lock(&pool->attach_mutex);
    list_del(&worker->node);
    if (list_empty(&pool->workers))
        detach_completion = pool->detach_completion;
    mutex_unlock(&pool->attach_mutex);

    worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion)
        complete(detach_completion);
}

static int worker_thread(void *data);

static struct worker *create_worker(struct worker_pool *pool)
{
    struct worker *worker = nullptr;
    char id_buf[16];

    // The id names the thread: CPU 3's high-priority pool with id 2 gives "kworker/3:2H", unbound
    // pool 9 with id 0 gives "kworker/u9:0".
    int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
    if (id < 0)
        goto fail;

    worker = alloc_worker(pool->node);
    if (!worker)
        goto fail;
    worker->pool = pool;
    worker->id = id;

    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

    worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(worker->task))
        goto fail;

    set_user_nice(worker->task, pool->attrs->nice);
    kthread_bind_mask(worker->task, &pool->attrs->cpumask);

    worker_attach_to_pool(worker, pool);

    // Counted and idle before it wakes, as worker_thread first leaves idle.
    spin_lock_irq(&pool->lock);
    worker->pool->nr_workers++;
    worker_enter_idle(worker);
    wake_up_process(worker->task);
    spin_unlock_irq(&pool->lock);
    return worker;

fail:
    if (id >= 0)
        ida_simple_remove(&pool->worker_ida, (unsigned int)id);
    kfree(worker);
    return nullptr;
}

static void destroy_worker(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    // Only an idle worker with nothing to run may die. The thread frees itself when it sees
    // WORKER_DIE.
    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
        WARN_ON(!(worker->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    list_del_init(&worker->entry);
    worker->flags |= WORKER_DIE;
    wake_up_process(worker->task);
}

static void idle_worker_timeout(unsigned long data)
{
    struct worker_pool *pool = (struct worker_pool *)data;
    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        // The last entry has been idle longest. If it has not yet reached IDLE_WORKER_TIMEOUT, the
        // timer is re-armed for the moment it will.
        struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies_or_zero(), expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(worker);
    }
    spin_unlock_irq(&pool->lock);
}

// Each link is listed at most once: an empty mayday_node means it is not on the list yet.
static void send_mayday(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct workqueue_struct *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    if (list_empty(&pwq->mayday_node)) {
        // The rescuer drops this reference when it is done with the link.
        get_pwq(pwq);
        // The rescuer drops this reference after serving the link.
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

static void pool_mayday_timeout(unsigned long data)
{
    struct worker_pool *pool = (struct worker_pool *)data;
    struct work_struct *work;

    spin_lock_irq(&pool->lock);
    spin_lock(&wq_mayday_lock);
    // When nobody can run the work, every queued item's link calls its queue's rescuer. The timer
    // is re-armed each MAYDAY_INTERVAL until maybe_create_worker deletes it.
    if (need_to_create_worker(pool)) {
        list_for_each_entry(work, &pool->worklist, entry)
            send_mayday(work);
    }
    spin_unlock(&wq_mayday_lock);
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies_or_zero() + MAYDAY_INTERVAL);
}

// Called with the pool's lock held and manager_arb taken; returns with both.
static void maybe_create_worker(struct worker_pool *pool) __no_thread_safety_analysis
{
// The lock is dropped because create_worker sleeps; the mayday timer calls rescuers if creation
// takes longer than MAYDAY_INITIAL_TIMEOUT.
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies_or_zero() + MAYDAY_INITIAL_TIMEOUT);

    while (true) {
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        // After a failure, waits CREATE_COOLDOWN before trying again.
        schedule_timeout_interruptible(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }

    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    // The state may have changed while the lock was dropped.
    if (need_to_create_worker(pool))
        goto restart;
}

// One idle worker at a time creates new ones; the others go on working.
static bool manage_workers(struct worker *worker) __no_thread_safety_analysis
{
    struct worker_pool *pool = worker->pool;
    // Another worker is already managing; this one goes on working.
    if (!mutex_trylock(&pool->manager_arb))
        return false;
    pool->manager = worker;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    mutex_unlock(&pool->manager_arb);
    return true;
}

// ------------------------------------------------------------ running items

static void process_one_work(struct worker *worker, struct work_struct *work) __no_thread_safety_analysis
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct worker_pool *pool = worker->pool;
    // A CPU-intensive item does not count as running, so other items can start beside it.
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != (int)raw_smp_processor_id());

    // The same item already running on this pool: it goes behind that run.
    struct worker *collision = find_worker_executing_work(pool, work);
    // The same item is already running here: it goes to that worker's scheduled list, together
    // with its linked items.
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    // Entered into the busy hash before the lock drops, so find_worker_executing_work sees the
    // run.
    hlist_add_head(&worker->hentry, busy_bucket(pool, work));
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    // The colour is read before the pending clear rewrites the word.
    int work_color = get_work_color(work);

    list_del_init(&work->entry);

    if (unlikely(cpu_intensive))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE);

    // Only a worker that does not count as running gets here with more to do.
    if (need_more_worker(pool))
        wake_up_worker(pool);

    // From here the word holds only the pool id: the item can be queued again, and flush or cancel
    // find the run through the busy hash.
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    worker->current_func(work);

    // A function that returns with the preemption count raised left a lock or atomic section
    // behind.
    if (unlikely(preempt_count())) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
               "     last function: %pf\n",
               current->comm, preempt_count(), task_pid_nr(current), (void *)worker->current_func);
        dump_stack();
    }

    // A self-requeueing item must neither hog the CPU nor stall RCU.
    if (!_cond_resched() && rcu_note_voluntary_context_switch)
        rcu_note_voluntary_context_switch(current);

    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(worker, WORKER_CPU_INTENSIVE);

    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->desc_valid = false;
    // Drops the colour count and the link reference taken when the item was queued.
    pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker *worker)
{
    // process_one_work takes each item off this list, or moves it to another worker, so the loop
    // ends.
    while (!list_empty(&worker->scheduled)) {
        struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
        process_one_work(worker, work);
    }
}

static int worker_thread(void *data) __no_thread_safety_analysis
{
    struct worker *worker = (struct worker *)data;
    struct worker_pool *pool = worker->pool;

    // Lets current_wq_worker and the scheduler hooks recognise this thread.
    worker->task->flags |= PF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);

    // WORKER_DIE is set by destroy_worker under the lock; the thread frees its own worker record.
    if (unlikely(worker->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&worker->entry));
        worker->task->flags &= ~PF_WQ_WORKER;
        set_task_comm(worker->task, "kworker/dying");
        ida_simple_remove(&pool->worker_ida, (unsigned int)worker->id);
        worker_detach_from_pool(worker, pool);
        kfree(worker);
        return 0;
    }

    worker_leave_idle(worker);
recheck:
    if (!need_more_worker(pool))
        goto sleep;

    // No idle worker would be left for the next wake-up: this worker manages and then rechecks,
    // since the lock was dropped.
    if (unlikely(!may_start_working(pool)) && manage_workers(worker))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&worker->scheduled));
    // Clearing PREP makes this worker count as running.
    worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

    do {
        struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
        pool->watchdog_ts = jiffies_or_zero();
        // A linked run (a target and its barrier) is moved as a whole so the barrier runs right
        // after its target.
        if (likely(!(work_data_bits(work) & WORK_STRUCT_LINKED))) {
            process_one_work(worker, work);
            if (unlikely(!list_empty(&worker->scheduled)))
                process_scheduled_works(worker);
        } else {
            move_linked_works(work, &worker->scheduled, nullptr);
            process_scheduled_works(worker);
        }
    } while (keep_working(pool));

    // Set before going idle so the worker stops counting as running.
    worker_set_flags(worker, WORKER_PREP);
sleep:
    worker_enter_idle(worker);
    // The state is set under the lock, so a wake-up after the unlock is not lost.
    __set_current_state(STATE_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

// The rescuer of one WQ_MEM_RECLAIM queue: for each link that called it, it attaches to that
// link's pool and runs the queue's items there itself.
static int rescuer_thread(void *data) __no_thread_safety_analysis
{
    struct worker *rescuer = (struct worker *)data;
    struct workqueue_struct *wq = rescuer->rescue_wq;
    struct list_head *scheduled = &rescuer->scheduled;
    bool should_stop;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    rescuer->task->flags |= PF_WQ_WORKER;
repeat:
    set_current_state(STATE_INTERRUPTIBLE);
    // Read before the scan, so maydays already listed are served before the thread exits.
    should_stop = kthread_should_stop();

    spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
        struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
        struct worker_pool *pool = pwq->pool;
        struct work_struct *work, *n;
        bool first = true;

        __set_current_state(STATE_RUNNING);
        list_del_init(&pwq->mayday_node);
        spin_unlock_irq(&wq_mayday_lock);

        worker_attach_to_pool(rescuer, pool);

        spin_lock_irq(&pool->lock);
        rescuer->pool = pool;

        WARN_ON_ONCE(!list_empty(scheduled));
        // Only items of the calling link move; watchdog_ts restarts only when the worklist's first
        // item is one of them.
        list_for_each_entry_safe(work, n, &pool->worklist, entry) {
            if (get_work_pwq(work) == pwq) {
                if (first)
                    pool->watchdog_ts = jiffies_or_zero();
                // n is advanced past the moved run so the walk continues correctly.
                move_linked_works(work, scheduled, &n);
            }
            first = false;
        }

        if (!list_empty(scheduled)) {
            process_scheduled_works(rescuer);
            // Still short of workers: stay on the list for another round.
            if (need_to_create_worker(pool)) {
                spin_lock(&wq_mayday_lock);
                // A new reference for the new listing; the old one is dropped just below.
                get_pwq(pwq);
                list_move_tail(&pwq->mayday_node, &wq->maydays);
                spin_unlock(&wq_mayday_lock);
            }
        }

        // Drops the reference taken by send_mayday.
        put_pwq(pwq);
        if (need_more_worker(pool))
            wake_up_worker(pool);
        rescuer->pool = nullptr;
        spin_unlock_irq(&pool->lock);

        worker_detach_from_pool(rescuer, pool);
        spin_lock_irq(&wq_mayday_lock);
    }
    spin_unlock_irq(&wq_mayday_lock);

    if (should_stop) {
        __set_current_state(STATE_RUNNING);
        rescuer->task->flags &= ~PF_WQ_WORKER;
        return 0;
    }
    // The rescuer keeps WORKER_PREP from alloc_worker, so it never counts as running.
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
    goto repeat;
}

bool current_is_workqueue_rescuer(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->rescue_wq;
}

// ------------------------------------------------------------ unbound pools

static void rcu_free_pool(struct callback_head *rcu)
{
    struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

static void put_unbound_pool(struct worker_pool *pool)
{
    DECLARE_COMPLETION_ONSTACK(detach_completion);
    struct worker *worker;

    // Callers hold wq_pool_mutex; only the last reference tears the pool down.
    if (--pool->refcnt)
        return;
    if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
        return;

    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, pool->id);
    if (pool->hash_node.prev_link)
        hlist_del(&pool->hash_node);

    // manager_arb keeps any worker from becoming manager and creating workers during the teardown.
    mutex_lock(&pool->manager_arb);
    spin_lock_irq(&pool->lock);
    while ((worker = first_idle_worker(pool)))
        destroy_worker(worker);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);

    mutex_lock(&pool->attach_mutex);
    // Waits until every dying worker has detached from the pool.
    bool wait = !list_empty(&pool->workers);
    if (wait)
        pool->detach_completion = &detach_completion;
    mutex_unlock(&pool->attach_mutex);
    if (wait)
        wait_for_completion(&detach_completion);
    mutex_unlock(&pool->manager_arb);

    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);
    // Freed after a grace period, so readers that found the pool through the idr under RCU-sched
    // finish first.
    free_after_grace(&pool->rcu, rcu_free_pool);
}

static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
    // An equal pool is shared and gains a reference; otherwise a new one is built.
    u32 hash = hash_32(wqattrs_hash(attrs), UNBOUND_POOL_HASH_ORDER);
    struct hlist_node *n;
    for (n = unbound_pool_hash[hash].first; n; n = n->next) {
        struct worker_pool *pool = container_of(n, struct worker_pool, hash_node);
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }

    struct worker_pool *pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->node = -1;
    pool->attrs->no_numa = false;
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    // Before wq_online, first_unbound_worker creates the first worker instead.
    if (wq_online && !create_worker(pool))
        goto fail;
    hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
    return pool;
fail:
    if (pool) {
        // Allocated attrs mean init_worker_pool ran, so the put with refcnt 1 tears the pool down.
        if (pool->attrs)
            put_unbound_pool(pool);
        else
            kfree(pool);
    }
    return nullptr;
}

// ------------------------------------------------------------ pool_workqueues

static void rcu_free_pwq(struct callback_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

static void rcu_free_wq(struct callback_head *rcu)
{
    struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
    // Per-CPU queues own the percpu link array; unbound queues own their attrs.
    if (!(wq->flags & WQ_UNBOUND))
        free_percpu(wq->cpu_pwqs);
    else
        free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq->rescuer);
    kfree(wq);
}

// Runs on the system queue after an unbound link's last reference: unlinks it, releases its pool,
// frees it, and frees the queue when it was the last link.
static void pwq_unbound_release_workfn(struct work_struct *work)
{
    struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
    struct workqueue_struct *wq = pwq->wq;
    struct worker_pool *pool = pwq->pool;

    if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
        return;

    mutex_lock(&wq->mutex);
    list_del_rcu(&pwq->pwqs_node);
    bool is_last = list_empty(&wq->pwqs);
    mutex_unlock(&wq->mutex);

    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);

    free_after_grace(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        free_after_grace(&wq->rcu, rcu_free_wq);
}

// Sets the link's active limit from the queue's, or 0 while the queue
// freezes; activates what the new limit lets run.
static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;
    unsigned long flags;

    // A queue that does not freeze and already has the right limit needs nothing.
    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;

    spin_lock_irqsave(&pwq->pool->lock, flags);
    // Thawed or not freezable: restores the limit, starts parked items up to it and wakes a
    // worker. Freezing: 0 makes every new item park.
    if (!freezable || !workqueue_freezing) {
        pwq->max_active = wq->saved_max_active;
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        wake_up_worker(pwq->pool);
    } else {
        pwq->max_active = 0;
    }
    spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
    // The link's address must leave the low flag bits of the state word free.
    BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    // The first reference belongs to the owner: the per-CPU array, or the table entry and context
    // for unbound links.
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

static void link_pwq(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    // A link already on the list is left alone.
    if (!list_empty(&pwq->pwqs_node))
        return;
    // New items of this link join the queue's current colour.
    pwq->work_color = wq->work_color;
    // The limit is set before list_add_rcu makes the link visible.
    pwq_adjust_max_active(pwq);
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
                                                const struct workqueue_attrs *attrs)
{
    struct worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    struct pool_workqueue *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

// ------------------------------------------------------------ attributes

struct apply_wqattrs_ctx {
    // Holds the new links and attributes between prepare and commit; after commit it holds the old
    // links so cleanup drops them.
    struct workqueue_struct *wq;
    struct workqueue_attrs *attrs;
    struct list_head list;
    struct pool_workqueue *dfl_pwq;
    // One entry: there is one memory node.
    struct pool_workqueue *pwq_tbl[1];
};

static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
    if (!ctx)
        return;
    // After a commit these are the displaced links; after a failure, the unused new ones.
    put_pwq_unlocked(ctx->pwq_tbl[0]);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
    kfree(ctx);
}

static struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
                                                       const struct workqueue_attrs *attrs)
{
    struct apply_wqattrs_ctx *ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    struct workqueue_attrs *pool_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!ctx || !new_attrs || !pool_attrs)
        goto out_free;

    // The pool runs where the global unbound mask allows; the queue keeps
    // what it asked for.
    copy_workqueue_attrs(pool_attrs, attrs);
    // If the intersection is empty, the pool falls back to the whole global mask.
    cpumask_and(&pool_attrs->cpumask, &attrs->cpumask, &wq_unbound_cpumask);
    if (unlikely(cpumask_empty(&pool_attrs->cpumask)))
        cpumask_copy(&pool_attrs->cpumask, &wq_unbound_cpumask);

    ctx->dfl_pwq = alloc_unbound_pwq(wq, pool_attrs);
    if (!ctx->dfl_pwq)
        goto out_free;
    // One memory node: its entry is the default link.
    ctx->dfl_pwq->refcnt++;
    // Two references for two owners, the default link and the table entry; cleanup drops one
    // through each field.
    ctx->pwq_tbl[0] = ctx->dfl_pwq;

    copy_workqueue_attrs(new_attrs, attrs);
    // The queue's own record is narrowed only to possible CPUs.
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
    ctx->attrs = new_attrs;
    ctx->wq = wq;
    INIT_LIST_HEAD(&ctx->list);
    free_workqueue_attrs(pool_attrs);
    return ctx;

out_free:
    free_workqueue_attrs(pool_attrs);
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return nullptr;
}

static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, struct pool_workqueue *pwq)
{
    link_pwq(pwq);
    struct pool_workqueue *old = wq->numa_pwq_tbl[0];
    rcu_assign_pointer(wq->numa_pwq_tbl[0], pwq);
    return old;
}

static void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
    mutex_lock(&ctx->wq->mutex);
    copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);
    // Swaps: the new link is installed and the context keeps the old one for cleanup.
    ctx->pwq_tbl[0] = numa_pwq_tbl_install(ctx->wq, ctx->pwq_tbl[0]);
    link_pwq(ctx->dfl_pwq);
    struct pool_workqueue *old = ctx->wq->dfl_pwq;
    ctx->wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old;
    mutex_unlock(&ctx->wq->mutex);
}

static int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // An ordered queue's attributes can only be set while it has no links yet, at creation.
    if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
        return -EINVAL;
    struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
    if (!ctx)
        return -ENOMEM;
    apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
    return 0;
}

static void hold_off_hotplug(void)
{
    if (get_online_cpus)
        get_online_cpus();
}

static void allow_hotplug(void)
{
    if (put_online_cpus)
        put_online_cpus();
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    // Hot-plug is held off before wq_pool_mutex is taken; the other callers here follow the same
    // order.
    hold_off_hotplug();
    mutex_lock(&wq_pool_mutex);
    int ret = apply_workqueue_attrs_locked(wq, attrs);
    mutex_unlock(&wq_pool_mutex);
    allow_hotplug();
    return ret;
}

int workqueue_set_unbound_cpumask(struct cpumask *cpumask)
{
    int ret = 0;
    struct workqueue_struct *wq;
    struct apply_wqattrs_ctx *ctx, *n;
    LIST_HEAD(ctxs);
    struct cpumask saved;

    // Narrows the caller's mask in place to possible CPUs.
    cpumask_and(cpumask, cpumask, cpu_possible_mask);
    if (cpumask_empty(cpumask))
        return -EINVAL;

    hold_off_hotplug();
    mutex_lock(&wq_pool_mutex);
    cpumask_copy(&saved, &wq_unbound_cpumask);
    cpumask_copy(&wq_unbound_cpumask, cpumask);

    // Every unbound, non-ordered queue is prepared before any is committed, so one allocation
    // failure changes none.
    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
            continue;
        ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
        if (!ctx) {
            ret = -ENOMEM;
            break;
        }
        list_add_tail(&ctx->list, &ctxs);
    }
    // Commits only when every prepare succeeded; cleanup runs either way.
    list_for_each_entry_safe(ctx, n, &ctxs, list) {
        if (!ret)
            apply_wqattrs_commit(ctx);
        apply_wqattrs_cleanup(ctx);
    }
    // On failure the global mask goes back to its old value.
    if (ret < 0)
        cpumask_copy(&wq_unbound_cpumask, &saved);
    mutex_unlock(&wq_pool_mutex);
    allow_hotplug();
    return ret;
}

// ------------------------------------------------------------ queues

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;

    if (!(wq->flags & WQ_UNBOUND)) {
        wq->cpu_pwqs = (struct pool_workqueue __percpu *)__alloc_percpu(sizeof(struct pool_workqueue),
                                                                        WORK_PWQ_ALIGN);
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
            // highpri (0 or 1) picks the CPU's normal or high-priority pool.
            init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
            mutex_lock(&wq->mutex);
            link_pwq(pwq);
            mutex_unlock(&wq->mutex);
        }
        return 0;
    }

    hold_off_hotplug();
    mutex_lock(&wq_pool_mutex);
    int ret;
    if (wq->flags & __WQ_ORDERED) {
        ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
        // Ordering holds only while every item goes through one link.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
    }
    mutex_unlock(&wq_pool_mutex);
    allow_hotplug();
    return ret;
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    int lim = flags & WQ_UNBOUND ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;
    // Out-of-range values are warned about and clamped: -5 becomes 1, and anything above the limit
    // becomes the limit.
    if (max_active < 1 || max_active > lim)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
    return clamp_val(max_active, 1, lim);
}

static int init_rescuer(struct workqueue_struct *wq)
{
    struct worker *rescuer = alloc_worker(-1);
    if (!rescuer)
        return -ENOMEM;
    rescuer->rescue_wq = wq;
    // The rescuer thread is named after the queue.
    rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
    if (IS_ERR(rescuer->task)) {
        kfree(rescuer);
        return -ENOMEM;
    }
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
    return 0;
}

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name, ...)
{
    va_list args;
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    // With the power_efficient parameter set, such queues become unbound.
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
        if (!wq->unbound_attrs)
            goto err_free_wq;
    }

    va_start(args, lock_name);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    // 0 asks for the default limit.
    max_active = max_active ?: WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0)
        goto err_free_wq;

    // A queue used by memory reclaim gets its rescuer before it becomes visible.
    if ((flags & WQ_MEM_RECLAIM) && init_rescuer(wq) < 0)
        goto err_destroy;

    // The device model shows the queue once it is built in.
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register && workqueue_sysfs_register(wq))
        goto err_destroy;

    // A queue made while the system freezes starts frozen.
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
    // wq_pool_mutex is held from before the adjustment to the list add, so freeze_workqueues_begin
    // either finds the queue in the list or had set workqueue_freezing before the adjustment.
    list_add_tail_rcu(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_free_wq:
    // cpu_pwqs can be set here when alloc_and_link_pwqs failed after allocating it.
    if (!(flags & WQ_UNBOUND) && wq->cpu_pwqs)
        free_percpu(wq->cpu_pwqs);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;

    // Drained first, so no items remain when the checks run.
    drain_workqueue(wq);

    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        for (int i = 0; i < WORK_NR_COLORS; i++) {
            // Any leftover item leaves the queue alive: a warning, the state dump and an early
            // return.
            if (WARN_ON(pwq->nr_in_flight[i])) {
                mutex_unlock(&wq->mutex);
                show_workqueue_state();
                return;
            }
        }
        if (WARN_ON((pwq != wq->dfl_pwq) && (pwq->refcnt > 1)) || WARN_ON(pwq->nr_active) ||
            WARN_ON(!list_empty(&pwq->delayed_works))) {
            mutex_unlock(&wq->mutex);
            show_workqueue_state();
            return;
        }
    }
    mutex_unlock(&wq->mutex);

    mutex_lock(&wq_pool_mutex);
    list_del_rcu(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    workqueue_sysfs_unregister(wq);
    if (wq->rescuer)
        kthread_stop(wq->rescuer->task);

    // A per-CPU queue is freed after a grace period; an unbound queue drops the table's and the
    // default's references, and the last link's release frees it.
    if (!(wq->flags & WQ_UNBOUND)) {
        free_after_grace(&wq->rcu, rcu_free_wq);
    } else {
        // The queue goes with its last link (pwq_unbound_release_workfn).
        pwq = wq->numa_pwq_tbl[0];
        WRITE_ONCE(wq->numa_pwq_tbl[0], nullptr);
        put_pwq_unlocked(pwq);
        pwq = wq->dfl_pwq;
        wq->dfl_pwq = nullptr;
        put_pwq_unlocked(pwq);
    }
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
    struct pool_workqueue *pwq;
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_lock(&wq->mutex);
    // The saved limit is pushed to every link.
    wq->saved_max_active = max_active;
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
}

// ------------------------------------------------------------ flushing

struct wq_barrier {
    // An item on the flusher's stack, placed right behind the target; running it completes done.
    struct work_struct work;
    struct completion done;
    struct task_struct *task;
};

static void wq_barrier_func(struct work_struct *work)
{
    struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
    complete(&barr->done);
}

static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr,
                              struct work_struct *target, struct worker *worker)
{
    struct list_head *head;
    unsigned int linked = 0;

    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    // Pending is set by hand because the barrier never goes through queue_work.
    atomic_set(&barr->work.data, WORK_STRUCT_NO_POOL | WORK_STRUCT_PENDING);
    init_completion(&barr->done);
    barr->task = current;

    if (worker) {
        // A running target: the barrier goes first in that worker's scheduled list, so it runs
        // next.
        head = worker->scheduled.next;
    } else {
        unsigned int *bits = (unsigned int *)&target->data.counter;
        // A queued target: the barrier goes right after it.
        head = target->entry.next;
        // The barrier takes over the target's link, and the target now links
        // to the barrier.
        linked = *bits & WORK_STRUCT_LINKED;
        // The barrier inherits the target's LINKED bit, so it stays part of any run behind the
        // target.
        set_bit(WORK_STRUCT_LINKED_BIT, (volatile unsigned long *)bits);
    }
    // WORK_NO_COLOR keeps the barrier out of the colour counts.
    insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

// Warns when a reclaim-path context waits on a queue without a rescuer.
static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    struct worker *worker = current_wq_worker();
    WARN_ONCE(current->flags & PF_MEMALLOC,
              "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf", task_pid_nr(current),
              current->comm, target_wq->name, (void *)target_func);
    WARN_ONCE(worker && worker->current_pwq &&
                  ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
              "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
              worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
              worker ? (void *)worker->current_func : nullptr, target_wq->name, (void *)target_func);
}

// Gives the links their flush and work colours; true when something of
// flush_color is in flight and the caller must wait.
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
    bool wait = false;
    struct pool_workqueue *pwq;

    if (flush_color >= 0) {
        // One extra count held during the scan keeps the flush from completing before every link
        // is marked; it is dropped after the loop.
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    for_each_pwq(pwq, wq) {
        struct worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            // Each link's work colour may only advance by one.
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }
    // With nothing in flight, this drop completes the first flusher at once.
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

// Waits for every item queued before the call. Each flush takes the current work colour and
// advances it; the first flusher marks the links, later ones wait in flusher_queue, and flushers
// that find every colour in use wait in flusher_overflow.
void flush_workqueue(struct workqueue_struct *wq)
{
    struct wq_flusher this_flusher = {};
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    if (WARN_ON(!wq_online))
        return;

    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    // Colours wrap; a next colour equal to flush_color means every colour still has a flush
    // pending.
    if (next_color != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        // No flush in progress: this one becomes first and marks the links.
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // Nothing in flight.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                goto out_unlock;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            // Another flush is first: only the links' colour advances; that flusher's cascade
            // completes this one.
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // Every colour is in use: wait for one to come free.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    // Checked before the unlock and the sleep.
    check_flush_dependency(wq, nullptr);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Woken as a non-first flusher: done. Woken as first: this flusher runs the cascade.
    if (wq->first_flusher != &this_flusher)
        return;

    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    wq->first_flusher = nullptr;
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    while (true) {
        struct wq_flusher *next, *tmp;
        // Completes every queued flusher whose colour is now done.
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        // Overflow flushers take the current colour, and a new work colour starts.
        if (!list_empty(&wq->flusher_overflow)) {
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }

        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }

        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
        list_del_init(&next->list);
        wq->first_flusher = next;
        // If the next colour has nothing in flight, prep completes the next flusher and the loop
        // goes on.
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // Nothing in flight for this colour either: go on cascading.
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue_struct *wq)
{
    unsigned int flush_cnt = 0;
    struct pool_workqueue *pwq;

    mutex_lock(&wq->mutex);
    // nr_drainers counts nested drains; the first sets __WQ_DRAINING and the last clears it.
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    flush_workqueue(wq);

    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        spin_lock_irq(&pwq->pool->lock);
        bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
        spin_unlock_irq(&pwq->pool->lock);
        if (drained)
            continue;
        // Warns at the 10th try, then at every 100th up to 1000.
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr) __no_thread_safety_analysis
{
    struct worker *worker = nullptr;
    struct pool_workqueue *pwq;

    local_irq_disable();
    // No pool recorded: the item never ran, so there is nothing to wait for.
    struct worker_pool *pool = get_work_pool(work);
    if (!pool) {
        local_irq_enable();
        return false;
    }
    spin_lock(&pool->lock);
    pwq = get_work_pwq(work);
    if (pwq) {
        // A link of another pool means the item moved, so the old run is over.
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        // Not queued: only a run on this pool can be waited for.
        worker = find_worker_executing_work(pool, work);
        if (!worker)
            goto already_gone;
        pwq = worker->current_pwq;
    }
    check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, worker);
    // The lock is released with interrupts on again; they were disabled above.
    spin_unlock_irq(&pool->lock);
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

bool flush_work(struct work_struct *work)
{
    struct wq_barrier barr;
    if (WARN_ON(!wq_online))
        return false;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
    local_irq_disable();
    // A pending timer is turned into a queued item now, so the flush waits for it.
    if (del_timer(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

// ------------------------------------------------------------ cancelling

struct cwt_wait {
    struct wait_queue_entry wait;
    struct work_struct *work;
};

// Wakes only cancellers waiting for the same item, given as the key.
static int cwt_wakefn(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
    struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        // Another canceller owns it: sleep until that one has finished,
        // exclusively so that one waiter at a time takes over.
        if (unlikely(ret == -ENOENT)) {
            // Exclusive: each wake-up passes the item to one waiter.
            struct cwt_wait cwait;
            init_wait_entry(&cwait.wait, 0);
            cwait.wait.wake_fn = cwt_wakefn;
            cwait.work = work;
            prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, STATE_UNINTERRUPTIBLE);
            // Rechecked after queueing: the other canceller may already have finished.
            if (work_is_canceling(work))
                schedule();
            finish_wait(&cancel_waitq, &cwait.wait);
        }
    } while (unlikely(ret < 0));

    // CANCELING turns every later grab into -ENOENT while this caller still owns pending.
    mark_work_canceling(work);
    local_irq_restore(flags);

    // Waits for a run that is already under way.
    if (wq_online)
        flush_work(work);

    // The item goes back to idle with no pool.
    clear_work_data(work);
    // Orders the clear before the waitqueue check, pairing with prepare_to_wait in other
    // cancellers.
    smp_mb();
    if (waitqueue_active(&cancel_waitq))
        __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret;
}

bool cancel_work_sync(struct work_struct *work)
{
    return __cancel_work_timer(work, false);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
    return __cancel_work_timer(&dwork->work, true);
}

static bool __cancel_work(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    // Clears pending and keeps the pool id.
    set_work_pool_and_clear_pending(work, get_work_pool_id(work));
    local_irq_restore(flags);
    // 1 when the item was pending, 0 when idle.
    return ret;
}

bool cancel_work(struct work_struct *work)
{
    return __cancel_work(work, false);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
    return __cancel_work(&dwork->work, true);
}

// ------------------------------------------------------------ helpers

unsigned int work_busy(struct work_struct *work)
{
    // A snapshot; both answers may change right after.
    unsigned int ret = 0;
    unsigned long flags;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    local_irq_save(flags);
    struct worker_pool *pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
    return ret;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;
    if (cpu == WORK_CPU_UNBOUND)
        cpu = (int)raw_smp_processor_id();
    if (!(wq->flags & WQ_UNBOUND))
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
        pwq = READ_ONCE(wq->numa_pwq_tbl[0]);
    // Congested means items are parked above max_active.
    return !list_empty(&pwq->delayed_works);
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
    // Outside interrupts fn runs now and 0 is returned; in interrupt context it is queued and 1 is
    // returned, and ew must live until it runs.
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

int schedule_on_each_cpu(work_func_t func)
{
    struct work_struct __percpu *works = alloc_percpu(struct work_struct);
    if (!works)
        return -ENOMEM;
    unsigned int cpu;
    // Hot-plug is held so the same CPUs are online for queueing and flushing.
    hold_off_hotplug();
    for_each_online_cpu(cpu) {
        struct work_struct *work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on((int)cpu, work);
    }
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(works, cpu));
    allow_hotplug();
    free_percpu(works);
    return 0;
}

struct work_for_cpu {
    struct work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
    struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
    struct work_for_cpu wfc = {{}, fn, arg, 0};
    INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    // The flush waits, so the stack record is valid when ret is read.
    flush_work(&wfc.work);
    return wfc.ret;
}

void set_worker_desc(const char *fmt, ...)
{
    struct worker *worker = current_wq_worker();
    if (!worker)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
    va_end(args);
    // desc is shown by print_worker_info only while desc_valid is set.
    worker->desc_valid = true;
}

// The task may be anything, dying or gone: every read goes through a copy
// that cannot fault.
static bool read_safely(void *dst, const void *src, size_t n)
{
    return __copy_from_user_inatomic(dst, (const void __user *)src, n) == 0;
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
    work_func_t fn = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    struct pool_workqueue *pwq = nullptr;
    struct workqueue_struct *wq = nullptr;
    bool desc_valid = false;
    struct worker *worker;

    if (!(task->flags & PF_WQ_WORKER))
        return;
    worker = (struct worker *)kthread_probe_data(task);
    if (!worker)
        return;
    // A read that faults leaves its target as initialised: null, zeroed or false.
    read_safely(&fn, &worker->current_func, sizeof(fn));
    read_safely(&pwq, &worker->current_pwq, sizeof(pwq));
    if (pwq)
        read_safely(&wq, &pwq->wq, sizeof(wq));
    if (wq)
        read_safely(name, wq->name, sizeof(name) - 1);
    read_safely(&desc_valid, &worker->desc_valid, sizeof(desc_valid));
    if (desc_valid)
        read_safely(desc, worker->desc, sizeof(desc) - 1);

    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
        if (desc[0])
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

// ------------------------------------------------------------ the dump

static void pr_cont_pool_info(struct worker_pool *pool)
{
    pr_cont(" cpus=%*pbl", NR_CPUS, cpumask_bits(&pool->attrs->cpumask));
    if (pool->node >= 0)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, struct work_struct *work)
{
    if (work->func == wq_barrier_func) {
        struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
        pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
    } else {
        pr_cont("%s %pf", comma ? "," : "", (void *)work->func);
    }
}

static void show_pwq(struct pool_workqueue *pwq)
{
    struct worker_pool *pool = pwq->pool;
    struct work_struct *work;
    struct worker *worker;
    bool has_in_flight = false, has_pending = false;

    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    for (auto &bucket : pool->busy_hash)
        for (struct hlist_node *n = bucket.first; n; n = n->next)
            if (container_of(n, struct worker, hentry)->current_pwq == pwq)
                has_in_flight = true;
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (auto &bucket : pool->busy_hash) {
            for (struct hlist_node *n = bucket.first; n; n = n->next) {
                worker = container_of(n, struct worker, hentry);
                if (worker->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%pf", comma ? "," : "", task_pid_nr(worker->task),
                        worker == pwq->wq->rescuer ? "(RESCUER)" : "", (void *)worker->current_func);
                list_for_each_entry(work, &worker->scheduled, entry)
                    pr_cont_work(false, work);
                comma = true;
            }
        }
        pr_cont("\n");
    }

    list_for_each_entry(work, &pool->worklist, entry) {
        if (get_work_pwq(work) == pwq) {
            has_pending = true;
            break;
        }
    }
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        list_for_each_entry(work, &pool->worklist, entry) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work);
            // No comma between an item and the one linked behind it, so linked runs print
            // together.
            comma = !(work_data_bits(work) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }

    if (!list_empty(&pwq->delayed_works)) {
        bool comma = false;
        pr_info("    delayed:");
        list_for_each_entry(work, &pwq->delayed_works, entry) {
            pr_cont_work(comma, work);
            comma = !(work_data_bits(work) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }
}

static int show_one_pool(int id, void *p, void *data)
{
    struct worker_pool *pool = (struct worker_pool *)p;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->nr_workers != pool->nr_idle) {
        pr_info("pool %d:", pool->id);
        pr_cont_pool_info(pool);
        // hung is the seconds since the pool last made progress (watchdog_ts).
        pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies_or_zero() - pool->watchdog_ts) / 1000, pool->nr_workers);
        if (pool->manager)
            pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
        bool first = true;
        struct worker *worker;
        list_for_each_entry(worker, &pool->idle_list, entry) {
            pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
            first = false;
        }
        pr_cont("\n");
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void show_workqueue_state(void)
{
    struct workqueue_struct *wq;
    unsigned long flags;

    rcu_read_lock_sched();
    pr_info("Showing busy workqueues and worker pools:\n");
    list_for_each_entry_rcu(wq, &workqueues, list) {
        struct pool_workqueue *pwq;
        bool idle = true;
        for_each_pwq(pwq, wq) {
            if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
                idle = false;
                break;
            }
        }
        if (idle)
            continue;
        pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
        for_each_pwq(pwq, wq) {
            spin_lock_irqsave(&pwq->pool->lock, flags);
            if (pwq->nr_active || !list_empty(&pwq->delayed_works))
                show_pwq(pwq);
            spin_unlock_irqrestore(&pwq->pool->lock, flags);
        }
    }
    // idr_for_each walks in number order.
    idr_for_each(&worker_pool_idr, show_one_pool, nullptr);
    rcu_read_unlock_sched();
}

// ------------------------------------------------------------ freezing

void freeze_workqueues_begin(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    mutex_lock(&wq_pool_mutex);
    // Freezable links get max_active 0 through pwq_adjust_max_active.
    WARN_ON_ONCE(workqueue_freezing);
    workqueue_freezing = true;
    list_for_each_entry(wq, &workqueues, list) {
        mutex_lock(&wq->mutex);
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
    mutex_unlock(&wq_pool_mutex);
}

// Busy while any freezable link still has active items.
bool freeze_workqueues_busy(void)
{
    bool busy = false;
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);
    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        for_each_pwq(pwq, wq) {
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) {
                busy = true;
                goto out;
            }
        }
    }
out:
    mutex_unlock(&wq_pool_mutex);
    return busy;
}

void thaw_workqueues(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    mutex_lock(&wq_pool_mutex);
    // Only a freeze in progress is undone.
    if (workqueue_freezing) {
        workqueue_freezing = false;
        list_for_each_entry(wq, &workqueues, list) {
            mutex_lock(&wq->mutex);
            for_each_pwq(pwq, wq)
                pwq_adjust_max_active(pwq);
            mutex_unlock(&wq->mutex);
        }
    }
    mutex_unlock(&wq_pool_mutex);
}

// ------------------------------------------------------------ CPU hot-plug

int workqueue_prepare_cpu(unsigned int cpu)
{
    // Each of the CPU's pools that has no worker gets its first one before the CPU comes online.
    struct worker_pool *pool;
    for_each_cpu_worker_pool(pool, cpu) {
        if (pool->nr_workers)
            continue;
        if (!create_worker(pool))
            return -ENOMEM;
    }
    return 0;
}

// Runs on the departing CPU: from here its pools' workers run anywhere and
// without concurrency management.
static void wq_unbind_fn(struct work_struct *work)
{
    int cpu = (int)smp_processor_id();
    struct worker_pool *pool;
    struct worker *worker;

    for_each_cpu_worker_pool(pool, cpu) {
        mutex_lock(&pool->attach_mutex);
        spin_lock_irq(&pool->lock);
        list_for_each_entry(worker, &pool->workers, node)
            worker->flags |= WORKER_UNBOUND;
        // From here the workers are unbound and do not count as running.
        pool->flags |= POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&pool->attach_mutex);

        // The scheduler hooks see the flags from the next switch on.
        schedule();
        // After the switch the hooks no longer count these workers, so the count restarts at 0.
        atomic_set(&pool->nr_running, 0);

        spin_lock_irq(&pool->lock);
        // Nobody counts as running now, so an idle worker is woken for waiting work.
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
}

int workqueue_offline_cpu(unsigned int cpu)
{
    struct work_struct unbind_work;
    INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
    // wq_unbind_fn runs on the departing CPU through its high-priority pool, and the flush waits
    // for it.
    queue_work_on((int)cpu, system_highpri_wq, &unbind_work);
    flush_work(&unbind_work);
    return 0;
}

static void rebind_workers(struct worker_pool *pool)
{
    struct worker *worker;
    list_for_each_entry(worker, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr && set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);

    spin_lock_irq(&pool->lock);
    if (!(pool->flags & POOL_DISASSOCIATED)) {
        spin_unlock_irq(&pool->lock);
        return;
    }
    pool->flags &= ~POOL_DISASSOCIATED;
    list_for_each_entry(worker, &pool->workers, node) {
        unsigned int worker_flags = worker->flags;
        // An idle worker moves to the CPU when it wakes.
        if (worker_flags & WORKER_IDLE)
            wake_up_process(worker->task);
        WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
        // One store: the worker changes its own flags under the lock only,
        // and it clears REBOUND itself at its next round.
        worker_flags |= WORKER_REBOUND;
        worker_flags &= ~WORKER_UNBOUND;
        WRITE_ONCE(worker->flags, worker_flags);
    }
    spin_unlock_irq(&pool->lock);
}

static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
    struct cpumask cpumask;
    struct worker *worker;
    // Only pools allowed to use this CPU change.
    if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask))
        return;
    cpumask_and(&cpumask, &pool->attrs->cpumask, cpu_online_mask);
    list_for_each_entry(worker, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr && set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

// Called through idr_for_each with wq_pool_mutex held.
static int online_one_pool(int id, void *p, void *data)
{
    struct worker_pool *pool = (struct worker_pool *)p;
    int cpu = (int)(uintptr_t)data;
    mutex_lock(&pool->attach_mutex);
    if (pool->cpu == cpu)
        rebind_workers(pool);
    else if (pool->cpu < 0)
        restore_unbound_workers_cpumask(pool, cpu);
    mutex_unlock(&pool->attach_mutex);
    return 0;
}

int workqueue_online_cpu(unsigned int cpu)
{
    mutex_lock(&wq_pool_mutex);
    idr_for_each(&worker_pool_idr, online_one_pool, (void *)(uintptr_t)cpu);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

// ------------------------------------------------------------ start-up

static struct workqueue_struct *must_alloc(const char *name, unsigned int flags, int max_active)
{
    struct workqueue_struct *wq = alloc_workqueue("%s", flags, max_active, name);
    BUG_ON(!wq);
    return wq;
}

void workqueue_init_early(void)
{
    // Two standard pools per CPU: nice 0 and HIGHPRI_NICE_LEVEL.
    int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
    unsigned int cpu;

    cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), WORK_PWQ_ALIGN,
                                  CF_PANIC, nullptr);
    BUG_ON(!pwq_cache);

    for_each_possible_cpu(cpu) {
        struct worker_pool *pool;
        int i = 0;
        for_each_cpu_worker_pool(pool, cpu) {
            BUG_ON(init_worker_pool(pool));
            pool->cpu = (int)cpu;
            // A per-CPU pool is pinned to its one CPU.
            cpumask_copy(&pool->attrs->cpumask, cpumask_of(cpu));
            pool->attrs->nice = std_nice[i++];
            pool->node = 0;
            mutex_lock(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
            mutex_unlock(&wq_pool_mutex);
        }
    }

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        struct workqueue_attrs *attrs;
        BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
        attrs->nice = std_nice[i];
        attrs->no_numa = true;
        ordered_wq_attrs[i] = attrs;
    }

    // System queues exist before any worker; items queued now run once workqueue_init creates
    // workers.
    system_wq = must_alloc("events", 0, 0);
    system_highpri_wq = must_alloc("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = must_alloc("events_long", 0, 0);
    system_unbound_wq = must_alloc("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
    system_freezable_wq = must_alloc("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = must_alloc("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        must_alloc("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
}

static int first_unbound_worker(int id, void *p, void *data)
{
    struct worker_pool *pool = (struct worker_pool *)p;
    if (pool->cpu < 0)
        BUG_ON(!create_worker(pool));
    return 0;
}

void workqueue_init(void)
{
    struct worker_pool *pool;
    unsigned int cpu;

    mutex_lock(&wq_pool_mutex);
    for_each_possible_cpu(cpu)
        for_each_cpu_worker_pool(pool, cpu)
            pool->node = 0;
    mutex_unlock(&wq_pool_mutex);

    for_each_online_cpu(cpu) {
        for_each_cpu_worker_pool(pool, cpu) {
            // Online CPUs' pools become bound and get their first worker.
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    idr_for_each(&worker_pool_idr, first_unbound_worker, nullptr);

    // From here flushes are accepted and new unbound pools get a worker at once.
    wq_online = true;

}

// ------------------------------------------------------------ sysfs

// A queue shown on the "workqueue" bus.  The record lives until the device
// core drops its last reference, which may be after the queue is gone.
struct wq_device {
    struct workqueue_struct *wq;
    struct device dev;
};

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
    return container_of(dev, struct wq_device, dev)->wq;
}

static ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
    // 1 for a per-CPU queue, 0 for an unbound one.
    return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

static ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    int val;
    // Only a positive integer is accepted; workqueue_set_max_active clamps it further.
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return (ssize_t)count;
}

static struct device_attribute dev_attr_per_cpu = __ATTR_RO(per_cpu);
static struct device_attribute dev_attr_max_active = __ATTR_RW(max_active);

static struct attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
ATTRIBUTE_GROUPS(wq_sysfs);

static ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    // One memory node: its entry is the only one.
    rcu_read_lock_sched();
    struct pool_workqueue *pwq = rcu_dereference_sched(wq->numa_pwq_tbl[0]);
    // Prints "0:" and the table entry's pool id, or -1 when there is none.
    int written = scnprintf(buf, PAGE_SIZE, "%s%d:%d", "", 0, pwq ? pwq->pool->id : -1);
    rcu_read_unlock_sched();
    written += scnprintf(buf + written, PAGE_SIZE - (size_t)written, "\n");
    return written;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return written;
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&wq->unbound_attrs->cpumask));
    mutex_unlock(&wq->mutex);
    return written;
}

static ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return written;
}

// A hexadecimal mask up to the first newline, limited to the CPUs there
// are; an empty result is refused, since no CPU could run anything.
static int wq_parse_cpumask(const char *buf, struct cpumask *mask)
{
    size_t len = strcspn(buf, "\n");
    // Wider than the CPUs, so that a CPU this board lacks is no parse error.
    unsigned long bits[1];
    int ret = bitmap_parse(buf, (unsigned int)len, bits, BITS_PER_LONG);
    if (ret)
        return ret;
    cpumask_clear(mask);
    // Only the first word of the parsed bits is kept, then it is narrowed to possible CPUs.
    cpumask_bits(mask)[0] = bits[0];
    cpumask_and(mask, mask, cpu_possible_mask);
    return cpumask_empty(mask) ? -EINVAL : 0;
}

enum class wq_attr_field { nice, cpumask, numa };
static constexpr int wq_min_nice = -20, wq_max_nice = 19;

// The three unbound attributes change the same way: a copy of the queue's
// attributes with one field changed, applied as a whole.
static ssize_t wq_store_unbound_attr(struct device *dev, const char *buf, size_t count, wq_attr_field field)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    int val = 0;
    struct cpumask mask;
    int ret = 0;
    switch (field) {
    case wq_attr_field::nice:
        // nice must lie in -20..19.
        if (sscanf(buf, "%d", &val) != 1 || val < wq_min_nice || val > wq_max_nice)
            return -EINVAL;
        break;
    case wq_attr_field::cpumask:
        ret = wq_parse_cpumask(buf, &mask);
        if (ret)
            return ret;
        break;
    case wq_attr_field::numa:
        if (sscanf(buf, "%d", &val) != 1)
            return -EINVAL;
        break;
    }

    hold_off_hotplug();
    mutex_lock(&wq_pool_mutex);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!attrs) {
        ret = -ENOMEM;
        goto out_unlock;
    }
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(attrs, wq->unbound_attrs);
    mutex_unlock(&wq->mutex);
    switch (field) {
    case wq_attr_field::nice:
        attrs->nice = val;
        break;
    case wq_attr_field::cpumask:
        cpumask_copy(&attrs->cpumask, &mask);
        break;
    case wq_attr_field::numa:
        // 0 sets no_numa and any other number clears it; pool matching ignores the field.
        attrs->no_numa = !val;
        break;
    }
    ret = apply_workqueue_attrs_locked(wq, attrs);
    free_workqueue_attrs(attrs);
out_unlock:
    mutex_unlock(&wq_pool_mutex);
    allow_hotplug();
    // count on success, otherwise the error.
    return ret ?: (ssize_t)count;
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return wq_store_unbound_attr(dev, buf, count, wq_attr_field::nice);
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return wq_store_unbound_attr(dev, buf, count, wq_attr_field::cpumask);
}

static ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return wq_store_unbound_attr(dev, buf, count, wq_attr_field::numa);
}

static struct device_attribute wq_sysfs_unbound_attrs[] = {
    __ATTR(pool_ids, 0444, wq_pool_ids_show, nullptr),
    __ATTR(nice, 0644, wq_nice_show, wq_nice_store),
    __ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
    __ATTR(numa, 0644, wq_numa_show, wq_numa_store),
};

static struct bus_type wq_subsys = {
    .name = "workqueue",
    .dev_groups = wq_sysfs_groups,
};

static ssize_t wq_unbound_cpumask_show(struct device *, struct device_attribute *, char *buf)
{
    mutex_lock(&wq_pool_mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&wq_unbound_cpumask));
    mutex_unlock(&wq_pool_mutex);
    return written;
}

static ssize_t wq_unbound_cpumask_store(struct device *, struct device_attribute *, const char *buf,
                                        size_t count)
{
    struct cpumask mask;
    int ret = wq_parse_cpumask(buf, &mask);
    if (!ret)
        ret = workqueue_set_unbound_cpumask(&mask);
    return ret ?: (ssize_t)count;
}

static struct device_attribute wq_sysfs_cpumask_attr =
    __ATTR(cpumask, 0644, wq_unbound_cpumask_show, wq_unbound_cpumask_store);

static bool wq_subsys_registered;

static int __init wq_sysfs_init(void)
{
    // Queues registered after this get a device on the bus.
    int err = subsys_virtual_register(&wq_subsys, nullptr);
    if (err)
        return err;
    wq_subsys_registered = true;
    // The global unbound cpumask file sits at the bus root.
    return device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

static void wq_device_release(struct device *dev)
{
    // Frees the record once the device core drops its last reference.
    kfree(container_of(dev, struct wq_device, dev));
}

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
    // Its one link is the ordering: new attributes would add a second.
    if (WARN_ON(wq->flags & __WQ_ORDERED))
        return -EINVAL;
    // A queue made before the bus exists stays out of sysfs.
    if (!wq_subsys_registered)
        return 0;
    struct wq_device *wq_dev = (struct wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
    if (!wq_dev)
        return -ENOMEM;
    // Set before registration so a failure path can clear it.
    wq->wq_dev = &wq_dev->dev;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    dev_set_name(&wq_dev->dev, "%s", wq->name);

    // The add event waits until the unbound files are there.
    wq_dev->dev.kobj.uevent_suppress = 1;
    int ret = device_register(&wq_dev->dev);
    if (ret) {
        // After a failed register, put_device drops the reference and the release function frees
        // the record.
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (struct device_attribute &attr : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &attr);
            if (ret) {
                // Unregistering drops the device and frees the record through release.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    wq_dev->dev.kobj.uevent_suppress = 0;
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

static void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
    // Null when the queue was never registered or is already removed.
    struct device *dev = wq->wq_dev;
    if (!dev)
        return;
    wq->wq_dev = nullptr;
    device_unregister(dev);
}
