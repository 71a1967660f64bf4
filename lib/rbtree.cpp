// Red-black tree balancing and walks.  Invariants kept: the top is black, a
// red node has no red child, and every path down to a NULL link passes the
// same number of black nodes.  Everything is iterative; the rebalancing
// touches only the nodes on the path and at most three rotations' worth of
// neighbours.
#include <karvo/rbtree_augmented.h>

namespace {

inline struct rb_node *rb_red_parent(struct rb_node *red)
{
    // A red node's colour bit is 0, so the word is the parent's address.
    return (struct rb_node *)red->parent_color;
}

inline void rb_set_black(struct rb_node *rb)
{
    rb->parent_color |= RB_BLACK;
}

// After a rotation in which `new_node` took `old`'s place: `new_node` gets
// `old`'s parent word, `old` hangs below `new_node` with `color`.
inline void rotate_set_parents(struct rb_node *old, struct rb_node *new_node,
                               struct rb_root *root, int color)
{
    struct rb_node *parent = rb_parent(old);
    new_node->parent_color = old->parent_color;
    rb_set_parent_color(old, new_node, color);
    __rb_change_child(old, new_node, parent, root);
}

// The rebalancing cases come in mirrored pairs.  Each pair is written once,
// for the side `Near` (where the red parent hangs on insert, the lighter side
// on erase) and its opposite `Far`; the two sides are member pointers known at
// compile time, so each instance reads its links at fixed offsets.
using rb_link = struct rb_node *rb_node::*;

// One insert step with `parent` the `Near` child of `gparent`.  Returns true
// when the red pair moved up to `node`, which then needs another look.
template <rb_link Near, rb_link Far, typename Rotate>
__always_inline bool insert_fixup_side(struct rb_node *&node, struct rb_node *&parent, struct rb_node *gparent,
                                       struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *tmp = gparent->*Far; // the uncle
    if (tmp && rb_is_red(tmp)) {
        // Red uncle: push the blackness down from the grandparent and
        // continue with it as the red node.
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        return true;
    }

    tmp = parent->*Far;
    if (node == tmp) {
        // Inner grandchild: rotate at the parent, towards `Near`, so that
        // the red pair lies on the outside.
        tmp = node->*Near;
        WRITE_ONCE(parent->*Far, tmp);
        WRITE_ONCE(node->*Near, parent);
        if (tmp)
            rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->*Far;
    }

    // Rotate at the grandparent, towards `Far`.
    WRITE_ONCE(gparent->*Near, tmp);
    WRITE_ONCE(parent->*Far, gparent);
    if (tmp)
        rb_set_parent_color(tmp, gparent, RB_BLACK);
    rotate_set_parents(gparent, parent, root, RB_RED);
    augment_rotate(gparent, parent);
    return false;
}

template <typename Rotate>
__always_inline void insert_fixup(struct rb_node *node, struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *parent = rb_red_parent(node), *gparent;

    for (;;) {
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        gparent = rb_red_parent(parent);
        bool again = parent != gparent->right
                         ? insert_fixup_side<&rb_node::left, &rb_node::right>(node, parent, gparent, root, augment_rotate)
                         : insert_fixup_side<&rb_node::right, &rb_node::left>(node, parent, gparent, root, augment_rotate);
        if (!again)
            break;
    }
}

// One erase step with the `Near` side of `parent` one black node short and
// `sibling` its `Far` child.  Returns true when the deficit moved up to
// `node`, whose own parent is then `parent`.
template <rb_link Near, rb_link Far, typename Rotate>
__always_inline bool erase_fixup_side(struct rb_node *&node, struct rb_node *&parent, struct rb_node *sibling,
                                      struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *tmp1, *tmp2;

    if (rb_is_red(sibling)) {
        // Red sibling: rotate at the parent, towards `Near`, so that the
        // lighter side gets a black sibling.
        tmp1 = sibling->*Near;
        WRITE_ONCE(parent->*Far, tmp1);
        WRITE_ONCE(sibling->*Near, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
    }
    tmp1 = sibling->*Far;
    if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->*Near;
        if (!tmp2 || rb_is_black(tmp2)) {
            // Both nephews black: the sibling turns red, which moves the
            // deficit up to the parent.
            rb_set_parent_color(sibling, parent, RB_RED);
            if (rb_is_red(parent)) {
                rb_set_black(parent);
            } else {
                node = parent;
                parent = rb_parent(node);
                if (parent)
                    return true;
            }
            return false;
        }
        // Near nephew red, far one black: rotate at the sibling, towards
        // `Far`, so that the red one is on the far side.
        tmp1 = tmp2->*Far;
        WRITE_ONCE(sibling->*Near, tmp1);
        WRITE_ONCE(tmp2->*Far, sibling);
        WRITE_ONCE(parent->*Far, tmp2);
        if (tmp1)
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
    }
    // Far nephew red: rotate at the parent, towards `Near`; the sibling takes
    // the parent's colour, parent and far nephew become black.
    tmp2 = sibling->*Near;
    WRITE_ONCE(parent->*Far, tmp2);
    WRITE_ONCE(sibling->*Near, parent);
    rb_set_parent_color(tmp1, sibling, RB_BLACK);
    if (tmp2)
        rb_set_parent(tmp2, parent);
    rotate_set_parents(parent, sibling, root, RB_BLACK);
    augment_rotate(parent, sibling);
    return false;
}

// The side below `parent` that lost a black node is the child position equal
// to `node` (NULL at the first step, where the removed leaf was).
template <typename Rotate>
__always_inline void erase_fixup(struct rb_node *parent, struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *node = nullptr, *sibling;

    for (;;) {
        sibling = parent->right;
        bool again = node != sibling
                         ? erase_fixup_side<&rb_node::left, &rb_node::right>(node, parent, sibling, root,
                                                                             augment_rotate)
                         : erase_fixup_side<&rb_node::right, &rb_node::left>(node, parent, parent->left, root,
                                                                             augment_rotate);
        if (!again)
            break;
    }
}

// The last node reached from `n` by following `Dir` links.
template <rb_link Dir>
__always_inline struct rb_node *rb_extreme(const struct rb_node *n)
{
    while (n->*Dir)
        n = n->*Dir;
    return (struct rb_node *)n;
}

// The in-order neighbour on the `Dir` side (`Opp` is the other side).
template <rb_link Dir, rb_link Opp>
__always_inline struct rb_node *rb_neighbour(const struct rb_node *node)
{
    struct rb_node *parent;

    if (RB_EMPTY_NODE(node))
        return nullptr;

    if (node->*Dir)
        return rb_extreme<Opp>(node->*Dir);

    // Climb while we come from the `Dir` side; the first parent reached from
    // its `Opp` side is the neighbour.
    while ((parent = rb_parent(node)) && node == parent->*Dir)
        node = parent;
    return parent;
}

// The plain tree keeps no summaries: its callbacks compile away.
struct no_rotate {
    __always_inline void operator()(struct rb_node *, struct rb_node *) const {}
};

void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {
    .propagate = dummy_propagate, .copy = dummy_copy, .rotate = dummy_rotate,
};

// Deepest node reached by going left where possible, else right.
struct rb_node *left_deepest(const struct rb_node *node)
{
    for (;;) {
        if (node->left)
            node = node->left;
        else if (node->right)
            node = node->right;
        else
            return (struct rb_node *)node;
    }
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
    insert_fixup(node, root, no_rotate{});
}

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node))
{
    insert_fixup(node, root, augment_rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
    struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        erase_fixup(rebalance, root, no_rotate{});
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node))
{
    erase_fixup(parent, root, augment_rotate);
}

struct rb_node *rb_first(const struct rb_root *root)
{
    return root->node ? rb_extreme<&rb_node::left>(root->node) : nullptr;
}

struct rb_node *rb_last(const struct rb_root *root)
{
    return root->node ? rb_extreme<&rb_node::right>(root->node) : nullptr;
}

struct rb_node *rb_next(const struct rb_node *node)
{
    return rb_neighbour<&rb_node::right, &rb_node::left>(node);
}

struct rb_node *rb_prev(const struct rb_node *node)
{
    return rb_neighbour<&rb_node::left, &rb_node::right>(node);
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
    if (!root->node)
        return nullptr;
    return left_deepest(root->node);
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
    if (!node)
        return nullptr;
    struct rb_node *parent = rb_parent(node);
    if (parent && node == parent->left && parent->right)
        return left_deepest(parent->right);
    return parent;
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
    struct rb_node *parent = rb_parent(victim);

    *new_node = *victim;
    if (victim->left)
        rb_set_parent(victim->left, new_node);
    if (victim->right)
        rb_set_parent(victim->right, new_node);
    __rb_change_child(victim, new_node, parent, root);
}

void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
    struct rb_node *parent = rb_parent(victim);

    // Readers may be anywhere in the tree: the new node must be complete,
    // and its children must point at it, before the one store that links it.
    *new_node = *victim;
    if (victim->left)
        rb_set_parent(victim->left, new_node);
    if (victim->right)
        rb_set_parent(victim->right, new_node);
    __rb_change_child_rcu(victim, new_node, parent, root);
}

} // extern "C"
