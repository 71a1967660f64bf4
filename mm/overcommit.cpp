// The committed-memory charge and its three policies.
// Every private writable mapping, stack growth and heap extension is charged
// to vm_committed_as first and checked against the policy after, so that two
// racing charges cannot both squeeze under the limit.
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mm_types.h>
#include <karvo/vmstat.h>

extern "C" {

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
// Both reserves are in KiB. Callers shift them right by PAGE_SHIFT - 10 to get pages; with 4 KiB
// pages, 1 << 17 KiB becomes 32768 pages.
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
struct percpu_counter vm_committed_as;
// Free and configured swap pages; 0 until swap is switched on.
extern long nr_swap_pages __weak;
extern unsigned long total_swap_pages __weak;

static unsigned long swap_total(void)
{
    // An unresolved weak symbol has a null address, which reads as no swap.
    return &total_swap_pages ? total_swap_pages : 0;
}

static long swap_free(void)
{
    return &nr_swap_pages ? nr_swap_pages : 0;
}

// Pages that may be committed. Example: 1000 RAM pages at ratio 50 with no swap gives 500.
unsigned long vm_commit_limit(void)
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = (unsigned long)((unsigned long long)totalram_pages * (unsigned)sysctl_overcommit_ratio / 100);
    return allowed + swap_total();
}

unsigned long vm_memory_committed(void)
{
    return (unsigned long)percpu_counter_read_positive(&vm_committed_as);
}

void vm_acct_memory(long pages)
{
    // Per-CPU updates reach the shared total in batches, so reads of the total are approximate.
    __percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
}

void vm_unacct_memory(long pages)
{
    vm_acct_memory(-pages);
}

// Charges pages first and then checks the policy. On refusal the charge is taken back and -ENOMEM
// is returned.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;

    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        long sh = (long)global_node_page_state(NR_SHMEM);
        // The estimate adds free pages, file pages other than shmem, free swap and reclaimable
        // slab, and the reserves are then removed.
        long free = (long)global_page_state(NR_FREE_PAGES) + (long)global_node_page_state(NR_FILE_PAGES) - sh;
        long sw = swap_free();
        free += sw > 0 ? sw : 0;
        free += (long)global_page_state(NR_SLAB_RECLAIMABLE);
        if (free <= (long)totalreserve_pages)
            goto error;
        free -= (long)totalreserve_pages;
        if (!cap_sys_admin)
            free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (free > pages)
            return 0;
        goto error;
    }

    {
        // Any other policy checks the committed total, including this charge, against the limit.
        // Each caller's own reserve is taken off first.
        long allowed = (long)vm_commit_limit();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            // The user reserve is capped at 1/32 of the mapping's size. Example: 64000 pages gives
            // 2000.
            long share = (long)(mm->total_vm / 32);
            allowed -= share < reserve ? share : reserve;
        }
        if (percpu_counter_read_positive(&vm_committed_as) < allowed)
            return 0;
    }
error:
    vm_unacct_memory(pages);
    return -ENOMEM;
}

} // extern "C"
