// /proc/meminfo: the memory counters, one "label value kB" line each.
#include <karvo/init.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mmzone.h>
#include <karvo/percpu_counter.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/sysinfo.h>
#include <karvo/vmstat.h>

extern "C" {

// These are weak and tested before each call. Without them, the swap fields keep the zeros from
// the initializer and the swap cache counts as 0.
void si_swapinfo(struct sysinfo *val) __weak;
unsigned long total_swapcache_pages(void) __weak;

// The size of the vmalloc area, fixed by the address-space layout.
#define VMALLOC_TOTAL_KB 509876ul

// A label of 16 characters, the value in kibibytes right-aligned in 8 (and
// wider when it needs to be), then " kB".
static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
    seq_puts(m, s);
    // Page counts become KiB by a shift: with 4 KiB pages that is << 2, so 1000 pages print as
    // 4000 kB.
    seq_printf(m, "%8lu kB\n", num << (PAGE_SHIFT - 10));
}

static int meminfo_proc_show(struct seq_file *m, void *)
{
    struct sysinfo i = {};
    si_meminfo(&i);
    if (si_swapinfo)
        si_swapinfo(&i);
    long committed = (long)percpu_counter_read_positive(&vm_committed_as);
    unsigned long swapcache = total_swapcache_pages ? total_swapcache_pages() : 0;
    // File pages that are neither swap cache nor buffers; the value is floored at 0, since the
    // counters are read separately and may not agree.
    long cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)swapcache - (long)i.bufferram;
    if (cached < 0)
        cached = 0;
    unsigned long pages[NR_LRU_LISTS];
    // The LRU counters are consecutive from NR_LRU_BASE, so pages[] is indexed by the LRU list
    // number.
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        pages[lru] = global_node_page_state((enum node_stat_item)(NR_LRU_BASE + lru));
    long available = si_mem_available();
    if (available < 0)
        available = 0;

    show_val_kb(m, "MemTotal:       ", i.totalram);
    show_val_kb(m, "MemFree:        ", i.freeram);
    show_val_kb(m, "MemAvailable:   ", (unsigned long)available);
    show_val_kb(m, "Buffers:        ", i.bufferram);
    show_val_kb(m, "Cached:         ", (unsigned long)cached);
    show_val_kb(m, "SwapCached:     ", swapcache);
    show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
    show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
    show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
    show_val_kb(m, "Mlocked:        ", global_page_state(NR_MLOCK));
    show_val_kb(m, "SwapTotal:      ", i.totalswap);
    show_val_kb(m, "SwapFree:       ", i.freeswap);
    show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:          ", i.sharedram);
    show_val_kb(m, "Slab:           ",
                global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE));
    show_val_kb(m, "SReclaimable:   ", global_page_state(NR_SLAB_RECLAIMABLE));
    show_val_kb(m, "SUnreclaim:     ", global_page_state(NR_SLAB_UNRECLAIMABLE));
    // This counter is already in KiB, so it is printed directly and does not go through
    // show_val_kb's page shift.
    seq_printf(m, "KernelStack:    %8lu kB\n", global_page_state(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:     ", global_page_state(NR_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:   ", global_node_page_state(NR_UNSTABLE_NFS));
    show_val_kb(m, "Bounce:         ", global_page_state(NR_BOUNCE));
    show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
    // The commit limit is passed as a page count, like the values around it.
    show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
    show_val_kb(m, "Committed_AS:   ", (unsigned long)committed);
    // This constant is already in KiB, so it bypasses the shift as well.
    seq_printf(m, "VmallocTotal:   %8lu kB\n", VMALLOC_TOTAL_KB);
    // These two lines are printed as 0.
    show_val_kb(m, "VmallocUsed:    ", 0ul);
    show_val_kb(m, "VmallocChunk:   ", 0ul);
    return 0;
}

static int meminfo_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, meminfo_proc_show, nullptr);
}

const struct file_operations meminfo_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = meminfo_proc_open,
    .release = single_release,
};

static int __init proc_meminfo_init(void)
{
    proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
    return 0;
}
fs_initcall(proc_meminfo_init);

} // extern "C"
