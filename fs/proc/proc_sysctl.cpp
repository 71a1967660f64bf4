// The sysctl tree below /proc/sys: registrations of flat and nested tables
// into directories made on demand, the row checks, access, read, write and
// poll through each row's handler, and removal that waits for its users.
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);
void sysctl_init(void) __weak;

extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

// A header registered with exactly this array makes its directory
// permanently empty.
struct ctl_table sysctl_mount_point[] = { {} };

// One directory row plus terminator that setup_sysctl_set gives to every set's top directory
// header; its mode makes that directory readable and searchable by everyone.
static struct ctl_table root_table[] = {
    { .name = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
    {},
};

// Root of the tree shown under /proc/sys; its default_set holds the top directory that
// register_sysctl, register_sysctl_paths and register_sysctl_table fill, and grab_header falls
// back to that directory's header for the /proc/sys inode itself.
static struct ctl_table_root sysctl_table_root = {
    .default_set = {
        .is_seen = nullptr,
        .dir = {
            .header = {
                { { root_table, 0, 1, 1, nullptr } },
                root_table, &sysctl_table_root, &sysctl_table_root.default_set, nullptr, nullptr,
            },
            .entries = RB_ROOT,
        },
    },
};

// Guards every directory's rb-tree of entries and every header's use_count, ref_count, reg_count
// and unregistering field; all helpers marked __requires expect it held.
static DEFINE_SPINLOCK(sysctl_lock);

// A marker for "removal begun, nobody waits".
static struct completion unregistering_marker_obj;
// unuse_table compares against this address, so a header marked with it never has complete()
// called on it.
#define unregistering_marker (&unregistering_marker_obj)

// Declared ahead because insert_header, defined first, undoes its hold on the parent directory
// through drop_sysctl_table; both run with sysctl_lock held.
static void drop_sysctl_table(struct ctl_table_header *header) __requires(&sysctl_lock);
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header) __requires(&sysctl_lock);

// A directory is permanently empty when its first row's child points at sysctl_mount_point;
// insert_header then refuses every later registration with -EROFS.
static bool is_empty_dir(struct ctl_table_header *head) { return head->table[0].child == sysctl_mount_point; }

static void set_empty_dir(struct ctl_dir *dir) { dir->header.table[0].child = sysctl_mount_point; }

static void clear_empty_dir(struct ctl_dir *dir) { dir->header.table[0].child = nullptr; }

// Orders names by their common prefix first and then by length, so names need not be
// NUL-terminated. For example "vm" against "vmx" compares two equal bytes and then 2 - 3 = -1, so
// "vm" sorts first.
static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
    int cmp = memcmp(name1, name2, (size_t)(len1 < len2 ? len1 : len2));
    if (cmp == 0)
        cmp = len1 - len2;
    return cmp;
}

// Binary search of the directory's rb-tree. Each ctl_node sits in an array parallel to its
// header's table, so the offset ctl_node - head->nodes indexes the matching row. The owning header
// comes back through phead, but no use is taken; callers must do that under the same hold of
// sysctl_lock.
static struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                                    int namelen) __requires(&sysctl_lock)
{
    struct rb_node *node = dir->entries.node;
    while (node) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, rb);
        struct ctl_table_header *head = ctl_node->header;
        struct ctl_table *entry = &head->table[ctl_node - head->nodes];
        int cmp = namecmp(name, namelen, entry->name, (int)strlen(entry->name));
        if (cmp < 0)
            node = node->left;
        else if (cmp > 0)
            node = node->right;
        else {
            *phead = head;
            return entry;
        }
    }
    return nullptr;
}

// Recurses to the top first so the path prints from the root down, each name followed by a slash.
static void sysctl_print_dir(struct ctl_dir *dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    pr_cont("%s/", dir->header.table[0].name);
}

// The row's tree node is found by its index in the table (entry - head->table). A name already
// present in the parent directory, from this header or any other, is reported and yields -EEXIST
// with the tree left unchanged.
static int insert_entry(struct ctl_table_header *head, struct ctl_table *entry) __requires(&sysctl_lock)
{
    struct rb_node *node = &head->nodes[entry - head->table].rb;
    struct rb_node **p = &head->parent->entries.node, *parent = nullptr;
    const char *name = entry->name;
    int namelen = (int)strlen(name);
    while (*p) {
        parent = *p;
        struct ctl_node *parent_node = rb_entry(parent, struct ctl_node, rb);
        struct ctl_table_header *parent_head = parent_node->header;
        struct ctl_table *parent_entry = &parent_head->table[parent_node - parent_head->nodes];
        int cmp = namecmp(name, namelen, parent_entry->name, (int)strlen(parent_entry->name));
        if (cmp < 0)
            p = &(*p)->left;
        else if (cmp > 0)
            p = &(*p)->right;
        else {
            pr_err("sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            pr_cont("/%s\n", entry->name);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->entries);
    return 0;
}

static void erase_entry(struct ctl_table_header *head, struct ctl_table *entry) __requires(&sysctl_lock)
{
    struct rb_node *node = &head->nodes[entry - head->table].rb;
    rb_erase(node, &head->parent->entries);
}

// A new header starts with one registration and one reference, both owned by the registering
// caller. nodes may be null, as for a set's top directory; otherwise each node gets a back-pointer
// to the header so tree lookups can find it.
static void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
                        struct ctl_node *node, struct ctl_table *table)
{
    head->table = table;
    head->table_to_free = table;
    head->use_count = 0;
    head->ref_count = 1;
    head->reg_count = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->nodes = node;
    if (node)
        for (struct ctl_table *entry = table; entry->name; entry++, node++)
            node->header = head;
}

// Removes every row of the header from its parent directory's tree; only valid once insert_header
// has placed all of them.
static void erase_header(struct ctl_table_header *head) __requires(&sysctl_lock)
{
    for (struct ctl_table *entry = head->table; entry->name; entry++)
        erase_entry(head, entry);
}

// Takes one registration on the directory for as long as the header stays inserted. If a row
// fails, for example row b of a, b, c duplicates a name, the loop stops at b, the rollback erases
// only a, the empty mark is cleared again, and the hold on the directory is dropped, which may
// remove the directory if nothing else holds it.
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
    bool marked_empty = false;
    if (is_empty_dir(&dir->header))
        return -EROFS;
    if (header->table == sysctl_mount_point) {
        // The mount-point array can only claim a directory that has no entries yet.
        if (!RB_EMPTY_ROOT(&dir->entries))
            return -EINVAL;
        set_empty_dir(dir);
        marked_empty = true;
    }
    dir->header.reg_count++;
    header->parent = dir;
    struct ctl_table *entry;
    int err = 0;
    for (entry = header->table; entry->name; entry++) {
        err = insert_entry(header, entry);
        if (err)
            break;
    }
    if (!err)
        return 0;
    for (struct ctl_table *e = header->table; e != entry; e++)
        erase_entry(header, e);
    if (marked_empty)
        clear_empty_dir(dir);
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// Uses, references and the wait of a remover.
static int use_table(struct ctl_table_header *p) __requires(&sysctl_lock)
{
    if (unlikely(p->unregistering))
        return 0;
    p->use_count++;
    return 1;
}

// The last user to leave wakes a remover that is waiting in start_unregistering.
static void unuse_table(struct ctl_table_header *p) __requires(&sysctl_lock)
{
    if (!--p->use_count && unlikely(p->unregistering) && p->unregistering != unregistering_marker)
        complete(p->unregistering);
}

static void free_head(struct callback_head *rcu)
{
    struct ctl_table_header *head = container_of(rcu, struct ctl_table_header, rcu);
    kfree(head);
}

// When call_rcu is not linked in (its address is null), the header is freed at once; otherwise
// freeing waits out an RCU grace period, since proc_sys_compare reads the header pointer without
// taking sysctl_lock.
static void put_head_rcu(struct ctl_table_header *head)
{
    if (call_rcu)
        call_rcu(&head->rcu, free_head);
    else
        free_head(&head->rcu);
}

// If users are active, the remover publishes a stack completion, drops sysctl_lock and sleeps
// until unuse_table completes it. Callers must therefore expect the lock to have been released in
// between. Once marked, use_table refuses new users. The rows are erased from the parent's tree
// only if the header was inserted.
static void start_unregistering(struct ctl_table_header *p) __requires(&sysctl_lock)
{
    if (unlikely(p->use_count)) {
        DECLARE_COMPLETION(wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    } else {
        p->unregistering = unregistering_marker;
    }
    if (p->parent)
        erase_header(p);
}

// Drops one registration; the last one unregisters the header, drops its own reference and then
// releases the hold insert_header took on the parent. For example, when the last header under
// net/core goes, core loses its final registration and is removed, which in turn drops one
// registration on net.
static void drop_sysctl_table(struct ctl_table_header *header)
{
    struct ctl_dir *parent = header->parent;
    if (--header->reg_count)
        return;
    start_unregistering(header);
    if (!--header->ref_count)
        put_head_rcu(header);
    if (parent)
        drop_sysctl_table(&parent->header);
}

// References keep the header's memory alive past unregistration, for instance while an inode made
// by proc_sys_make_inode still points at it.
void sysctl_head_put(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    if (!--head->ref_count)
        put_head_rcu(head);
    spin_unlock(&sysctl_lock);
}

// On success the caller holds a use and must end it with sysctl_head_finish; a header already
// being removed yields -ENOENT instead.
static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    BUG_ON(!head);
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
    spin_unlock(&sysctl_lock);
    return head;
}

// A null header is accepted so callers can finish an optional use unconditionally.
static void sysctl_head_finish(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

// A root's lookup hook picks the set that applies; without one the root's default set is used.
static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
    struct ctl_table_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

// Finding the row and taking the use happen under one hold of the lock, so the row cannot be
// removed in between. *phead is written only on success.
static struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                                      int namelen)
{
    struct ctl_table_header *head;
    spin_lock(&sysctl_lock);
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    spin_unlock(&sysctl_lock);
    return entry;
}

// Skips rows whose header is being removed; the returned node's header carries a use the caller
// must end.
static struct ctl_node *first_usable_entry(struct rb_node *node) __requires(&sysctl_lock)
{
    for (; node; node = rb_next(node)) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, rb);
        if (use_table(ctl_node->header))
            return ctl_node;
    }
    return nullptr;
}

// A null *phead means the directory has no usable rows.
static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = nullptr;
    struct ctl_table *entry = nullptr;
    spin_lock(&sysctl_lock);
    struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->entries));
    spin_unlock(&sysctl_lock);
    if (ctl_node) {
        head = ctl_node->header;
        entry = &head->table[ctl_node - head->nodes];
    }
    *phead = head;
    *pentry = entry;
}

// Ending the current use and stepping to the next node happen under one hold of sysctl_lock, so
// the current node cannot be erased between them. At the end *phead becomes null while *pentry
// keeps the last row, so callers must test the header.
static void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    struct ctl_node *ctl_node = &head->nodes[entry - head->table];
    spin_lock(&sysctl_lock);
    unuse_table(head);
    ctl_node = first_usable_entry(rb_next(&ctl_node->rb));
    spin_unlock(&sysctl_lock);
    head = nullptr;
    if (ctl_node) {
        head = ctl_node->header;
        entry = &head->table[ctl_node - head->nodes];
    }
    *phead = head;
    *pentry = entry;
}

// Effective uid 0 is tested against the owner bits and group 0 against the
// group bits; no capability stands in for a missing bit.
static int test_perm(int mode, int op)
{
    // The shift moves the owner or group bits into the low three positions that the op bits are
    // checked against. For mode 0644, root is checked against 06 and may write, whereas any other
    // user outside group 0 is checked against the low bits 4 and a write gets -EACCES.
    const struct cred *c = current_cred();
    if (c->euid == 0)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
        return 0;
    return -EACCES;
}

// A root's permissions hook, when present, replaces the row's own mode.
static int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
    struct ctl_table_root *root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

// The inode takes a reference on the header, not a use, so the header's memory outlives a later
// unregistration. Rows carry only permission bits (see sysctl_check_table), so files get S_IFREG
// added here, while directory rows already hold S_IFDIR. A root's set_ownership hook may change
// uid and gid.
static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                         struct ctl_table *table)
{
    struct ctl_table_root *root = head->root;
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    struct proc_inode *ei = PROC_I(inode);
    spin_lock(&sysctl_lock);
    head->ref_count++;
    spin_unlock(&sysctl_lock);
    ei->sysctl_header = head;
    ei->sysctl_table_entry = table;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
        if (is_empty_dir(head))
            proc_make_empty_dir_inode(inode);
    }
    if (root->set_ownership)
        root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
    return inode;
}

// The /proc/sys inode has no sysctl header of its own, so it stands for the default set's top
// directory.
static struct ctl_table_header *grab_header(struct inode *inode)
{
    struct ctl_table_header *head = PROC_I(inode)->sysctl_header;
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    return sysctl_head_grab(head);
}

// Maps a directory of one set onto the directory with the same path in another set. It recurses to
// the top, then finds each name below it. For a/b it first translates a, then looks up b inside
// the result, passing on -ENOENT or -ENOTDIR from any level.
static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir) __requires(&sysctl_lock)
{
    if (!dir->header.parent)
        return &set->dir;
    struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.table[0].name;
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, parent, procname, (int)strlen(procname));
    if (!entry)
        return (struct ctl_dir *)ERR_PTR(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
    return container_of(head, struct ctl_dir, header);
}

// A link row's data holds the ctl_table_root whose set supplies the target. The row's own name is
// searched in the directory at the same path there. On success the use moves from the link's
// header to the target's header. On failure the use, *phead and *pentry stay unchanged and the
// error is returned.
static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    struct ctl_table_root *root = (struct ctl_table_root *)entry->data;
    struct ctl_table_set *set = lookup_header_set(root);
    int ret = -ENOENT;
    spin_lock(&sysctl_lock);
    struct ctl_dir *dir = xlate_dir(set, head->parent);
    if (IS_ERR(dir)) {
        ret = (int)PTR_ERR(dir);
    } else {
        const char *procname = entry->name;
        head = nullptr;
        entry = find_entry(&head, dir, procname, (int)strlen(procname));
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_lock);
    return ret;
}

// A directory inode with no table entry is /proc/sys itself. Two uses are held here, head on the
// directory and h on the found row, and both are released at out whatever the result. A null
// return means the dentry was filled.
static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct ctl_table_header *head = grab_header(dir);
    if (IS_ERR(head))
        return (struct dentry *)head;
    struct ctl_table *table = PROC_I(dir)->sysctl_table_entry;
    struct ctl_dir *ctl_dir = table ? container_of(head, struct ctl_dir, header)
                                    : &sysctl_table_root.default_set.dir;
    struct ctl_table_header *h = nullptr;
    struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
    struct ctl_table *p = lookup_entry(&h, ctl_dir, (const char *)dentry->d_name.name, (int)dentry->d_name.len);
    if (!p)
        goto out;
    if (S_ISLNK(p->mode)) {
        int ret = sysctl_follow_link(&h, &p);
        err = (struct dentry *)ERR_PTR(ret);
        if (ret)
            goto out;
    }
    {
        struct inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
        err = (struct dentry *)ERR_PTR(-ENOMEM);
        if (!inode)
            goto out;
        d_set_d_op(dentry, &proc_sys_dentry_operations);
        d_add(dentry, inode);
        err = nullptr;
    }
out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

// The handler receives count through res and writes back how many bytes it handled, which becomes
// the return value; it also moves *ppos. A failed permission check gives -EPERM and a row without
// a handler gives -EINVAL.
static ssize_t proc_sys_call_handler(struct file *filp, void __user *buf, size_t count, loff_t *ppos, int write)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_table_entry;
    if (IS_ERR(head))
        return PTR_ERR(head);
    ssize_t error = -EPERM;
    if (sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ))
        goto out;
    error = -EINVAL;
    if (!table->handler)
        goto out;
    {
        size_t res = count;
        error = table->handler(table, write, buf, &res, ppos);
        if (!error)
            error = (ssize_t)res;
    }
out:
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 1);
}

// Records the row's event counter at open, so proc_sys_poll reports only changes made after this
// file was opened.
static int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_table_entry;
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    if (table->poll)
        filp->f_version = (u64)atomic_read(&table->poll->event);
    sysctl_head_finish(head);
    return 0;
}

// Weak; when not linked in, poll registers no wait queue and only reports changes already counted.
void proc_sys_poll_wait(struct file *filp, wait_queue_head_t *wq, struct poll_table_struct *pt) __weak;

// A row is always reported readable and writable. When the event counter differs from the file's
// snapshot, error and priority bits are added and the snapshot is updated. For example, a file
// opened at event 3 that polls after two notifications sees 5, gets the extra bits once, and
// stores 5. A row whose header is being removed reports POLLERR | POLLHUP.
static unsigned int proc_sys_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_table_entry;
    unsigned int ret = POLLIN | POLLRDNORM | POLLOUT;
    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    if (table->handler && table->poll) {
        if (proc_sys_poll_wait)
            proc_sys_poll_wait(filp, &table->poll->wait, wait);
        unsigned long event = (unsigned long)filp->f_version;
        unsigned long now = (unsigned long)atomic_read(&table->poll->event);
        if (event != now) {
            filp->f_version = now;
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

// Bumping the counter is what proc_sys_poll compares against each file's snapshot; sleepers are
// then woken to poll again.
void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// Reuses a cached dentry or creates one with a new inode, then emits it. inode->i_mode >> 12 gives
// the file-type bits, which line up with the DT_ values. The local dentry reference is dropped
// once the inode number and type are read. It returns false when allocation fails or dir_emit
// refuses, which ends the listing.
static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                struct ctl_table *table)
{
    struct dentry *dir = file->f_path.dentry;
    const char *name = table->name;
    struct hashed_name qname = HASHED_NAME_INIT(name, (u32)strlen(name));
    qname.hash = full_name_hash(dir, name, qname.len);
    struct dentry *child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return false;
        struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
        if (!inode) {
            dput(child);
            return false;
        }
        d_set_d_op(child, &proc_sys_dentry_operations);
        d_add(child, inode);
    }
    struct inode *inode = child->d_inode;
    unsigned long ino = inode->i_ino;
    unsigned type = inode->i_mode >> 12;
    dput(child);
    return dir_emit(ctx, qname.name ? (const char *)qname.name : name, (int)qname.len, ino, type);
}

// Takes its own use so sysctl_follow_link can swap it for the target's. A link whose target is
// missing or being removed is skipped by returning true, so the listing goes on.
static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                     struct ctl_table *table)
{
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return true;
    bool ret = true;
    if (sysctl_follow_link(&head, &table) == 0)
        ret = proc_sys_fill_cache(file, ctx, head, table);
    sysctl_head_finish(head);
    return ret;
}

// pos counts every row, emitted or skipped, starting after the two dot entries. Rows below
// ctx->pos were emitted by an earlier call. Resuming at ctx->pos 5, the rows at 2, 3 and 4 are
// skipped, the fourth row is emitted, and ctx->pos becomes 6.
static bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
                 struct dir_context *ctx)
{
    if ((*pos)++ < (unsigned long)ctx->pos)
        return true;
    bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(file, ctx, head, table)
                                    : proc_sys_fill_cache(file, ctx, head, table);
    if (res)
        ctx->pos = (loff_t)*pos;
    return res;
}

// Positions 0 and 1 belong to "." and ".."; each is emitted only if the saved position has not
// passed it yet.
static bool emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// When scan stops the walk, the loop exits before next_entry can end the current row's use, so it
// is finished here. The result is 0 even when the listing stopped early.
static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_table_header *head = grab_header(file_inode(file));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    struct ctl_table *table = PROC_I(file_inode(file))->sysctl_table_entry;
    struct ctl_dir *ctl_dir = table ? container_of(head, struct ctl_dir, header)
                                    : &sysctl_table_root.default_set.dir;
    if (emit_dots(file, ctx)) {
        unsigned long pos = 2;
        struct ctl_table_header *h = nullptr;
        struct ctl_table *entry;
        for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
            if (!scan(h, entry, &pos, file, ctx)) {
                sysctl_head_finish(h);
                break;
            }
        }
    }
    sysctl_head_finish(head);
    return 0;
}

// Regular sysctl files can never be executed. The /proc/sys inode, which has no row, allows read
// and search but refuses write.
static int proc_sys_permission(struct inode *inode, int mask)
{
    if ((mask & PERM_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    struct ctl_table *table = PROC_I(inode)->sysctl_table_entry;
    int error;
    if (!table)
        error = mask & PERM_WRITE ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);
    sysctl_head_finish(head);
    return error;
}

// Mode and ownership always come from the row and the root's hooks, so changes to them are refused
// outright.
static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
    if (attr->ia_valid & (IA_MODE | IA_UID | IA_GID))
        return -EPERM;
    return proc_apply_attr(dentry, attr);
}

// Only the file-type bits from the inode are kept; the permission bits are taken from the row each
// time, so a row's current mode is what stat shows.
static int proc_sys_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    struct ctl_table *table = PROC_I(inode)->sysctl_table_entry;
    proc_fill_attr(inode, stat);
    if (table)
        stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
    sysctl_head_finish(head);
    return 0;
}

const struct file_operations proc_sys_file_operations = {
    .llseek = proc_plain_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .open = proc_sys_open,
    .poll = proc_sys_poll,
};

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = proc_plain_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

// RCU path walk is refused with -ECHILD so the walk is retried in ref mode; afterwards a dentry
// stays valid until its header's removal begins.
static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & WALK_RCU)
        return -ECHILD;
    return !PROC_I(dentry->d_inode)->sysctl_header->unregistering;
}

// Dentries of headers being removed are not kept in the cache once their last reference goes.
static int proc_sys_delete(const struct dentry *dentry)
{
    return !!PROC_I(dentry->d_inode)->sysctl_header->unregistering;
}

// A header being removed is never visible. Otherwise the set's is_seen hook decides, and a set
// without one shows everything.
static int sysctl_is_seen(struct ctl_table_header *p)
{
    struct ctl_table_set *set = p->set;
    spin_lock(&sysctl_lock);
    int res;
    if (p->unregistering)
        res = 0;
    else if (!set->is_seen)
        res = 1;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

// A zero return means the names match. A negative dentry, or one whose header is gone or not
// visible to this caller, counts as a mismatch, so the lookup goes on to proc_sys_lookup. The
// inode and header are read once, without sysctl_lock.
static int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
                            const struct hashed_name *name)
{
    struct inode *inode = READ_ONCE(dentry->d_inode);
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    if (!inode)
        return 1;
    struct ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl_header);
    return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

// Like one step of xlate_dir: a name that exists but is not a directory gives -ENOTDIR, and a
// missing one gives -ENOENT.
static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen) __requires(&sysctl_lock)
{
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return (struct ctl_dir *)ERR_PTR(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
    return container_of(head, struct ctl_dir, header);
}

// A single allocation holds, in order, the ctl_dir, one ctl_node, two rows and the name with its
// NUL. kzalloc leaves the second row zeroed as the terminator. For namelen 3 the tail is 4 name
// bytes. The header starts with one registration, released by get_subdir.
static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
    size_t size = sizeof(struct ctl_dir) + sizeof(struct ctl_node) + sizeof(struct ctl_table) * 2 +
                  (size_t)namelen + 1;
    struct ctl_dir *dir = (struct ctl_dir *)kzalloc(size, GFP_KERNEL);
    if (!dir)
        return nullptr;
    struct ctl_node *node = (struct ctl_node *)(dir + 1);
    struct ctl_table *table = (struct ctl_table *)(node + 1);
    char *new_name = (char *)(table + 2);
    memcpy(new_name, name, (size_t)namelen);
    new_name[namelen] = '\0';
    table[0].name = new_name;
    table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    init_header(&dir->header, set->dir.header.root, set, node, table);
    return dir;
}

// Hands the caller's registration on `dir` over to the result.
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
    // Allocation may sleep, so the lock is dropped for it, and the name is searched again
    // afterwards because another registration may have created it meanwhile. At found the caller's
    // new hold is taken. The hold on dir is always dropped, since an inserted subdirectory holds
    // dir on its own. new_d's initial registration is dropped too: if it was inserted, the found
    // hold keeps it; if not, that drop frees it.
    struct ctl_table_set *set = dir->header.set;
    struct ctl_dir *subdir, *new_d = nullptr;
    int err;
    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;
    spin_unlock(&sysctl_lock);
    new_d = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
    if (!new_d)
        goto failed;
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;
    err = insert_header(dir, &new_d->header);
    subdir = (struct ctl_dir *)ERR_PTR(err);
    if (err)
        goto failed;
    subdir = new_d;
found:
    subdir->header.reg_count++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        sysctl_print_dir(dir);
        pr_cont("/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (new_d)
        drop_sysctl_table(&new_d->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

// Each handler is a weak symbol that may be absent, so its address is tested before comparing. All
// of them read or write through data and need max_len.
static bool is_standard_handler(proc_handler *h)
{
    return (proc_dostring && h == proc_dostring) || (proc_dointvec && h == proc_dointvec) ||
           (proc_dointvec_minmax && h == proc_dointvec_minmax) ||
           (proc_dointvec_jiffies && h == proc_dointvec_jiffies) ||
           (proc_dointvec_userhz_jiffies && h == proc_dointvec_userhz_jiffies) ||
           (proc_dointvec_ms_jiffies && h == proc_dointvec_ms_jiffies) ||
           (proc_doulongvec_minmax && h == proc_doulongvec_minmax) ||
           (proc_doulongvec_ms_jiffies_minmax && h == proc_doulongvec_ms_jiffies_minmax);
}

// The reason text is cut to fit 64 bytes; the result is always -EINVAL.
__printf(3, 4) static int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
    char why[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(why, sizeof(why), fmt, args);
    va_end(args);
    pr_err("sysctl table check failed: %s/%s %s\n", path, table->name, why);
    return -EINVAL;
}

// Checking goes on after the first failure so every bad row is reported. Only flat tables pass:
// nested child rows are refused. A mode may hold read and write bits only, so 0644 passes while
// 0755 or a directory type fails.
static int sysctl_check_table(const char *path, struct ctl_table *table)
{
    int err = 0;
    for (; table->name; table++) {
        if (table->child)
            err = sysctl_err(path, table, "Not a file");
        if (table->handler && is_standard_handler(table->handler)) {
            if (!table->data)
                err = sysctl_err(path, table, "No data");
            if (!table->max_len)
                err = sysctl_err(path, table, "No maxlen");
        }
        if (!table->handler)
            err = sysctl_err(path, table, "No proc_handler");
        if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
            err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
    }
    return err;
}

// The ctl_node array is allocated right after the header, one node per row. The path is split on
// '/', and leading, repeated and trailing slashes are skipped, so "/net//ipv4/" walks net and then
// ipv4. A failure at any point frees the header, prints the stack and returns null; the table
// itself stays with the caller.
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table)
{
    struct ctl_table_root *root = set->dir.header.root;
    int nr_entries = 0;
    for (struct ctl_table *entry = table; entry->name; entry++)
        nr_entries++;
    struct ctl_table_header *header = (struct ctl_table_header *)kzalloc(
        sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * (size_t)nr_entries, GFP_KERNEL);
    if (!header)
        return nullptr;
    struct ctl_node *node = (struct ctl_node *)(header + 1);
    init_header(header, root, set, node, table);
    if (sysctl_check_table(path, table))
        goto fail;

    {
        // The hold taken on the top directory is the one get_subdir passes down to each
        // subdirectory in turn.
        spin_lock(&sysctl_lock);
        struct ctl_dir *dir = &set->dir;
        dir->header.reg_count++;
        spin_unlock(&sysctl_lock);

        const char *name = path ? path : "";
        while (1) {
            while (*name == '/')
                name++;
            if (!*name)
                break;
            const char *nextname = strchr(name, '/');
            int namelen = nextname ? (int)(nextname - name) : (int)strlen(name);
            dir = get_subdir(dir, name, namelen);
            if (IS_ERR(dir))
                goto fail;
            name += namelen;
        }
        spin_lock(&sysctl_lock);
        // Whether or not the insertion succeeds, the walk's hold on the final directory is
        // dropped; a successful insertion holds the directory itself.
        if (insert_header(dir, header)) {
            drop_sysctl_table(&dir->header);
            spin_unlock(&sysctl_lock);
            goto fail;
        }
        drop_sysctl_table(&dir->header);
        spin_unlock(&sysctl_lock);
    }
    return header;
fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

// Appends name plus a slash at pos and returns the new end. The slash and NUL must fit below
// PATH_MAX: at offset 10 with a 4-byte name it needs 10 + 4 + 2 = 16 bytes. Otherwise it returns
// null.
static char *append_path(const char *path, char *pos, const char *name)
{
    size_t namelen = strlen(name);
    if ((size_t)(pos - path) + namelen + 2 >= PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

// Counts the flat headers a nested table needs: one for each level that has file rows, plus those
// of its children. A null or empty table counts as one, matching the header
// register_leaf_sysctl_tables makes for an empty directory. For example, {a file, b → {c file}, d
// → {}} gives 1 + 1 + 1 = 3.
static int count_subheaders(struct ctl_table *table)
{
    int has_files = 0, nr_subheaders = 0;
    if (!table || !table->name)
        return 1;
    for (struct ctl_table *entry = table; entry->name; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

// File rows of a mixed level are copied into a new array, which is recorded in table_to_free. A
// level with only files is registered as it stands, a level with only directories registers
// nothing itself, and an empty level registers an empty directory. Each child path is built in
// place at pos and cut back to pos after the recursion. subheader advances once per registered
// header.
static int register_leaf_sysctl_tables(const char *path, char *pos, struct ctl_table_header ***subheader,
                                       struct ctl_table_set *set, struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = nullptr;
    int nr_files = 0, nr_dirs = 0, err = -ENOMEM;
    for (struct ctl_table *entry = table; entry->name; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }
    struct ctl_table *files = table;
    if (nr_dirs && nr_files) {
        files = (struct ctl_table *)kzalloc(sizeof(struct ctl_table) * (size_t)(nr_files + 1), GFP_KERNEL);
        if (!files)
            goto out;
        ctl_table_arg = files;
        struct ctl_table *new_t = files;
        for (struct ctl_table *entry = table; entry->name; entry++) {
            if (entry->child)
                continue;
            *new_t++ = *entry;
        }
    }
    if (nr_files || !nr_dirs) {
        struct ctl_table_header *header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(ctl_table_arg);
            goto out;
        }
        header->table_to_free = ctl_table_arg;
        **subheader = header;
        (*subheader)++;
    }
    for (struct ctl_table *entry = table; entry->name; entry++) {
        if (!entry->child)
            continue;
        err = -ENAMETOOLONG;
        char *child_pos = append_path(path, pos, entry->name);
        if (!child_pos)
            goto out;
        err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        pos[0] = '\0';
        if (err)
            goto out;
    }
    err = 0;
out:
    return err;
}

// Path components come first. Then a chain of rows that each hold a single child directory is
// folded into the path, so {"net" → {"core" → files}} registers the files at net/core/. One needed
// header means a plain registration. Otherwise an unregistered container header carries the array
// of subheaders, and its table_to_free keeps the original table so unregister_sysctl_table
// recounts the same number.
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = table;
    int nr_subheaders = count_subheaders(table);
    struct ctl_table_header *header = nullptr, **subheaders, **subheader;
    char *new_path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!new_path)
        return nullptr;
    char *pos = new_path;
    pos[0] = '\0';
    for (const struct ctl_path *component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    while (table->name && table->child && !table[1].name) {
        pos = append_path(new_path, pos, table->name);
        if (!pos)
            goto out;
        table = table->child;
    }
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->table_to_free = ctl_table_arg;
    } else {
        header = (struct ctl_table_header *)kzalloc(
            sizeof(*header) + sizeof(*subheaders) * (size_t)nr_subheaders, GFP_KERNEL);
        if (!header)
            goto out;
        subheaders = (struct ctl_table_header **)(header + 1);
        subheader = subheaders;
        header->table_to_free = ctl_table_arg;
        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table))
            goto err_register_leaves;
    }
out:
    kfree(new_path);
    return header;

// Registered subheaders are undone in reverse, freeing any copied file arrays; kfree accepts the
// null table_to_free of levels that were not copied.
err_register_leaves:
    while (subheader > subheaders) {
        struct ctl_table_header *subh = *(--subheader);
        struct ctl_table *t = subh->table_to_free;
        unregister_sysctl_table(subh);
        kfree(t);
    }
    kfree(header);
    header = nullptr;
    goto out;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
    return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

// With an empty path, the whole nested table is placed from the top of /proc/sys.
struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    static const struct ctl_path null_path[] = { {} };
    return register_sysctl_paths(null_path, table);
}

// The count is taken again from table_to_free to tell a container from a plain header. Subheaders
// always count as one, since their table_to_free is either null or a copy without child rows.
// Containers unregister their subheaders in reverse and are then freed directly, having never been
// registered themselves.
void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (header == nullptr)
        return;
    int nr_subheaders = count_subheaders(header->table_to_free);
    if (nr_subheaders > 1) {
        struct ctl_table_header **subheaders = (struct ctl_table_header **)(header + 1);
        for (int i = nr_subheaders - 1; i >= 0; i--) {
            struct ctl_table_header *subh = subheaders[i];
            struct ctl_table *table = subh->table_to_free;
            unregister_sysctl_table(subh);
            kfree(table);
        }
        kfree(header);
        return;
    }
    spin_lock(&sysctl_lock);
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

// The top directory header has no ctl_nodes and uses root_table, so it is never inserted anywhere;
// is_seen may be null to show everything.
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root, int (*is_seen)(struct ctl_table_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.entries)); }

int register_sysctl_root(struct ctl_table_root *) { return 0; }

// /proc/sys gets the sysctl directory operations, so lookups and listings below it go through
// proc_sys_lookup and proc_sys_readdir. sysctl_init is weak and runs only when linked in.
int __init proc_sys_init(void)
{
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (!proc_sys_root)
        return -ENOMEM;
    proc_sys_root->inode_ops = &proc_sys_dir_operations;
    proc_sys_root->file_ops = &proc_sys_dir_file_operations;
    proc_sys_root->link_count = 0;
    if (sysctl_init)
        sysctl_init();
    return 0;
}

} // extern "C"
