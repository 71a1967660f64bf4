// The kernfs node tree: allocation, sibling order, activation, removal that
// waits for running handlers, rename, lookup and path printing.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/init.h>
#include <karvo/sched.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kernfs.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>

#include <karvo/dcache.h>
#include <karvo/namei.h>

#include "kernfs-internal.h"

extern "C" {
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) __weak;
ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);
// Guards every children tree, subdirs count, node flags and the reserve-and-drain of active
// counts. Functions marked __requires expect the caller to already hold it.
DEFINE_MUTEX(kernfs_mutex);
struct kmem_cache *kernfs_node_cache;
}

namespace {

// Taken with interrupts off around every change of a node's parent, name or ns, so readers that
// cannot sleep on kernfs_mutex still see them consistently. It also serializes use of
// kernfs_pr_cont_buf.
DEFINE_SPINLOCK(kernfs_rename_lock);
// Used only under kernfs_rename_lock.
char kernfs_pr_cont_buf[4096];

// A node's active count holds KN_DEACTIVATED_BIAS plus the number of running handlers until
// kernfs_activate subtracts the bias. Only then does the count read as zero or more.
bool kernfs_active(struct kernfs_node *kn)
{
    return atomic_read(&kn->active) >= 0;
}

// Smaller key to the left: hash, then tag, then name as unsigned bytes.
int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
    // Hash decides first, so an rb-tree walk and readdir's hash-keyed positions agree on sibling
    // order.
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    // Tags are ordered by address only. They are never dereferenced here.
    if ((uintptr_t)ns < (uintptr_t)kn->ns)
        return -1;
    if ((uintptr_t)ns > (uintptr_t)kn->ns)
        return 1;
    return strcmp(name, kn->name);
}

int kernfs_link_sibling(struct kernfs_node *kn) __requires(kernfs_mutex)
{
    // Standard rb-tree descent: remember the last node seen and the child slot to hang the new
    // node on.
    struct rb_node **node = &kn->parent->dir.children.node;
    struct rb_node *parent = nullptr;
    while (*node) {
        struct kernfs_node *pos = rb_entry(*node, struct kernfs_node, rb);
        parent = *node;
        int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
        if (result < 0)
            node = &pos->rb.left;
        else if (result > 0)
            node = &pos->rb.right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    // subdirs counts only directory children. kernfs_unlink_sibling undoes this in step.
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

// True when this call unlinked it: each node's unlink runs once.
bool kernfs_unlink_sibling(struct kernfs_node *kn) __requires(kernfs_mutex)
{
    // RB_CLEAR_NODE below marks an unlinked node. A second call, or one on a never-linked node,
    // returns false so its caller skips dropping the tree's reference again.
    if (RB_EMPTY_NODE(&kn->rb))
        return false;
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

// Follows first children down until it reaches a non-directory or an empty directory. That is the
// first node a post-order walk visits under pos.
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR)
            return pos;
        struct rb_node *rbn = rb_first(&pos->dir.children);
        if (!rbn)
            return pos;
        pos = rb_entry(rbn, struct kernfs_node, rb);
    }
}

// Post-order: children before their directory, the subtree's top last.
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
    __requires(kernfs_mutex)
{
    // A null pos starts the walk at root's leftmost leaf.
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    // After a node come its next sibling's deepest first descendant, or, when it was the last
    // sibling, its parent. Example: root R with children a < b, where b has child c, yields a, c,
    // b, R.
    struct rb_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(rb_entry(rbn, struct kernfs_node, rb));
    return pos->parent;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
    __requires(kernfs_mutex)
{
    // A directory with namespaces enabled needs a tag and one without must get none. A mismatch is
    // reported and treated as not found.
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != (ns != nullptr)) {
        pr_warn("kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
        return nullptr;
    }
    unsigned int hash = kernfs_name_hash(name, ns);
    struct rb_node *node = parent->dir.children.node;
    while (node) {
        struct kernfs_node *kn = rb_entry(node, struct kernfs_node, rb);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->left;
        else if (result > 0)
            node = node->right;
        else
            return kn;
    }
    return nullptr;
}

void kernfs_drain(struct kernfs_node *kn) __requires(kernfs_mutex)
{
    // Expects kn already deactivated by __kernfs_remove. The mutex is released while waiting so
    // running handlers that take it can finish. The caller must re-read the tree afterwards
    // because it may have changed meanwhile.
    struct kernfs_root *root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    mutex_unlock(&kernfs_mutex);
    // The count equals the bias exactly when the last running handler has called
    // kernfs_put_active, which wakes this queue.
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    kernfs_unmap_bin_file(kn);
    mutex_lock(&kernfs_mutex);
}

void __kernfs_remove(struct kernfs_node *kn) __requires(kernfs_mutex)
{
    if (!kn)
        return;
    // Already removed by someone else.
    if (kn->parent && RB_EMPTY_NODE(&kn->rb))
        return;

    // First pass: bias every active node in the subtree so kernfs_get_active fails on all of them
    // before any draining starts.
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

    // Second pass, leaves first: the leftmost descendant is always childless here because its
    // children were unlinked in earlier rounds. The walk ends once kn itself has been handled.
    do {
        pos = kernfs_leftmost_descendant(kn);
        // Keeps pos alive across kernfs_drain, which drops the mutex, and across the put that
        // follows.
        kernfs_get(pos);
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_drain(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
        kernfs_touch_parent(pos);
        // This put drops the reference the node was created with, but only for the call that
        // actually unlinked it, or for the parentless root. The next line drops the temporary one.
        if (!pos->parent || kernfs_unlink_sibling(pos))
            kernfs_put(pos);
        kernfs_put(pos);
    } while (pos != kn);
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode, unsigned flags)
{
    // The name is duplicated first, and the error labels free it in reverse order of acquisition.
    const char *dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup)
        return nullptr;
    auto *kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
    if (!kn)
        goto err_name;
    {
        // Inode numbers come from the root's IDA starting at 1. They are returned in kernfs_put.
        int ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
        if (ret < 0)
            goto err_node;
        kn->ino = (unsigned int)ret;
    }
    // The single reference belongs to the creator and later to the tree. The biased active count
    // keeps the node unusable until kernfs_activate.
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = dup;
    kn->mode = mode;
    // Flags are stored in an unsigned short, so only the low 16 bits of the argument survive.
    kn->flags = (unsigned short)flags;
    return kn;

err_node:
    kmem_cache_free(kernfs_node_cache, kn);
err_name:
    kfree_const(dup);
    return nullptr;
}

// Appends s to the path being built, as far as it fits; returns the full length.
size_t path_append(char *buf, size_t buflen, size_t len, const char *s)
{
    // len is the length the path would have without truncation, so it can exceed buflen. Example:
    // buflen 4, len 0, s "/abc": room 3, writes "/ab", returns 4.
    size_t n = strlen(s);
    if (len < buflen) {
        size_t room = buflen - len - 1;
        size_t c = n < room ? n : room;
        memcpy(buf + len, s, c);
        buf[len + c] = 0;
    }
    return len + n;
}

// Counts the steps from to up to from. If from is not an ancestor, it counts all the way to the
// root node.
size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
    size_t depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
    // Lifts the deeper node until both depths match, then climbs both together until they meet.
    if (a == b)
        return a;
    if (kernfs_root_of(a) != kernfs_root_of(b))
        return nullptr;
    size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
    size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b && a && b) {
        a = a->parent;
        b = b->parent;
    }
    return a == b ? a : nullptr;
}

int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf, size_t buflen)
{
    // A null kn_from means the path is taken from the root node.
    if (!kn_from)
        kn_from = kernfs_root_of(kn_to)->kn;
    if (kn_from == kn_to)
        return (int)strlcpy(buf, "/", buflen);

    struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
    if (WARN_ON(!common))
        return -EINVAL;

    // Keeps buf a valid empty string even if nothing is appended.
    if (buflen)
        buf[0] = 0;
    size_t len = 0;
    // One "/.." for each level kn_from sits below the common ancestor.
    size_t up = kernfs_depth(common, kn_from);
    for (size_t i = 0; i < up; i++)
        len = path_append(buf, buflen, len, "/..");

    size_t down = kernfs_depth(common, kn_to);
    // Names are emitted top down. For step i the node is reached by climbing i-1 parents from
    // kn_to. Example: from /a/b to /a/c/d, common is /a, up is 1, down is 2, giving "/../c/d" and
    // a return of 7.
    for (size_t i = down; i > 0; i--) {
        struct kernfs_node *kn = kn_to;
        for (size_t j = 1; j < i; j++)
            kn = kn->parent;
        len = path_append(buf, buflen, len, "/");
        len = path_append(buf, buflen, len, kn->name);
    }
    // The untruncated length is returned, so a caller detects overflow by comparing it with
    // buflen.
    return (int)len;
}

} // namespace

extern "C" {

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    // Starts from the tag's address so equal names under different tags usually hash apart. Each
    // byte enters as a signed char.
    u32 hash = (u32)(uintptr_t)ns;
    for (const char *p = name; *p; p++) {
        u32 c = (u32)(s32)(signed char)*p;
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    hash *= 0x61C88647u;
    // Folds the result into 2 through 0x7FFFFFFE, leaving 0 and 1 for readdir's "." and ".." and
    // INT_MAX for its end marker. Example: a masked value of 1 becomes 3, and 0x7FFFFFFF becomes
    // 0x7FFFFFFE.
    if ((hash & 0x7FFFFFFEu) == 0)
        hash = (hash & 0x7FFFFFFFu) + 2;
    else
        hash &= 0x7FFFFFFFu;
    if (hash >= 0x7FFFFFFFu)
        hash = 0x7FFFFFFEu;
    return hash;
}

struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
    // A child reads its parent's dir.root, which every directory copies from its own parent. The
    // parentless root node holds the pointer itself.
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    // Compare-and-swap loop: takes an active reference only while the count is not negative, which
    // refuses nodes never activated or already being removed.
    int v = atomic_read(&kn->active);
    for (;;) {
        if (v < 0)
            return nullptr;
        int old = atomic_cmpxchg(&kn->active, v, v + 1);
        if (old == v)
            return kn;
        v = old;
    }
}

void kernfs_put_active(struct kernfs_node *kn)
{
    if (!kn)
        return;
    struct kernfs_root *root = kernfs_root_of(kn);
    int v = atomic_dec_return(&kn->active);
    // Only the drop that brings a deactivated node down to the bias wakes waiters, namely
    // kernfs_drain and kernfs_remove_self.
    if (v != KN_DEACTIVATED_BIAS)
        return;
    wake_up_all(&root->deactivate_waitq);
}

void kernfs_get(struct kernfs_node *kn)
{
    if (kn) {
        // A zero count means the node is already being freed.
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

void kernfs_put(struct kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    // The root record goes with the root node; find it before anything is freed.
    struct kernfs_root *root = kernfs_root_of(kn);
    // Each freed node releases the reference it held on its parent, so the loop climbs as long as
    // that drop was the last one.
    for (;;) {
        struct kernfs_node *parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                  kn->name, atomic_read(&kn->active));
        // A link holds a reference on its target, taken in kernfs_create_link.
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        kfree_const(kn->name);
        kernfs_free_iattrs(kn);
        ida_simple_remove(&root->ino_ida, kn->ino);
        kmem_cache_free(kernfs_node_cache, kn);

        kn = parent;
        if (!kn)
            break;
        if (!atomic_dec_and_test(&kn->count))
            return;
    }
    // Only reached after freeing the parentless root node, which takes the root record with it.
    ida_destroy(&root->ino_ida);
    kfree(root);
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
    unsigned long flags;
    // The rename lock keeps the parent from changing between reading it and taking the reference.
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    struct kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags)
{
    struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
    if (kn) {
        // The child's reference on its parent is released by the upward loop in kernfs_put.
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    int ret;
    mutex_lock(&kernfs_mutex);
    ret = -EINVAL;
    // Rejects namespace misuse, non-directory parents, directories marked empty, and parents whose
    // activation was already revoked by removal.
    if (kernfs_ns_enabled(parent) != (kn->ns != nullptr)) {
        pr_warn("kernfs: ns %s in '%s' for '%s'\n", kernfs_ns_enabled(parent) ? "required" : "invalid",
                parent->name, kn->name);
        goto out_unlock;
    }
    if (kernfs_type(parent) != KERNFS_DIR)
        goto out_unlock;
    ret = -ENOENT;
    if (parent->flags & KERNFS_EMPTY_DIR)
        goto out_unlock;
    if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
        goto out_unlock;
    // The hash must be set before linking because kernfs_name_compare orders by it.
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret)
        goto out_unlock;
    // The mutex is dropped first because kernfs_activate takes it itself. Roots created
    // deactivated leave activation to a later kernfs_activate call.
    mutex_unlock(&kernfs_mutex);
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;

out_unlock:
    mutex_unlock(&kernfs_mutex);
    return ret;
}

void kernfs_activate(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *pos = nullptr;
    // Post-order walk, so children become usable before the directory above them. Nodes already
    // activated are skipped, making repeat calls harmless.
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        if (pos->flags & KERNFS_ACTIVATED)
            continue;
        WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
        atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
        pos->flags |= KERNFS_ACTIVATED;
    }
    mutex_unlock(&kernfs_mutex);
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    auto *root = (struct kernfs_root *)kzalloc(sizeof(struct kernfs_root), GFP_KERNEL);
    if (!root)
        return (struct kernfs_root *)ERR_PTR(-ENOMEM);
    ida_init(&root->ino_ida);
    INIT_LIST_HEAD(&root->supers);
    // The root node has an empty name and no parent. Path and name printing show it as "/".
    struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
    if (!kn) {
        ida_destroy(&root->ino_ida);
        kfree(root);
        return (struct kernfs_root *)ERR_PTR(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);
    // Without KERNFS_ROOT_CREATE_DEACTIVATED the root node becomes usable immediately, and
    // kernfs_add_one activates each new child the same way.
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
    // The root record is freed later, by kernfs_put, when the last reference on the root node
    // goes.
    kernfs_remove(root->kn);
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, (umode_t)(mode | S_IFDIR), KERNFS_DIR);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    // Dropping the creation reference frees the unlinked node and releases its parent reference.
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns)
{
    // Only the permission bits of mode are kept, and the type is forced to regular file.
    struct kernfs_node *kn = kernfs_new_node(parent, name, (umode_t)((mode & 07777) | S_IFREG), KERNFS_FILE);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // The flags record which optional ops exist so later code can test the node without reading
    // ops.
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    // Under a namespaced directory the link takes its target's tag, which satisfies
    // kernfs_add_one's check.
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

void kernfs_remove(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        pr_warn("kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    // Returns -ENOENT when nothing by that name and tag exists.
    if (kn)
        __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
    return kn ? 0 : -ENOENT;
}

void kernfs_break_active_protection(struct kernfs_node *kn)
{
    // Drops the caller's own active reference so a removal started from inside a handler does not
    // wait on that same handler.
    kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
    // Restores the count without checking deactivation, so the handler's eventual
    // kernfs_put_active stays balanced.
    atomic_inc(&kn->active);
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
    bool ret;
    mutex_lock(&kernfs_mutex);
    kernfs_break_active_protection(kn);
    // The first caller removes the node and returns true. Concurrent callers on the same node wait
    // for that removal to finish and return false.
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        struct kernfs_root *root = kernfs_root_of(kn);
        for (;;) {
            DEFINE_WAIT(wait);
            // Registering on the queue before testing the condition keeps a wake-up between the
            // test and schedule from being lost.
            prepare_to_wait(&root->deactivate_waitq, &wait, TASK_STATE_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) {
                finish_wait(&root->deactivate_waitq, &wait);
                break;
            }
            // The mutex is released while sleeping so the removing caller can make progress.
            mutex_unlock(&kernfs_mutex);
            schedule();
            mutex_lock(&kernfs_mutex);
            finish_wait(&root->deactivate_waitq, &wait);
        }
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    kernfs_unbreak_active_protection(kn);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns)
{
    // The root node cannot be renamed.
    if (!kn->parent)
        return -EINVAL;
    int error;
    const char *old_name = nullptr;
    struct kernfs_node *old_parent;
    mutex_lock(&kernfs_mutex);
    error = -ENOENT;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    error = 0;
    // Renaming to the same parent, tag and name succeeds without doing anything.
    if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
        goto out;
    error = -EEXIST;
    if (kernfs_find_ns(new_parent, new_name, new_ns))
        goto out;
    // Only a changed name is duplicated. Otherwise new_name becomes null and the current string is
    // kept.
    if (strcmp(kn->name, new_name) != 0) {
        error = -ENOMEM;
        new_name = kstrdup_const(new_name, GFP_KERNEL);
        if (!new_name)
            goto out;
    } else {
        new_name = nullptr;
    }

    // The node must leave the tree while its key changes and be relinked afterwards under the new
    // hash.
    kernfs_unlink_sibling(kn);
    // The new parent gains a reference before the switch, and the old one loses it only after kn
    // no longer points to it.
    kernfs_get(new_parent);
    {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_rename_lock, flags);
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_name) {
            old_name = kn->name;
            kn->name = new_name;
        }
        spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    }
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    kernfs_link_sibling(kn);
    kernfs_put(old_parent);
    kfree_const(old_name);
    error = 0;
out:
    mutex_unlock(&kernfs_mutex);
    return error;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
    struct kernfs_node *kn = parent;
    mutex_lock(&kernfs_mutex);
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    // The path is copied into the shared buffer because strsep writes into it. A path that does
    // not fit yields null.
    size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
    if (len >= sizeof(kernfs_pr_cont_buf)) {
        kn = nullptr;
    } else {
        char *p = kernfs_pr_cont_buf;
        char *name;
        // Empty components from leading, trailing or doubled slashes are skipped. Example: "/a//b"
        // looks up "a", then "b". Lookup stops at the first missing component.
        while ((name = strsep(&p, "/")) && kn) {
            if (!*name)
                continue;
            kn = kernfs_find_ns(kn, name, ns);
        }
    }
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    // kernfs_get ignores null, so a failed walk simply returns null.
    kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    return kn;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    // Returns the full length of the name even if buf was too small.
    size_t n = strlcpy(buf, kn->parent ? kn->name : "/", buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return (int)n;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    strlcpy(kernfs_pr_cont_buf, kn->parent ? kn->name : "/", sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    // A negative size means no common ancestor was found, and a size at or above the buffer means
    // the path was truncated.
    if (sz < 0)
        pr_cont("(error)");
    else if ((size_t)sz >= sizeof(kernfs_pr_cont_buf))
        pr_cont("(name too long)");
    else
        pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void __init kernfs_init(void)
{
    // Failure to create the node cache is fatal because no node could ever be allocated.
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, CF_PANIC, nullptr);
    if (!kernfs_node_cache)
        panic("kernfs: cannot create kernfs_node_cache\n");
}

} // extern "C"

// ---- what the VFS calls on directories and their dentries ----

namespace {

const void *dir_tag(struct kernfs_node *parent, struct super_block *sb)
{
    // Namespaced directories show only the entries whose tag is the one this superblock carries.
    return kernfs_ns_enabled(parent) ? kernfs_super_ns(sb) : nullptr;
}

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
    // -ECHILD makes the VFS retry outside RCU walk, where the mutex may be taken.
    if (flags & WALK_RCU)
        return -ECHILD;
    if (d_is_negative(dentry))
        return 0;
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    mutex_guard g(&kernfs_mutex);
    if (!kernfs_active(kn))
        return 0;
    struct dentry *dparent = dentry->d_parent;
    // The dentry is stale if its node was removed, moved, renamed or retagged since it was made.
    if (kn->parent != (struct kernfs_node *)dparent->d_fsdata)
        return 0;
    if (dentry->d_name.len != strlen(kn->name) ||
        memcmp(dentry->d_name.name, kn->name, dentry->d_name.len) != 0)
        return 0;
    if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_super_ns(dentry->d_sb) != kn->ns)
        return 0;
    return 1;
}

void kernfs_dop_release(struct dentry *dentry)
{
    // Releases the reference kernfs_iop_lookup stored in d_fsdata.
    kernfs_put((struct kernfs_node *)dentry->d_fsdata);
}

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    auto *parent = (struct kernfs_node *)dir->i_private;
    struct inode *inode = nullptr;
    char name[NAME_MAX + 1];
    // Copies the dentry name into a NUL-terminated buffer, cut to NAME_MAX bytes.
    size_t len = min((size_t)dentry->d_name.len, (size_t)NAME_MAX);
    memcpy(name, dentry->d_name.name, len);
    name[len] = 0;
    {
        mutex_guard g(&kernfs_mutex);
        struct kernfs_node *kn = kernfs_find_ns(parent, name, dir_tag(parent, dir->i_sb));
        // Missing or inactive nodes leave inode null, so d_splice_alias records a negative dentry.
        if (kn && kernfs_active(kn)) {
            kernfs_get(kn);
            dentry->d_fsdata = kn;
            inode = kernfs_get_inode(dir->i_sb, kn);
            if (!inode)
                return (struct dentry *)ERR_PTR(-ENOMEM);
        }
    }
    return d_splice_alias(inode, dentry);
}

int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    auto *parent = (struct kernfs_node *)dir->i_private;
    struct kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir || (parent->flags & KERNFS_EMPTY_DIR))
        return -EPERM;
    // Holding an active reference across the callback makes any removal of parent wait until the
    // callback returns.
    if (!kernfs_get_active(parent))
        return -ENODEV;
    int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
    kernfs_put_active(parent);
    return ret;
}

int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir,
                      struct dentry *new_dentry, unsigned int flags)
{
    // Any rename flag is refused.
    if (flags)
        return -EINVAL;
    auto *kn = (struct kernfs_node *)old_dentry->d_fsdata;
    auto *new_parent = (struct kernfs_node *)new_dir->i_private;
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rename)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    // Both nodes are held active across the callback, and the first is released if the second
    // cannot be taken.
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
    // Drops the reference readdir may have left in private_data. kernfs_put ignores null.
    kernfs_put((struct kernfs_node *)filp->private_data);
    return 0;
}

struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                   struct kernfs_node *pos) __requires(kernfs_mutex)
{
    // The saved node is reused only if it is still active, still under this parent and still at
    // the hash the position names. Its reference, taken by readdir, is dropped either way.
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && (loff_t)pos->hash == hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    // Otherwise the hash is looked up directly, skipping the dot positions and the end marker. The
    // search stops on a node with that hash or, when none has it, on the last node it visited.
    if (!pos && hash > 1 && hash < INT_MAX) {
        struct rb_node *node = parent->dir.children.node;
        while (node) {
            pos = rb_entry(node, struct kernfs_node, rb);
            if (hash < (loff_t)pos->hash)
                node = node->left;
            else if (hash > (loff_t)pos->hash)
                node = node->right;
            else
                break;
        }
    }
    // Moves forward past nodes that are inactive or carry another tag.
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
        struct rb_node *node = rb_next(&pos->rb);
        pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
    }
    return pos;
}

struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                        struct kernfs_node *pos) __requires(kernfs_mutex)
{
    // Relocates the current node, then steps to the next visible sibling.
    pos = kernfs_dir_pos(ns, parent, hash, pos);
    if (pos) {
        do {
            struct rb_node *node = rb_next(&pos->rb);
            pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

int kernfs_fop_readdir(struct file *file, struct dir_context *ctx) __no_thread_safety_analysis
{
    struct dentry *dentry = file->f_path.dentry;
    auto *parent = (struct kernfs_node *)dentry->d_fsdata;
    // Positions 0 and 1 are "." and ".."; after them the position is a child's hash.
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(dentry->d_parent)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    mutex_lock(&kernfs_mutex);
    const void *ns = dir_tag(parent, dentry->d_sb);
    for (struct kernfs_node *pos = kernfs_dir_pos(ns, parent, ctx->pos, (struct kernfs_node *)file->private_data);
         pos; pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        // Shifting the file-type bits of mode right by 12 gives the dirent type value.
        unsigned int type = (unsigned)(pos->mode >> 12);
        int len = (int)strlen(name);
        unsigned int ino = pos->ino;
        // Position and node are saved before emitting, so if dir_emit refuses, the next call
        // resumes at this entry. The reference taken here is dropped by kernfs_dir_pos or
        // kernfs_dir_fop_release.
        ctx->pos = pos->hash;
        file->private_data = pos;
        kernfs_get(pos);
        // The mutex is released while the entry is copied out, and the loop's revalidation of pos
        // covers any changes meanwhile.
        mutex_unlock(&kernfs_mutex);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    file->private_data = nullptr;
    // INT_MAX lies above every hash, so later calls find nothing more to emit.
    ctx->pos = INT_MAX;
    return 0;
}

} // namespace

extern "C" {

// Dentry hooks: revalidation against the node tree and release of the dentry's node reference.
const struct dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

// Directory inode operations. Creation, removal and rename go through the root's syscall ops.
const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// Directory file operations, with listing done by kernfs_fop_readdir.
const struct file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .release = kernfs_dir_fop_release,
    .iterate_shared = kernfs_fop_readdir,
};

} // extern "C"
