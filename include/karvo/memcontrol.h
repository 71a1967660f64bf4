#pragma once
// Kernel-memory accounting to memory control groups, as the page allocator
// calls it.  Weak until the controller is linked in; without it nothing is
// accounted.
#include <karvo/compiler.h>
#include <karvo/gfp.h>

struct page;

__BEGIN_DECLS
bool memcg_kmem_enabled(void) __weak;
// Charges 2^order pages to the current task's group; 0 or -ENOMEM.
int memcg_kmem_charge(struct page *page, gfp_t gfp, int order) __weak;
void memcg_kmem_uncharge(struct page *page, int order) __weak;
__END_DECLS

static inline bool kmem_accounting_on(void)
{
    return memcg_kmem_enabled && memcg_kmem_enabled();
}
