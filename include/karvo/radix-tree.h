#pragma once
// Sparse arrays indexed by an unsigned long, read under RCU.  Only what is
// used so far is declared here; the tree itself belongs to the library.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct radix_tree_root {
    gfp_t gfp_mask; // node allocations, and the root tag bits from bit 25
    void *top;
};

#define RADIX_TREE_INIT(mask) { (mask), nullptr }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)

// Weak until the library's tree is linked in: a user tests radix_tree_preload
// (or the call it makes first) and goes without the tree.
__BEGIN_DECLS
// 0, -EEXIST when the index is occupied, or -ENOMEM.
int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned int order, void *item) __weak;
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index) __weak;
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index) __weak;
// Fills this CPU's node reserve so that the next insertion cannot fail.
int radix_tree_preload(gfp_t gfp_mask) __weak;
__END_DECLS

static inline int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    return __radix_tree_insert(root, index, 0, item);
}

// The kernel is not preemptible: a preload stays this CPU's without more.
static inline void radix_tree_preload_end(void) {}
