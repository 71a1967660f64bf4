// Interval trees keyed by the file page range a region maps: the regions of
// a file mapping and the chains of an anon_vma.  Each node keeps the largest
// last page of its subtree so that a query skips subtrees that end too soon.
#include <karvo/interval_tree.h>
#include <karvo/mm_types.h>
#include <karvo/rbtree_augmented.h>
#include <karvo/rmap.h>

namespace {

inline unsigned long vma_first(const struct vm_area_struct *v)
{
    return v->file_pgoff;
}

inline unsigned long vma_last(const struct vm_area_struct *v)
{
    // Inclusive last file page the region maps; the shift by 12 treats pages as 4 KiB. Example:
    // file_pgoff 10 and a 0x3000-byte region give 10 + 3 - 1 = 12.
    return v->file_pgoff + ((v->vm_end - v->vm_start) >> 12) - 1;
}

// One tree shape for both node kinds: T is the record, Node its tree node,
// Last its subtree maximum, and first/last read its key from the region.
template <typename T> struct itree;

// Regions key on their own file offset and keep their subtree maximum in file_subtree_last.
template <> struct itree<struct vm_area_struct> {
    static struct rb_node *node(struct vm_area_struct *v) { return &v->file_node; }
    static struct vm_area_struct *of(struct rb_node *n) { return rb_entry(n, struct vm_area_struct, file_node); }
    static unsigned long &max(struct vm_area_struct *v) { return v->file_subtree_last; }
    static unsigned long first(struct vm_area_struct *v) { return vma_first(v); }
    static unsigned long last(struct vm_area_struct *v) { return vma_last(v); }
};

// Chains carry no range of their own: both ends of the key come from the region the chain points
// to.
template <> struct itree<struct anon_vma_chain> {
    static struct rb_node *node(struct anon_vma_chain *c) { return &c->rb; }
    static struct anon_vma_chain *of(struct rb_node *n) { return rb_entry(n, struct anon_vma_chain, rb); }
    static unsigned long &max(struct anon_vma_chain *c) { return c->rb_subtree_last; }
    static unsigned long first(struct anon_vma_chain *c) { return vma_first(c->vma); }
    static unsigned long last(struct anon_vma_chain *c) { return vma_last(c->vma); }
};

// The largest last page in n's subtree, taken from n's own last and the maxima already stored in
// its children, so the children must be correct first.
template <typename T> unsigned long compute_max(T *n)
{
    using I = itree<T>;
    unsigned long m = I::last(n);
    struct rb_node *rb = I::node(n);
    if (rb->left && I::max(I::of(rb->left)) > m)
        m = I::max(I::of(rb->left));
    if (rb->right && I::max(I::of(rb->right)) > m)
        m = I::max(I::of(rb->right));
    return m;
}

// Recomputes maxima upward from rb until stop, and breaks as soon as a node's stored value is
// unchanged, because no ancestor can then change either.
template <typename T> void cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
    using I = itree<T>;
    while (rb != stop) {
        T *n = I::of(rb);
        unsigned long m = compute_max(n);
        if (I::max(n) == m)
            break;
        I::max(n) = m;
        rb = rb_parent(rb);
    }
}

// n takes o's place over the same subtree, so the maximum carries over as is.
template <typename T> void cb_copy(struct rb_node *o, struct rb_node *n)
{
    using I = itree<T>;
    I::max(I::of(n)) = I::max(I::of(o));
}

// After a rotation n sits over o's former subtree and inherits its maximum; o now covers less and
// is recomputed from its new children.
template <typename T> void cb_rotate(struct rb_node *o, struct rb_node *n)
{
    using I = itree<T>;
    I::max(I::of(n)) = I::max(I::of(o));
    I::max(I::of(o)) = compute_max(I::of(o));
}

template <typename T> constexpr struct rb_augment_callbacks callbacks = {
    .propagate = cb_propagate<T>,
    .copy = cb_copy<T>,
    .rotate = cb_rotate<T>,
};

// Descends by first page, with ties going right. Each maximum on the path is raised to the new
// last, since the node will hang below all of them. The rebalance then keeps maxima right through
// the callbacks.
template <typename T> void insert(T *n, struct rb_root *root)
{
    using I = itree<T>;
    unsigned long first = I::first(n), last = I::last(n);
    struct rb_node **link = &root->node, *parent = nullptr;
    while (*link) {
        parent = *link;
        T *p = I::of(parent);
        if (I::max(p) < last)
            I::max(p) = last;
        link = first < I::first(p) ? &parent->left : &parent->right;
    }
    I::max(n) = last;
    rb_link_node(I::node(n), parent, link);
    rb_insert_augmented(I::node(n), root, &callbacks<T>);
}

template <typename T> void remove(T *n, struct rb_root *root)
{
    rb_erase_augmented(itree<T>::node(n), root, &callbacks<T>);
}

// The leftmost node of the subtree at n that intersects [first, last].
template <typename T> T *subtree_search(T *n, unsigned long first, unsigned long last)
{
    using I = itree<T>;
    for (;;) {
        struct rb_node *l = I::node(n)->left;
        // Go left whenever the left subtree reaches first, because the leftmost match is wanted; a
        // left maximum below first rules that whole subtree out.
        if (l && I::max(I::of(l)) >= first) {
            n = I::of(l);
            continue;
        }
        // Nodes are ordered by first page, so once n starts past last, so does everything to its
        // right.
        if (I::first(n) > last)
            return nullptr;
        // Here n starts at or before last, so it intersects when it ends at or after first.
        // Example: query [5, 8] and node [3, 6] give 6 >= 5, a match.
        if (I::last(n) >= first)
            return n;
        struct rb_node *r = I::node(n)->right;
        if (r && I::max(I::of(r)) >= first) {
            n = I::of(r);
            continue;
        }
        return nullptr;
    }
}

template <typename T> T *iter_first(struct rb_root *root, unsigned long first, unsigned long last)
{
    using I = itree<T>;
    // An empty tree, or a root maximum below first, means nothing can intersect.
    if (!root->node || I::max(I::of(root->node)) < first)
        return nullptr;
    return subtree_search(I::of(root->node), first, last);
}

template <typename T> T *iter_next(T *n, unsigned long first, unsigned long last)
{
    using I = itree<T>;
    // Continues in key order after n: first n's right subtree, else the ancestors.
    struct rb_node *rb = I::node(n)->right, *prev;
    for (;;) {
        if (rb && I::max(I::of(rb)) >= first)
            return subtree_search(I::of(rb), first, last);
        // Up to the first ancestor reached from its left child.
        do {
            prev = I::node(n);
            rb = rb_parent(prev);
            if (!rb)
                return nullptr;
            n = I::of(rb);
            rb = I::node(n)->right;
        } while (prev == rb);
        // An ancestor reached from its left child is next in order and gets the same two tests as
        // in subtree_search.
        if (I::first(n) > last)
            return nullptr;
        if (I::last(n) >= first)
            return n;
    }
}

} // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root)
{
    insert(node, root);
}

// node becomes prev's in-order successor: a child's region beside its
// parent's at fork, so that walks see the two together.
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root *root)
{
    using I = itree<struct vm_area_struct>;
    // Places node without comparing keys: as prev's right child if that slot is free, else as the
    // leftmost of prev's right subtree, which is the in-order successor slot. Maxima on the way
    // down are raised to node's last.
    unsigned long last = vma_last(node);
    struct rb_node **link, *parent = &prev->file_node;
    if (!parent->right) {
        link = &parent->right;
    } else {
        parent = parent->right;
        if (I::max(I::of(parent)) < last)
            I::max(I::of(parent)) = last;
        while (parent->left) {
            parent = parent->left;
            if (I::max(I::of(parent)) < last)
                I::max(I::of(parent)) = last;
        }
        link = &parent->left;
    }
    // Every ancestor of the new slot covers it.
    for (struct rb_node *a = &prev->file_node; a; a = rb_parent(a))
        if (I::max(I::of(a)) < last)
            I::max(I::of(a)) = last;
    // Set before linking, as insert does, so the rebalance starts from a correct value.
    node->file_subtree_last = last;
    rb_link_node(&node->file_node, parent, link);
    rb_insert_augmented(&node->file_node, root, &callbacks<struct vm_area_struct>);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root)
{
    remove(node, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first, unsigned long last)
{
    return iter_first<struct vm_area_struct>(root, first, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long first,
                                                   unsigned long last)
{
    return iter_next(node, first, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
    insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
    remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
                                                         unsigned long last)
{
    return iter_first<struct anon_vma_chain>(root, first, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long first,
                                                        unsigned long last)
{
    return iter_next(node, first, last);
}

} // extern "C"
