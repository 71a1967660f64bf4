// The mapped regions of an address space: the address-ordered list, the
// red-black tree whose nodes carry the largest free gap of their subtree,
// the per-thread lookup cache, merging, splitting and boundary moves; the
// free-range searches; and the calls that map and unmap memory, move the
// program break, grow stacks and tear an address space down.
//
// Everything that changes regions runs with mmap_sem held for writing; a
// stack that grows from a fault holds it only for reading and serialises on
// its anon_vma lock and the table lock.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/interval_tree.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/rbtree_augmented.h>
#include <karvo/resource.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "internal.h"
#include "mm_regions.h"

#define READ_IMPLIES_EXEC 0x0400000u

extern "C" {
extern struct kmem_cache *vm_area_cachep;
// Upper bound on the number of regions in one address space. split_vma and do_munmap refuse with
// -ENOMEM once map_count has reached it, while do_mmap and do_brk refuse only once it has been
// exceeded.
int sysctl_max_map_count = 65530;
// When set, may_expand_vm lets a data mapping grow past RLIMIT_DATA instead of warning once and
// failing.
bool ignore_rlimit_data;
}

// ------------------------------------------------------------ small helpers
namespace {

unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

unsigned long rlimit_cur(unsigned int limit)
{
    // With no current task or no signal struct there is no limit to apply, so RLIM_INFINITY lets
    // every check pass. READ_ONCE because another thread may change the limit while this reads it.
    struct task_struct *t = current;
    if (!t || !t->signal)
        return RLIM_INFINITY;
    return READ_ONCE(t->signal->rlim[limit].rlim_cur);
}

unsigned long rlimit_max(unsigned int limit)
{
    // Hard-limit twin of rlimit_cur; may_expand_vm consults it only when the soft data limit is
    // zero.
    struct task_struct *t = current;
    if (!t || !t->signal)
        return RLIM_INFINITY;
    return READ_ONCE(t->signal->rlim[limit].rlim_max);
}

bool may_lock_beyond_limit(void)
{
    return capable(CAP_IPC_LOCK);
}

// Executable text means exec set with write and grows-down clear. vm_stat_account tests the three
// classifiers in the order exec, stack, data, so a region counts in at most one of exec_vm,
// stack_vm and data_vm.
bool is_exec_mapping(unsigned long flags)
{
    return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC;
}

bool is_stack_mapping(unsigned long flags)
{
    return flags & VM_GROWSDOWN;
}

bool is_data_mapping(unsigned long flags)
{
    // Private, writable and not a stack: the only kind charged to data_vm and checked against
    // RLIMIT_DATA. VM_READ|VM_WRITE qualifies, VM_WRITE|VM_SHARED does not.
    return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE;
}

bool accountable_mapping(unsigned long vm_flags)
{
    // Commit accounting applies only to private writable regions without VM_NORESERVE; shared or
    // noreserve regions are never charged here.
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

struct vm_area_struct *vma_alloc_zeroed(void)
{
    // The chain list is made empty so list walks and unlink_anon_vmas see a valid empty list on a
    // new region; nullptr on allocation failure.
    struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
    if (vma)
        INIT_LIST_HEAD(&vma->anon_chain_list);
    return vma;
}

void vma_free(struct vm_area_struct *vma)
{
    kmem_cache_free(vm_area_cachep, vma);
}

// ------------------------------------------------------- the region cache
bool vmacache_valid_mm(struct mm_struct *mm)
{
    // The cache belongs to the running thread, so it is usable only when the lookup is for that
    // thread's own mm and the thread is not a kernel thread.
    return current && current->mm == mm && !(current->flags & PF_KTHREAD);
}

bool vmacache_valid(struct mm_struct *mm)
{
    if (!vmacache_valid_mm(mm))
        return false;
    struct task_struct *t = current;
    // A thread's slots are trusted only while its seqnum equals the mm's. On mismatch the thread
    // adopts the new number and clears every slot, so a pointer to a region removed since then is
    // never returned.
    if (mm->vmacache_seqnum != t->vmacache_seqnum) {
        t->vmacache_seqnum = mm->vmacache_seqnum;
        memset(t->vmacache, 0, sizeof(t->vmacache));
        return false;
    }
    return true;
}

unsigned int vmacache_hash(unsigned long addr)
{
    // Slot from the low two bits of the page number: pages 5 and 9 both use slot 1, while
    // neighbouring pages 5 and 6 use different slots.
    return (addr >> PAGE_SHIFT) & 3;
}

// ------------------------------------------------------------ the gap tree
unsigned long vma_own_gap(struct vm_area_struct *vma)
{
    // Free space directly below the region: from the previous region's end, or from address 0 for
    // the lowest region.
    return vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
}

unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
    // Largest own gap anywhere in this node's subtree, which lets the free-range searches skip
    // whole subtrees. Own gap 0x2000, left 0x8000 and right 0x1000 give 0x8000.
    unsigned long max = vma_own_gap(vma);
    if (vma->vm_rb.left) {
        unsigned long g = rb_entry(vma->vm_rb.left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    if (vma->vm_rb.right) {
        unsigned long g = rb_entry(vma->vm_rb.right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    return max;
}

// Generates the propagate, copy and rotate callbacks that keep rb_subtree_gap right while nodes
// are inserted, erased and rotated.
RB_DECLARE_CALLBACKS(static, vma_gap_callbacks, struct vm_area_struct, vm_rb, unsigned long, rb_subtree_gap,
                     vma_compute_subtree_gap);

void vma_gap_update(struct vm_area_struct *vma)
{
    // Recomputes this node and walks towards the root while values change. Needed whenever a
    // region's start or its predecessor's end moves, since either changes its own gap.
    vma_gap_callbacks_propagate(&vma->vm_rb, nullptr);
}

void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

// ------------------------------------------------------- the file's tree
void __remove_shared_vm_struct(struct vm_area_struct *vma, struct address_space *mapping)
{
    // Undoes __vma_link_file: the VM_SHARED test must see the same flags as at link time, or
    // m_writable_maps drifts. The caller holds i_mmap_rwsem for writing.
    if (vma->vm_flags & VM_SHARED)
        atomic_dec(&mapping->m_writable_maps);
    vma_interval_tree_remove(vma, &mapping->m_vma_tree);
}

void __vma_link_file(struct vm_area_struct *vma)
{
    struct address_space *mapping = vma_file_mapping(vma);
    // Anonymous regions have no mapping and are skipped.
    if (!mapping)
        return;
    if (vma->vm_flags & VM_SHARED)
        atomic_inc(&mapping->m_writable_maps);
    vma_interval_tree_insert(vma, &mapping->m_vma_tree);
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent)
{
    struct vm_area_struct *next;
    // With no prev the region becomes the list head, and its successor is the tree parent:
    // find_vma_links only went left to reach this slot, so the parent is the lowest region above,
    // or nullptr in an empty tree.
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        mm->mmap = vma;
        next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                struct rb_node **rb_link, struct rb_node *rb_parent)
{
    // The list goes first because __vma_link_rb reads vm_next to refresh the successor's gap.
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Takes the region out of list and tree; the caller frees it.
void __vma_unlink_prev(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
    struct vm_area_struct *next = vma->vm_next;
    // The successor's own gap is left stale here; callers refresh it with vma_gap_update
    // afterwards.
    vma_rb_erase(vma, &mm->region_tree);
    if (prev)
        prev->vm_next = next;
    else
        mm->mmap = next;
    if (next)
        next->vm_prev = prev;
    // The removed region may sit in threads' caches; bumping the seqnum makes every cache drop it
    // before the caller frees it.
    vmacache_invalidate(mm);
}

// Pages of existing regions that [addr, end) would replace.
unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
    struct vm_area_struct *vma = find_vma_intersection(mm, addr, end);
    if (!vma)
        return 0;
    // Sums the overlap with each region that touches the range. With 4 KiB pages, range
    // 0x1000..0x5000 over regions 0x0..0x2000 and 0x3000..0x9000 gives 1 + 2 = 3 pages.
    unsigned long nr = (min(end, vma->vm_end) - max(addr, vma->vm_start)) >> PAGE_SHIFT;
    // Later regions start at or above addr, so only their end needs clamping.
    for (vma = vma->vm_next; vma && vma->vm_start < end; vma = vma->vm_next)
        nr += (min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
    return nr;
}

} // namespace

extern "C" {

// --------------------------------------------------------- the region cache
void vmacache_flush_all(struct mm_struct *mm)
{
    // One user: only this thread's cache can hold the address space's
    // regions, and it notices the new number by itself.
    if (atomic_read(&mm->mm_users) == 1)
        return;
    // Reached after the seqnum wrapped to zero, when an old cache could match again. Every thread
    // of every process that uses this mm has its slots cleared.
    struct task_struct *g, *p;
    for_each_process(g) {
        for_each_thread(g, p) {
            if (p->mm == mm)
                memset(p->vmacache, 0, sizeof(p->vmacache));
        }
    }
}

void vmacache_invalidate(struct mm_struct *mm)
{
    // Every change to the set of regions bumps the number; per-thread caches then notice the
    // mismatch lazily in vmacache_valid.
    mm->vmacache_seqnum++;
    if (unlikely(mm->vmacache_seqnum == 0))
        vmacache_flush_all(mm);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
    // Stores into the slot for addr only when the cache is this thread's own for that mm.
    if (vmacache_valid_mm(newvma->vm_mm))
        current->vmacache[vmacache_hash(addr)] = newvma;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
    if (!vmacache_valid(mm))
        return nullptr;
    // Scans all slots, not only the hashed one, because a region covers many pages and may have
    // been cached under another address.
    for (struct vm_area_struct *vma : current->vmacache) {
        if (!vma)
            continue;
        // A slot pointing into another mm means the cache is out of step. The scan stops and the
        // caller falls back to the tree.
        if (WARN_ON_ONCE(vma->vm_mm != mm))
            break;
        if (vma->vm_start <= addr && vma->vm_end > addr)
            return vma;
    }
    return nullptr;
}

// ------------------------------------------------------------------ lookup
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    // Returns the lowest region whose end lies above addr: the one containing addr, or else the
    // next one above it. Returns nullptr when addr lies above every region.
    struct vm_area_struct *vma = vmacache_find(mm, addr);
    if (likely(vma))
        return vma;
    struct rb_node *rb = mm->region_tree.node;
    while (rb) {
        struct vm_area_struct *tmp = rb_entry(rb, struct vm_area_struct, vm_rb);
        // A region ending above addr is a candidate; unless it already contains addr, go left for
        // a lower one. With regions 0x1000..0x2000 and 0x5000..0x6000 and addr 0x3000, the 0x5000
        // region is remembered, the other ends at or below addr, and 0x5000 is returned.
        if (tmp->vm_end > addr) {
            vma = tmp;
            if (tmp->vm_start <= addr)
                break;
            rb = rb->left;
        } else {
            rb = rb->right;
        }
    }
    // A region merely above addr is cached too; vmacache_find returns it only for addresses it
    // contains.
    if (vma)
        vmacache_update(addr, vma);
    return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        // With addr above every region, the predecessor is the highest region, found by following
        // right links to the last node.
        struct rb_node *rb = mm->region_tree.node;
        *pprev = nullptr;
        while (rb) {
            *pprev = rb_entry(rb, struct vm_area_struct, vm_rb);
            rb = rb->right;
        }
    }
    return vma;
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    struct vm_area_struct *vma = find_vma(mm, start);
    // [start, end) is half-open, so a region beginning exactly at end does not intersect.
    if (vma && end <= vma->vm_start)
        vma = nullptr;
    return vma;
}

// The slot of [addr, end) in the tree, or -ENOMEM when a region overlaps.
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent)
{
    // Descends as an insertion would, remembering the last node passed on its right as the
    // predecessor. A node ending above addr and starting below end overlaps. Region 0x3000..0x4000
    // against range 0x2000..0x3000 does not overlap, because 0x3000 is not below 0x3000.
    struct rb_node **link = &mm->region_tree.node, *parent = nullptr, *rb_prev = nullptr;
    while (*link) {
        parent = *link;
        struct vm_area_struct *tmp = rb_entry(parent, struct vm_area_struct, vm_rb);
        if (tmp->vm_end > addr) {
            if (tmp->vm_start < end)
                return -ENOMEM;
            link = &parent->left;
        } else {
            rb_prev = parent;
            link = &parent->right;
        }
    }
    *pprev = rb_prev ? rb_entry(rb_prev, struct vm_area_struct, vm_rb) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

// ----------------------------------------------------------------- linking
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent)
{
    // The new region becomes vm_next's predecessor, shrinking that region's own gap; with no
    // successor it is the highest region and sets highest_end. The list must already be linked for
    // vm_next to be right.
    if (vma->vm_next)
        vma_gap_update(vma->vm_next);
    else
        mm->highest_end = vma->vm_end;
    rb_link_node(&vma->vm_rb, rb_parent, rb_link);
    // Zeroed so propagate computes the value from the own gap alone before the insert rebalances.
    vma->rb_subtree_gap = 0;
    vma_gap_update(vma);
    vma_rb_insert(vma, &mm->region_tree);
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent) __no_thread_safety_analysis
{
    // File regions enter the file's interval tree under i_mmap_rwsem in the same step as list and
    // tree; map_count counts every linked region.
    struct address_space *mapping = vma_file_mapping(vma);
    if (mapping)
        down_write(&mapping->i_mmap_rwsem);
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    __vma_link_file(vma);
    if (mapping)
        up_write(&mapping->i_mmap_rwsem);
    mm->map_count++;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;
    // Overlap and a refused commit check for VM_ACCOUNT regions both fail with -ENOMEM before
    // anything is linked.
    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, (long)vma_pages(vma), cap_vm_enough_memory(mm, (long)vma_pages(vma))))
        return -ENOMEM;
    // A region without ops is treated as anonymous: it must not have an anon_vma yet, and its
    // offset becomes its start page number, the rule do_mmap and do_brk use for private anonymous
    // memory.
    if (!vma->ops) {
        BUG_ON(vma->anon_vma);
        vma->file_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

void unlink_file_vma(struct vm_area_struct *vma) __no_thread_safety_analysis
{
    // Anonymous regions have no file tree to leave.
    struct address_space *mapping = vma_file_mapping(vma);
    if (!mapping)
        return;
    down_write(&mapping->i_mmap_rwsem);
    __remove_shared_vm_struct(vma, mapping);
    up_write(&mapping->i_mmap_rwsem);
}

// --------------------------------------------------------- moving borders
int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 struct vm_area_struct *insert, struct vm_area_struct *expand) __no_thread_safety_analysis
{
    // Moves vma to [start, end) with offset pgoff and fixes its neighbour. insert is a new region
    // to link when splitting; expand names the region that should survive a merge. Anon and file
    // interval trees are emptied of the moving ranges, edited, then refilled under their locks.
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *next = vma->vm_next, *orig_vma = vma;
    struct address_space *mapping = nullptr;
    struct rb_root *root = nullptr;
    struct anon_vma *anon_vma = nullptr;
    struct file *file = vma->file;
    bool start_changed = false, end_changed = false;
    long adjust_next = 0;
    int remove_next = 0;

    // Without insert the edit may touch next in three ways: cover all of it (remove it), reach
    // into it (move its start up), or pull vma's end back (grow next down). exporter is the region
    // giving up pages, importer the one receiving them.
    if (next && !insert) {
        struct vm_area_struct *exporter = nullptr, *importer = nullptr;
        if (end >= next->vm_end) {
            // The next region goes; in case 8 the roles swap.
            if (next == expand) {
                VM_BUG_ON(end != next->vm_end);
                // Case 8: next survives and absorbs vma. After the swap vma names the survivor and
                // next the region that goes.
                remove_next = 3;
                swap(vma, next);
                exporter = next;
                importer = vma;
            } else {
                // 1 when end meets next's end, 2 when it runs past into the region after. end is
                // clamped so this pass removes only next and the second pass takes the other; next
                // 0x3000..0x5000 with end 0x8000 gives remove_next 2 and end 0x5000.
                remove_next = 1 + (end > next->vm_end);
                if (remove_next == 2)
                    end = next->vm_end;
                exporter = next;
                importer = vma;
                // With next lacking an anon_vma, the second region to be removed is the one whose
                // anon_vma must carry over.
                if (remove_next == 2 && !next->anon_vma)
                    exporter = next->vm_next;
            }
        } else if (end > next->vm_start) {
            // Positive: next's start moves up into vma. With 4 KiB pages, next at 0x5000 and end
            // 0x7000 give 2.
            adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end) {
            // Negative: vma gives its top pages to next, which grows down by that many pages.
            adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
            exporter = vma;
            importer = next;
        }
        // The importer needs the exporter's anon_vma before pages change hands. This is the only
        // failure point, and nothing has changed yet, so an error leaves both regions intact.
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            importer->anon_vma = exporter->anon_vma;
            int error = anon_vma_clone(importer, exporter);
            if (error)
                return error;
        }
    }
// The second pass of a remove_next == 2 merge re-enters here with the region after the first
// removed one as next.
again:
    if (file) {
        mapping = vma_file_mapping(vma);
        root = &mapping->m_vma_tree;
        down_write(&mapping->i_mmap_rwsem);
        if (insert)
            __vma_link_file(insert);
    }

    // One anon_vma lock covers both regions; when vma has none but pages move with next, next's is
    // taken.
    anon_vma = vma->anon_vma;
    if (!anon_vma && adjust_next)
        anon_vma = next->anon_vma;
    struct anon_vma_chain *avc;
    // The interval trees are keyed by ranges, so chains leave them before any border moves and
    // return after.
    if (anon_vma) {
        anon_vma_lock_write(anon_vma);
        list_for_each_entry(avc, &vma->anon_chain_list, same_vma)
            anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
        if (adjust_next)
            list_for_each_entry(avc, &next->anon_chain_list, same_vma)
                anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
    }

    // The file tree is keyed by page offsets, which change below, so both regions leave it first.
    if (root) {
        vma_interval_tree_remove(vma, root);
        if (adjust_next)
            vma_interval_tree_remove(next, root);
    }

    if (start != vma->vm_start) {
        vma->vm_start = start;
        start_changed = true;
    }
    if (end != vma->vm_end) {
        vma->vm_end = end;
        end_changed = true;
    }
    vma->file_pgoff = pgoff;
    if (adjust_next) {
        // With 4 KiB pages, adjust_next of -2 lowers next's start by 0x2000 and its offset by 2,
        // so each address still maps to the same file page.
        next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
        next->file_pgoff += (unsigned long)adjust_next;
    }

    if (root) {
        if (adjust_next)
            vma_interval_tree_insert(next, root);
        vma_interval_tree_insert(vma, root);
    }

    if (remove_next) {
        // next is the region that disappears (vma in case 8, after the swap).
        if (remove_next != 3)
            __vma_unlink_prev(mm, next, vma);
        else
            __vma_unlink_prev(mm, next, next->vm_prev);
        if (file)
            __remove_shared_vm_struct(next, mapping);
    } else if (insert) {
        struct vm_area_struct *prev;
        struct rb_node **rb_link, *rb_parent;
        // vma was already shrunk, so the new piece cannot overlap anything; a failure here is a
        // bug.
        if (find_vma_links(mm, insert->vm_start, insert->vm_end, &prev, &rb_link, &rb_parent))
            BUG();
        __vma_link(mm, insert, prev, rb_link, rb_parent);
        mm->map_count++;
    } else {
        // A moved start changes vma's own gap; a moved end changes next's gap, or highest_end when
        // vma is last. With adjust_next both sides of the shared border moved together, leaving
        // next's own gap unchanged.
        if (start_changed)
            vma_gap_update(vma);
        if (end_changed) {
            if (!next)
                mm->highest_end = vma->vm_end;
            else if (!adjust_next)
                vma_gap_update(next);
        }
    }

    // Chains return under the new ranges, then the locks are released in reverse order of taking.
    if (anon_vma) {
        list_for_each_entry(avc, &vma->anon_chain_list, same_vma)
            anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
        if (adjust_next)
            list_for_each_entry(avc, &next->anon_chain_list, same_vma)
                anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
        anon_vma_unlock_write(anon_vma);
    }
    if (mapping)
        up_write(&mapping->i_mmap_rwsem);

    // After the locks are dropped: release the file reference, fold next's anon_vma into the
    // survivor and free next. next then becomes the region after vma, or in case 8 the survivor
    // itself.
    if (remove_next) {
        if (file)
            vma_file_put(next);
        if (next->anon_vma)
            anon_vma_merge_into(vma, next);
        mm->map_count--;
        vma_free(next);
        if (remove_next != 3)
            next = vma->vm_next;
        else
            next = vma;
        if (remove_next == 2) {
            // The range also swallowed the region after next.
            remove_next = 1;
            // The second pass grows vma over the region that followed the one just removed.
            end = next->vm_end;
            goto again;
        }
        // The region after the removed one gets its own gap refreshed; with none, highest_end must
        // already equal vma's end.
        if (next)
            vma_gap_update(next);
        else
            VM_WARN_ON(mm->highest_end != vma->vm_end);
    }
    (void)orig_vma;
    return 0;
}

// ----------------------------------------------------------------- merging
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff)
{
    // Extends prev and/or next so [addr, end) becomes part of an existing region. Returns the
    // grown region, or nullptr when no merge applies or __vma_adjust failed.
    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    struct vm_area_struct *area, *next;
    int err;

    // VM_SPECIAL regions never merge.
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    next = prev ? prev->vm_next : mm->mmap;
    // area is the first region after prev. When it ends exactly at end, the right-hand merge
    // partner is the region after it.
    area = next;
    if (area && area->vm_end == end)
        next = next->vm_next;

    // prev must end at addr and continue with these flags, file and offset. If next also starts at
    // end and accepts, and the two anon_vmas are compatible, all three become prev.
    if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
        if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
            // Cases 1 and 6.
            err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->file_pgoff, nullptr, prev);
        } else {
            // Cases 2, 5 and 7.
            err = __vma_adjust(prev, prev->vm_start, end, prev->file_pgoff, nullptr, prev);
        }
        return err ? nullptr : prev;
    }

    // next must begin where the range ends and carry the continuing offset: pgoff 10 with pglen 4
    // needs next at file page 14.
    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
        // prev reaching past addr means the range is prev's tail; prev shrinks to addr and next
        // grows down over those pages.
        if (prev && addr < prev->vm_end) {
            // Case 4: the range is the tail of prev.
            err = __vma_adjust(prev, prev->vm_start, addr, prev->file_pgoff, nullptr, nullptr);
        } else {
            // Cases 3 and 8.
            err = __vma_adjust(area, addr, next->vm_end, next->file_pgoff - pglen, nullptr, next);
            // The surviving region is next, which grew down to addr.
            area = next;
        }
        return err ? nullptr : area;
    }
    return nullptr;
}

// A neighbour's anon_vma the region may share: adjacent, the same file and
// offsets that continue, flags equal but for the access bits.
struct vm_area_struct *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
    // A neighbour qualifies only when its chain list has exactly one entry. next is tried before
    // prev.
    struct vm_area_struct *near = vma->vm_next;
    if (near && anon_vma_compatible(vma, near) && near->anon_vma &&
        list_is_singular(&near->anon_chain_list))
        return near;
    near = vma->vm_prev;
    if (near && anon_vma_compatible(near, vma) && near->anon_vma &&
        list_is_singular(&near->anon_chain_list))
        return near;
    return nullptr;
}

// --------------------------------------------------------------- splitting
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    // new_below makes the copy the lower part [start, addr) and leaves vma as [addr, end);
    // otherwise the copy is the upper part. The copy starts as a clone of every field, then gets
    // its own chain list, anon links, file reference and open call.
    struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!n)
        return -ENOMEM;
    *n = *vma;
    INIT_LIST_HEAD(&n->anon_chain_list);
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        // The upper piece's offset advances by the pages cut off: with 4 KiB pages and offset 7,
        // splitting 0x1000..0x5000 at 0x3000 gives the new region offset 9.
        n->file_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }
    int err = anon_vma_clone(n, vma);
    // Only the copy exists at this point, so freeing it undoes everything.
    if (err) {
        vma_free(n);
        return err;
    }
    if (n->file)
        vma_file_get(n);
    if (n->ops && n->ops->open)
        n->ops->open(n);

    // vma keeps the other half; for new_below its start and offset move up by the copy's length.
    // __vma_adjust links the copy.
    if (new_below)
        err = __vma_adjust(vma, addr, vma->vm_end, vma->file_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n,
                           nullptr);
    else
        err = __vma_adjust(vma, vma->vm_start, addr, vma->file_pgoff, n, nullptr);
    if (!err)
        return 0;

    // Undoes the copy's setup in reverse order after __vma_adjust fails.
    if (n->ops && n->ops->close)
        n->ops->close(n);
    if (n->file)
        vma_file_put(n);
    unlink_anon_vmas(n);
    vma_free(n);
    return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    // A split adds one region, so a full address space refuses it.
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// --------------------------------------------------------- free-gap search
unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
    // Lowest address in [low_limit, high_limit) with room for length bytes at the requested
    // alignment, searching gaps in address order and then the space above highest_end. Failure
    // comes back as -ENOMEM cast to an address.
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned long length, low_limit, high_limit, gap_start, gap_end;

    // Padding the length by the mask ensures any gap this long holds an aligned start; 0x3000 with
    // mask 0xfff becomes 0x3fff. The limits are narrowed so gap_start <= high_limit and gap_end >=
    // low_limit mean the padded piece fits.
    length = info->length + info->align_mask;
    if (length < info->length)
        return (unsigned long)-ENOMEM;
    if (info->high_limit < length)
        return (unsigned long)-ENOMEM;
    high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return (unsigned long)-ENOMEM;
    low_limit = info->low_limit + length;

    if (RB_EMPTY_ROOT(&mm->region_tree))
        goto check_highest;
    vma = rb_entry(mm->region_tree.node, struct vm_area_struct, vm_rb);
    // The root's value is the largest gap anywhere; if that is too small, only the space above the
    // last region can work.
    if (vma->rb_subtree_gap < length)
        goto check_highest;

    for (;;) {
        gap_end = vma->vm_start;
        // Lower addresses win: descend left while this gap ends high enough and the left subtree
        // holds a big enough gap.
        if (gap_end >= low_limit && vma->vm_rb.left) {
            struct vm_area_struct *left = rb_entry(vma->vm_rb.left, struct vm_area_struct, vm_rb);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
    check_current:
        // Gaps are visited in increasing order, so once one begins above high_limit every later
        // one does too.
        if (gap_start > high_limit)
            return (unsigned long)-ENOMEM;
        if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
            goto found;
        // Next come higher gaps in the right subtree; failing that, climb to the first ancestor
        // reached from its left side, whose own gap lies just above the finished subtree.
        if (vma->vm_rb.right) {
            struct vm_area_struct *right = rb_entry(vma->vm_rb.right, struct vm_area_struct, vm_rb);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                goto check_highest;
            vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
            if (prev == vma->vm_rb.left) {
                // An ancestor reached from the left has a left subtree, hence a predecessor, so
                // vm_prev is non-null here.
                gap_start = vma->vm_prev->vm_end;
                gap_end = vma->vm_start;
                goto check_current;
            }
        }
    }

check_highest:
    // Space above the highest region reaches to the top of the address space.
    gap_start = mm->highest_end;
    gap_end = ~0ul;
    if (gap_start > high_limit)
        return (unsigned long)-ENOMEM;

found:
    // Raises the start to the low limit, then up to the next address congruent to align_offset
    // modulo mask+1. gap_start 0x5400 with mask 0xfff and offset 0 gains 0xc00, giving 0x6000.
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

// Mirror of unmapped_area: the highest fitting address below high_limit. The space above
// highest_end is tried first, then gaps from high to low.
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned long length, low_limit, high_limit, gap_start, gap_end;

    length = info->length + info->align_mask;
    if (length < info->length)
        return (unsigned long)-ENOMEM;
    gap_end = info->high_limit;
    if (gap_end < length)
        return (unsigned long)-ENOMEM;
    high_limit = gap_end - length;
    if (info->low_limit > high_limit)
        return (unsigned long)-ENOMEM;
    low_limit = info->low_limit + length;

    // If the space above the last region starts low enough, the piece goes at the top, just below
    // high_limit.
    gap_start = mm->highest_end;
    if (gap_start <= high_limit)
        goto found_highest;

    if (RB_EMPTY_ROOT(&mm->region_tree))
        return (unsigned long)-ENOMEM;
    vma = rb_entry(mm->region_tree.node, struct vm_area_struct, vm_rb);
    if (vma->rb_subtree_gap < length)
        return (unsigned long)-ENOMEM;

    for (;;) {
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
        // Higher addresses win: descend right first.
        if (gap_start <= high_limit && vma->vm_rb.right) {
            struct vm_area_struct *right = rb_entry(vma->vm_rb.right, struct vm_area_struct, vm_rb);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
    check_current:
        gap_end = vma->vm_start;
        // Walking downwards, once a gap ends below low_limit every remaining gap does too.
        if (gap_end < low_limit)
            return (unsigned long)-ENOMEM;
        if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
            goto found;
        if (vma->vm_rb.left) {
            struct vm_area_struct *left = rb_entry(vma->vm_rb.left, struct vm_area_struct, vm_rb);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                return (unsigned long)-ENOMEM;
            vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
            if (prev == vma->vm_rb.right) {
                // Coming up from the right makes this node's own gap the next one in descending
                // order.
                gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
                goto check_current;
            }
        }
    }

found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    // The piece is placed at the top of the gap and rounded down to the alignment. gap_end 0x9000
    // with length 0x2000, mask 0xfff and offset 0 gives 0x7000.
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    if (len > TASK_SIZE)
        return (unsigned long)-ENOMEM;
    // The mm's default chooser is replaced by the file's own when it has one, or by the shmem
    // chooser for shared anonymous memory. Every result is then checked against TASK_SIZE, page
    // alignment and the capability address check.
    unsigned long (*chooser)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
        current->mm->get_unmapped_area;
    if (file) {
        if (auto fc = file_area_chooser(file))
            chooser = fc;
    } else if (flags & MAP_SHARED) {
        // Shared anonymous memory starts at offset 0 of its object, so the caller's pgoff plays no
        // part in placement.
        pgoff = 0;
        if (shmem_get_unmapped_area)
            chooser = shmem_get_unmapped_area;
    }
    addr = chooser(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    // Written as a subtraction so it cannot overflow; len <= TASK_SIZE was checked above.
    if (addr > TASK_SIZE - len)
        return (unsigned long)-ENOMEM;
    if (offset_in_page(addr))
        return (unsigned long)-EINVAL;
    int error = cap_mmap_addr(addr);
    return error ? (unsigned long)error : addr;
}

// ------------------------------------------------------------- protections
pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
    // The four bits read, write, exec and shared index protection_map directly.
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
    pgprot_t prot = vm_get_page_prot(vm_flags);
    // An uncached cache mode in the old protection survives recomputation from the flags.
    if ((oldprot & _CACHE_MASK) == _CACHE_UNCACHED)
        prot = (prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
    return prot;
}

int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
    unsigned long vm_flags = vma->vm_flags;
    // Only shared writable regions can need write notification.
    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return 0;
    // Ops with page_mkwrite or frame_mkwrite always get notification.
    if (vma->ops && (vma->ops->page_mkwrite || vma->ops->frame_mkwrite))
        return 1;
    // A protection that differs from the flag-derived one is left untouched, as are raw PFN maps;
    // otherwise notification depends on whether the file accounts dirty pages.
    if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vm_flags))
        return 0;
    if (vm_flags & VM_PFNMAP)
        return 0;
    return vma->file && file_accounts_dirty(vma->file);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    pgprot_t prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
    // Wanting notification, the protection is computed as if VM_SHARED were clear.
    if (vma_wants_writenotify(vma, prot))
        prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
    WRITE_ONCE(vma->vm_page_prot, prot);
}

// -------------------------------------------------------------- accounting
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
    // npages is negative on removal. total_vm always changes, and at most one class counter does.
    mm->total_vm += npages;
    if (is_exec_mapping(flags))
        mm->exec_vm += npages;
    else if (is_stack_mapping(flags))
        mm->stack_vm += npages;
    else if (is_data_mapping(flags))
        mm->data_vm += npages;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
    // Byte limits are shifted to pages before comparing.
    if (mm->total_vm + npages > rlimit_cur(RLIMIT_AS) >> PAGE_SHIFT)
        return false;
    if (is_data_mapping(flags) && mm->data_vm + npages > rlimit_cur(RLIMIT_DATA) >> PAGE_SHIFT) {
        // A zero soft data limit lets data growth through up to the hard limit.
        if (rlimit_cur(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        // Past the data limit, growth fails unless ignore_rlimit_data is set; the warning prints
        // at most once.
        if (!ignore_rlimit_data) {
            pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
                         "ignore_rlimit_data.\n",
                         current->comm, current->pid, (mm->data_vm + npages) << PAGE_SHIFT,
                         rlimit_cur(RLIMIT_DATA));
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ mapping
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff)
{
    // Installs [addr, addr+len) at an address already chosen: checks limits, unmaps whatever
    // overlaps, charges commit, then merges with a neighbour or links a new region. Returns the
    // start, or a negative error as an address.
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    unsigned long charged = 0;
    int error;

    if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
        // Overlapped pages are freed by the unmap below, so a first refusal is retried on the net
        // growth only: 8 new pages over 3 mapped ones count as 5.
        unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
        if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages))
            return (unsigned long)-ENOMEM;
    }

    // Unmaps until find_vma_links finds a free slot, leaving prev and rb_link filled for the
    // linking below.
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return (unsigned long)-ENOMEM;
    }

    if (accountable_mapping(vm_flags)) {
        charged = len >> PAGE_SHIFT;
        if (__vm_enough_memory(mm, (long)charged, cap_vm_enough_memory(mm, (long)charged)))
            return (unsigned long)-ENOMEM;
        // VM_ACCOUNT marks the region so its removal later returns the same charge.
        vm_flags |= VM_ACCOUNT;
    }

    // A merged region is already linked and skips straight to the statistics.
    vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
    if (vma)
        goto out;

    vma = vma_alloc_zeroed();
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->file_pgoff = pgoff;

    if (file) {
        error = mmap_file_region(vma, file);
        if (error) {
            // The commitment goes back with the mapping that failed, so
            // failing mappings cannot use up the commit limit.
            vma_free(vma);
            goto unacct_error;
        }
        // The file setup may move or change the region, so addr and vm_flags are reread.
        addr = vma->vm_start;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
        // Without shmem_zero_setup, shared anonymous mappings fail with -ENODEV.
        if (!shmem_zero_setup) {
            call_missing("shmem_zero_setup: shared anonymous memory");
            error = -ENODEV;
        } else {
            error = shmem_zero_setup(vma);
        }
        if (error) {
            vma_free(vma);
            goto unacct_error;
        }
    }

    // Linking comes only after setup succeeded, so a failed file or shmem setup leaves the tree
    // untouched.
    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (file)
        mmap_file_linked(vma);
out:
    vm_stat_account(mm, vm_flags, (long)(len >> PAGE_SHIFT));
    if (vm_flags & VM_LOCKED) {
        // Special regions lose the lock bits instead of counting towards locked_vm.
        if (vm_flags & VM_SPECIAL)
            vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
        else
            mm->locked_vm += len >> PAGE_SHIFT;
    }
    // Protection is recomputed once flags are final, possibly adjusted for write notification.
    vma_set_page_prot(vma);
    return addr;

unacct_error:
    // The commit charge is returned on every failure after it was taken.
    if (charged)
        vm_unacct_memory((long)charged);
    return (unsigned long)error;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate)
{
    // Validates a request, chooses the address and builds the flags, then calls mmap_region with
    // mmap_sem held for writing. *populate receives the length to prefault after the lock is
    // dropped when the mapping is locked, or has MAP_POPULATE without MAP_NONBLOCK.
    struct mm_struct *mm = current->mm;
    *populate = 0;
    if (!len)
        return (unsigned long)-EINVAL;

    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!(file && file_noexec(file)))
            prot |= PROT_EXEC;

    if (!(flags & MAP_FIXED)) {
        // A hint is rounded down to a page and raised to mmap_min_addr; MAP_FIXED addresses are
        // passed on unchanged.
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }

    // Rounding up wraps to 0 for lengths within a page of the top; that is reported as -ENOMEM.
    len = PAGE_ALIGN(len);
    if (!len)
        return (unsigned long)-ENOMEM;
    // The last file page must not wrap past the top of the offset range.
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return (unsigned long)-EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return (unsigned long)-ENOMEM;

    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    // An error code is never page aligned, so one test separates it from an address.
    if (offset_in_page(addr))
        return addr;

    vm_flags |= (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) |
                (flags & MAP_DENYWRITE ? VM_DENYWRITE : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) | mm->def_flags |
                VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return (unsigned long)-EPERM;
    // Locked mappings must fit RLIMIT_MEMLOCK, counted in pages, unless the caller holds
    // CAP_IPC_LOCK.
    if (vm_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
        if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !may_lock_beyond_limit())
            return (unsigned long)-EAGAIN;
    }

    if (file) {
        int err = mmap_file_checks(file, prot, flags & MAP_TYPE, &vm_flags);
        if (err)
            return (unsigned long)err;
    } else {
        // Shared anonymous memory starts at offset 0 and cannot grow down. Private memory takes
        // its start page number as offset, matching do_brk and insert_vm_struct so neighbours can
        // merge.
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return (unsigned long)-EINVAL;
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_PRIVATE:
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return (unsigned long)-EINVAL;
        }
    }

    // MAP_NORESERVE is ignored when overcommit is set to never.
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(file, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    unsigned long populate;
    // The write lock covers only do_mmap; prefaulting runs after release.
    if (down_write_killable(&mm->mmap_sem))
        return (unsigned long)-EINTR;
    unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate);
    up_write(&mm->mmap_sem);
    if (populate)
        (void)__mm_populate(ret, populate, 1);
    return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset)
{
    // offset is in bytes: a wrapping end or an unaligned offset is rejected before conversion to
    // pages.
    if (unlikely(offset + PAGE_ALIGN(len) < offset))
        return (unsigned long)-EINVAL;
    if (unlikely(offset_in_page(offset)))
        return (unsigned long)-EINVAL;
    return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

long SyS_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    // Mappings without MAP_ANONYMOUS need a file descriptor; MAP_HUGETLB is refused for files and
    // anonymous memory alike.
    if (!(flags & MAP_ANONYMOUS)) {
        file = mmap_fget((int)fd);
        if (!file)
            return -EBADF;
        if (flags & MAP_HUGETLB) {
            mmap_fput(file);
            return -EINVAL;
        }
    } else if (flags & MAP_HUGETLB) {
        return -EINVAL;
    }
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    unsigned long ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    // The reference from mmap_fget is dropped whether or not the mapping succeeded.
    if (file)
        mmap_fput(file);
    return (long)ret;
}

// --------------------------------------------------------------- unmapping
struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
    // Closes and frees one region already out of list and tree, returning its successor so callers
    // can walk a detached chain.
    struct vm_area_struct *next = vma->vm_next;
    if (vma->ops && vma->ops->close)
        vma->ops->close(vma);
    if (vma->file)
        vma_file_put(vma);
    vma_free(vma);
    return next;
}

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end)
{
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    struct mmu_gather tlb;
    lru_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, vma, start, end);
    // Page tables are freed only between the neighbours' borders, so tables still used by prev or
    // next stay; 0 stands for a missing neighbour.
    free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
    tlb_finish_mmu(&tlb, start, end);
}

namespace {

void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                                unsigned long end)
{
    // Cuts the regions from vma up to end out of list and tree into one chain ending in nullptr.
    // The region after the range is joined to prev and its gap refreshed; with none, highest_end
    // drops to prev's end, or 0.
    struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
    struct vm_area_struct *tail_vma = nullptr;
    vma->vm_prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->region_tree);
        mm->map_count--;
        tail_vma = vma;
        vma = vma->vm_next;
    } while (vma && vma->vm_start < end);
    *insertion_point = vma;
    if (vma) {
        vma->vm_prev = prev;
        vma_gap_update(vma);
    } else {
        mm->highest_end = prev ? prev->vm_end : 0;
    }
    tail_vma->vm_next = nullptr;
    vmacache_invalidate(mm);
}

void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
    // Statistics are reversed per region, and VM_ACCOUNT pages return to the commit pool in one
    // call at the end.
    unsigned long nr_accounted = 0;
    update_hiwater_vm(mm);
    do {
        long nrpages = (long)vma_pages(vma);
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += (unsigned long)nrpages;
        vm_stat_account(mm, vma->vm_flags, -nrpages);
        vma = remove_vma(vma);
    } while (vma);
    vm_unacct_memory((long)nr_accounted);
}

} // namespace

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
    // start must be page aligned and the range must fit below TASK_SIZE; the length check
    // subtracts to avoid overflow.
    if (offset_in_page(start) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;
    unsigned long end = start + len;

    struct vm_area_struct *vma = find_vma(mm, start);
    // Nothing at or above start, or nothing before end, means nothing to unmap, which counts as
    // success.
    if (!vma)
        return 0;
    struct vm_area_struct *prev = vma->vm_prev;
    if (vma->vm_start >= end)
        return 0;

    // A region starting below start is split so the part from start onward is its own region; the
    // lower part becomes prev.
    if (start > vma->vm_start) {
        // Cutting a hole out of the middle makes one more region.
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        prev = vma;
    }

    struct vm_area_struct *last = find_vma(mm, end);
    // A region straddling end is split with the new region below, so the range's last region ends
    // exactly at end.
    if (last && end > last->vm_start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    // The first region of the range is reread because the splits replaced the old links.
    vma = prev ? prev->vm_next : mm->mmap;

    // Locked pages are unlocked and their count dropped before the regions vanish.
    if (mm->locked_vm) {
        for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
            if (tmp->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(tmp);
                munlock_vma_pages_all(tmp);
            }
        }
    }

    // Detaching first means lookups no longer find regions whose pages are being torn down.
    detach_vmas_to_be_unmapped(mm, vma, prev, end);
    unmap_region(mm, vma, prev, start, end);
    remove_vma_list(mm, vma);
    return 0;
}

int vm_munmap(unsigned long start, size_t len) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = do_munmap(mm, start, len);
    up_write(&mm->mmap_sem);
    return ret;
}

long SyS_munmap(unsigned long addr, size_t len)
{
    return vm_munmap(addr, len);
}

// -------------------------------------------------------------------- brk
int do_brk(unsigned long addr, unsigned long request)
{
    // Adds an anonymous private region of request bytes at addr, merging with a neighbour when
    // possible; the caller holds mmap_sem for writing. A zero length succeeds doing nothing.
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    unsigned long len = PAGE_ALIGN(request);
    // A request within a page of the top wraps when aligned, which is refused.
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;

    unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;

    // MAP_FIXED means the address is only validated, never moved.
    unsigned long r = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (offset_in_page(r))
        return (int)r;

    if (mm->def_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
        if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !may_lock_beyond_limit())
            return -EAGAIN;
    }

    // Anything overlapping is unmapped first, as in mmap_region.
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }

    if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    // Every brk region carries VM_ACCOUNT, so the whole length is charged.
    if (__vm_enough_memory(mm, (long)(len >> PAGE_SHIFT), cap_vm_enough_memory(mm, (long)(len >> PAGE_SHIFT))))
        return -ENOMEM;

    // Offset is the start page number, so merging with a neighbouring private anonymous region can
    // succeed.
    vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
    if (!vma) {
        vma = vma_alloc_zeroed();
        if (!vma) {
            vm_unacct_memory((long)(len >> PAGE_SHIFT));
            return -ENOMEM;
        }
        vma->vm_mm = mm;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->file_pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        vma_link(mm, vma, prev, rb_link, rb_parent);
    }
    // Statistics are updated directly: total_vm and data_vm always grow by the whole length.
    mm->total_vm += len >> PAGE_SHIFT;
    mm->data_vm += len >> PAGE_SHIFT;
    if (flags & VM_LOCKED)
        mm->locked_vm += len >> PAGE_SHIFT;
    return 0;
}

int vm_brk(unsigned long addr, unsigned long len) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = do_brk(addr, len);
    // def_flags is read before the lock is released; locked heaps are then prefaulted.
    bool populate = mm->def_flags & VM_LOCKED;
    up_write(&mm->mmap_sem);
    if (populate && !ret)
        (void)__mm_populate(addr, len, 0);
    return ret;
}

long sys_brk(unsigned long brk) __no_thread_safety_analysis
{
    // Moves the program break and returns the break in effect afterwards. Any refusal returns the
    // unchanged break rather than an error.
    struct mm_struct *mm = current->mm;
    bool populate = false;
    unsigned long newbrk, oldbrk, min_brk;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    // With a randomised heap the floor is start_brk, otherwise the end of data.
    min_brk = (current->brk_randomized) ? mm->start_brk : mm->end_data;
    if (brk < min_brk)
        goto out;
    // Heap plus data segment must fit RLIMIT_DATA: 3 MiB of data and a break 2 MiB past start_brk
    // need at least 5 MiB.
    if (rlimit_cur(RLIMIT_DATA) < RLIM_INFINITY &&
        (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit_cur(RLIMIT_DATA))
        goto out;

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    // Within the same page only the recorded break changes.
    if (oldbrk == newbrk) {
        mm->brk = brk;
        goto out;
    }
    if (brk <= mm->brk) {
        // Shrinking unmaps the whole pages above the new break; if that fails, mm->brk keeps its
        // old value.
        if (!do_munmap(mm, newbrk, oldbrk - newbrk))
            mm->brk = brk;
        goto out;
    }
    // One free page must stay between the heap and the next mapping.
    if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
        goto out;
    // The heap grows from the old aligned break; mm->brk moves only on success.
    if (do_brk(oldbrk, newbrk - oldbrk) < 0)
        goto out;
    mm->brk = brk;
    populate = mm->def_flags & VM_LOCKED;
out:
    unsigned long retval = mm->brk;
    up_write(&mm->mmap_sem);
    // populate is set only after both breaks were computed, so the range is always defined here.
    if (populate)
        (void)__mm_populate(oldbrk, newbrk - oldbrk, 1);
    return (long)retval;
}

// ----------------------------------------------------------- stack growth
namespace {

// Checks growth by grow pages to a total of size bytes against RLIMIT_AS, RLIMIT_STACK,
// RLIMIT_MEMLOCK and the commit pool.
int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
    struct mm_struct *mm = vma->vm_mm;
    if (!may_expand_vm(mm, vma->vm_flags, grow))
        return -ENOMEM;
    // The guard page below a stack does not count against its limit.
    unsigned long actual = size;
    if (size && (vma->vm_flags & VM_GROWSDOWN))
        actual -= PAGE_SIZE;
    if (actual > rlimit_cur(RLIMIT_STACK))
        return -ENOMEM;
    if (vma->vm_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + grow;
        if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !may_lock_beyond_limit())
            return -ENOMEM;
    }
    if (__vm_enough_memory(mm, (long)grow, cap_vm_enough_memory(mm, (long)grow)))
        return -ENOMEM;
    return 0;
}

} // namespace

int expand_downwards(struct vm_area_struct *vma, unsigned long address) __no_thread_safety_analysis
{
    struct mm_struct *mm = vma->vm_mm;
    // The new lowest address must pass the same capability address check as mmap.
    address &= PAGE_MASK;
    int error = cap_mmap_addr(address);
    if (error)
        return error;
    // An anon_vma must exist, because its lock is what serialises this growth.
    if (unlikely(__anon_vma_prepare(vma)))
        return -ENOMEM;

    anon_vma_lock_write(vma->anon_vma);
    // Checked under the lock, since another fault may already have grown the region.
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        // file_pgoff drops by grow, so growth beyond it would wrap the offset; that case stays
        // -ENOMEM.
        if (grow <= vma->file_pgoff) {
            error = acct_stack_growth(vma, size, grow);
            if (!error) {
                // The counters and the gap tree change under the table lock because other faults
                // may hold only the read side of mmap_sem.
                spin_lock(&mm->page_table_lock);
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, (long)grow);
                struct anon_vma_chain *avc;
                // Chains leave the anon interval trees before the start moves and return after.
                list_for_each_entry(avc, &vma->anon_chain_list, same_vma)
                    anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
                vma->vm_start = address;
                vma->file_pgoff -= grow;
                list_for_each_entry(avc, &vma->anon_chain_list, same_vma)
                    anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
                // The lower start shrinks this region's own gap.
                vma_gap_update(vma);
                spin_unlock(&mm->page_table_lock);
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
    address &= PAGE_MASK;
    struct vm_area_struct *prev = vma->vm_prev;
    // Growing until the stack touches a region below that is not itself a stack is refused.
    if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN))
        return -ENOMEM;
    return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    // Returns the region containing addr, growing a stack down to it when the first region above
    // addr grows down; nullptr otherwise.
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return nullptr;
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    // For a locked stack the newly covered pages, from addr up to the old start, are faulted in at
    // once.
    if (vma->vm_flags & VM_LOCKED)
        populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

// -------------------------------------------------------- special mappings
namespace {

const char *special_mapping_name(struct vm_area_struct *vma)
{
    // driver_data is the vm_special_mapping passed to _install_special_mapping; only the modern
    // table uses this hook.
    return ((const struct vm_special_mapping *)vma->driver_data)->name;
}

int special_mapping_mremap(struct vm_area_struct *new_vma)
{
    const struct vm_special_mapping *sm = (const struct vm_special_mapping *)new_vma->driver_data;
    // No mremap hook means the move is accepted.
    return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

void special_mapping_close(struct vm_area_struct *vma)
{
}

// Declared ahead because both tables below name it.
int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf);

// Modern table: driver_data is a vm_special_mapping.
const struct vm_operations special_mapping_vmops = {
    .close = special_mapping_close,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

// Legacy table: driver_data is a nullptr-terminated page array, with no mremap or name hook.
const struct vm_operations legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page **pages;
    // A modern mapping's own fault handler takes over completely; otherwise both kinds resolve
    // from a page array.
    if (vma->ops == &legacy_special_mapping_vmops) {
        pages = (struct page **)vma->driver_data;
    } else {
        const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vma->driver_data;
        if (sm->fault)
            return sm->fault(sm, vma, vmf);
        pages = sm->pages;
    }
    // Walks pgoff entries into the array; running past a nullptr entry or having no array gives
    // FR_SIGBUS. A fault two pages above vm_start in a three-page array returns the third page
    // with a reference taken.
    unsigned long pgoff = (vmf->address - vma->vm_start) >> PAGE_SHIFT;
    for (; pgoff && pages && *pages; ++pages)
        pgoff--;
    if (pages && *pages) {
        get_page(*pages);
        vmf->page = *pages;
        return 0;
    }
    return FR_SIGBUS;
}

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const struct vm_operations *ops,
                                                 void *priv)
{
    struct vm_area_struct *vma = vma_alloc_zeroed();
    if (!vma)
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    // VM_DONTEXPAND and the mm's default flags are always added to the caller's flags.
    vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->ops = ops;
    vma->driver_data = priv;
    // Overlap or a refused commit check frees the region and returns the error pointer.
    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        vma_free(vma);
        return (struct vm_area_struct *)ERR_PTR(ret);
    }
    vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
    return vma;
}

} // namespace

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
    // True only for regions installed with this exact descriptor through either table.
    return vma->driver_data == sm &&
           (vma->ops == &special_mapping_vmops || vma->ops == &legacy_special_mapping_vmops);
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec)
{
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, (void *)spec);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages)
{
    struct vm_area_struct *vma =
        __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
    // The legacy form returns 0 or the error instead of the region.
    return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

// ------------------------------------------------------- the last user
void exit_mmap(struct mm_struct *mm)
{
    // Runs when the address space is torn down: unlocks locked pages, unmaps everything in one
    // gather, frees all page tables, then frees each region and returns its commit charge. Leaves
    // an empty list and tree.
    struct mmu_gather tlb;
    struct vm_area_struct *vma;
    unsigned long nr_accounted = 0;

    if (mm->locked_vm) {
        for (vma = mm->mmap; vma; vma = vma->vm_next)
            if (vma->vm_flags & VM_LOCKED)
                munlock_vma_pages_all(vma);
    }
    vma = mm->mmap;
    // Nothing mapped means nothing to flush or free.
    if (!vma)
        return;
    lru_drain();
    flush_cache_mm(mm);
    tlb_gather_mmu(&tlb, mm, 0, ~0ul);
    unmap_vmas(&tlb, vma, 0, ~0ul);
    // A floor and ceiling of 0 mean no neighbour limits which tables are freed.
    free_pgtables(&tlb, vma, 0, 0);
    tlb_finish_mmu(&tlb, 0, ~0ul);
    // Walks the list through remove_vma's return; the tree is reset as a whole below instead of
    // erased node by node.
    while (vma) {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += vma_pages(vma);
        vma = remove_vma(vma);
    }
    mm->mmap = nullptr;
    mm->region_tree = RB_ROOT;
    mm->map_count = 0;
    vm_unacct_memory((long)nr_accounted);
}

// ------------------------------------------------- emulated remap_file_pages
long SyS_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags) __no_thread_safety_analysis
{
    // Emulates the old call by mapping the file again over the range with MAP_FIXED, reusing the
    // region's file, flags and protection. Only prot 0 is accepted; success returns 0.
    struct mm_struct *mm = current->mm;
    unsigned long populate = 0, ret = (unsigned long)-EINVAL;

    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                 "Documentation/vm/remap_file_pages.txt.\n",
                 current->comm, current->pid);
    if (prot)
        return (long)ret;
    // Start and size are truncated to pages; a size that rounds to 0, or a wrapping range, fails
    // start + size > start.
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return (long)ret;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return (long)ret;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    struct vm_area_struct *vma = find_vma(mm, start);
    // The start must lie inside a shared region.
    if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
        goto out;
    if (start + size > vma->vm_end) {
        struct vm_area_struct *tmp;
        for (tmp = vma; tmp->vm_start >= start + size; tmp = tmp->vm_next) {
        }
        // A range past the first region must be covered by contiguous regions with the same file
        // and flags.
        for (tmp = vma->vm_next; tmp; tmp = tmp->vm_next) {
            if (tmp->vm_start != tmp->vm_prev->vm_end || tmp->file != vma->file || tmp->vm_flags != vma->vm_flags)
                goto out;
            if (tmp->vm_end >= start + size)
                break;
        }
        if (!tmp)
            goto out;
    }
    {
        // prot is rebuilt from the region's flags, since the caller had to pass 0.
        prot |= vma->vm_flags & VM_READ ? PROT_READ : 0;
        prot |= vma->vm_flags & VM_WRITE ? PROT_WRITE : 0;
        prot |= vma->vm_flags & VM_EXEC ? PROT_EXEC : 0;
        // Only MAP_NONBLOCK survives from the caller's flags.
        flags &= MAP_NONBLOCK;
        flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
        if (vma->vm_flags & VM_LOCKED)
            flags |= MAP_LOCKED;
        struct file *file = vma->file;
        // The regions holding the file may be unmapped by the fixed mapping, so the file is held
        // across do_mmap.
        vma_file_hold(file);
        ret = do_mmap(file, start, size, prot, flags, 0, pgoff, &populate);
        vma_file_release(file);
    }
out:
    up_write(&mm->mmap_sem);
    if (populate)
        (void)__mm_populate(ret, populate, 1);
    // Any address maps to 0; errors pass through.
    if (!IS_ERR_VALUE(ret))
        ret = 0;
    return (long)ret;
}

// ------------------------------------------------------------------- boot
void __init mmap_init(void)
{
    // Committed-memory counter, starting at zero.
    int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
    VM_BUG_ON(ret);
}

static int __init init_reserve_notifier(void)
{
    return 0;
}
subsys_initcall(init_reserve_notifier);

static unsigned long free_kbytes_div32(void)
{
    // A negative page count reads as zero.
    long free = (long)global_page_state(NR_FREE_PAGES);
    if (free < 0)
        free = 0;
    // Pages shifted by PAGE_SHIFT-10 give KiB, then a thirty-second: 262144 free 4 KiB pages are
    // 1048576 KiB, giving 32768.
    return ((unsigned long)free << (PAGE_SHIFT - 10)) / 32;
}

static int __init init_admin_reserve(void)
{
    // Admin reserve is capped at 8192 KiB; the 32768 from the example above would be cut to 8192.
    sysctl_admin_reserve_kbytes = min(free_kbytes_div32(), 1ul << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

static int __init init_user_reserve(void)
{
    // User reserve is capped at 131072 KiB, so 32768 would stand.
    sysctl_user_reserve_kbytes = min(free_kbytes_div32(), 1ul << 17);
    return 0;
}
subsys_initcall(init_user_reserve);

} // extern "C"
