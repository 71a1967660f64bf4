/*
 * Declares the range allocator's shared state and entry points, so that the vmalloc code and its
 * tests work on one set of globals. These are the lock and address tree of ranges, the three-part
 * search cache, the per-CPU placement mark, the lazy-free page count with its purge mutex, and the
 * purge notifier chain. __free_vmap_area is annotated as needing vmap_area_lock held by its
 * caller.
 */
#pragma once
// The range allocator under the vm_struct layer, shared with its tests.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/mutex.h>
#include <karvo/notifier.h>
#include <karvo/rbtree.h>
#include <karvo/seq_file.h>
#include <karvo/spinlock.h>
#include <karvo/vmalloc.h>

__BEGIN_DECLS
extern spinlock_t vmap_area_lock;
extern struct rb_root vmap_area_root;
extern struct rb_node *free_vmap_cache;
extern unsigned long cached_hole_size;
extern unsigned long cached_vstart;
extern unsigned long cached_align;
extern unsigned long vmap_area_pcpu_hole;
extern atomic_t vmap_lazy_nr;
extern struct mutex vmap_purge_lock;
extern struct blocking_notifier_head vmap_notify_list;
extern bool vmap_initialized;

// A range of [vstart, vend), or -ENOMEM / -EBUSY as an error pointer.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, gfp_t gfp_mask);
void __insert_vmap_area(struct vmap_area *va);
void __free_vmap_area(struct vmap_area *va) __requires(vmap_area_lock);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
unsigned long lazy_max_pages(void);
void purge_fragmented_blocks(int cpu);
void free_work(struct work_struct *w);
extern const struct seq_operations vmalloc_op;
__END_DECLS
