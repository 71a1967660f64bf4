/*
 * Declares insert, remove and range-walk calls for two interval trees held in plain rb_root roots:
 * one holds vm_area_struct nodes, the other anon_vma_chain nodes. A walk starts with iter_first on
 * the root and a first..last range. It then calls iter_next with each node returned and the same
 * range until it gets null, which is what the two foreach macros spell out. Only the
 * vm_area_struct tree has an insert_after call.
 */
#pragma once
// Interval trees of regions by the file pages they map: one per file
// mapping (nodes are regions) and one per anon_vma (nodes are chains).
#include <karvo/compiler.h>
#include <karvo/rbtree.h>

struct vm_area_struct;
struct anon_vma_chain;

__BEGIN_DECLS
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first, unsigned long last);
// Given no root, only the last node returned and the range, so the walk carries on from that node.
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long first,
                                                   unsigned long last);

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
                                                         unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long first,
                                                        unsigned long last);
__END_DECLS

#define vma_interval_tree_foreach(vma, root, first, last)                                  \
    for (vma = vma_interval_tree_iter_first(root, first, last); vma;                       \
         vma = vma_interval_tree_iter_next(vma, first, last))

#define anon_vma_interval_tree_foreach(avc, root, first, last)                             \
    for (avc = anon_vma_interval_tree_iter_first(root, first, last); avc;                  \
         avc = anon_vma_interval_tree_iter_next(avc, first, last))
