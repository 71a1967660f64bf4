// Asynchronous calls.  Cookies are taken and entries appended under one
// lock, so every pending list is in cookie order and the lowest cookie in
// progress is the first entry's.
#include <karvo/async.h>
#include <karvo/atomic.h>
#include <karvo/bug.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

#include "workqueue_internal.h"

// Largest cookie. lowest_in_progress returns it for an empty list, so waiting for this cookie
// means waiting until the list is empty.
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ull)
// Above this many unfinished entries, new calls run synchronously in the caller. entry_count is
// read without async_lock, so the limit is approximate.
#define MAX_WORK 32768

// Read and incremented only under async_lock. Cookies start at 1 and rise by one per call,
// synchronous fallback calls included.
static async_cookie_t next_cookie = 1;

// One queued call. It sits on its domain's pending list, and also on the global list when the
// domain is registered, from scheduling until async_run_entry_fn frees it.
struct async_entry {
    struct list_head domain_list;
    struct list_head global_list;
    struct work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    struct async_domain *domain;
};

// Woken after each entry finishes, so synchronizing callers recheck the lowest pending cookie.
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static ASYNC_DOMAIN(async_dfl_domain);
static DEFINE_SPINLOCK(async_lock);
static LIST_HEAD(async_global_pending);
// Entries allocated and not yet finished; compared against MAX_WORK.
static atomic_t entry_count;

// Returns the first entry's cookie from the domain's list, or from the global list for a null
// domain, and ASYNC_COOKIE_MAX when that list is empty.
static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
    struct list_head *pending = domain ? &domain->pending : &async_global_pending;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;

    spin_lock_irqsave(&async_lock, flags);
    if (!list_empty(pending)) {
        struct async_entry *first =
            domain ? list_first_entry(pending, struct async_entry, domain_list)
                   : list_first_entry(pending, struct async_entry, global_list);
        ret = first->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

// Runs in a worker thread. The entry is unlinked and freed under async_lock, so lowest_in_progress
// never reads a freed entry; the wake-up comes after, so waiters see the new first entry.
static void async_run_entry_fn(struct work_struct *work)
{
    struct async_entry *entry = container_of(work, struct async_entry, work);
    unsigned long flags;

    entry->func(entry->data, entry->cookie);

    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    // An entry of an unregistered domain was never on the global list, but its node was
    // initialised to point to itself, so this deletion changes nothing.
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    wake_up(&async_done);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
    // GFP_ATOMIC keeps the allocation from sleeping, since callers may hold spinlocks.
    struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
    async_cookie_t newcookie;
    unsigned long flags;

    // Short of memory or flooded: run it here, in order with the rest.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        spin_lock_irqsave(&async_lock, flags);
        newcookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, newcookie);
        return newcookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    spin_lock_irqsave(&async_lock, flags);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    // Entries of unregistered domains stay off the global list, so async_synchronize_full does not
    // wait for them.
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    current->flags |= PF_USED_ASYNC;
    // The entry may run and be freed as soon as it is queued, which is why its cookie was copied
    // to newcookie under the lock.
    queue_work(system_unbound_wq, &entry->work);
    return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void *data)
{
    return async_schedule_domain(func, data, &async_dfl_domain);
}

// Returns once every entry of the list with a smaller cookie has finished. With 3, 5 and 7
// pending, waiting for 6 returns when 3 and 5 are done and 7 is first. A null domain uses the
// global list.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_full(void)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_unregister_domain(struct async_domain *domain)
{
    spin_lock_irq(&async_lock);
    // Warns when the domain is not registered or still has pending entries; the flag is cleared
    // either way.
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
    spin_unlock_irq(&async_lock);
}

// True only inside a workqueue worker executing an async entry; calls run by the synchronous
// fallback report false.
bool current_is_async(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->current_func == async_run_entry_fn;
}
