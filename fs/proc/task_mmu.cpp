// The files of a process directory that show its address space: "maps"
// (a line per region), "smaps" (the line and what the region holds),
// "pagemap" (a 64-bit word per virtual page) and "clear_refs" (forget the
// accessed state, or the resident peak).  Each open binds the address space
// the opener was allowed to see; each read finds the task again and shows
// nothing once the address space has lost its users.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/page-flags.h>
#include <karvo/pagemap.h>
#include <karvo/pagewalk.h>
#include <karvo/radix-tree.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/shmem_fs.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include "internal.h"
#include "pid_internal.h"

extern "C" {
// Use count of a swap entry: the swap subsystem's, weak until it lands
// (and without it no entry is ever swapped out).
int swp_swapcount(unsigned long entry) __weak;

// Implements the address-space files of a process directory. maps and smaps share one seq_file
// iterator. Open binds the mm through proc_mem_open and holds a structure reference until release.
// On each read pass, m_start looks the task up again, takes a user reference with mmget_not_zero
// and mmap_sem for reading, and walks the region list; both are dropped when the list ends or in
// m_stop. m->version carries the address where the next read resumes. pagemap copies page-table
// entries out one top-level block at a time. clear_refs ages entries or resets the resident peak.
struct proc_maps_private {
    struct inode *inode;
    struct task_struct *task;  // held from the start of one read to its stop
    struct mm_struct *mm;      // a structure reference from open to release
    // The region shown after the last one in mmap. m_start sets it to null, so the listing ends at
    // the last real region.
    struct vm_area_struct *tail_vma;
};

// ------------------------------------------------------------ the listing

static struct vm_area_struct *m_next_vma(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
    // Returns the region after vma, falling back to tail_vma after the last one, and null once
    // tail_vma itself has been passed.
    if (vma == priv->tail_vma)
        return nullptr;
    return vma->vm_next ? vma->vm_next : priv->tail_vma;
}

// After a region whose text fits: where the next read picks up.
static void m_cache_vma(struct seq_file *m, struct vm_area_struct *vma)
{
    // The test fails only when the record overflowed the buffer; version then stays as it was, so
    // the region is produced again. After the last region, version becomes -1, which makes the
    // next m_start return null at once.
    if (m->count < m->size)
        m->version = m_next_vma((struct proc_maps_private *)m->private_data, vma) ? vma->vm_end : (u64)-1;
}

// Undoes m_start's locking in reverse order: mmap_sem first, then the user reference.
static void vma_stop(struct proc_maps_private *priv) __no_thread_safety_analysis
{
    struct mm_struct *mm = priv->mm;
    up_read(&mm->mmap_sem);
    mmput(mm);
}

// Locates the region to show at *ppos. A version of -1 ends the listing, a vanished task gives
// -ESRCH, and an mm with no users left gives an empty listing. When a region is returned, mmap_sem
// is held and the user reference is taken until vma_stop.
static void *m_start(struct seq_file *m, loff_t *ppos) __no_thread_safety_analysis
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_data;
    unsigned long last_addr = (unsigned long)m->version;
    loff_t pos = *ppos;
    if (last_addr == (unsigned long)-1)
        return nullptr;
    // This task reference is held even on a null return, and m_stop drops it.
    priv->task = get_proc_task(priv->inode);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    struct mm_struct *mm = priv->mm;
    if (!mm || !mmget_not_zero(mm))
        return nullptr;
    down_read(&mm->mmap_sem);
    priv->tail_vma = nullptr;
    m->version = 0;
    // For example, version 0x401000 left by a previous read: find_vma(0x400fff) finds the region
    // covering or after that byte. If it starts at or before 0x401000, it is the one already
    // shown, so its successor is returned.
    if (last_addr) {
        struct vm_area_struct *vma = find_vma(mm, last_addr - 1);
        if (vma && vma->vm_start <= last_addr)
            vma = m_next_vma(priv, vma);
        if (vma)
            return vma;
    }
    // When the address lookup finds nothing, pos links are followed from the head, and version
    // records the start of the last region skipped.
    if (pos < mm->map_count) {
        struct vm_area_struct *vma = mm->mmap;
        for (; pos; pos--) {
            m->version = vma->vm_start;
            vma = vma->vm_next;
        }
        return vma;
    }
    // A pos equal to map_count points just past the real regions, at tail_vma.
    if (pos == mm->map_count && priv->tail_vma)
        return priv->tail_vma;
    // Past the end, the locks are released here, because a null return makes m_stop skip vma_stop.
    vma_stop(priv);
    return nullptr;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_data;
    (*pos)++;
    struct vm_area_struct *next = m_next_vma(priv, (struct vm_area_struct *)v);
    // When the list runs out, the locks are released here, since m_stop will see a null v.
    if (!next)
        vma_stop(priv);
    return next;
}

static void m_stop(struct seq_file *m, void *v)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_data;
    // Only a real region means m_start's locks are still held; null and error values mean they
    // were never taken or are already released.
    if (!IS_ERR_OR_NULL(v))
        vma_stop(priv);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

static int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
    struct proc_maps_private *priv =
        (struct proc_maps_private *)__seq_open_private(file, ops, sizeof(struct proc_maps_private));
    if (!priv)
        return -ENOMEM;
    priv->inode = inode;
    // Access is checked once, at open, against the opener. A null mm is kept and shows as an empty
    // file.
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    // An error frees the private data allocated above and fails the open.
    if (IS_ERR(priv->mm)) {
        int err = (int)PTR_ERR(priv->mm);
        seq_release_private(inode, file);
        return err;
    }
    return 0;
}

// Drops the structure reference taken at open.
static int proc_map_release(struct inode *inode, struct file *file)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_data;
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(inode, file);
}

// ------------------------------------------------------------------ maps

static bool is_stack_area(struct mm_struct *mm, struct vm_area_struct *vma)
{
    // The region counts as the stack when start_stack lies within it, both ends included.
    return vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack;
}

// Writes one maps line: the range, the rwx and shared/private letters, the file offset in bytes,
// the device, the inode number, and then the path or a bracketed name. For example, a file mapping
// at page offset 2 with 4 KiB pages shows offset 00002000.
static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma)
{
    struct mm_struct *mm = vma->vm_mm;
    struct file *file = vma->file;
    unsigned long flags = vma->vm_flags;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    unsigned int major = 0, minor = 0;
    if (file) {
        struct inode *inode = file_inode(file);
        dev_t dev = inode->i_sb->s_dev;
        // The device's major comes from bits 20 and up of s_dev, and its minor from the low 20
        // bits.
        major = dev >> 20;
        minor = dev & 0xfffff;
        ino = inode->i_ino;
        pgoff = (unsigned long long)vma->file_pgoff << PAGE_SHIFT;
    }
    // The guard page of a lone stack is not part of what it shows.
    unsigned long start = vma->vm_start;
    // For example, a grows-down region at 0x7ff000 with no adjacent grows-down neighbour below
    // prints from 0x800000 with 4 KiB pages.
    if ((flags & VM_GROWSDOWN) &&
        !(vma->vm_prev && vma->vm_prev->vm_end == start && (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
        start += PAGE_SIZE;
    // seq_pad fills with spaces up to 48 characters past this line's start before the name.
    m->pad_to = m->count + 48;
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, vma->vm_end, flags & VM_READ ? 'r' : '-',
               flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
               major, minor, ino);
    if (file) {
        seq_pad(m, ' ');
        seq_path(m, &file->f_path, "\n");
    } else {
        // A name supplied by the region's ops takes precedence. Otherwise a region with no mm is
        // the vdso, one overlapping start_brk to brk is the heap, and one containing start_stack
        // is the stack.
        const char *name = vma->ops && vma->ops->name ? vma->ops->name(vma) : nullptr;
        if (!name) {
            if (!mm)
                name = "[vdso]";
            else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
                name = "[heap]";
            else if (is_stack_area(mm, vma))
                name = "[stack]";
        }
        if (name) {
            seq_pad(m, ' ');
            seq_puts(m, name);
        }
    }
    seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v)
{
    show_map_vma(m, (struct vm_area_struct *)v);
    // Called after the text is written, so m_cache_vma can tell whether the text fit in the
    // buffer.
    m_cache_vma(m, (struct vm_area_struct *)v);
    return 0;
}

static int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v); }
static int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v); }

static const struct seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
static const struct seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};

static int pid_maps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_maps_op);
}

static int tid_maps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_tid_maps_op);
}

const struct file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = proc_map_release,
};

const struct file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_maps_open,
    .release = proc_map_release,
};

// ----------------------------------------------------------------- smaps

// Sizes in bytes; the proportional ones in 12-bit fixed point.
struct mem_size_stats {
    unsigned long resident;
    unsigned long shared_clean;
    unsigned long shared_dirty;
    unsigned long private_clean;
    unsigned long private_dirty;
    unsigned long referenced;
    unsigned long anonymous;
    unsigned long anonymous_thp;
    unsigned long shmem_thp;
    unsigned long swap;
    unsigned long shared_hugetlb;
    unsigned long private_hugetlb;
    // Proportional resident size: each page adds PAGE_SIZE << 12 divided among its mappings.
    u64 pss;
    u64 swap_pss;
    // Set by show_smap when unpopulated entries of a private, writable shmem mapping must be
    // looked up in the object's page cache for swapped pages.
    bool check_shmem_swap;
};

#define PSS_SHIFT 12

// Adds one mapped page. A page with a single reference or fewer than two mappings is private and
// adds fully to pss; otherwise it is shared. For example, with 4 KiB pages and 3 mappings, pss
// gets 16777216 / 3 = 5592405, about 1365.33 bytes.
static void smaps_account(struct mem_size_stats *mss, struct page *page, bool young, bool dirty)
{
    mss->resident += PAGE_SIZE;
    if (PageAnon(page))
        mss->anonymous += PAGE_SIZE;
    if (young || PageReferenced(page))
        mss->referenced += PAGE_SIZE;
    // A page counts as dirty if either the page table entry or the page itself is dirty.
    dirty = dirty || PageDirty(page);
    int mapcount = page_mapcount(page);
    // Both clean and dirty pages go to private or shared according to this test; only the dirty
    // state picks between the two counters.
    if (page_count(page) == 1 || mapcount < 2) {
        if (dirty)
            mss->private_dirty += PAGE_SIZE;
        else
            mss->private_clean += PAGE_SIZE;
        mss->pss += (u64)PAGE_SIZE << PSS_SHIFT;
    } else {
        if (dirty)
            mss->shared_dirty += PAGE_SIZE;
        else
            mss->shared_clean += PAGE_SIZE;
        mss->pss += ((u64)PAGE_SIZE << PSS_SHIFT) / (u64)mapcount;
    }
}

// Classifies one entry. Present normal pages are accounted, empty entries matter only for the
// shmem swap check, and anything else is a swap entry.
static void smaps_pte_entry(pte_t *pte, unsigned long addr, struct mm_walk *walk)
{
    struct mem_size_stats *mss = (struct mem_size_stats *)walk->private_data;
    struct vm_area_struct *vma = walk->vma;
    pte_t entry = *pte;
    if (pte_present(entry)) {
        struct page *page = vm_normal_page(vma, addr, entry);
        if (page)
            smaps_account(mss, page, pte_young(entry), pte_dirty(entry));
    } else if (pte_none(entry)) {
        if (!mss->check_shmem_swap)
            return;
        // A page of the object this private mapping never replaced: the
        // object's own swapped-out copy stands in the page cache.
        pgoff_t index = vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
        struct page *page = find_get_entry(vma->file->f_mapping, index);
        if (!page)
            return;
        // An exceptional entry is a swapped-out shmem page and carries no reference. A real page
        // was referenced by find_get_entry and is put back.
        if (radix_tree_exceptional_entry(page))
            mss->swap += PAGE_SIZE;
        else
            put_page(page);
    } else {
        mss->swap += PAGE_SIZE;
        int n = 1;
        // Without swp_swapcount, each swap entry counts as used once, so swap_pss gets the whole
        // page.
        if (swp_swapcount)
            n = swp_swapcount(pte_to_swp_entry(entry));
        else
            call_missing("swp_swapcount: shared swap entries in smaps");
        // For example, an entry used by 2 adds half of PAGE_SIZE << 12 to swap_pss.
        if (n >= 2)
            mss->swap_pss += ((u64)PAGE_SIZE << PSS_SHIFT) / (u64)n;
        else
            mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
    }
}

// Called once per page-table block. It holds page_table_lock while reading the block's entries and
// reschedules afterwards, between blocks.
static int smaps_pte_range(pgd_t *dir, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    struct mm_struct *mm = walk->mm;
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset(dir, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++)
        smaps_pte_entry(pte, addr, walk);
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    return 0;
}

// Handles ranges with no page table inside a private shmem mapping by asking shmem for swap usage
// over those object pages.
static int smaps_pte_hole(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    struct mem_size_stats *mss = (struct mem_size_stats *)walk->private_data;
    struct vm_area_struct *vma = walk->vma;
    if (!vma)
        return 0;
    // For example, a hole from 0x2000 to 0x5000 in a region starting at 0 with file_pgoff 10 asks
    // for pages 12 to 15.
    pgoff_t first = vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    pgoff_t last = vma->file_pgoff + ((end - vma->vm_start) >> PAGE_SHIFT);
    mss->swap += shmem_partial_swap_usage(vma->file->f_mapping, first, last);
    return 0;
}

// Two characters for each bit of a region's flag word, bit 0 first.
static constexpr char mnemonics[32][3] = {
    "rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "um", "pf", "dw", "uw", "lo", "io", "sr",
    "rr", "dc", "de", "??", "ac", "nr", "ht", "??", "ar", "??", "dd", "??", "mm", "hg", "nh", "mg",
};

// Only the low 32 bits of vm_flags are shown, in bit order.
static void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
    seq_puts(m, "VmFlags: ");
    for (unsigned int i = 0; i < 32; i++) {
        if ((vma->vm_flags & (1ul << i)) && mnemonics[i][0])
            seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
    }
    seq_putc(m, '\n');
}

// Walks the region's page tables into a fresh mem_size_stats, then prints the maps line, the sizes
// in kB, and the flags.
static int show_smap(struct seq_file *m, void *v)
{
    struct vm_area_struct *vma = (struct vm_area_struct *)v;
    struct mem_size_stats mss = {};
    struct mm_walk walk = {};
    walk.dir_entry = smaps_pte_range;
    walk.mm = vma->vm_mm;
    walk.private_data = &mss;
    // shmem swap normally comes straight from shmem_swap_usage. A private writable mapping with
    // some swap may have replaced object pages with its own copies, so the walk checks each
    // unpopulated entry and hole instead.
    if (vma->file && shmem_mapping(vma->file->f_mapping)) {
        unsigned long shmem_swapped = shmem_swap_usage(vma);
        if (shmem_swapped && !(vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE)) {
            mss.check_shmem_swap = true;
            walk.hole = smaps_pte_hole;
        } else {
            mss.swap = shmem_swapped;
        }
    }
    // A region with no mm is not walked and shows zero for every measured size.
    if (vma->vm_mm)
        (void)walk_page_vma(vma, &walk);

    show_map_vma(m, vma);
    // pss is in bytes shifted left by 12, so shifting right by 22 gives kB; for example, 8192 <<
    // 12 becomes 8.
    unsigned long pss_kb = (unsigned long)(mss.pss >> (10 + PSS_SHIFT));
    seq_printf(m,
               "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\nShmemPmdMapped: %8lu kB\nShared_Hugetlb: %8lu kB\n"
               "Private_Hugetlb: %7lu kB\nSwap:           %8lu kB\nSwapPss:        %8lu kB\n"
               "KernelPageSize: %8lu kB\nMMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
               (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, pss_kb, mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
               mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.shmem_thp >> 10, mss.shared_hugetlb >> 10,
               mss.private_hugetlb >> 10, mss.swap >> 10, (unsigned long)(mss.swap_pss >> (10 + PSS_SHIFT)),
               PAGE_SIZE >> 10, PAGE_SIZE >> 10, (vma->vm_flags & VM_LOCKED) ? pss_kb : 0ul);
    show_smap_vma_flags(m, vma);
    m_cache_vma(m, vma);
    return 0;
}

static int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v); }
static int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v); }

static const struct seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
static const struct seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_smaps_op);
}

static int tid_smaps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_tid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_smaps_open,
    .release = proc_map_release,
};

const struct file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_smaps_open,
    .release = proc_map_release,
};

// -------------------------------------------------------------- pagemap

#define PM_ENTRY_BYTES 8
// Each read step covers one top-level table's span, so the buffer holds PGDIR_SIZE / PAGE_SIZE
// entries.
#define PAGEMAP_WALK_SIZE PGDIR_SIZE
// Bits 0 to 54 hold the frame number. For a swapped page they hold the swap type in bits 0 to 4
// and the offset above that.
#define PM_PFRAME_MASK ((1ull << 55) - 1)
#define PM_MMAP_EXCLUSIVE (1ull << 56)
#define PM_FILE (1ull << 61)
#define PM_SWAP (1ull << 62)
#define PM_PRESENT (1ull << 63)
// Returned through the walker when the buffer fills; pagemap_read treats it as the end of a step,
// not as an error.
#define PM_END_OF_BUFFER 1

// pos counts the entries filled out of len in buffer, and show_pfn decides whether frame numbers
// are included.
struct pagemapread {
    unsigned int pos, len;
    u64 *buffer;
    bool show_pfn;
};

// Reports a full buffer so the walk stops there and the caller copies the entries out before
// starting the next step.
static int add_to_pagemap(u64 entry, struct pagemapread *pm)
{
    pm->buffer[pm->pos++] = entry;
    return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// Unmapped pages yield zero entries, one per page, so entry i keeps describing virtual page i.
static int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    struct pagemapread *pm = (struct pagemapread *)walk->private_data;
    for (unsigned long addr = start; addr != end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(0, pm);
        if (err)
            return err;
    }
    return 0;
}

// A present page gives its frame (only when show_pfn is set), the present flag, and the
// file-backed and mapped-once flags. A swap entry gives its type and offset with the swap flag,
// and an empty entry gives 0. For example, type 1 at offset 3 gives 1 | 3 << 5 = 97 with bit 62
// set.
static u64 pte_to_pagemap_entry(struct pagemapread *pm, struct vm_area_struct *vma, unsigned long addr,
                                pte_t pte)
{
    u64 frame = 0, flags = 0;
    if (pte_present(pte)) {
        if (pm->show_pfn)
            frame = pte_pfn(pte);
        flags |= PM_PRESENT;
        struct page *page = vm_normal_page(vma, addr, pte);
        if (page) {
            if (!PageAnon(page))
                flags |= PM_FILE;
            if (page_mapcount(page) == 1)
                flags |= PM_MMAP_EXCLUSIVE;
        }
    } else if (!pte_none(pte)) {
        // The type takes the low five bits, so the offset starts at bit 5.
        frame = (u64)__swp_type_pte(pte) | ((u64)__swp_offset_pte(pte) << 5);
        flags |= PM_SWAP;
    }
    return (frame & PM_PFRAME_MASK) | flags;
}

// Called once per page-table block. It stops early with PM_END_OF_BUFFER when the buffer fills,
// and unlocks on either path.
static int pagemap_pmd_range(pgd_t *dir, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    struct pagemapread *pm = (struct pagemapread *)walk->private_data;
    struct mm_struct *mm = walk->mm;
    int err = 0;
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset(dir, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        err = add_to_pagemap(pte_to_pagemap_entry(pm, walk->vma, addr, *pte), pm);
        if (err)
            break;
    }
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    return err;
}

// The file position is the entry index times 8, and entry i describes virtual page i. For example,
// *ppos 0x2000 with 4 KiB pages is entry 1024, address 0x400000. The position and the count must
// be multiples of 8, or the read fails with -EINVAL.
static ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    // A released or user-less address space reads as end of file.
    if (!mm || !mmget_not_zero(mm))
        return 0;
    ssize_t ret = -EINVAL;
    struct pagemapread pm;
    const struct cred *cred = file->f_cred;
    unsigned long src = (unsigned long)*ppos;
    unsigned long svpfn = src / PM_ENTRY_BYTES;
    unsigned long start_vaddr, end_vaddr;
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_mm;
    ret = 0;
    if (!count)
        goto out_mm;
    // The frames are the opener's to see, not whoever reads the descriptor.
    pm.show_pfn = cred->user_ns == &init_user_ns && cap_raised(cred->cap_effective, CAP_SYS_ADMIN);
    // A fresh buffer is allocated for each read and freed at out_free.
    pm.len = PAGEMAP_WALK_SIZE >> PAGE_SHIFT;
    pm.buffer = (u64 *)kmalloc(pm.len * PM_ENTRY_BYTES, GFP_KERNEL);
    ret = -ENOMEM;
    if (!pm.buffer)
        goto out_mm;
    end_vaddr = TASK_SIZE;
    // A position past TASK_SIZE starts at the end, so the loop does not run and 0 is returned.
    start_vaddr = svpfn > (TASK_SIZE >> PAGE_SHIFT) ? end_vaddr : svpfn << PAGE_SHIFT;
    ret = 0;
    while (count && start_vaddr < end_vaddr) {
        pm.pos = 0;
        // Rounds up to the next PGDIR_SIZE boundary. A result that wrapped below start, or that
        // passes TASK_SIZE, is clamped to end_vaddr.
        unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~(PAGEMAP_WALK_SIZE - 1);
        if (end < start_vaddr || end > end_vaddr)
            end = end_vaddr;
        struct mm_walk walk = {};
        walk.dir_entry = pagemap_pmd_range;
        walk.hole = pagemap_pte_hole;
        walk.mm = mm;
        walk.private_data = &pm;
        // mmap_sem covers only the walk; copy_to_user, which may fault, runs after the lock is
        // released.
        down_read(&mm->mmap_sem);
        int err = walk_page_range(start_vaddr, end, &walk);
        up_read(&mm->mmap_sem);
        start_vaddr = end;
        // When count is smaller than this step's output, only count bytes are copied; the position
        // then advances by exactly the bytes returned.
        size_t len = min(count, (size_t)PM_ENTRY_BYTES * pm.pos);
        if (copy_to_user(buf, pm.buffer, len)) {
            ret = -EFAULT;
            goto out_free;
        }
        ret += (ssize_t)len;
        buf += len;
        count -= len;
        // An error other than a full buffer ends the read, returning that error.
        if (err && err != PM_END_OF_BUFFER) {
            ret = err;
            goto out_free;
        }
    }
    *ppos += ret;
out_free:
    kfree(pm.buffer);
out_mm:
    mmput(mm);
    return ret;
}

// Stores the mm from proc_mem_open, which may be null, as the file's data; pagemap_release drops
// its structure reference.
static int pagemap_open(struct inode *inode, struct file *file)
{
    struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    return 0;
}

static int pagemap_release(struct inode *, struct file *file)
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (mm)
        mmdrop(mm);
    return 0;
}

const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
    .release = pagemap_release,
};

// ------------------------------------------------------------ clear_refs

enum clear_refs_types {
    // Values accepted by clear_refs, counting from 1.
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON,
    CLEAR_REFS_MAPPED,
    CLEAR_REFS_SOFT_DIRTY,
    CLEAR_REFS_MM_HIWATER_RSS,
};

// For each present normal page, makes its entry old and clears the page's referenced flag, so a
// later smaps Referenced figure counts only accesses since then.
static int clear_refs_pte_range(pgd_t *dir, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    enum clear_refs_types type = *(enum clear_refs_types *)walk->private_data;
    struct vm_area_struct *vma = walk->vma;
    struct mm_struct *mm = walk->mm;
    if (type == CLEAR_REFS_SOFT_DIRTY)
        return 0;
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset(dir, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        pte_t entry = *pte;
        if (!pte_present(entry))
            continue;
        struct page *page = vm_normal_page(vma, addr, entry);
        if (!page)
            continue;
        // An old entry faults on the next touch, which makes it young again.
        if (pte_young(entry))
            set_pte(pte, pte_mkold(entry));
        ClearPageReferenced(page);
    }
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    return 0;
}

// Returning 1 skips the region. Raw-PFN mappings are always skipped, file mappings for type 2, and
// anonymous mappings for type 3.
static int clear_refs_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
    enum clear_refs_types type = *(enum clear_refs_types *)walk->private_data;
    struct vm_area_struct *vma = walk->vma;
    if (vma->vm_flags & VM_PFNMAP)
        return 1;
    if (type == CLEAR_REFS_ANON && vma->file)
        return 1;
    if (type == CLEAR_REFS_MAPPED && !vma->file)
        return 1;
    return 0;
}

// Accepts a number from 1 to 5, such as "1\n". At most 12 bytes are read and surrounding
// whitespace is stripped. Type 5 resets the resident peak under the write lock. Other types walk
// every region under the read lock and then flush the TLB so no stale young entry outlives the
// aging.
static ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count, loff_t *)
    __no_thread_safety_analysis
{
    char buffer[13] = {};
    // Keeps the last byte zero so the copied text is always terminated.
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strstrip(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    if (itype < CLEAR_REFS_ALL || itype > CLEAR_REFS_MM_HIWATER_RSS)
        return -EINVAL;
    enum clear_refs_types type = (enum clear_refs_types)itype;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm && type == CLEAR_REFS_MM_HIWATER_RSS) {
        // A fatal signal while waiting for the lock makes the write return -EINTR through count.
        if (down_write_killable(&mm->mmap_sem)) {
            count = (size_t)-EINTR;
        } else {
            // The peak is reset to the current resident size: file, anonymous and shmem page
            // counts summed.
            mm->hiwater_rss = (unsigned long)atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
                              (unsigned long)atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
                              (unsigned long)atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
            up_write(&mm->mmap_sem);
        }
    } else if (mm) {
        down_read(&mm->mmap_sem);
        if (mm->mmap) {
            struct mm_walk walk = {};
            walk.dir_entry = clear_refs_pte_range;
            walk.test_vma = clear_refs_test_walk;
            walk.mm = mm;
            walk.private_data = &type;
            (void)walk_page_range(0, mm->highest_end, &walk);
            flush_tlb_mm(mm);
        }
        up_read(&mm->mmap_sem);
    }
    if (mm)
        mmput(mm);
    put_task_struct(task);
    // On success, the whole written count is reported as consumed, even beyond the 12 bytes read.
    return (ssize_t)count;
}

const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

} // extern "C"
