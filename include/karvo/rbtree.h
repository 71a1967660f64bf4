#pragma once
// Intrusive red-black trees.  The user embeds an rb_node, searches with its
// own key comparison, links the new node at the leaf its search ended on
// (rb_link_node) and asks for the balance to be restored (rb_insert_color):
//
//     struct rb_node **link = &root->node, *parent = nullptr;
//     while (*link) {
//         parent = *link;
//         link = key < rb_entry(parent, thing, node)->key ? &parent->left : &parent->right;
//     }
//     rb_link_node(&new->node, parent, link);
//     rb_insert_color(&new->node, root);
//
// No locking: the owner serialises changes.  Only rb_replace_node_rcu and
// rb_link_node_rcu may run beside lock-free readers.
#include <karvo/compiler.h>
#include <karvo/container_of.h>
#include <karvo/rcupdate.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

// parent_color: the parent's address with the colour in bit 0 (1 black);
// equal to the node's own address while the node is on no tree.
struct rb_node {
    unsigned long parent_color;
    struct rb_node *right;
    struct rb_node *left;
} __aligned(sizeof(long));

struct rb_root {
    struct rb_node *node;
};

#ifdef __cplusplus
static_assert(sizeof(struct rb_node) == 3 * sizeof(void *));
static_assert(__builtin_offsetof(struct rb_node, right) == sizeof(long));
static_assert(__builtin_offsetof(struct rb_node, left) == 2 * sizeof(long));
#endif

#define RB_ROOT (rb_root{ nullptr })

#define rb_parent(r) ((struct rb_node *)((r)->parent_color & ~3ul))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                     \
    ({                                                                       \
        __typeof__(ptr) ____ptr = (ptr);                                     \
        ____ptr ? rb_entry(____ptr, type, member) : (type *)nullptr;         \
    })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->node) == nullptr)
#define RB_EMPTY_NODE(node) ((node)->parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->parent_color = (unsigned long)(node))

__BEGIN_DECLS
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

// Children before their parent: lets a tree be freed without unlinking.
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

// `victim`'s place, colour and children go to `new_node`; keys must order alike.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
__END_DECLS

// A new node is red, with no children, below `parent` (NULL for the top).
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
    node->parent_color = (unsigned long)parent;
    node->left = node->right = nullptr;
    *rb_link = node;
}

static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent,
                                    struct rb_node **rb_link)
{
    node->parent_color = (unsigned long)parent;
    node->left = node->right = nullptr;
    rcu_assign_pointer(*rb_link, node);
}

// Frees (or otherwise ends) every entry without touching the tree's links;
// `n` is read before the body runs, so the body may free `pos`.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                            \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);             \
         pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
                   true; });                                                                 \
         pos = n)

#ifdef __cplusplus

// In-order range over the records of a tree.
template <typename T> struct rb_entry_range {
    const struct rb_root *root;
    size_t offset;

    struct iterator {
        struct rb_node *pos;
        size_t offset;
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - offset); }
        iterator &operator++()
        {
            pos = rb_next(pos);
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos != o.pos; }
    };

    iterator begin() const { return { rb_first(root), offset }; }
    iterator end() const { return { nullptr, offset }; }
};

template <typename T> static inline rb_entry_range<T> rb_entries(const struct rb_root *root,
                                                                 struct rb_node T::*member)
{
    return { root, member_offset(member) };
}

template <typename T> static inline T *rb_entry_of(struct rb_node *node, struct rb_node T::*member)
{
    return node ? container_of_member(node, member) : nullptr;
}

#endif
