// Task credentials.  A task holds two counted pointers, the objective
// real_cred and the subjective cred, usually to one record.  Installed
// records are read-only; readers load the pointer under RCU.
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>

namespace {

struct kmem_cache *cred_jar;

// Adds one to v only while it is non-zero, retrying the compare-and-swap with the value another
// CPU left, so a count that already reached zero is never revived.
bool inc_not_zero(atomic_t *v)
{
    for (int c = atomic_read(v); c;) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

void put_group_info(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        kfree(gi);
}

// The key service keeps no keyrings yet: every key reference is null.
void put_cred_rcu(struct callback_head *rcu)
{
    // Runs after the grace period, when no reader can still hold the pointer; the record must
    // already be at zero references.
    struct cred *cred = container_of(rcu, struct cred, rcu);
    if (atomic_read(&cred->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
    if (cred->group_info)
        put_group_info(cred->group_info);
    free_uid(cred->user);
    kmem_cache_free(cred_jar, cred);
}

struct cred *dup_cred(const struct cred *old)
{
    // The memcpy copies the group_info and user pointers, so each gets its own reference, and the
    // copy starts at one reference whatever old's count was.
    struct cred *nw = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
    if (!nw)
        return nullptr;
    memcpy(nw, old, sizeof(*nw));
    atomic_set(&nw->usage, 1);
    get_group_info(nw->group_info);
    get_uid(nw->user);
    return nw;
}

} // namespace

extern "C" {

const struct cred *current_cred(void)
{
    return rcu_dereference(current->cred);
}

void __put_cred(struct cred *cred)
{
    // A record may be freed only at zero references and never while the current task still points
    // at it; the free waits for RCU readers when call_rcu_sched exists.
    BUG_ON(atomic_read(&cred->usage) != 0);
    BUG_ON(cred == current->cred);
    BUG_ON(cred == current->real_cred);
    if (call_rcu_sched)
        call_rcu_sched(&cred->rcu, put_cred_rcu);
    else
        put_cred_rcu(&cred->rcu);
}

void exit_creds(struct task_struct *tsk)
{
    // Each pointer is cleared before its reference is dropped, so when tsk is current the checks
    // in __put_cred never see the record still installed.
    const struct cred *cred = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(cred);
    cred = tsk->cred;
    tsk->cred = nullptr;
    put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
    const struct cred *cred;
    rcu_read_lock();
    // A count of zero means the record is being freed; reloading picks up the replacement that
    // commit_creds has published.
    do {
        cred = rcu_dereference(task->real_cred);
    } while (!inc_not_zero(&((struct cred *)cred)->usage));
    rcu_read_unlock();
    return cred;
}

struct cred *prepare_creds(void)
{
    return dup_cred(current->cred);
}

// Drops the one reference of a record from prepare_creds that was never committed.
void abort_creds(struct cred *nw)
{
    BUG_ON(atomic_read(&nw->usage) < 1);
    put_cred(nw);
}

int commit_creds(struct cred *nw)
{
    struct task_struct *task = current;
    const struct cred *old = task->real_cred;
    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&nw->usage) < 1);
    // A record from prepare_creds has one reference; this makes two, one for real_cred and one for
    // cred, which is also why old is put twice below.
    get_cred(nw);

    // The dumpable mode, the parent-death signal and the key service's view
    // follow an id or capability change once those subsystems land.
    if (nw->euid != old->euid || nw->egid != old->egid || nw->fsuid != old->fsuid ||
        nw->fsgid != old->fsgid || (nw->cap_permitted.cap[0] & ~old->cap_permitted.cap[0]) ||
        (nw->cap_permitted.cap[1] & ~old->cap_permitted.cap[1])) {
        // The write barrier orders this store before the new pointers are published.
        task->parent_death_signal = 0;
        smp_wmb();
    }
    if (nw->user != old->user)
        atomic_inc(&nw->user->processes);
    rcu_assign_pointer(task->real_cred, (const struct cred *)nw);
    rcu_assign_pointer(task->cred, (const struct cred *)nw);
    if (nw->user != old->user)
        atomic_dec(&old->user->processes);
    put_cred(old);
    put_cred(old);
    return 0;
}

const struct cred *override_creds(const struct cred *nw)
{
    // Only the subjective cred changes; old keeps its reference and must be handed back to
    // revert_creds, which drops the override's.
    const struct cred *old = current->cred;
    rcu_assign_pointer(current->cred, get_cred(nw));
    return old;
}

void revert_creds(const struct cred *old)
{
    const struct cred *override = current->cred;
    rcu_assign_pointer(current->cred, old);
    put_cred(override);
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
        // Two references, one for real_cred and one for cred, as the get_cred on the initial
        // reference of nw does in the other path.
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        atomic_inc(&p->cred->user->processes);
        return 0;
    }

    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        abort_creds(nw);
        return -EINVAL;
    }
    // The thread and process keyrings are the key service's; none exist yet.
    nw->thread_keyring = nullptr;
    if (!(clone_flags & CLONE_THREAD))
        nw->process_keyring = nullptr;

    atomic_inc(&nw->user->processes);
    p->cred = p->real_cred = get_cred(nw);
    return 0;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
    // Either branch takes a reference to old, which the put_cred at the end releases.
    const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    struct cred *nw = dup_cred(old);
    if (nw) {
        nw->session_keyring = nullptr;
        nw->process_keyring = nullptr;
        nw->thread_keyring = nullptr;
        nw->request_key_auth = nullptr;
        nw->jit_keyring = 1;
    }
    put_cred(old);
    return nw;
}

void __init cred_init(void)
{
    // Must run before any dup_cred call, which allocates from cred_jar.
    cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, CF_HWALIGN | CF_PANIC | CF_ACCOUNT,
                                 nullptr);
}

} // extern "C"
