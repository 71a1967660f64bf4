#pragma once
// Augmented red-black trees: every node carries a summary of its subtree (a
// largest gap, a highest interval end ...) that the user's callbacks keep
// current while the tree changes shape.  Also the colour helpers and the
// inline erase step that the plain tree shares.
#include <karvo/compiler.h>
#include <karvo/rbtree.h>

struct rb_augment_callbacks {
    // Recompute summaries from `node` up to, not including, `stop`.
    void (*propagate)(struct rb_node *node, struct rb_node *stop);
    // `new_node` takes `old`'s place: it gets `old`'s summary.
    void (*copy)(struct rb_node *old, struct rb_node *new_node);
    // After a rotation in which `new_node` took `old`'s position.
    void (*rotate)(struct rb_node *old, struct rb_node *new_node);
};

__BEGIN_DECLS
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
__END_DECLS

// Link the node as for a plain tree, with its summary set as if it were a
// leaf, and propagate it up before calling this.
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                       const struct rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

// Callbacks for a summary `rbaugmented` of type `rbtype` in `rbstruct`,
// recomputed for one node by `rbcompute` (which reads the children's values).
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
    static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop)                \
    {                                                                                             \
        while (rb != stop) {                                                                      \
            rbstruct *node = rb_entry(rb, rbstruct, rbfield);                                     \
            rbtype augmented = rbcompute(node);                                                   \
            if (node->rbaugmented == augmented)                                                   \
                break;                                                                            \
            node->rbaugmented = augmented;                                                        \
            rb = rb_parent(&node->rbfield);                                                       \
        }                                                                                         \
    }                                                                                             \
    static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new)              \
    {                                                                                             \
        rbstruct *old_ = rb_entry(rb_old, rbstruct, rbfield);                                     \
        rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                                     \
        new_->rbaugmented = old_->rbaugmented;                                                    \
    }                                                                                             \
    static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)                   \
    {                                                                                             \
        rbstruct *old_ = rb_entry(rb_old, rbstruct, rbfield);                                     \
        rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                                     \
        new_->rbaugmented = old_->rbaugmented;                                                    \
        old_->rbaugmented = rbcompute(old_);                                                      \
    }                                                                                             \
    rbstatic const struct rb_augment_callbacks rbname = {                                         \
        .propagate = rbname##_propagate, .copy = rbname##_copy, .rotate = rbname##_rotate,        \
    }

#define RB_RED 0
#define RB_BLACK 1

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3ul))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->parent_color = rb_color(rb) | (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
    rb->parent_color = (unsigned long)p | (unsigned long)color;
}

// Points whatever pointed at `old` (its parent's link or the root) at `new_node`.
static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_node,
                                     struct rb_node *parent, struct rb_root *root)
{
    if (parent) {
        if (parent->left == old)
            WRITE_ONCE(parent->left, new_node);
        else
            WRITE_ONCE(parent->right, new_node);
    } else {
        WRITE_ONCE(root->node, new_node);
    }
}

static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *new_node,
                                         struct rb_node *parent, struct rb_root *root)
{
    if (parent) {
        if (parent->left == old)
            rcu_assign_pointer(parent->left, new_node);
        else
            rcu_assign_pointer(parent->right, new_node);
    } else {
        rcu_assign_pointer(root->node, new_node);
    }
}

// Unlinks `node` and returns the node from which the double-black fix-up must
// start, or NULL when the removal left every path's black count intact.
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                                            const struct rb_augment_callbacks *augment)
{
    struct rb_node *child = node->right;
    struct rb_node *tmp = node->left;
    struct rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // No left child: the right child (or nothing) moves up.  A lone
        // child is red under a black node, so it just inherits the colour.
        pc = node->parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        tmp->parent_color = pc = node->parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the in-order successor takes the node's place.
        struct rb_node *successor = child, *child2;

        tmp = child->left;
        if (!tmp) {
            parent = successor;
            child2 = successor->right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->left;
            } while (tmp);
            child2 = successor->right;
            WRITE_ONCE(parent->left, child2);
            WRITE_ONCE(successor->right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        tmp = node->left;
        WRITE_ONCE(successor->left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            successor->parent_color = pc;
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            unsigned long pc2 = successor->parent_color;
            successor->parent_color = pc;
            rebalance = __rb_is_black(pc2) ? parent : nullptr;
        }
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                               const struct rb_augment_callbacks *augment)
{
    struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}
