// The IDR and the IDA.  A tree of 64-slot layers; the full bits let an
// allocation skip every subtree that has nothing free.  Layers and pointers
// are published with release stores, the hint before the slot it leads to,
// and layers are freed only after an RCU-sched grace period.
#include <karvo/bitmap.h>
#include <karvo/bug.h>
#include <karvo/container_of.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/find.h>
#include <karvo/idr.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/preempt.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "rcu_defer.h"

extern "C" {
// A per-CPU stack of spare layers, linked through slots[0], and its length. idr_preload fills it,
// and idr_layer_alloc draws on it outside interrupts.
DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);
// Serializes ida_simple_get against ida_simple_remove.
DEFINE_SPINLOCK(simple_ida_lock);
}

// Created by idr_init_cache; every layer comes from it.
static struct kmem_cache *idr_layer_cache;

namespace {

// The largest ID a tree of this many layers holds.
inline int idr_max(int layers)
{
    // Capped at MAX_IDR_SHIFT bits, so the shift stays in range however tall the tree is.
    int bits = min_t(int, layers * IDR_BITS, MAX_IDR_SHIFT);
    return (int)((1U << bits) - 1);
}

// The bits of an ID above what a layer of this level covers.
inline int idr_layer_prefix_mask(int layer)
{
    // Applied to an ID, this keeps only the bits that pick this layer's place in the tree, which
    // become its prefix.
    return ~idr_max(layer + 1);
}

// Returns null when the list is empty. slots[0] is the list link, so it is cleared before the
// layer is handed out.
struct idr_layer *get_from_free_list(struct idr *idp)
{
    spin_lock_irqsave_guard g(&idp->lock);
    struct idr_layer *p = idp->free_list;
    if (p) {
        idp->free_list = p->slots[0];
        idp->free_count--;
        p->slots[0] = nullptr;
    }
    return p;
}

// The caller must hold idp->lock.
void __move_to_free_list(struct idr *idp, struct idr_layer *p) __requires(idp->lock)
{
    p->slots[0] = idp->free_list;
    idp->free_list = p;
    idp->free_count++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
    spin_lock_irqsave_guard g(&idp->lock);
    __move_to_free_list(idp, p);
}

// A zeroed layer: from the IDR's private list when one is given (the IDA),
// else from the cache, this CPU's reserve, and the cache again so that a
// failure is reported by the allocator.
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
    if (layer_idr)
        return get_from_free_list(layer_idr);

    // The first attempt asks for no warning, since the reserve may still cover a failure.
    struct idr_layer *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN);
    if (p)
        return p;
    // The reserve is used only outside interrupt context, the same rule idr_preload keeps.
    if (!in_interrupt()) {
        struct idr_layer **head = this_cpu_ptr(&idr_preload_head);
        p = *head;
        if (p) {
            *head = p->slots[0];
            (*this_cpu_ptr(&idr_preload_cnt))--;
            p->slots[0] = nullptr;
            return p;
        }
    }
    return (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
}

void idr_layer_rcu_free(struct rcu_head *head)
{
    struct idr_layer *layer = container_of(head, struct idr_layer, rcu_head);
    kmem_cache_free(idr_layer_cache, layer);
}

// The hint is cleared first, so it never leads to a layer queued for freeing. The memory goes back
// to the cache only after an RCU-sched grace period, so readers still walking the layer see valid
// memory.
void free_layer(struct idr *idr, struct idr_layer *p)
{
    if (idr->hint == p)
        WRITE_ONCE(idr->hint, nullptr);
    lib_call_rcu_sched(&p->rcu_head, idr_layer_rcu_free);
}

// Marks the leaf slot of id used, and every subtree on the path that is
// now full.
void idr_mark_full(struct idr_layer **pa, int id)
{
    // pa[0] is the leaf. The climb stops at the first layer that is not full, or at the null entry
    // above the top.
    struct idr_layer *p = pa[0];
    int l = 0;
    __set_bit(id & IDR_MASK, p->full_bits);
    while (bitmap_full(p->full_bits, IDR_SIZE)) {
        p = pa[++l];
        if (!p)
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, p->full_bits);
    }
}

// Descends to the first free leaf slot at or after *starting_id, creating
// the missing layers; the path is left in pa (leaf first).  -EAGAIN with
// *starting_id moved when the free ID lies beyond the tree.
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask, struct idr *layer_idr)
{
    int id = *starting_id;
restart:
    struct idr_layer *p = idp->top;
    int l = idp->layers;
    // This null entry above the top is where any climb must stop.
    pa[l--] = nullptr;
    for (;;) {
        // n is id's slot index at this level.
        int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        int m = (int)find_next_zero_bit(p->full_bits, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // Nothing free here: the first ID of the next subtree one up.
            l++;
            int oid = id;
            // The first ID past the layer just found full, which spans 1 << (IDR_BITS * l) IDs.
            // Setting all the bits below that span and adding one rounds id up to its edge.
            u64 next = ((u64)(unsigned int)id | ((1ULL << (IDR_BITS * l)) - 1)) + 1;
            if (next >= MAX_IDR_BIT)
                return -ENOSPC;
            id = (int)next;
            p = pa[l];
            // The free ID lies beyond the top, so the caller has to grow the tree first.
            if (!p) {
                *starting_id = id;
                return -EAGAIN;
            }
            int sh = IDR_BITS * (l + 1);
            // If the step stayed inside the layer one level up, the search goes on there.
            // Otherwise it starts again from the top.
            if (sh >= 32 || (oid >> sh) == (id >> sh))
                continue;
            goto restart;
        }
        if (m != n) {
            int sh = IDR_BITS * l;
            // Replaces the slot index n in id with m and clears the lower bits, keeping the higher
            // ones. With n = 3 and m = 5, id becomes the first ID of slot 5.
            id = ((id >> sh) ^ n ^ m) << sh;
        }
        // Also catches ids that overflowed into the sign bit.
        if (id < 0 || (unsigned int)id >= MAX_IDR_BIT)
            return -ENOSPC;
        if (l == 0)
            break;
        // A missing child is built on demand. It is fully set up before rcu_assign_pointer
        // publishes it, so readers never see it half-built.
        if (!p->slots[m]) {
            struct idr_layer *child = idr_layer_alloc(gfp_mask, layer_idr);
            if (!child)
                return -ENOMEM;
            child->layer = l - 1;
            child->prefix = id & idr_layer_prefix_mask(child->layer);
            rcu_assign_pointer(p->slots[m], child);
            p->count++;
        }
        pa[l--] = p;
        p = p->slots[m];
    }
    pa[l] = p;
    return id;
}

// Grows the tree until the top covers id, then descends with sub_alloc. On -EAGAIN the free ID
// lies past the top, so it grows again from the ID sub_alloc moved to.
int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
                       struct idr *layer_idr)
{
    int id = starting_id;
build_up:
    struct idr_layer *p = idp->top;
    int layers = idp->layers;
    // On an empty tree, a new layer-0 top is built here. Nothing is visible to readers until the
    // store to top below.
    if (unlikely(!p)) {
        p = idr_layer_alloc(gfp_mask, layer_idr);
        if (!p)
            return -ENOMEM;
        p->layer = 0;
        layers = 1;
    }
    // Grow until the top covers id.  An empty top only moves up a level.
    while (id > idr_max(layers)) {
        layers++;
        // An empty top holds no IDs, so raising its level is enough; its prefix must then be zero.
        if (!p->count) {
            WARN_ON_ONCE(p->prefix);
            p->layer++;
            continue;
        }
        struct idr_layer *added = idr_layer_alloc(gfp_mask, layer_idr);
        if (!added) {
            // Strip what this call stacked up and keep it for later.
            spin_lock_irqsave_guard g(&idp->lock);
            for (struct idr_layer *q = p; p && p != idp->top; q = p) {
                p = p->slots[0];
                q->slots[0] = nullptr;
                q->count = 0;
                bitmap_clear(q->full_bits, 0, IDR_SIZE);
                __move_to_free_list(idp, q);
            }
            return -ENOMEM;
        }
        // The old top always covers the IDs from 0 up, so it becomes slot 0 of the new one.
        added->slots[0] = p;
        added->count = 1;
        added->layer = layers - 1;
        added->prefix = id & idr_layer_prefix_mask(added->layer);
        // A full old top marks its slot full, so allocations skip it.
        if (bitmap_full(p->full_bits, IDR_SIZE))
            __set_bit(0, added->full_bits);
        p = added;
    }
    // Published only once the whole stack is built.
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;
    int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
    if (v == -EAGAIN)
        goto build_up;
    return v;
}

void idr_fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa)
{
    // The hint first: a reader that finds it must find the slot filled or
    // empty, never half-written.
    rcu_assign_pointer(idr->hint, pa[0]);
    // The leaf slot holds the caller's pointer. The count and the full bits are updated after it
    // is stored.
    rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], (struct idr_layer *)ptr);
    pa[0]->count++;
    idr_mark_full(pa, id);
}

void idr_remove_warning(int id)
{
    WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

// shift is the bit position of id's slot index in the top layer. pa records the address of each
// pointer on the path, so that layers which empty can be unlinked from below.
void sub_remove(struct idr *idp, int shift, int id)
{
    struct idr_layer *p = idp->top;
    struct idr_layer **pa[MAX_IDR_LEVEL + 1];
    struct idr_layer ***paa = &pa[0];

    *paa = nullptr;
    *++paa = &idp->top;
    while (shift > 0 && p) {
        int n = (id >> shift) & IDR_MASK;
        // The subtree will have a free slot, so each layer on the path loses its full bit.
        __clear_bit(n, p->full_bits);
        *++paa = &p->slots[n];
        p = p->slots[n];
        shift -= IDR_BITS;
    }
    int n = id & IDR_MASK;
    // Only an ID whose leaf full bit is set counts as allocated.
    if (likely(p && test_bit(n, p->full_bits))) {
        __clear_bit(n, p->full_bits);
        WRITE_ONCE(p->slots[n], nullptr);
        // Each layer that empties is unlinked from its parent, whose count
        // then drops in turn.
        struct idr_layer *to_free = nullptr;
        // Each layer is freed only after the pointer to it has been cleared. The last one is freed
        // after the loop.
        while (*paa && !--((**paa)->count)) {
            if (to_free)
                free_layer(idp, to_free);
            to_free = **paa;
            **paa-- = nullptr;
        }
        // Every layer up to the top emptied, so the tree is now empty.
        if (!*paa)
            idp->layers = 0;
        if (to_free)
            free_layer(idp, to_free);
    } else {
        idr_remove_warning(id);
    }
}

// Leaf slots hold the callers' pointers, so only layers above level 0 are recursed into.
void free_subtree(struct idr *idp, struct idr_layer *p)
{
    if (p->layer > 0)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->slots[i])
                free_subtree(idp, p->slots[i]);
    free_layer(idp, p);
}

// Tops the private list up to MAX_IDR_FREE layers. It returns 0 on the first allocation failure
// and 1 once the list is full.
int __idr_pre_get(struct idr *idp, gfp_t gfp_mask)
{
    while (idp->free_count < MAX_IDR_FREE) {
        struct idr_layer *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
        if (!p)
            return 0;
        move_to_free_list(idp, p);
    }
    return 1;
}

// At most one spare bitmap is kept; any other is freed. kfree runs after the lock has been
// released.
void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
    {
        spin_lock_irqsave_guard g(&ida->idr.lock);
        if (!ida->spare_bitmap) {
            ida->spare_bitmap = bitmap;
            bitmap = nullptr;
        }
    }
    kfree(bitmap);
}

} // namespace

extern "C" {

void __init idr_init_cache(void)
{
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, CF_PANIC, nullptr);
}

void idr_init(struct idr *idp)
{
    // Zeroing leaves an empty tree with no layers, an empty free list, no hint and cyclic_next at
    // 0.
    memset(idp, 0, sizeof(*idp));
    spin_lock_init(&idp->lock);
}

void idr_preload(gfp_t gfp_mask)
{
    // The reserve is this CPU's and only process context touches it.
    WARN_ON_ONCE(in_interrupt());
    struct idr_layer **head = this_cpu_ptr(&idr_preload_head);
    int *cnt = this_cpu_ptr(&idr_preload_cnt);
    // Stops quietly on failure. idr_layer_alloc takes from this stack only when the cache fails.
    while (*cnt < MAX_IDR_FREE) {
        struct idr_layer *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
        if (!p)
            break;
        p->slots[0] = *head;
        *head = p;
        (*cnt)++;
    }
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
    // The range is [start, end); an end of 0 or less leaves it unbounded.
    int max = end > 0 ? end - 1 : INT_MAX;
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    if (unlikely(max < start))
        return -ENOSPC;
    int id = idr_get_empty_slot(idr, start, pa, gfp_mask, nullptr);
    if (unlikely(id < 0))
        return id;
    // The layers built for this search stay in the tree; nothing is stored.
    if (unlikely(id > max))
        return -ENOSPC;
    idr_fill_slot(idr, ptr, id, pa);
    return id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
    // Searches from cyclic_next and wraps to start when nothing is free from there up. The next
    // search begins just past the ID handed out.
    int id = idr_alloc(idr, ptr, max(start, idr->cyclic_next), end, gfp_mask);
    if (id == -ENOSPC)
        id = idr_alloc(idr, ptr, start, end, gfp_mask);
    if (likely(id >= 0))
        idr->cyclic_next = id + 1;
    return id;
}

void *idr_find_slowpath(struct idr *idp, int id)
{
    if (id < 0)
        return nullptr;
    struct idr_layer *p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    // n is the number of ID bits the tree covers. The walk takes IDR_BITS of them per level and
    // returns whatever the leaf slot holds, or null when a layer is missing.
    int n = (p->layer + 1) * IDR_BITS;
    if (id > idr_max(p->layer + 1))
        return nullptr;
    while (n > 0 && p) {
        n -= IDR_BITS;
        p = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
    }
    return p;
}

void *idr_replace(struct idr *idp, void *ptr, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    struct idr_layer *p = idp->top;
    if (!p)
        return ERR_PTR(-ENOENT);
    if (id > idr_max(p->layer + 1))
        return ERR_PTR(-ENOENT);
    // Only an allocated ID, with its leaf full bit set, is replaced. The old pointer is returned.
    int n = p->layer * IDR_BITS;
    while (n > 0 && p) {
        p = p->slots[(id >> n) & IDR_MASK];
        n -= IDR_BITS;
    }
    n = id & IDR_MASK;
    if (unlikely(!p || !test_bit(n, p->full_bits)))
        return ERR_PTR(-ENOENT);
    void *old = p->slots[n];
    rcu_assign_pointer(p->slots[n], (struct idr_layer *)ptr);
    return old;
}

void idr_remove(struct idr *idp, int id)
{
    if (id < 0)
        return;
    // Beyond the tree, so it cannot be allocated.
    if (id > idr_max(idp->layers)) {
        idr_remove_warning(id);
        return;
    }
    sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
    // Collapse tops whose only child is in slot 0.
    while (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->slots[0]) {
        struct idr_layer *to_free = idp->top;
        rcu_assign_pointer(idp->top, to_free->slots[0]);
        idp->layers--;
        to_free->count = 0;
        bitmap_clear(to_free->full_bits, 0, IDR_SIZE);
        free_layer(idp, to_free);
    }
}

// Calls fn in increasing ID order for each non-null leaf slot and returns fn's first nonzero
// result. paa holds the layers of the current path, top first.
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    struct idr_layer **paa = &pa[0];
    int n = idp->layers * IDR_BITS;
    unsigned int max = (unsigned int)idr_max(idp->layers);
    unsigned int id = 0;

    *paa = rcu_dereference_raw(idp->top);
    while (id <= max) {
        struct idr_layer *p = *paa;
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
            *++paa = p;
        }
        if (p) {
            int error = fn((int)id, p, data);
            if (error)
                return error;
        }
        // On to the next slot at this level; climb as far as the high bits
        // of the ID now reach.
        id += 1U << n;
        // !id catches the sum wrapping to 0.
        if (id > max || !id)
            break;
        while (n < fls(id)) {
            n += IDR_BITS;
            --paa;
        }
    }
    return 0;
}

int idr_has_entry(int id, void *p, void *data)
{
    // Any entry stops idr_for_each at once with 1.
    return 1;
}

bool idr_is_empty(struct idr *idp)
{
    return !idr_for_each(idp, idr_has_entry, nullptr);
}

// Returns the first non-null entry at or above *nextidp and stores its ID there. It returns null,
// leaving *nextidp alone, when there is none.
void *idr_get_next(struct idr *idp, int *nextidp)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    struct idr_layer **paa = &pa[0];
    int start = *nextidp;

    if (start < 0)
        return nullptr;
    struct idr_layer *p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (p->layer + 1) * IDR_BITS;
    unsigned int max = (unsigned int)idr_max(p->layer + 1);
    unsigned int id = (unsigned int)start;

    *paa = p;
    while (id <= max) {
        p = *paa;
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
            *++paa = p;
        }
        if (p) {
            *nextidp = (int)id;
            return p;
        }
        // The start need not be aligned: round up to the next subtree.
        id = round_up(id + 1, 1U << n);
        if (id > max || !id)
            break;
        while (n < fls(id)) {
            n += IDR_BITS;
            --paa;
        }
    }
    return nullptr;
}

// The callers' pointers in the leaves are not touched. top is cleared before the layers are queued
// for freeing.
void idr_destroy(struct idr *idp)
{
    struct idr_layer *top = idp->top;
    WRITE_ONCE(idp->top, nullptr);
    if (top)
        free_subtree(idp, top);
    idp->layers = 0;
    while (idp->free_count) {
        // Layers on the free list were never linked into the published tree, so they are freed at
        // once, with no grace period.
        struct idr_layer *p = get_from_free_list(idp);
        kmem_cache_free(idr_layer_cache, p);
    }
}

// ------------------------------------------------------------------- IDA

void ida_init(struct ida *ida)
{
    memset(ida, 0, sizeof(*ida));
    // Sets up the lock after the zeroing.
    idr_init(&ida->idr);
}

// Refills the inner IDR's private list and makes sure a spare bitmap exists. It returns 0 on any
// allocation failure.
int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
    if (!__idr_pre_get(&ida->idr, gfp_mask))
        return 0;
    if (!ida->spare_bitmap) {
        struct ida_bitmap *bitmap = (struct ida_bitmap *)kmalloc(sizeof(struct ida_bitmap), gfp_mask);
        if (!bitmap)
            return 0;
        free_bitmap(ida, bitmap);
    }
    return 1;
}

// Each leaf slot of the inner IDR holds a bitmap of IDA_BITMAP_BITS IDs, so an ID is chunk *
// IDA_BITMAP_BITS + bit. starting_id splits into its chunk, idr_id, and its offset within that
// chunk.
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int idr_id = starting_id / (int)IDA_BITMAP_BITS;
    int offset = starting_id % (int)IDA_BITMAP_BITS;

restart:
    // Only preallocated layers: the caller may hold a spinlock.
    int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
    // -ENOMEM here means the private list ran dry. -EAGAIN tells the caller to call ida_pre_get
    // and retry.
    if (t < 0)
        return t == -ENOMEM ? -EAGAIN : t;
    if ((u64)t * IDA_BITMAP_BITS >= MAX_IDR_BIT)
        return -ENOSPC;
    // A later chunk is searched from bit 0.
    if (t != idr_id)
        offset = 0;
    idr_id = t;

    struct ida_bitmap *bitmap = (struct ida_bitmap *)pa[0]->slots[t & IDR_MASK];
    // A new chunk takes the spare bitmap, cleared. Without a spare, the caller must preallocate
    // again.
    if (!bitmap) {
        {
            spin_lock_irqsave_guard g(&ida->idr.lock);
            bitmap = ida->spare_bitmap;
            ida->spare_bitmap = nullptr;
        }
        if (!bitmap)
            return -EAGAIN;
        memset(bitmap, 0, sizeof(*bitmap));
        rcu_assign_pointer(pa[0]->slots[t & IDR_MASK], (struct idr_layer *)bitmap);
        pa[0]->count++;
    }

    t = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
    if (t == (int)IDA_BITMAP_BITS) {
        // A chunk that is full without its slot marked: try the next one.
        idr_id++;
        offset = 0;
        goto restart;
    }
    u64 id = (u64)idr_id * IDA_BITMAP_BITS + t;
    if (id >= MAX_IDR_BIT)
        return -ENOSPC;
    __set_bit(t, bitmap->bitmap);
    // A chunk that fills up marks its leaf slot full, and so does every ancestor that fills.
    if (++bitmap->busy_count == (int)IDA_BITMAP_BITS)
        idr_mark_full(pa, idr_id);
    *p_id = (int)id;

    // Keep the footprint small: one reserve layer back per allocation.
    if (ida->idr.free_count || ida->spare_bitmap) {
        struct idr_layer *p = get_from_free_list(&ida->idr);
        if (p)
            kmem_cache_free(idr_layer_cache, p);
    }
    return 0;
}

// Clears the full bits along the path, since the chunk will have a free bit. A chunk that empties
// is removed from the inner IDR, and its bitmap is kept as the spare or freed.
void ida_remove(struct ida *ida, int id)
{
    struct idr_layer *p = ida->idr.top;
    int shift = (ida->idr.layers - 1) * IDR_BITS;
    int idr_id = id / (int)IDA_BITMAP_BITS;
    int offset = id % (int)IDA_BITMAP_BITS;

    if (id < 0 || idr_id > idr_max(ida->idr.layers))
        goto err;
    while (shift > 0 && p) {
        int n = (idr_id >> shift) & IDR_MASK;
        __clear_bit(n, p->full_bits);
        p = p->slots[n];
        shift -= IDR_BITS;
    }
    if (!p)
        goto err;
    {
        int n = idr_id & IDR_MASK;
        __clear_bit(n, p->full_bits);
        struct ida_bitmap *bitmap = (struct ida_bitmap *)p->slots[n];
        if (!bitmap || !test_bit(offset, bitmap->bitmap))
            goto err;
        __clear_bit(offset, bitmap->bitmap);
        if (--bitmap->busy_count == 0) {
            // Marked again so that the IDR removal finds the slot in use.
            __set_bit(n, p->full_bits);
            idr_remove(&ida->idr, idr_id);
            free_bitmap(ida, bitmap);
        }
    }
    return;
err:
    WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
    idr_destroy(&ida->idr);
    kfree(ida->spare_bitmap);
    ida->spare_bitmap = nullptr;
}

// Preallocates, then allocates under simple_ida_lock, retrying while -EAGAIN comes back. An ID
// above max is given back, and -ENOSPC is returned.
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
    BUG_ON((int)start < 0);
    BUG_ON((int)end < 0);
    unsigned int max;
    if (end == 0) {
        max = 0x80000000u;
    } else {
        BUG_ON(end < start);
        max = end - 1;
    }

    int ret;
    do {
        if (!ida_pre_get(ida, gfp_mask))
            return -ENOMEM;
        // The guard ends with each pass of the loop, so the next ida_pre_get runs without the
        // lock.
        spin_lock_irqsave_guard g(&simple_ida_lock);
        int id;
        ret = ida_get_new_above(ida, (int)start, &id);
        if (!ret) {
            if ((unsigned int)id > max) {
                ida_remove(ida, id);
                ret = -ENOSPC;
            } else {
                ret = id;
            }
        }
    } while (unlikely(ret == -EAGAIN));
    return ret;
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
    BUG_ON((int)id < 0);
    spin_lock_irqsave_guard g(&simple_ida_lock);
    // The same lock as ida_simple_get, so removal and allocation never overlap.
    ida_remove(ida, (int)id);
}

} // extern "C"
