#pragma once
// Reverse mapping: the anon_vma families that let every mapping of an
// anonymous page be found, and the map counts of pages.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/page-flags.h>
#include <karvo/rbtree.h>
#include <karvo/rwsem.h>
#include <karvo/types.h>

struct page;
struct vm_area_struct;

struct anon_vma {
    struct anon_vma *root;      // of the family; only its lock is used
    struct rw_semaphore rwsem;
    atomic_t refcount;
    unsigned int degree;        // regions owning it plus children forked from it
    struct anon_vma *parent;
    struct rb_root rb_root;     // interval tree of the chains
};

// Links a region to one anon_vma of its family.
struct anon_vma_chain {
    struct vm_area_struct *vma;
    struct anon_vma *anon_vma;
    struct list_head same_vma;  // on the region's anon_chain_list, newest first
    struct rb_node rb;
    unsigned long rb_subtree_last;
};

__BEGIN_DECLS
void anon_vma_init(void);
[[nodiscard]] int __anon_vma_prepare(struct vm_area_struct *vma);
[[nodiscard]] int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
[[nodiscard]] int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void page_add_file_rmap(struct page *page, bool compound);
void page_remove_rmap(struct page *page, bool compound);
struct anon_vma *page_anon_vma(struct page *page);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
__END_DECLS

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) __no_thread_safety_analysis
{
    down_write(&anon_vma->root->rwsem);
}

static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) __no_thread_safety_analysis
{
    up_write(&anon_vma->root->rwsem);
}

static inline void put_anon_vma(struct anon_vma *anon_vma)
{
    if (atomic_dec_and_test(&anon_vma->refcount))
        __put_anon_vma(anon_vma);
}

