// The tree of proc entries: creation with its name checks, inode numbers,
// lookup and listing in (length, bytes) order, references and removal.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/idr.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

// Keeps the named proc entries as a tree: each directory holds its children in a red-black tree
// ordered by proc_match, and proc_subdir_lock guards every link between entries. Creation runs in
// two steps: __proc_create resolves the path and builds an unlinked entry holding one reference,
// then proc_register assigns an inode number and links the entry under its parent. Lookup and
// listing take an extra reference under the read lock, so an entry outlives its unlinking while in
// use. Removal unlinks under the write lock, then calls proc_retire outside it, because running
// calls must drain, before the tree's reference is dropped.
extern const struct dentry_operations simple_dentry_operations;
ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);

DEFINE_RWLOCK(proc_subdir_lock);
static DEFINE_IDA(proc_inum_ida);
static DEFINE_SPINLOCK(proc_inum_lock);

// Shorter names sort first; names of one length by their bytes.
static int proc_match(const char *name, const struct proc_dir_entry *de, unsigned len)
{
    // Example: "ab" sorts before "abc" by length alone; "abc" and "abd" are ordered by memcmp.
    // Both tree searches depend on this exact order.
    if (len < de->name_length)
        return -1;
    if (len > de->name_length)
        return 1;
    return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_first(struct proc_dir_entry *dir)
{
    struct rb_node *n = rb_first(&dir->children);
    return n ? container_of(n, struct proc_dir_entry, sibling_node) : nullptr;
}

static struct proc_dir_entry *pde_next(struct proc_dir_entry *de)
{
    struct rb_node *n = rb_next(&de->sibling_node);
    return n ? container_of(n, struct proc_dir_entry, sibling_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned len)
{
    // Plain binary descent using the same comparison as insertion; the caller must hold
    // proc_subdir_lock for at least reading.
    struct rb_node *n = dir->children.node;
    while (n) {
        struct proc_dir_entry *de = container_of(n, struct proc_dir_entry, sibling_node);
        int r = proc_match(name, de, len);
        if (r < 0)
            n = n->left;
        else if (r > 0)
            n = n->right;
        else
            return de;
    }
    return nullptr;
}

static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
    // Walks down keeping the parent and the link slot to fill, so the new node can be attached in
    // place and then rebalanced.
    struct rb_node **link = &dir->children.node, *parent = nullptr;
    while (*link) {
        struct proc_dir_entry *cur = container_of(*link, struct proc_dir_entry, sibling_node);
        int r = proc_match(de->name, cur, de->name_length);
        parent = *link;
        if (r < 0)
            link = &(*link)->left;
        else if (r > 0)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, &dir->children);
    return true;
}

static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    const char *cp = name;
    // A null *ret means the path starts at proc_root. Each component before a '/' must already
    // exist; the text after the last '/' is returned unresolved. Example: "net/dev" looks up "net"
    // and leaves "dev" in *residual. "net/" leaves an empty residual, which __proc_create rejects.
    // Caller holds proc_subdir_lock.
    struct proc_dir_entry *de = *ret ? *ret : &proc_root;
    for (const char *next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
        de = pde_subdir_find(de, cp, (unsigned)(next - cp));
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
    }
    *residual = cp;
    *ret = de;
    return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    read_lock(&proc_subdir_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    read_unlock(&proc_subdir_lock);
    return rv;
}

int proc_alloc_inum(unsigned int *inum)
{
    int i, error;
    do {
        // Preallocation may sleep, so it runs outside the spinlock; -EAGAIN means the preallocated
        // memory was used up by another caller, and the loop refills it.
        if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
            return -ENOMEM;
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        error = ida_get_new(&proc_inum_ida, &i);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
    } while (error == -EAGAIN);
    if (error)
        return error;
    // Bounds i so that PROC_DYNAMIC_FIRST_INO + i never exceeds UINT_MAX; an id past that is
    // handed back and the call fails with -ENOSPC.
    if ((unsigned)i >= UINT_MAX - PROC_DYNAMIC_FIRST_INO + 1) {
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        ida_remove(&proc_inum_ida, i);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST_INO + (unsigned)i;
    return 0;
}

void proc_free_inum(unsigned int inum)
{
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    // Reverses the offset added in proc_alloc_inum to recover the id.
    ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST_INO));
    spin_unlock_irqrestore(&proc_inum_lock, flags);
}

void pde_put(struct proc_dir_entry *pde)
{
    // The last reference releases the inode number and the entry. Only a symlink's data is owned
    // by the entry (the target copy from proc_symlink); other data belongs to the creator.
    if (atomic_dec_and_test(&pde->refcount)) {
        proc_free_inum(pde->inode_number);
        if (S_ISLNK(pde->mode))
            kfree(pde->data);
        kfree(pde);
    }
}

static int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
    // The number is allocated before the write lock is taken, because allocation may sleep.
    int ret = proc_alloc_inum(&dp->inode_number);
    if (ret)
        return ret;
    write_lock(&proc_subdir_lock);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        write_unlock(&proc_subdir_lock);
        // On a duplicate name the number is returned here, but the entry itself stays with the
        // caller to free.
        proc_free_inum(dp->inode_number);
        return -EEXIST;
    }
    write_unlock(&proc_subdir_lock);
    return 0;
}

// A name that the per-process part of the root would show.
static bool name_to_int_ok(const char *name, unsigned len)
{
    // Matches a name of decimal digits with no leading zero. Example: "123" and "0" match; "0123"
    // and "12a" do not. A digit string long enough to overflow an unsigned also does not match.
    if (len > 1 && *name == '0')
        return false;
    unsigned n = 0;
    for (unsigned i = 0; i < len; i++) {
        unsigned c = (unsigned char)name[i] - '0';
        if (c > 9)
            return false;
        // Checked before multiplying, so n * 10 + c can never wrap.
        if (n >= (~0u - 9) / 10)
            return false;
        n = n * 10 + c;
    }
    return true;
}

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
                                            u32 nlink)
{
    const char *fn;
    // *parent is updated to the directory that will hold the final component, which the callers
    // then pass to proc_register.
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    size_t qlen = strlen(fn);
    // name_length is a u8, so names longer than 255 bytes cannot be stored.
    if (qlen == 0 || qlen > 255) {
        WARN(1, "name len %u\n", (unsigned)qlen);
        return nullptr;
    }
    if (*parent == &proc_root && name_to_int_ok(fn, (unsigned)qlen)) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    if (pde_is_permanent_empty(*parent)) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }
    // The name is stored inline right after the structure, hence the extra qlen + 1 bytes for the
    // text and its terminator.
    auto *ent = (struct proc_dir_entry *)kzalloc(sizeof(struct proc_dir_entry) + qlen + 1, GFP_KERNEL);
    if (!ent)
        return nullptr;
    memcpy(ent->name, fn, qlen + 1);
    ent->name_length = (u8)qlen;
    ent->mode = mode;
    ent->link_count = nlink;
    ent->children = RB_ROOT;
    spin_lock_init(&ent->openers_lock);
    INIT_LIST_HEAD(&ent->openers);
    // A new entry takes the owner of its directory; proc_set_user can change it later.
    ent->uid = (*parent)->uid;
    ent->gid = (*parent)->gid;
    // This single reference belongs to the tree and is dropped by pde_put in the removal paths.
    atomic_set(&ent->refcount, 1);
    return ent;
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *target)
{
    // Link count 1; the mode gives read, write and execute to all.
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    size_t len = strlen(target);
    ent->data = kmalloc(len + 1, GFP_KERNEL);
    if (ent->data) {
        memcpy(ent->data, target, len + 1);
        // The size reported for the link is the target's length without the terminator.
        ent->size = (loff_t)len;
        ent->inode_ops = &proc_link_inode_operations;
        if (proc_register(parent, ent) == 0)
            return ent;
        // Registration failed: the entry is still unlinked, so both allocations are freed here.
        kfree(ent->data);
    }
    kfree(ent);
    return nullptr;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
    // Mode 0 means read and search for everyone.
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    // A directory starts with two links: its name in the parent and its own "." entry.
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->file_ops = &proc_dir_operations;
    ent->inode_ops = &proc_dir_inode_operations;
    // The child's ".." counts as a link on the parent; this is undone if registration fails.
    parent->link_count++;
    if (proc_register(parent, ent) == 0)
        return ent;
    parent->link_count--;
    kfree(ent);
    return nullptr;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
    struct proc_dir_entry *parent = nullptr;
    // A null parent resolves from proc_root, like the other creators.
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!ent)
        return nullptr;
    parent->link_count++;
    if (proc_register(parent, ent) == 0)
        return ent;
    parent->link_count--;
    kfree(ent);
    return nullptr;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data)
{
    // No type bits means a regular file; any other type is refused here.
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if (!S_ISREG(mode)) {
        WARN_ON(1); // use proc_mkdir() or proc_symlink() for other types
        return nullptr;
    }
    BUG_ON(proc_fops == nullptr);
    // With no permission bits at all, read for everyone is assumed.
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    struct proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
    if (!pde)
        return nullptr;
    pde->file_ops = proc_fops;
    pde->data = data;
    pde->inode_ops = &proc_file_inode_operations;
    if (proc_register(parent, pde) == 0)
        return pde;
    kfree(pde);
    return nullptr;
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, uid_t uid, gid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

// Returns the data of the directory that holds this inode's entry.
void *proc_get_parent_data(const struct inode *inode) { return PDE(inode)->parent->data; }

// After the unlink: no caller reaches the entry by name any more.
static void proc_retire(struct proc_dir_entry *de)
{
    // Waits for every running call on the entry and releases all of its open files before the link
    // counts change.
    proc_entry_rundown(de);
    if (S_ISDIR(de->mode))
        de->parent->link_count--;
    // A zero count makes proc_getattr and proc_get_inode stop applying the entry's link count.
    de->link_count = 0;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    const char *fn = name;
    // The write lock covers both resolving the path and unlinking, so no other caller can insert,
    // remove or find the entry between the two steps.
    write_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_subdir_lock);
        return;
    }
    unsigned len = (unsigned)strlen(fn);
    struct proc_dir_entry *de = pde_subdir_find(parent, fn, len);
    if (de)
        rb_erase(&de->sibling_node, &parent->children);
    write_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    // Retiring may sleep, so it happens only after the lock is released.
    proc_retire(de);
    struct proc_dir_entry *first = pde_first(de);
    // Any children stay attached to de and are not removed; only the warning reports them.
    if (first)
        WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
             de->parent->name, de->name, first->name);
    // Drops the tree's reference; the memory lives on while lookups or inodes still hold theirs.
    pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    const char *fn = name;
    write_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    struct proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned)strlen(fn));
    if (!root) {
        write_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    // Depth-first teardown: each child is unlinked from its parent before the walk descends into
    // it, so pde_first on a parent always yields a child still waiting. Example with A holding B
    // and C: unlink A, descend to B, retire and put B, back to A, descend to C, retire and put C,
    // back to A, which is now a leaf and is the root, so it is put and 0 returned.
    rb_erase(&root->sibling_node, &parent->children);
    struct proc_dir_entry *de = root;
    for (;;) {
        struct proc_dir_entry *next = pde_first(de);
        if (next) {
            rb_erase(&next->sibling_node, &de->children);
            de = next;
            continue;
        }
        // The lock is released because proc_retire may sleep; de is already unlinked, so other
        // callers can no longer reach it.
        write_unlock(&proc_subdir_lock);
        proc_retire(de);
        // The parent is read before pde_put, which may free de.
        next = de->parent;
        if (de == root) {
            pde_put(de);
            return 0;
        }
        pde_put(de);
        // Retaken before the parent's remaining children are examined.
        write_lock(&proc_subdir_lock);
        de = next;
    }
}

void proc_remove(struct proc_dir_entry *de)
{
    // A null entry is ignored; otherwise the entry and everything below it are removed by name
    // from its parent.
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
    read_lock(&proc_subdir_lock);
    de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
    if (!de) {
        read_unlock(&proc_subdir_lock);
        return (struct dentry *)ERR_PTR(-ENOENT);
    }
    // Taken under the read lock so the entry cannot be freed once the lock is dropped;
    // proc_get_inode takes over this reference, keeping it in the inode or dropping it on failure.
    atomic_inc(&de->refcount);
    read_unlock(&proc_subdir_lock);
    struct inode *inode = proc_get_inode(dir->i_sb, de);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    d_set_d_op(dentry, &simple_dentry_operations);
    d_add(dentry, inode);
    // Null tells the VFS that the given dentry was used.
    return nullptr;
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookup_de(PDE(dir), dir, dentry);
}

int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    // Positions 0 and 1 are "." and ".."; position p >= 2 is the (p - 2)th child in sort order.
    // Example: pos 5 skips three children and resumes at the fourth.
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *d = file->f_path.dentry;
        // The parent link of the dentry is read under its lock so it cannot change in the middle.
        spin_lock(&d->d_lockref.lock);
        unsigned long pino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lockref.lock);
        if (!dir_emit(ctx, "..", 2, pino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    read_lock(&proc_subdir_lock);
    de = pde_first(de);
    for (loff_t i = ctx->pos - 2; de && i > 0; i--)
        de = pde_next(de);
    while (de) {
        // The lock is dropped across dir_emit, so the reference keeps de alive until its successor
        // is found.
        atomic_inc(&de->refcount);
        read_unlock(&proc_subdir_lock);
        // Shifting the mode by 12 turns its S_IFMT bits into the matching DT_ type value.
        if (!dir_emit(ctx, de->name, de->name_length, de->inode_number, de->mode >> 12)) {
            pde_put(de);
            return 0;
        }
        read_lock(&proc_subdir_lock);
        // The position advances only after an entry was accepted, so a full buffer resumes with
        // that same entry next time.
        ctx->pos++;
        struct proc_dir_entry *next = pde_next(de);
        pde_put(de);
        de = next;
    }
    read_unlock(&proc_subdir_lock);
    // Returns 0 when the buffer filled up and 1 after the last child.
    return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

// The VFS has no shared attribute helpers yet; these are the plain forms.
int proc_fill_attr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    // Block size is derived from i_blkbits, e.g. 12 gives 4096.
    stat->blksize = 1ul << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
    return 0;
}

int proc_apply_attr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    unsigned v = attr->ia_valid;
    if (v & (IA_UID | IA_GID | IA_MODE)) {
        const struct cred *c = current_cred();
        // Changing owner, group or mode requires a matching fsuid or CAP_CHOWN; time changes pass
        // through without this check.
        if (c->fsuid != inode->i_uid && !capable(CAP_CHOWN))
            return -EPERM;
    }
    if (v & IA_UID)
        inode->i_uid = attr->ia_uid;
    if (v & IA_GID)
        inode->i_gid = attr->ia_gid;
    if (v & IA_MODE)
        inode->i_mode = (inode->i_mode & S_IFMT) | (attr->ia_mode & S_IALLUGO);
    if (v & IA_ATIME)
        inode->i_atime = attr->ia_atime;
    if (v & IA_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (v & IA_CTIME)
        inode->i_ctime = attr->ia_ctime;
    mark_inode_dirty(inode);
    return 0;
}

int proc_notify_change(struct dentry *dentry, struct iattr *attr)
{
    int error = proc_apply_attr(dentry, attr);
    if (error)
        return error;
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    // Copied back into the entry so inodes built later by proc_get_inode show the same owner and
    // mode.
    de->uid = inode->i_uid;
    de->gid = inode->i_gid;
    de->mode = inode->i_mode;
    return 0;
}

int proc_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    // A retired entry has link_count 0, so the inode keeps its own count.
    if (de && de->link_count)
        set_nlink(inode, de->link_count);
    return proc_fill_attr(inode, stat);
}

const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

const struct file_operations proc_dir_operations = {
    .llseek = proc_plain_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

// Regular files get only setattr here; their file operations come from proc_reg_file_ops in
// proc_get_inode.
const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

} // extern "C"
