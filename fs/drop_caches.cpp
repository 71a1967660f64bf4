// "drop_caches": empties the clean page cache and the reclaimable objects
// of the caches on request.
#include <karvo/fs.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/sysctl.h>
#include "internal.h"

extern "C" {
// Weak symbols: without invalidate_mapping_pages the page-cache pass does nothing, and without
// drop_slab each superblock is pruned directly.
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end) __weak;
void drop_slab(void) __weak;
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);

// The value written through the sysctl; drop_caches_apply reads it after each successful write.
int sysctl_drop_caches;
// Set once a write includes bit 4; from then on no drop is logged.
static int stfu;

// Each inode with cached pages is pinned with __iget so both spinlocks can be dropped while its
// pages are invalidated. Its iput waits until the next inode is pinned, so the current inode stays
// on s_inodes and the walk can continue from it; toput starts null.
void drop_pagecache_sb(struct super_block *sb, void *) __no_thread_safety_analysis
{
    struct inode *toput = nullptr;
    if (!invalidate_mapping_pages)
        return;
    spin_lock(&sb->s_inode_list_lock);
    struct list_head *l;
    list_for_each(l, &sb->s_inodes) {
        struct inode *inode = list_entry(l, struct inode, i_sb_list);
        spin_lock(&inode->i_lock);
        if ((inode->i_state & IST_NEW_OR_FREEING) || inode->i_mapping->m_nr_pages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&sb->s_inode_list_lock);
        // The range 0..~0UL covers every page offset of the file.
        invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
        iput(toput);
        toput = inode;
        spin_lock(&sb->s_inode_list_lock);
    }
    spin_unlock(&sb->s_inode_list_lock);
    iput(toput);
}

// Without the reclaim shrinker list, every superblock is shrunk directly.
static void prune_sb_whole(struct super_block *sb, void *)
{
    struct shrink_control sc = {};
    // Half of ~0UL is the largest signed long. The count is set again before the second call
    // because the first may use it up.
    sc.nr_to_scan = ~0UL >> 1;
    prune_dcache_sb(sb, &sc);
    sc.nr_to_scan = ~0UL >> 1;
    prune_icache_sb(sb, &sc);
}

// Bit 1 drops the page cache and bit 2 drops reclaimable objects; for example, 3 does both. A
// write containing 4 is still logged itself, because stfu is updated only after the printk.
void drop_caches_apply(int v)
{
    if (v & 1)
        iterate_supers(drop_pagecache_sb, nullptr);
    if (v & 2) {
        if (drop_slab)
            drop_slab();
        else
            iterate_supers(prune_sb_whole, nullptr);
    }
    if (!stfu)
        printk(KERN_INFO "%s (%d): drop_caches: %d\n", current->comm, task_pid_nr ? task_pid_nr(current) : 0, v);
    stfu |= v & 4;
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
                               loff_t *ppos)
{
    // proc_dointvec_minmax stores the value into sysctl_drop_caches. Reads and failed writes
    // return before anything is dropped, while writing the same value again repeats the drop.
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret || !write)
        return ret;
    drop_caches_apply(sysctl_drop_caches);
    return 0;
}
}
