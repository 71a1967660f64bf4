#pragma once
// Kernel-memory accounting to memory control groups, as the page and slab
// allocators call it.  Weak until the controller is linked in; without it
// nothing is accounted.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

struct kmem_cache;
struct mem_cgroup;
struct page;

__BEGIN_DECLS
bool memcg_kmem_enabled(void) __weak;
// Charges 2^order pages to the current task's group; 0 or -ENOMEM.
int memcg_kmem_charge(struct page *page, gfp_t gfp, int order) __weak;
void memcg_kmem_uncharge(struct page *page, int order) __weak;

// The same for a given group: the pages of a child cache's slab.
int memcg_kmem_charge_memcg(struct page *page, gfp_t gfp, int order, struct mem_cgroup *memcg) __weak;
// The cache to allocate from for the current task: its group's child of the
// root, or the root itself; the put drops the group reference it carried.
struct kmem_cache *memcg_kmem_get_cache(struct kmem_cache *cachep) __weak;
void memcg_kmem_put_cache(struct kmem_cache *cachep) __weak;

// The length of every root's array of children; stable while held.
extern int memcg_nr_cache_ids __weak;
void memcg_get_cache_ids(void) __weak;
void memcg_put_cache_ids(void) __weak;

// What a child cache is named and indexed by.
int memcg_cache_id(struct mem_cgroup *memcg) __weak;
bool mem_cgroup_online(struct mem_cgroup *memcg) __weak;
u64 mem_cgroup_serial_nr(struct mem_cgroup *memcg) __weak;
void mem_cgroup_name(struct mem_cgroup *memcg, char *buf, size_t buflen) __weak;
__END_DECLS

static inline bool kmem_accounting_on(void)
{
    return memcg_kmem_enabled && memcg_kmem_enabled();
}

// Page-cache and anonymous pages charged to the current task's group: try,
// then commit once the page is in place, or cancel; migrate moves a charge
// to a replacement page.  Weak like the rest: without the controller
// nothing is charged.
struct mm_struct;
__BEGIN_DECLS
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp, struct mem_cgroup **memcgp,
                          bool compound) __weak;
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound) __weak;
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound) __weak;
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage) __weak;
void mem_cgroup_uncharge(struct page *page) __weak;
__END_DECLS
