// Stand-ins for the services the allocator suites reach beyond the memory
// environment, each recording what it was asked to do.
#include "alloc_env.h"

#include <karvo/device.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/percpu.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include <karvo/workqueue.h>
#include <asm/pgtable.h>

static unsigned int stack_dumps;
static struct callback_head *rcu_calls;   // call_rcu_sched: run the function
static struct callback_head *rcu_kfrees;  // kfree_call_rcu: the function is an offset
static unsigned int tlb_flushes;
static unsigned long tlb_start, tlb_end;
static int attrs_created, attrs_removed;
static unsigned int works_queued, delayed_works_queued;

static void cache_noop(void)
{
}

extern "C" {

// The architecture's oops code in the image refers to these; defining them
// keeps the kernel services' panic code, whose warnings the memory
// environment counts itself, out of the image.
int panic_timeout;
int panic_on_oops;

void oops_enter(void)
{
}

void oops_exit(void)
{
}

void dump_stack(void)
{
    stack_dumps++;
}

int __printk_ratelimit(const char *func)
{
    return 1;
}

// The address-space code's copy of a name; always a copy here.
void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *head))
{
    head->func = func;
    head->next = rcu_calls;
    rcu_calls = head;
}

void kfree_call_rcu(struct callback_head *head, rcu_callback_t func)
{
    head->func = func;
    head->next = rcu_kfrees;
    rcu_kfrees = head;
}

void rcu_barrier(void)
{
    alloc_rcu_grace_period();
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    tlb_flushes++;
    tlb_start = start;
    tlb_end = end;
}

// The cache routines' slots, as the cache set-up would fill them: the data
// cache does not alias in the suites.  Weak, like the rest below: the cache
// code may be in the image, and the boot of the suites sets its state.
__weak void (*__flush_cache_vmap)(void) = cache_noop;
__weak void (*__flush_cache_vunmap)(void) = cache_noop;

// Cacheable, non-coherent: what the cache set-up finds on this core.
__weak unsigned long _page_cachable_default = _CACHE_CACHABLE_NONCOHERENT;

// Kernel pages never carry the data-cache dirty mark here.
__weak void __update_cache(unsigned long address, unsigned long pte)
{
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    attrs_created++;
    return 0;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    attrs_removed++;
}

struct workqueue_struct *system_wq;

// The address-space code's kernel page tables: a zeroed page per 4 MiB.
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address)
{
    unsigned long table = get_zeroed_page(GFP_KERNEL);
    if (!table)
        return 1;
    if (pgd_none(*pmd))
        *pmd = table;
    else
        free_page(table);
    return 0;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    works_queued++;
    return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    delayed_works_queued++;
    return true;
}

} // extern "C"

unsigned int alloc_stack_dumps(void)
{
    return stack_dumps;
}

unsigned int alloc_rcu_pending(void)
{
    unsigned int n = 0;
    for (struct callback_head *h = rcu_calls; h; h = h->next)
        n++;
    for (struct callback_head *h = rcu_kfrees; h; h = h->next)
        n++;
    return n;
}

void alloc_rcu_grace_period(void)
{
    while (rcu_calls || rcu_kfrees) {
        struct callback_head *calls = rcu_calls, *kfrees = rcu_kfrees;
        rcu_calls = rcu_kfrees = nullptr;
        while (calls) {
            struct callback_head *next = calls->next;
            calls->func(calls);
            calls = next;
        }
        while (kfrees) {
            struct callback_head *next = kfrees->next;
            kfree((char *)kfrees - (unsigned long)kfrees->func);
            kfrees = next;
        }
    }
}

unsigned int alloc_tlb_flushes(void)
{
    return tlb_flushes;
}

unsigned long alloc_tlb_last_start(void)
{
    return tlb_start;
}

unsigned long alloc_tlb_last_end(void)
{
    return tlb_end;
}

int alloc_attrs_created(void)
{
    return attrs_created;
}

int alloc_attrs_removed(void)
{
    return attrs_removed;
}

unsigned int alloc_works_queued(void)
{
    return works_queued;
}

unsigned int alloc_delayed_works_queued(void)
{
    return delayed_works_queued;
}

bool list_holds(struct list_head *head, struct list_head *node)
{
    for (struct list_head *p = head->next; p != head; p = p->next)
        if (p == node)
            return true;
    return false;
}

static const struct mm_boot_options alloc_boot = {64u << 20, nullptr, true, true};

alloc_test_boot::alloc_test_boot() : mm_test_boot(alloc_boot)
{
    // What paging_init does first: every directory slot empty.
    pagetable_init();
    kmem_cache_init();
    percpu_init_late();
    vmalloc_init();
    kmem_cache_init_late();
}
