#pragma once
// Reverse mapping: the anon_vma families that let every mapping of an
// anonymous page be found, and the map counts of pages.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/page-flags.h>
#include <karvo/rbtree.h>
#include <karvo/rwsem.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct page;
struct vm_area_struct;
struct mm_struct;
struct mem_cgroup;
typedef unsigned long pgd_t;
typedef unsigned long pte_t;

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

// What a reverse-map walk does at each mapping of its page.
struct rmap_walk_request {
    void *arg;
    // A walk code: RMAP_AGAIN goes on to the next mapping, any other stops.
    int (*one)(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg);
    bool (*done)(struct page *page);                  // true: nothing left to find
    struct anon_vma *(*lock_anon)(struct page *page); // replaces the default locking
    bool (*skip_vma)(struct vm_area_struct *vma, void *arg);
};

// Walk codes, also the results of try_to_unmap and try_to_munlock.
#define RMAP_SUCCESS 0
#define RMAP_AGAIN 1
#define RMAP_FAIL 2
#define RMAP_MLOCK 3
#define RMAP_LZFREE 4

// try_to_unmap flags.
#define TTU_UNMAP 0x1
#define TTU_MIGRATION 0x2
#define TTU_MUNLOCK 0x4
#define TTU_LZFREE 0x8
#define TTU_SPLIT_HUGE_PMD 0x10
#define TTU_IGNORE_MLOCK 0x100
#define TTU_IGNORE_ACCESS 0x200
#define TTU_BATCH_FLUSH 0x800
#define TTU_RMAP_LOCKED 0x1000

__BEGIN_DECLS
void anon_vma_init(void);
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync);
int rmap_walk(struct page *page, struct rmap_walk_request *rwc);
int rmap_walk_locked(struct page *page, struct rmap_walk_request *rwc);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(struct page *page);
int try_to_unmap(struct page *page, unsigned int flags);
int try_to_munlock(struct page *page);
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

