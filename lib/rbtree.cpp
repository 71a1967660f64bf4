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

template <typename Rotate>
__always_inline void insert_fixup(struct rb_node *node, struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *parent = rb_red_parent(node), *gparent, *tmp;

    for (;;) {
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        gparent = rb_red_parent(parent);
        tmp = gparent->right;
        if (parent != tmp) {
            // Parent is the left child; tmp is the uncle.
            if (tmp && rb_is_red(tmp)) {
                // Red uncle: push the blackness down from the grandparent
                // and continue with it as the red node.
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }

            tmp = parent->right;
            if (node == tmp) {
                // Inner grandchild: rotate left at the parent so that the
                // red pair lies on the outside.
                tmp = node->left;
                WRITE_ONCE(parent->right, tmp);
                WRITE_ONCE(node->left, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->right;
            }

            // Rotate right at the grandparent.
            WRITE_ONCE(gparent->left, tmp);
            WRITE_ONCE(parent->right, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        } else {
            tmp = gparent->left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }

            tmp = parent->left;
            if (node == tmp) {
                tmp = node->right;
                WRITE_ONCE(parent->left, tmp);
                WRITE_ONCE(node->right, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->left;
            }

            WRITE_ONCE(gparent->right, tmp);
            WRITE_ONCE(parent->left, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
    }
}

// The side below `parent` that lost a black node is the child position equal
// to `node` (NULL at the first step, where the removed leaf was).
template <typename Rotate>
__always_inline void erase_fixup(struct rb_node *parent, struct rb_root *root, Rotate augment_rotate)
{
    struct rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        sibling = parent->right;
        if (node != sibling) {
            // Lighter side is the left.
            if (rb_is_red(sibling)) {
                // Red sibling: rotate left at the parent so that the
                // lighter side gets a black sibling.
                tmp1 = sibling->left;
                WRITE_ONCE(parent->right, tmp1);
                WRITE_ONCE(sibling->left, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    // Both nephews black: the sibling turns red, which moves
                    // the deficit up to the parent.
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                // Near nephew red, far one black: rotate right at the
                // sibling so that the red one is on the far side.
                tmp1 = tmp2->right;
                WRITE_ONCE(sibling->left, tmp1);
                WRITE_ONCE(tmp2->right, sibling);
                WRITE_ONCE(parent->right, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Far nephew red: rotate left at the parent; the sibling takes
            // the parent's colour, parent and far nephew become black.
            tmp2 = sibling->left;
            WRITE_ONCE(parent->right, tmp2);
            WRITE_ONCE(sibling->left, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        } else {
            sibling = parent->left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->right;
                WRITE_ONCE(parent->left, tmp1);
                WRITE_ONCE(sibling->right, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                tmp1 = tmp2->left;
                WRITE_ONCE(sibling->right, tmp1);
                WRITE_ONCE(tmp2->left, sibling);
                WRITE_ONCE(parent->left, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->right;
            WRITE_ONCE(parent->left, tmp2);
            WRITE_ONCE(sibling->right, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
    }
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
    struct rb_node *n = root->node;
    if (!n)
        return nullptr;
    while (n->left)
        n = n->left;
    return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
    struct rb_node *n = root->node;
    if (!n)
        return nullptr;
    while (n->right)
        n = n->right;
    return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
    struct rb_node *parent;

    if (RB_EMPTY_NODE(node))
        return nullptr;

    if (node->right) {
        node = node->right;
        while (node->left)
            node = node->left;
        return (struct rb_node *)node;
    }

    // Climb while we come from the right; the first parent reached from its
    // left side is the successor.
    while ((parent = rb_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
    struct rb_node *parent;

    if (RB_EMPTY_NODE(node))
        return nullptr;

    if (node->left) {
        node = node->left;
        while (node->right)
            node = node->right;
        return (struct rb_node *)node;
    }

    while ((parent = rb_parent(node)) && node == parent->left)
        node = parent;
    return parent;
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
