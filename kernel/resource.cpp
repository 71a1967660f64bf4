// The resource trees: address ranges handed out to their owners.  Children
// of a node are a list in ascending address order, without overlaps, each
// inside its parent.  resource_lock guards both trees.
#define pr_fmt(fmt) "resource: " fmt

#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/wait.h>


// The two roots: I/O ports 0..0xffff and memory 0..0xffffffff. They are the top of every tree walk
// here.
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
struct resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

// Readers walk the trees under the read side; every link change takes the write side.
DEFINE_RWLOCK(resource_lock);
// Callers of a busy muxed region sleep here until a muxed region is released.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Records that came from the boot allocator: they can never be given back
// to the heap, so they are kept for reuse (linked through `sibling`).
static struct resource *bootmem_resource_free;
static DEFINE_SPINLOCK(bootmem_resource_lock);

// False unless "iomem=strict" is given. While false, iomem_is_exclusive always answers 0.
static bool strict_iomem_checks;

// A warning at the place the record names, as the reports print it.
#define WARN_ON_AT(cond, file, line)             \
    ({                                           \
        bool __w = !!(cond);                     \
        if (unlikely(__w))                       \
            warn_slowpath_null(file, line);      \
        __w;                                     \
    })

// ---- record allocation --------------------------------------------------------

struct resource *alloc_resource(gfp_t flags)
{
    // A record from the boot free list is reused before the heap is tried. It is zeroed with
    // memset, so both sources return an all-zero record, or null when kmalloc fails.
    struct resource *res = nullptr;
    {
        spin_lock_guard g(&bootmem_resource_lock);
        if (bootmem_resource_free) {
            res = bootmem_resource_free;
            bootmem_resource_free = res->sibling;
        }
    }
    if (res)
        memset(res, 0, sizeof(struct resource));
    else
        res = static_cast<struct resource *>(kmalloc(sizeof(struct resource), flags | __GFP_ZERO));
    return res;
}

void free_resource(struct resource *res)
{
    if (!res)
        return;
    // Only a record of the heap goes back to it.
    bool heap = virt_addr_valid(res) && PageSlab(virt_to_head_page(res));
    if (heap) {
        kfree(res);
        return;
    }
    spin_lock_guard g(&bootmem_resource_lock);
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
}

// ---- the conflict search and the tree changes ---------------------------------

// Links new into root's child list, or returns what is in the way (root
// itself when new does not fit inside it).
static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
    resource_size_t start = new_res->start, end = new_res->end;
    // Reversed ranges and ranges not inside root return root itself, which callers use to tell
    // "does not fit" from "overlaps a sibling".
    if (end < start || start < root->start || end > root->end)
        return root;

    struct resource **p = &root->child;
    for (;;) {
        struct resource *tmp = *p;
        // The first child that starts past the new end is where the new record goes, keeping the
        // list sorted. For example, with children [0x10,0x1f] and [0x40,0x4f], a new [0x20,0x3f]
        // goes between them, while [0x18,0x30] returns the first child.
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        // A child wholly below the new range is passed over. Any other child overlaps it.
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// Unlinks old; its children go with it, or take its place in the list.
static int __release_resource(struct resource *old, bool release_child)
{
    // A record with no parent is not linked, which gives -EINVAL, as does one missing from its
    // parent's list.
    if (!old->parent)
        return -EINVAL;
    struct resource **p = &old->parent->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp)
            break;
        if (tmp == old) {
            // Unlinking takes the whole subtree with it. The other case below splices the children
            // into old's place.
            if (release_child || !tmp->child) {
                *p = tmp->sibling;
            } else {
                struct resource *chd;
                for (chd = tmp->child;; chd = chd->sibling) {
                    // The loop reparents each child and stops on the last one, whose sibling then
                    // becomes old's old sibling.
                    chd->parent = tmp->parent;
                    if (!chd->sibling)
                        break;
                }
                *p = tmp->child;
                chd->sibling = tmp->sibling;
            }
            // old's child pointer is not cleared here.
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

static void __release_child_resources(struct resource *r)
{
    struct resource *p = r->child;
    r->child = nullptr;
    // Every descendant is unlinked, depth first, and ends with no parent and no sibling.
    while (p) {
        struct resource *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        // Keep the size and flags: the owner may want to place it again.
        resource_size_t size = resource_size(tmp);
        // For example, [0x1000,0x1fff] becomes [0,0xfff].
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

void release_child_resources(struct resource *r)
{
    write_lock_guard g(&resource_lock);
    __release_child_resources(r);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
    write_lock_guard g(&resource_lock);
    return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
    // Any conflict gives -EBUSY, including a range that does not fit in root.
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
    write_lock_guard g(&resource_lock);
    // The children leave with old. remove_resource instead lifts them into old's place.
    return __release_resource(old, true);
}

int remove_resource(struct resource *old)
{
    write_lock_guard g(&resource_lock);
    return __release_resource(old, false);
}

// Places new below an existing record that covers it whole and above the
// records it covers whole; a partial overlap is returned.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
    struct resource *first, *next;

    for (;; parent = first) {
        // Each pass descends one level: while a record strictly covers new_res, the search moves
        // inside it.
        first = __request_resource(parent, new_res);
        if (!first)
            return first;
        if (first == parent)
            return first;
        if (WARN_ON_AT(first == new_res, "kernel/resource", 797)) // already in the tree
            return first;
        // A conflict that only partly covers new_res, or has exactly its range, ends the descent.
        // new_res is then placed above the conflicting records.
        if (first->start > new_res->start || first->end < new_res->end)
            break;
        if (first->start == new_res->start && first->end == new_res->end)
            break;
    }

    for (next = first;; next = next->sibling) {
        // The run of siblings from first must lie wholly inside new_res. The first one that sticks
        // out is the partial overlap returned.
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        // The run ends at the last sibling that starts inside new_res.
        if (next->sibling->start > new_res->end)
            break;
    }

    // new_res takes the run as its children. For example, new [0x10,0x3f] over [0x10,0x1f],
    // [0x20,0x2f] and [0x40,0x4f] adopts the first two and keeps [0x40,0x4f] as its sibling.
    new_res->parent = parent;
    new_res->sibling = next->sibling;
    new_res->child = first;

    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    // new_res takes first's place in the parent's list, found by a walk from the head when first
    // is not the head.
    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
    write_lock_guard g(&resource_lock);
    return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
    // A record already linked is left alone.
    if (new_res->parent)
        return;
    write_lock_guard g(&resource_lock);
    for (;;) {
        struct resource *conflict = __insert_resource(root, new_res);
        // Each conflict widens new_res to cover it before the next try. When new_res no longer
        // fits inside root, it stays unlinked.
        if (!conflict || conflict == root)
            break;
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
    }
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    // For example, start 0x1000 and size 0x100 give end 0x10ff.
    resource_size_t end = start + size - 1;
    write_lock_guard g(&resource_lock);
    struct resource *parent = res->parent;

    if (parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        // The new range must stay clear of the next sibling, and of the previous sibling found by
        // the walk below.
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        struct resource *tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                return -EBUSY;
        }
    }
    // Every child must still fit. Nothing is changed unless all checks pass.
    for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;

    res->start = start;
    res->end = end;
    return 0;
}

// ---- allocation of free space ---------------------------------------------------

struct resource_constraint {
    // min and max bound where the allocation may fall. align rounds the gap's start, and alignf
    // picks the final start within the gap.
    resource_size_t min, max, align;
    resource_alignf alignf;
    void *alignf_data;
};

static resource_size_t simple_align_resource(void *data, const struct resource *avail,
                                             resource_size_t size, resource_size_t align)
{
    // The default answer is the gap's start, which __find_resource has already aligned.
    return avail->start;
}

static void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// The gaps between root's children, old counted as free when given.
static int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
                           resource_size_t size, struct resource_constraint *constraint)
{
    struct resource *cur = root->child;
    struct resource tmp = *new_res, avail, alloc;

    // The first gap begins at root's start, or after a child that sits at root's start. When that
    // child is old, its own space counts as part of the gap.
    tmp.start = root->start;
    if (cur && cur->start == root->start) {
        tmp.start = (cur == old) ? old->start : cur->end + 1;
        cur = cur->sibling;
    }
    for (;;) {
        // A gap ends just before the next child, or runs through old's end when the next child is
        // old, so old's space joins the gaps on both sides.
        if (cur)
            tmp.end = (cur == old) ? cur->end : cur->start - 1;
        else
            tmp.end = root->end;

        if (tmp.end >= tmp.start) {
            resource_clip(&tmp, constraint->min, constraint->max);
            avail.start = ALIGN(tmp.start, constraint->align);
            avail.end = tmp.end;
            // The candidate's flags, without IORESOURCE_UNSET.
            avail.flags = new_res->flags & ~IORESOURCE_UNSET;
            // An aligned start that wrapped past the top is no start at all.
            if (avail.start >= tmp.start) {
                alloc.flags = avail.flags;
                alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, constraint->align);
                alloc.end = alloc.start + size - 1;
                // The callback's start must not wrap and must fit in the gap. For example, gap
                // [0x100,0x3ff] with size 0x100 and align 0x100 gives [0x100,0x1ff].
                if (alloc.end >= alloc.start && resource_contains(&avail, &alloc)) {
                    new_res->start = alloc.start;
                    new_res->end = alloc.end;
                    return 0;
                }
            }
        }

        // The search stops after the last child, or at a child that ends at root's end.
        if (!cur || cur->end == root->end)
            break;
        // Past old, the gap keeps its start, so it continues through old's space.
        if (cur != old)
            tmp.start = cur->end + 1;
        cur = cur->sibling;
    }
    return -EBUSY;
}

static int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
                               struct resource_constraint *constraint)
{
    struct resource new_res = *old;
    write_lock_guard g(&resource_lock);

    int err = __find_resource(root, old, &new_res, newsize, constraint);
    if (err)
        return err;
    // A new range that covers old is a widening in place, and old's children still fit inside.
    if (resource_contains(&new_res, old)) {
        old->start = new_res.start;
        old->end = new_res.end;
        return 0;
    }
    // A record with children cannot move or shrink.
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &new_res)) {
        old->start = new_res.start;
        old->end = new_res.end;
    } else {
        // Otherwise old is unlinked and re-linked at its new place. The gap was free, so a
        // conflict here stops the kernel via BUG_ON.
        __release_resource(old, true);
        *old = new_res;
        struct resource *conflict = __request_resource(root, old);
        BUG_ON(conflict);
    }
    return 0;
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align, resource_alignf alignf,
                      void *alignf_data)
{
    struct resource_constraint constraint = {min, max, align, alignf ? alignf : simple_align_resource,
                                             alignf_data};
    // A record that is already linked is resized and moved instead of placed.
    if (new_res->parent)
        return reallocate_resource(root, new_res, size, &constraint);

    write_lock_guard g(&resource_lock);
    // __find_resource only fills in new_res's range. Linking it is a separate step, under the same
    // lock.
    int err = __find_resource(root, nullptr, new_res, size, &constraint);
    if (err >= 0 && __request_resource(root, new_res))
        err = -EBUSY;
    return err;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
    read_lock_guard g(&resource_lock);
    struct resource *res;
    // Only root's direct children are searched, for an exact start. The result is null if none
    // matches.
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    return res;
}

resource_size_t resource_alignment(struct resource *res)
{
    // The size when IORESOURCE_SIZEALIGN is set, the start when IORESOURCE_STARTALIGN is set, and
    // 0 when neither or both are set.
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// ---- busy regions -------------------------------------------------------------

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags) __no_thread_safety_analysis
{
    struct resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    // Plain lock calls instead of a guard, because the muxed wait below drops and retakes the lock
    // inside the loop.
    _raw_write_lock(&resource_lock);
    for (;;) {
        // The type is recomputed on each pass, because parent changes as the search descends.
        res->flags = resource_type(parent) | resource_ext_type(parent);
        res->flags |= IORESOURCE_BUSY | (unsigned long)flags;
        res->desc = parent->desc;

        struct resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (conflict != parent) {
            // A region that is not busy is a container: look inside it.
            if (!(conflict->flags & IORESOURCE_BUSY)) {
                parent = conflict;
                continue;
            }
            // Muxed users of one region take turns.
            if (conflict->flags & (unsigned long)flags & IORESOURCE_MUXED) {
                DECLARE_WAITQUEUE(wait, current);
                add_wait_queue(&muxed_resource_wait, &wait);
                _raw_write_unlock(&resource_lock);
                set_current_state(STATE_UNINTERRUPTIBLE);
                schedule();
                remove_wait_queue(&muxed_resource_wait, &wait);
                _raw_write_lock(&resource_lock);
                continue;
            }
        }
        // A busy conflict, or a range outside parent, frees the record and returns null.
        _raw_write_unlock(&resource_lock);
        free_resource(res);
        return nullptr;
    }
    _raw_write_unlock(&resource_lock);
    return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
    __no_thread_safety_analysis
{
    resource_size_t end = start + n - 1;
    struct resource **p = &parent->child;

    _raw_write_lock(&resource_lock);
    for (;;) {
        struct resource *res = *p;
        if (!res)
            break;
        // A record that covers the range is examined. One that is not busy is searched inside; a
        // busy one must match the range exactly, or the release fails.
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            _raw_write_unlock(&resource_lock);
            if (res->flags & IORESOURCE_MUXED)
                wake_up(&muxed_resource_wait);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    _raw_write_unlock(&resource_lock);
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
           (unsigned long long)end);
}

// ---- questions about the memory tree ------------------------------------------

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    resource_size_t end = start + (resource_size_t)size - 1;
    int type = 0, other = 0;

    read_lock_guard g(&resource_lock);
    // Only top-level memory records are counted. A record matches when it has every bit of flags
    // and desc is IORES_DESC_NONE or equal to its own.
    for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
        bool is_type = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
        int &count = is_type ? type : other;
        // A record earns a count for each of three things: holding start, holding end, or lying
        // inside the range. For example, RAM [0,0xffff] and range [0x1000,0x1fff] give type 2.
        if (start >= p->start && start <= p->end)
            count++;
        if (end >= p->start && end <= p->end)
            count++;
        if (p->start >= start && p->end <= end)
            count++;
    }
    // Only matching records give REGION_INTERSECTS, and both kinds give REGION_MIXED. None at all,
    // or only other records, give REGION_DISJOINT.
    if (other == 0)
        return type ? REGION_INTERSECTS : REGION_DISJOINT;
    return type ? REGION_MIXED : REGION_DISJOINT;
}

static struct resource *next_resource(struct resource *p, bool sibling_only)
{
    // Pre-order in address order, or the same level only when sibling_only is set. After the last
    // record it climbs to the first ancestor that has a sibling.
    if (sibling_only)
        return p->sibling;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Cuts res down to the first record at or after its start that has the
// flags (and desc): 0, or -1 when there is none.
static int find_next_iomem_res(struct resource *res, unsigned long desc, bool first_level_children_only)
{
    resource_size_t start = res->start, end = res->end;
    struct resource *p;
    {
        read_lock_guard g(&resource_lock);
        // Records are visited in address order, so the search stops at the first matching record
        // that starts past end.
        for (p = iomem_resource.child; p; p = next_resource(p, first_level_children_only)) {
            if ((p->flags & res->flags) != res->flags)
                continue;
            if (desc != IORES_DESC_NONE && desc != p->desc)
                continue;
            if (p->start > end) {
                p = nullptr;
                break;
            }
            if (p->end >= start && p->start < end)
                break;
        }
    }
    if (!p)
        return -1;
    // res is cut to the part that overlaps the record found.
    if (res->start < p->start)
        res->start = p->start;
    if (res->end > p->end)
        res->end = p->end;
    return 0;
}

// The callbacks run without the lock.
static int walk_iomem(unsigned long desc, unsigned long flags, u64 start, u64 end, bool first_level, void *arg,
                      int (*func)(u64, u64, void *))
{
    // res is a local record used only for its range and flags. It is never linked.
    struct resource res = {};
    res.start = (resource_size_t)start;
    res.end = (resource_size_t)end;
    res.flags = flags;
    resource_size_t orig_end = res.end;
    // -1 when nothing matches. Otherwise it is the last callback's value, and a nonzero value
    // stops the walk.
    int ret = -1;
    while (res.start < res.end && !find_next_iomem_res(&res, desc, first_level)) {
        ret = func(res.start, res.end, arg);
        if (ret)
            break;
        // The next search begins just past the piece reported, up to the original end.
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64, u64, void *))
{
    // Walks all levels of the memory tree.
    return walk_iomem(desc, flags, start, end, false, arg, func);
}

#define BUSY_SYSTEM_RAM (IORESOURCE_SYSRAM | IORESOURCE_BUSY | IORESOURCE_MEM)

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *))
{
    // Walks top-level records only.
    return walk_iomem(IORES_DESC_NONE, BUSY_SYSTEM_RAM, start, end, true, arg, func);
}

// Page frames: only pages that lie wholly inside system RAM are reported.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    struct resource res = {};
    res.start = (resource_size_t)(start_pfn << PAGE_SHIFT);
    res.end = (resource_size_t)(((start_pfn + nr_pages) << PAGE_SHIFT) - 1);
    res.flags = BUSY_SYSTEM_RAM;
    resource_size_t orig_end = res.end;
    int ret = -1;
    while (res.start < res.end && find_next_iomem_res(&res, IORES_DESC_NONE, true) >= 0) {
        // The start is rounded up and end+1 rounded down to whole pages. With 4 KiB pages,
        // [0x1800,0x4fff] gives pfn 2 and end_pfn 5, so three pages. [0x1800,0x1fff] gives no page
        // and no call.
        unsigned long pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long end_pfn = ((u64)res.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

struct resource *resource_walk_next(const struct resource *root, struct resource *p)
{
    // Pre-order within root's subtree: a null p starts at root's first child, and the walk never
    // climbs above root.
    if (!p)
        return root->child;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent && p->parent != root)
        p = p->parent;
    return p->sibling;
}

// A mapping that takes part of a memory record which is not busy, beyond
// the pages it shares with the request, is suspicious.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    int err = 0;
    read_lock_guard g(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = resource_walk_next(&iomem_resource, p)) {
        // Records that do not overlap [addr, addr+size-1] are skipped.
        if (p->start > addr + size - 1)
            continue;
        if (p->end < addr)
            continue;
        // A record whose pages include every page of the request is allowed. For example, request
        // [0x1000,0x2fff] (pages 1 and 2) against a record [0x1000,0x1fff] (page 1 only) goes on
        // to the checks below.
        if (PFN_DOWN(p->start) <= PFN_DOWN(addr) && PFN_DOWN(p->end) >= PFN_DOWN(addr + size - 1))
            continue;
        if (p->flags & IORESOURCE_BUSY)
            continue;
        printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
               (unsigned long long)addr, (unsigned long long)(addr + size - 1), p->name, p);
        // Only the first offending record is reported.
        err = -1;
        break;
    }
    return err;
}

int iomem_is_exclusive(u64 addr)
{
    if (!strict_iomem_checks)
        return 0;
    // Only the page holding addr is checked. The answer is 1 if any record overlapping that page
    // is both busy and exclusive.
    resource_size_t start = (resource_size_t)(addr & ~(u64)(PAGE_SIZE - 1));
    resource_size_t end = start + PAGE_SIZE - 1;
    read_lock_guard g(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = resource_walk_next(&iomem_resource, p)) {
        if (p->start > end || p->end < start)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE))
            return 1;
    }
    return 0;
}

// ---- resource lists -------------------------------------------------------------

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
    auto *entry = static_cast<struct resource_entry *>(
        kmalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL | __GFP_ZERO));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        // With no record given, the entry points at its own embedded __res. The extra_size bytes
        // follow the entry and are zeroed.
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(struct list_head *head)
{
    struct resource_entry *entry, *tmp;
    // The safe form keeps the next entry before the current one is freed.
    list_for_each_entry_safe(entry, tmp, head, node) {
        list_del(&entry->node);
        kfree(entry);
    }
}

// ---- start-up ---------------------------------------------------------------------

// Claims what is free of [start, end], split around what is already there.
static void __reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                                        const char *name)
{
    struct resource *parent = root;
    struct resource *res = alloc_resource(GFP_ATOMIC);
    struct resource *next_res = nullptr;
    unsigned long type = resource_type(root);
    if (!res)
        return;

    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = type | IORESOURCE_BUSY;
    res->desc = IORES_DESC_NONE;

    for (;;) {
        // Requests are made only at root's top level. Each conflict trims res, and a piece left
        // after the conflict is queued as next_res.
        struct resource *conflict = __request_resource(parent, res);
        if (!conflict) {
            if (!next_res)
                break;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        // A conflict that covers the whole piece means nothing is left to claim. The piece is
        // freed, with a warning if a second piece was pending.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            WARN_ON_AT(next_res, "kernel/resource", 1032);
            break;
        }
        // For example, [0,0xfff] against an existing [0x400,0x7ff]: res becomes [0,0x3ff] and
        // next_res becomes [0x800,0xfff], which is tried after res is linked.
        if (conflict->start > res->start) {
            end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end) {
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end;
                next_res->flags = type | IORESOURCE_BUSY;
                next_res->desc = IORES_DESC_NONE;
            }
        } else {
            // The conflict holds the piece's start, so the piece starts again just past the
            // conflict.
            res->start = conflict->end + 1;
        }
    }
}

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name)
{
    bool abort = false;
    write_lock_guard g(&resource_lock);
    // A range partly outside root is clamped to it, and one wholly outside is dropped. Both cases
    // are logged, with a stack dump when one is available.
    if (root->start > start || root->end < end) {
        pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start, (unsigned long long)end);
        }
        if (dump_stack)
            dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
}

// iomem=relaxed or iomem=strict.
static int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = false;
    // Checked second, so a string holding both words ends up strict.
    if (strstr(str, "strict"))
        strict_iomem_checks = true;
    return 1;
}
__setup("iomem=", strict_iomem);

#define MAXRESERVE 4

// reserve=start,length[,start,length...]: up to four busy "reserved" ranges.
extern "C" int __init reserve_setup(char *str)
{
    // Static storage, so these records need no allocator this early. Each is linked into a tree
    // and never freed.
    static int reserved;
    static struct resource reserve[MAXRESERVE];

    for (;;) {
        int io_start, io_num;
        // get_option returns 2 when the integer is followed by a comma, so each start needs a
        // comma after it. A length of any form ends the pair.
        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        if (reserved < MAXRESERVE) {
            struct resource *res = reserve + reserved;
            // Starts above 0xffff go to the memory tree, and the rest to the I/O port tree.
            struct resource *parent = (resource_size_t)io_start > 0xffff ? &iomem_resource : &ioport_resource;
            res->name = "reserved";
            res->start = (resource_size_t)io_start;
            res->end = (resource_size_t)io_start + (resource_size_t)io_num - 1;
            res->flags = IORESOURCE_BUSY;
            res->desc = IORES_DESC_NONE;
            res->child = nullptr;
            // Only a successful request uses up a slot. A refused range leaves the slot for the
            // next pair, and pairs beyond four are parsed and ignored.
            if (request_resource(parent, res) == 0)
                reserved++;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

int resource_format_line(char *buf, size_t size, const struct resource *root, const struct resource *r,
                         bool show_addresses)
{
    // Four hex digits for a root below 0x10000, eight otherwise.
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    // Depth is the number of ancestors below root's top level, capped at 5. Each level indents two
    // spaces, so a grandchild of root prints as "  0cf8-0cff : name".
    for (const struct resource *p = r; depth < 5; depth++, p = p->parent)
        if (p->parent == root)
            break;
    // Without show_addresses both ends print as zeros. A null name prints as "<BAD>".
    unsigned long long start = show_addresses ? r->start : 0, end = show_addresses ? r->end : 0;
    return scnprintf(buf, size, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
                     r->name ? r->name : "<BAD>");
}
