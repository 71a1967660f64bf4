// /proc/kpagecount, /proc/kpageflags and /proc/kpagecgroup: one 64-bit
// value per physical page frame, sampled without locks, for tools that
// study how memory is used.
#include <karvo/bootmem.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/page-flags.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

// Each frame takes one 64-bit value, so byte offset 8 × n holds frame n.
#define KPMSIZE 8
#define KPF_LOCKED 0
#define KPF_ERROR 1
#define KPF_REFERENCED 2
#define KPF_UPTODATE 3
#define KPF_DIRTY 4
#define KPF_LRU 5
#define KPF_ACTIVE 6
#define KPF_SLAB 7
#define KPF_WRITEBACK 8
#define KPF_RECLAIM 9
#define KPF_BUDDY 10
#define KPF_MMAP 11
#define KPF_ANON 12
#define KPF_SWAPCACHE 13
#define KPF_SWAPBACKED 14
#define KPF_COMPOUND_HEAD 15
#define KPF_COMPOUND_TAIL 16
#define KPF_UNEVICTABLE 18
#define KPF_NOPAGE 20
#define KPF_BALLOON 23
#define KPF_ZERO_PAGE 24
#define KPF_RESERVED 32
#define KPF_MLOCKED 33
#define KPF_MAPPEDTODISK 34
#define KPF_PRIVATE 35
#define KPF_PRIVATE_2 36
#define KPF_OWNER_PRIVATE 37
#define KPF_ARCH 38
// A raw mapcount equal to this marks a page held by the balloon, reported as KPF_BALLOON.
#define PAGE_BALLOON_MAPCOUNT_VALUE (-256)

extern "C" {
extern unsigned long max_pfn __weak;
}

namespace {
// With no max_pfn linked the table is empty and every read returns 0.
unsigned long table_pfns(void) { return &max_pfn ? max_pfn : 0; }

// Frames with no struct page come back null; each reader turns that into its own value, such as
// KPF_NOPAGE or 0.
struct page *frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

// One pass over the frames of [*ppos, *ppos + count), each value from `value`.
template <typename F> ssize_t read_frames(char __user *buf, size_t count, loff_t *ppos, F value)
{
    u64 __user *out = (u64 __user *)buf;
    unsigned long pfn = (unsigned long)(*ppos / KPMSIZE);
    ssize_t ret = 0;
    // Reading past the end gives end of file, checked before alignment, so any offset there
    // returns 0.
    if ((u64)*ppos >= (u64)table_pfns() * KPMSIZE)
        return 0;
    if ((*ppos & (KPMSIZE - 1)) || (count & (KPMSIZE - 1)))
        return -EINVAL;
    // A request running past the last frame is cut short: with 4 frames and *ppos 16, a count of
    // 24 becomes 16, two values.
    if (count > (size_t)((table_pfns() - pfn) * KPMSIZE))
        count = (table_pfns() - pfn) * KPMSIZE;
    while (count > 0) {
        u64 v = value(frame_page(pfn), pfn);
        // On a fault the return is -EFAULT, yet *ppos still advances by the bytes copied before
        // it.
        if (copy_to_user(out, &v, sizeof(v))) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out++;
        count -= KPMSIZE;
        // Yields between frames, since one read may cover every frame of memory.
        cond_resched();
    }
    *ppos += (loff_t)((char __user *)out - buf);
    if (!ret)
        ret = (char __user *)out - buf;
    return ret;
}

} // namespace

extern "C" {
extern unsigned long zero_page_mask __weak;
int __page_mapcount(struct page *page);
bool page_mapped(struct page *page);
unsigned long page_cgroup_ino(struct page *page) __weak;

// Only absolute and relative positions, unbounded, as for the memory files.
static loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    // The offset is stored with no range check; SEEK_END and any other whence give -EINVAL.
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

static ssize_t kpagecount_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    return read_frames(buf, count, ppos, [](struct page *page, unsigned long) -> u64 {
        // Slab is judged on the head, so tail pages of a slab also report 0.
        if (!page || PageSlab(compound_head(page)))
            return 0;
        if (PageCompound(page))
            return (u64)__page_mapcount(page);
        return (u64)(page_mapcount_value(page) + 1);
    });
}

static bool is_free_buddy_page(struct page *page)
{
    unsigned long pfn = page_to_pfn(page);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        // Rounds the frame down to a 2^order boundary: for pfn 13 and order 2 the head is pfn 12,
        // and a free block there of order 2 or more spans frames 12 to 15, covering 13.
        struct page *head = page - (pfn & ((1ul << order) - 1));
        if (PageBuddy(head) && page_private(head) >= order)
            return true;
    }
    return false;
}

static u64 kpf_copy_bit(u64 flags, int ubit, int kbit) { return ((flags >> kbit) & 1) << ubit; }

u64 stable_page_flags(struct page *page)
{
    if (!page)
        return 1ull << KPF_NOPAGE;
    u64 k = page->flags;
    u64 u = 0;
    struct page *head = compound_head(page);
    if (page_mapped(page) && !PageSlab(head))
        u |= 1ull << KPF_MMAP;
    if ((unsigned long)head->mapping & PAGE_MAPPING_ANON)
        u |= 1ull << KPF_ANON;
    if (PageHead(page))
        u |= 1ull << KPF_COMPOUND_HEAD;
    if (PageTail(page))
        u |= 1ull << KPF_COMPOUND_TAIL;
    // A page inside a free block, not its head, has no buddy mark of its own; a zero reference
    // count sends it to the block search.
    if (PageBuddy(page) || (page_ref_count(page) == 0 && is_free_buddy_page(page)))
        u |= 1ull << KPF_BUDDY;
    if (page_mapcount_value(page) == PAGE_BALLOON_MAPCOUNT_VALUE)
        u |= 1ull << KPF_BALLOON;
    // The unsigned subtraction wraps for frames below zero_pfn, so only frames from zero_pfn
    // through zero_page_mask / PAGE_SIZE more pass.
    if (&zero_page_mask && page_to_pfn(page) - zero_pfn <= zero_page_mask / PAGE_SIZE)
        u |= 1ull << KPF_ZERO_PAGE;
    if (PageSlab(page) || (PageTail(page) && PageSlab(head)))
        u |= 1ull << KPF_SLAB;
    u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
    u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
    u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
    u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
    u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
    u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
    u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
    u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
    u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
    // The owner-private bit reads as swap cache only on a swap-backed head.
    if (PageSwapBacked(head) && (k & (1ul << PG_owner_priv_1)))
        u |= 1ull << KPF_SWAPCACHE;
    u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
    u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
    u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
    u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
    u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
    u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
    u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
    u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
    u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
    return u;
}

static ssize_t kpageflags_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    return read_frames(buf, count, ppos, [](struct page *page, unsigned long) { return stable_page_flags(page); });
}

// Without memory control groups no page is charged to one.
static ssize_t kpagecgroup_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    // Reports 0 when the frame has no page or page_cgroup_ino is not linked.
    return read_frames(buf, count, ppos, [](struct page *page, unsigned long) -> u64 {
        return page && page_cgroup_ino ? (u64)page_cgroup_ino(page) : 0;
    });
}

const struct file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

const struct file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

const struct file_operations proc_kpagecgroup_operations = {
    .llseek = mem_lseek,
    .read = kpagecgroup_read,
};

static int __init proc_page_init(void)
{
    // Mode S_IRUSR leaves the three files readable by their owner only; a null parent puts them at
    // the procfs root.
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    proc_create("kpagecgroup", S_IRUSR, nullptr, &proc_kpagecgroup_operations);
    return 0;
}
fs_initcall(proc_page_init);

} // extern "C"
