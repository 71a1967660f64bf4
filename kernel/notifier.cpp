// Notifier chains.  The lists are walked without locks by the atomic kind's
// callers, so a block is linked only once its own `next` is set, behind a
// write barrier, and an unlinked block is reused only after a grace period.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/notifier.h>
#include <karvo/rcupdate.h>
#include <karvo/rwsem.h>
#include <karvo/spinlock.h>
#include <asm/barrier.h>

// The SRCU chains' grace periods; weak so that images without the RCU code
// (bare images of other subsystems) link this file.
extern "C" {
int init_srcu_struct(struct srcu_struct *sp) __weak;
void synchronize_srcu(struct srcu_struct *sp) __weak;
int __srcu_read_lock(struct srcu_struct *sp) __weak;
void __srcu_read_unlock(struct srcu_struct *sp, int idx) __weak;
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key) __weak;
}

// Makes vmalloc'ed module code reachable from every page table (memory
// code); an image without the vmalloc code has nothing mapped there.
extern "C" void vmalloc_sync_all(void) __weak;

// Keeps the chain in falling priority order, a new block after those of its
// own priority.  With `once`, a block already on the chain stays as it is.
static int notifier_chain_insert(struct notifier_block **nl, struct notifier_block *n, bool once)
{
    while (*nl) {
        if (once && *nl == n)
            return 0;
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    rcu_assign_pointer(*nl, n);
    return 0;
}

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
    return notifier_chain_insert(nl, n, false);
}

static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
    return notifier_chain_insert(nl, n, true);
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// `next` is read before the call: a callback may unregister itself.
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = rcu_dereference_raw(*nl);
    while (nb && nr_to_call) {
        struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

// ---- atomic chains ----------------------------------------------------------

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    spin_lock_irqsave_guard g(&nh->lock);
    return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    int ret;
    {
        spin_lock_irqsave_guard g(&nh->lock);
        ret = notifier_chain_unregister(&nh->head, n);
    }
    // Without RCU in the image: with one CPU running, and this caller outside
    // any read-side section, no call of the chain can still be under way.
    if (synchronize_sched)
        synchronize_sched();
    else if (num_online_cpus() > 1)
        call_missing("synchronize_sched: waiting for the chain's callers on other CPUs");
    return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    rcu_read_unlock();
    return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- blocking chains --------------------------------------------------------

// While booting there is one thread and the semaphore may not be usable yet.
static bool chain_lock_needed(void)
{
    return system_state != SYSTEM_BOOTING;
}

// A change excludes the other changes and every walk of the chain.
static int blocking_chain_change(struct blocking_notifier_head *nh, struct notifier_block *n,
                                 int (*change)(struct notifier_block **nl, struct notifier_block *n))
    __no_thread_safety_analysis
{
    if (!chain_lock_needed())
        return change(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = change(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return blocking_chain_change(nh, n, notifier_chain_register);
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return blocking_chain_change(nh, n, notifier_chain_cond_register);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return blocking_chain_change(nh, n, notifier_chain_unregister);
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls)
{
    // An empty chain is the common case: leave the semaphore alone.
    if (!READ_ONCE(nh->head))
        return NOTIFY_DONE;
    down_read(&nh->rwsem);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    up_read(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- raw chains -------------------------------------------------------------

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains ------------------------------------------------------------

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    __mutex_init(&nh->mutex, "&nh->mutex", nullptr);
    if (!init_srcu_struct || init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

// Changes are serialised by the mutex, except while booting, when there is
// one thread and the mutex may not be usable yet.
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
    __no_thread_safety_analysis
{
    if (!chain_lock_needed())
        return notifier_chain_register(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

// Returns once no call of the chain can still be walking the block.
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
    __no_thread_safety_analysis
{
    if (!chain_lock_needed())
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls)
{
    int idx = __srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    __srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- the die chain ----------------------------------------------------------

ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, (unsigned long)val, &args);
}

// A callback in module memory must be reachable from whatever page table a
// fault runs on, hence the sync before it can be called.
int register_die_notifier(struct notifier_block *nb)
{
    if (vmalloc_sync_all)
        vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}
