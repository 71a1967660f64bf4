// Process identifiers and task work.
//
// A number comes from the namespace's bitmap with an atomic test-and-set;
// the pid record is then published in the one global hash under
// pidmap_lock.  Numbers below RESERVED_PIDS are handed out only before the
// first wrap.  Task work is a lock-free stack on the task, closed by the
// exit's last run.
#include <karvo/bitops.h>
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/err.h>
#include <karvo/find.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <asm/bitops.h>

extern "C" {

// Numbers from alloc_pidmap stay below pid_max. pidmap_init raises it to at least 1024 per
// possible CPU and caps it at pid_max_max; with 64 CPUs the floor is 65536.
int pid_max = PID_MAX_DEFAULT;
// pidmap_init raises this to at least 8 per possible CPU and prints it.
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;
// alloc_large_system_hash stores the chosen bucket-count exponent here, and pidhash_init clears 1
// << pidhash_shift buckets. The starting 4 matches the 16 early buckets.
unsigned int pidhash_shift = 4;

// The exited marker: a task whose task_works points here takes no more work.
struct callback_head work_exited;
}

namespace {

// Serializes installing bitmap pages, hash insertion and removal, and every nr_hashed change. It
// is always taken with interrupts saved and disabled.
DEFINE_SPINLOCK(pidmap_lock);
// Before pidhash_init sizes it: 16 empty buckets, enough for the boot.
struct hlist_head pid_hash_early[16];
// Every hash insert and lookup indexes through this pointer, so swapping it in pidhash_init
// switches all later users to the sized table.
struct hlist_head *pid_hash = pid_hash_early;

// A grace period after which nobody can hold a pointer read under RCU.
// Without the RCU code the one CPU holds no reader across this call, so the
// callback may run at once.
void after_grace_period(struct callback_head *head, rcu_callback_t fn)
{
    if (call_rcu)
        call_rcu(head, fn);
    else
        fn(head);
}

// The pages of the bitmap are allocated on first use.
void *pidmap_page_alloc(void)
{
    // The page comes back zeroed, so all of its numbers start free. A failed allocation returns 0,
    // which alloc_pidmap reports as -ENOMEM.
    return (void *)get_zeroed_page(GFP_KERNEL);
}

// A number is the page's index in pidmap times BITS_PER_PAGE plus the bit offset. For example,
// page 1 and offset 5 give BITS_PER_PAGE + 5.
int mk_pid(struct pid_namespace *pid_ns, struct pidmap *map, int off)
{
    return (int)((map - pid_ns->pidmap) * BITS_PER_PAGE + off);
}

// Before `base` counting forward from `last`, modulo the number space.
bool pid_before(int base, int a, int b)
{
    // Compares unsigned distances from base, so wrapped numbers count as later. With base 100, a =
    // 120 and b = 150 give 20 < 50, which is true. With a = 5 after a wrap, 5 - 100 is a huge
    // unsigned value, so it is not before 150.
    return (unsigned)(a - base) < (unsigned)(b - base);
}

// Records `pid` as the last one handed out, unless another CPU recorded a
// later one meanwhile.
void set_last_pid(struct pid_namespace *ns, int base, int pid)
{
    int prev;
    int last_write = base;
    // The first exchange expects the value alloc_pidmap read. If another CPU changed last_pid, its
    // value comes back and becomes the next expected value. The retry goes on only while that
    // value lies before this pid counting from base, so a later number already stored is never
    // overwritten.
    do {
        prev = last_write;
        last_write = (int)cmpxchg((u32 *)&ns->last_pid, (u32)prev, (u32)pid);
    } while (prev != last_write && pid_before(base, last_write, pid));
}

} // namespace

extern "C" {

// Searches forward from last_pid + 1 for a clear bit and claims it. Returns the number, -ENOMEM
// when a bitmap page cannot be allocated, or -EAGAIN when every page was scanned without finding a
// free bit.
int alloc_pidmap(struct pid_namespace *pid_ns)
{
    int last = pid_ns->last_pid;
    int pid = last + 1;
    // A wrap restarts at RESERVED_PIDS, so lower numbers are never handed out again.
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    int offset = pid & (BITS_PER_PAGE - 1);
    struct pidmap *map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
    // Wrapping to the first page at its reserved offset covers that page
    // once more, so one pass more than the pages only when starting mid-page.
    int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;

    for (int i = 0; i <= max_scan; ++i) {
        // The page is allocated outside the lock, since GFP_KERNEL may sleep, and installed under
        // it. A CPU that loses the race frees its own page and uses the winner's.
        if (unlikely(!map->page)) {
            void *page = pidmap_page_alloc();
            unsigned long flags;
            spin_lock_irqsave(&pidmap_lock, flags);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            spin_unlock_irqrestore(&pidmap_lock, flags);
            if (page)
                free_page((unsigned long)page);
            // Only when this allocation failed and no other CPU installed a page.
            if (unlikely(!map->page))
                return -ENOMEM;
        }
        // nr_free counts the clear bits, so a full page is skipped without a scan.
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                // Claiming is atomic. If another CPU took this bit first, the scan moves on to the
                // next clear bit.
                if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(pid_ns, last, pid);
                    return pid;
                }
                offset = (int)find_next_zero_bit((unsigned long *)map->page, BITS_PER_PAGE,
                                                 (unsigned long)offset);
                if (offset >= BITS_PER_PAGE)
                    break;
                pid = mk_pid(pid_ns, map, offset);
                // Bits in the last page at or above pid_max are not numbers.
                if (pid >= pid_max)
                    break;
            }
        }
        // Advances while pages remain below the one holding pid_max - 1. After that page, the scan
        // wraps to page 0 at RESERVED_PIDS.
        if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &pid_ns->pidmap[0];
            offset = RESERVED_PIDS;
            // When the wrap point is the number last handed out, the scan gives up with -EAGAIN.
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(pid_ns, map, offset);
    }
    return -EAGAIN;
}

// Frees the number with atomic bit and counter operations only. The page exists because the number
// was allocated from it.
void free_pidmap(struct upid *upid)
{
    int nr = upid->nr;
    struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    int offset = nr & (BITS_PER_PAGE - 1);
    clear_bit(offset, (unsigned long *)map->page);
    atomic_inc(&map->nr_free);
}

// Returns the smallest allocated number greater than last, or -1, skipping pages never allocated.
// With bit 100 clear and bit 101 set, last = 99 gives 101.
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
    // Keeps last + 1 from indexing past the pidmap array.
    if (last >= PID_MAX_LIMIT)
        return -1;
    int offset = (int)((last + 1) & (BITS_PER_PAGE - 1));
    struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
    for (; map < &pid_ns->pidmap[PIDMAP_ENTRIES]; map++, offset = 0) {
        if (unlikely(!map->page))
            continue;
        offset = (int)find_next_bit((unsigned long *)map->page, BITS_PER_PAGE, (unsigned long)offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(pid_ns, map, offset);
    }
    return -1;
}

// A count of 1 frees at once without an atomic decrement; otherwise the pid is freed when the
// decrement reaches zero. The cache is the one of the namespace at the pid's deepest level.
void put_pid(struct pid *pid)
{
    if (!pid)
        return;
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
        if (ns->pid_cachep)
            kmem_cache_free(ns->pid_cachep, pid);
    }
}

static void delayed_put_pid(struct callback_head *rhp)
{
    put_pid(container_of(rhp, struct pid, rcu));
}

// Unhashes every level under pidmap_lock and adjusts each namespace's nr_hashed. Then it clears
// the numbers and drops the last reference only after a grace period, so RCU walkers of the hash
// chains never touch freed memory.
void free_pid(struct pid *pid)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = pid->numbers + i;
        struct pid_namespace *ns = upid->ns;
        hlist_del_rcu(&upid->pid_chain);
        switch (--ns->nr_hashed) {
        case 2:
        case 1:
            // The reaper may be waiting for the last other task to go.
            if (ns->child_reaper && wake_up_process)
                wake_up_process(ns->child_reaper);
            break;
        // Only the adding flag is left, so the one pid counted was the namespace's first. Zeroing
        // the count also clears the flag, which stops further allocation.
        case PIDNS_HASH_ADDING:
            // The namespace's first process failed to fork.
            WARN_ON(ns->child_reaper);
            ns->nr_hashed = 0;
            break;
        case 0:
            // The namespace's proc instance goes with its last pid; the
            // initial namespace never gets here.
            break;
        }
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);

    // The bitmap bits are released outside the lock; free_pidmap needs only atomic operations.
    for (unsigned int i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    after_grace_period(&pid->rcu, delayed_put_pid);
}

// Takes one number per namespace level, from ns up to the root. numbers[ns->level] belongs to ns
// and numbers[0] to the root; for example, a level-2 namespace fills index 2, then its parent's 1,
// then the root's 0.
struct pid *alloc_pid(struct pid_namespace *ns)
{
    struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
    if (!pid)
        return (struct pid *)ERR_PTR(-ENOMEM);

    struct pid_namespace *tmp = ns;
    pid->level = ns->level;
    int i;
    int retval = -ENOMEM;
    for (i = (int)ns->level; i >= 0; i--) {
        int nr = alloc_pidmap(tmp);
        if (nr < 0) {
            // The error from alloc_pidmap becomes the result. Levels i + 1 through ns->level were
            // already filled and are freed.
            retval = nr;
            goto out_free;
        }
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    // The caller owns this first reference.
    atomic_set(&pid->count, 1);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_HEAD(&pid->tasks[type]);

    {
        unsigned long flags;
        spin_lock_irqsave(&pidmap_lock, flags);
        // Once disable_pid_allocation has cleared the flag, no pid may be hashed. Setting i = -1
        // makes out_free release every level.
        if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
            spin_unlock_irqrestore(&pidmap_lock, flags);
            retval = -ENOMEM;
            i = -1;
            goto out_free;
        }
        for (int l = (int)ns->level; l >= 0; l--) {
            struct upid *upid = &pid->numbers[l];
            // Each level goes into the one global table under the key of its number and namespace,
            // and is counted in that namespace's nr_hashed.
            hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
            upid->ns->nr_hashed++;
        }
        spin_unlock_irqrestore(&pidmap_lock, flags);
    }
    return pid;

out_free:
    // Frees levels i + 1 through ns->level. A level-2 pid that failed at i = 0 frees 1 and 2.
    while (++i <= (int)ns->level)
        free_pidmap(pid->numbers + i);
    kmem_cache_free(ns->pid_cachep, pid);
    return (struct pid *)ERR_PTR(retval);
}

// Later alloc_pid calls in ns fail with -ENOMEM; pids already hashed are unaffected.
void disable_pid_allocation(struct pid_namespace *ns)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    ns->nr_hashed &= ~PIDNS_HASH_ADDING;
    spin_unlock_irqrestore(&pidmap_lock, flags);
}

// The chain is walked with RCU list primitives, so callers hold rcu_read_lock, as find_get_pid
// does.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    struct upid *pnr;
    hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain)
        if (pnr->nr == nr && pnr->ns == ns)
            return container_of(pnr, struct pid, numbers[0]); // every pid has its one number at level 0
    return nullptr;
}

// The active namespace is the one at the pid's deepest level. A task without a pid gives null.
struct pid_namespace *task_active_pid_ns(struct task_struct *task)
{
    struct pid *pid = task_pid(task);
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

struct pid *find_vpid(int nr)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    // A current task without a pid resolves numbers in init_pid_ns.
    return find_pid_ns(nr, ns ? ns : &init_pid_ns);
}

struct pid *find_get_pid(int nr)
{
    rcu_read_lock();
    // The reference is taken before leaving the RCU section, so the pid stays valid after unlock.
    struct pid *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
    struct pid_link *link = &task->pid_links[type];
    // link->pid must already be set, as change_pid does through __change_pid before calling this.
    hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

// Unlinks the task from its pid for this type and points the link at nw. The old pid is freed when
// no task of any type remains on it.
static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *nw)
{
    struct pid_link *link = &task->pid_links[type];
    struct pid *pid = link->pid;
    hlist_del_rcu(&link->node);
    link->pid = nw;
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
    __change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

// The new task takes the old one's place in the list in one RCU-visible replacement, so readers
// see one task or the other.
void transfer_pid(struct task_struct *old, struct task_struct *nw, enum pid_type type)
{
    nw->pid_links[type].pid = old->pid_links[type].pid;
    hlist_replace_rcu(&old->pid_links[type].node, &nw->pid_links[type].node);
}

// Gives the first task on the pid's list for this type; a null pid or an empty list gives null.
struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
    return first ? container_of(first, struct task_struct, pid_links[type].node) : nullptr;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(int vnr)
{
    return pid_task(find_vpid(vnr), PIDTYPE_PID);
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    rcu_read_lock();
    struct task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    // Types other than PIDTYPE_PID are read from the thread group leader.
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    struct pid *pid = get_pid(rcu_dereference(task->pid_links[type].pid));
    rcu_read_unlock();
    return pid;
}

// Gives the number the pid has in ns, or 0 when the pid is not visible there. That happens when ns
// is deeper than the pid or a different namespace sits at that level; a pid in child B of the root
// has no number in a sibling C.
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    if (pid && ns->level <= pid->level) {
        struct upid *upid = &pid->numbers[ns->level];
        if (upid->ns == ns)
            return upid->nr;
    }
    return 0;
}

int pid_vnr(struct pid *pid)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    return pid_nr_ns(pid, ns ? ns : &init_pid_ns);
}

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    int nr = 0;
    rcu_read_lock();
    // A null ns means the caller's namespace, falling back to init_pid_ns.
    if (!ns)
        ns = task_active_pid_ns(current);
    if (!ns)
        ns = &init_pid_ns;
    if (likely(pid_alive(task))) {
        if (type != PIDTYPE_PID)
            task = task->group_leader;
        nr = pid_nr_ns(rcu_dereference(task->pid_links[type].pid), ns);
    }
    rcu_read_unlock();
    return nr;
}

int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return pid_nr_ns(task_pid(tsk->group_leader), ns);
}

int task_pid_nr(struct task_struct *tsk)
{
    // Returns the number cached on the task, with no namespace translation.
    return tsk->pid;
}

// Returns the first hashed pid at or above nr, skipping set bits with no hashed record. Returns
// null once next_pidmap reports -1.
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
    struct pid *pid;
    do {
        pid = find_pid_ns(nr, ns);
        if (pid)
            break;
        nr = next_pidmap(ns, (unsigned)nr);
    } while (nr > 0);
    return pid;
}

void __init pidhash_init(void)
{
    unsigned int mask;
    struct hlist_head *table = (struct hlist_head *)alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
                                                            HASH_EARLY | HASH_SMALL, &pidhash_shift,
                                                            &mask, 0, 4096);
    // Buckets are cleared before the pointer is published, so no lookup sees an uninitialized
    // chain.
    for (unsigned int i = 0; i < (1u << pidhash_shift); i++)
        INIT_HLIST_HEAD(&table[i]);
    pid_hash = table;
}

void __init pidmap_init(void)
{
    pid_max = min(pid_max_max, max(pid_max, (int)(1024 * num_possible_cpus())));
    pid_max_min = max(pid_max_min, (int)(8 * num_possible_cpus()));
    printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    init_pid_ns.pidmap[0].page = pidmap_page_alloc();
    // Number 0 is the idle tasks' and never handed out.
    set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
    // nr_free must match the set bits, or the skip test in alloc_pidmap would be wrong.
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);

    init_pid_ns.pid_cachep =
        kmem_cache_create("pid", sizeof(struct pid), 0, CF_HWALIGN | CF_PANIC | CF_ACCOUNT, nullptr);
}

// ---------------------------------------------------------------- task work

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
    struct callback_head *head;
    // Pushes onto the task's stack with compare-and-swap, retrying if the head changed. Once the
    // exited marker is installed, no work is accepted.
    do {
        head = READ_ONCE(task->task_works);
        if (unlikely(head == &work_exited))
            return -ESRCH;
        work->next = head;
    } while ((struct callback_head *)cmpxchg(&task->task_works, head, work) != head);

    // Only the call that newly sets TIF_NOTIFY_RESUME kicks the task; later adds find the flag
    // already set.
    if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task_thread_info(task)->flags) &&
        kick_process)
        kick_process(task);
    return 0;
}

// Removes and returns the most recently added entry with this func, or null. Compare-and-swap is
// used because adders may push a new head concurrently; a failed swap rereads the same link.
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
    if (likely(!READ_ONCE(task->task_works)))
        return nullptr;

    struct callback_head **pprev = &task->task_works;
    struct callback_head *work;
    unsigned long flags;
    // The runner waits for this lock to be free before it walks what it took.
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    while ((work = READ_ONCE(*pprev))) {
        if (work->func != func)
            pprev = &work->next;
        else if ((struct callback_head *)cmpxchg(pprev, work, work->next) == work)
            break;
    }
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

// Takes the whole stack at once, leaving null, or the exited marker when the task is exiting and
// the stack is empty. Entries run newest first. The outer loop repeats so work added by a callback
// also runs.
void task_work_run(void)
{
    struct task_struct *task = current;
    for (;;) {
        struct callback_head *work, *head;
        do {
            head = nullptr;
            work = READ_ONCE(task->task_works);
            if (!work) {
                if (task->flags & PF_EXITING)
                    head = &work_exited;
                else
                    break;
            }
        } while ((struct callback_head *)cmpxchg(&task->task_works, work, head) != work);

        if (!work)
            break;
        // A cancel that saw the list before it was taken has finished with it
        // once the lock is free.
        raw_spin_lock_irq(&task->pi_lock);
        raw_spin_unlock_irq(&task->pi_lock);

        do {
            struct callback_head *next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}

} // extern "C"
