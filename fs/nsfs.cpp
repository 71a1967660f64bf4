// The namespace filesystem: one inode per namespace, numbered with the
// namespace's own inode number, reached through /proc/<pid>/ns links and
// open descriptors that setns accepts.  A namespace has at most one dentry
// here at a time; it is published in the namespace's `stashed` word and
// dies with its last reference.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/lockref.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/panic.h>
#include <karvo/proc_ns.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include "internal.h"

extern "C" {
void kill_anon_super(struct super_block *sb);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int always_delete_dentry(const struct dentry *d);
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
int set_anon_super(struct super_block *s, void *);
void deactivate_locked_super(struct super_block *s);

// The single internal mount made by nsfs_init; every namespace inode and dentry is created on its
// superblock, and each path handed out takes its own mount reference with mntget.
struct vfsmount *nsfs_mnt;

// Builds the kind name kept in d_fsdata followed by the inode number in brackets, and copies it
// with its terminator to the end of the caller's buffer. For a three-letter kind and inode 12345
// the text is eleven characters, len is 12, and the result starts at buffer + buflen - 12; a
// buflen under 12 gives -ENAMETOOLONG.
static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;
    char name[48];
    int len = snprintf(name, sizeof(name), "%s:[%lu]", ns_ops->name, inode->i_ino) + 1;
    if (len > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return (char *)memcpy(buffer + buflen - len, name, (size_t)len);
}

// A dying dentry must not be handed out again: the next opener makes a new one.
static void ns_prune_dentry(struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    if (inode) {
        struct ns_common *ns = (struct ns_common *)inode->i_private;
        // Resetting the word to 0 lets the cmpxchg in __ns_get_path publish a fresh dentry.
        atomic_long_set(&ns->stashed, 0);
    }
}

// always_delete_dentry makes the dentry be freed, not cached, once its last reference goes.
const struct dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

// Drops the namespace reference that __ns_get_path stored in i_private, so a namespace lives as
// long as its inode.
static void nsfs_evict(struct inode *inode)
{
    struct ns_common *ns = (struct ns_common *)inode->i_private;
    clear_inode(inode);
    ns->ops->put(ns);
}

static int nsfs_show_path(struct seq_file *m, struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;
    seq_printf(m, "%s:[%lu]", ns_ops->name, inode->i_ino);
    return 0;
}

static const struct super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

static struct user_namespace *ns_get_owner(struct ns_common *) { return (struct user_namespace *)ERR_PTR(-EPERM); }

// No namespace kind of this kernel has an owner it can show or a parent.
static struct ns_common *ns_get_owner_ns(struct ns_common *ns)
{
    return (struct ns_common *)ns_get_owner(ns);
}

// NS_GET_USERNS always fails with -EPERM through ns_get_owner_ns, NS_GET_PARENT gives -EINVAL when
// the kind has no get_parent, and any other request gives -ENOTTY; on success the result is a new
// close-on-exec descriptor from open_related_ns.
static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long)
{
    struct ns_common *ns = (struct ns_common *)file_inode(filp)->i_private;
    switch (ioctl) {
    case NS_GET_USERNS:
        return open_related_ns(ns, ns_get_owner_ns);
    case NS_GET_PARENT:
        if (!ns->ops->get_parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->get_parent);
    default:
        return -ENOTTY;
    }
}

const struct file_operations ns_file_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ns_ioctl,
};

// Turns a counted namespace reference into a path on nsfs_mnt and always consumes that reference:
// it is dropped when a stashed dentry is reused or inode allocation fails, and otherwise handed to
// the new inode. A stashed dentry is reused only if lockref_get_not_dead succeeds, since a dying
// one may still be seen under RCU. -EAGAIN means another opener published first; callers retry
// with a fresh reference.
int __ns_get_path(struct path *path, struct ns_common *ns)
{
    struct vfsmount *mnt = nsfs_mnt;
    rcu_read_lock();
    struct dentry *dentry = (struct dentry *)atomic_long_read(&ns->stashed);
    if (dentry && lockref_get_not_dead(&dentry->d_lockref)) {
        rcu_read_unlock();
        // The live dentry's inode already holds a reference to the namespace, so the caller's one
        // is surplus.
        ns->ops->put(ns);
        goto got_it;
    }
    rcu_read_unlock();
    {
        struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
        if (!inode) {
            ns->ops->put(ns);
            return -ENOMEM;
        }
        inode->i_ino = ns->inum;
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
        inode->i_flags |= IFL_IMMUTABLE;
        inode->i_mode = S_IFREG | S_IRUGO;
        inode->i_fop = &ns_file_operations;
        inode->i_private = ns;

        struct hashed_name name = HASHED_NAME_INIT("", 0);
        dentry = d_alloc_pseudo(mnt->mnt_sb, &name);
        if (!dentry) {
            iput(inode);
            return -ENOMEM;
        }
        // Openers find the dentry through `stashed` under RCU alone.
        dentry->d_flags |= DF_RCU_FREE;
        d_set_d_op(dentry, &ns_dentry_operations);
        d_instantiate(dentry, inode);
        dentry->d_fsdata = (void *)ns->ops;
        // Publish only if nothing is stashed; the loser deletes its dentry, and the release of its
        // inode drops the namespace reference through nsfs_evict.
        if (atomic_long_cmpxchg(&ns->stashed, 0, (long)dentry) != 0) {
            d_delete(dentry);
            dput(dentry);
            return -EAGAIN;
        }
    }
got_it:
    path->mnt = mntget(mnt);
    path->dentry = dentry;
    return 0;
}

// Each pass takes a new reference from ns_ops->get because __ns_get_path consumed the last one; a
// task without that namespace gives -ENOENT.
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    int ret;
    do {
        struct ns_common *ns = ns_ops->get(task);
        if (!ns)
            return -ENOENT;
        ret = __ns_get_path(path, ns);
    } while (ret == -EAGAIN);
    return ret;
}

// The close-on-exec descriptor is reserved first, so any later failure only has to return it. The
// path reference is dropped right after dentry_open, because the opened file holds its own through
// do_dentry_open.
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    struct path path;
    int err;
    do {
        struct ns_common *relative = get_ns(ns);
        if (IS_ERR(relative)) {
            put_unused_fd((unsigned)fd);
            return (int)PTR_ERR(relative);
        }
        err = __ns_get_path(&path, relative);
    } while (err == -EAGAIN);
    if (err) {
        put_unused_fd((unsigned)fd);
        return err;
    }
    struct file *f = dentry_open(&path, O_RDONLY, current_cred());
    path_put(&path);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Returns snprintf's count, which is size or more when the text was cut short; the namespace
// reference is held only while inum is read.
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    struct ns_common *ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    int res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
    ns_ops->put(ns);
    return res;
}

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

// Returns the file with the reference fget took, or drops it and gives -EINVAL when the descriptor
// is not a namespace file.
struct file *proc_ns_fget(int fd)
{
    struct file *file = fget((unsigned)fd);
    if (!file)
        return (struct file *)ERR_PTR(-EBADF);
    if (file->f_op != &ns_file_operations) {
        fput(file);
        return (struct file *)ERR_PTR(-EINVAL);
    }
    return file;
}

// MS_NOUSER at creation keeps user mounts out until nsfs_init lifts it. The root directory gets
// inode number 1, and a failure after sget releases the still-locked superblock with
// deactivate_locked_super.
static struct dentry *nsfs_mount(struct file_system_type *type, int flags, const char *, void *)
{
    struct super_block *s = sget(type, nullptr, set_anon_super, flags | MS_NOUSER, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = NSFS_MAGIC;
    s->s_op = &nsfs_ops;
    s->s_time_gran = 1;
    struct inode *root = new_inode(s);
    if (!root) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
    // The root is named "nsfs:" wherever a path shows it.
    s->s_root = d_make_root(root);
    if (!s->s_root) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
}

static struct file_system_type nsfs = {
    .name = "nsfs",
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
};

void __init nsfs_init(void)
{
    // Nothing can reach namespaces without this mount, so failure stops the system.
    nsfs_mnt = kern_mount(&nsfs);
    if (IS_ERR_OR_NULL(nsfs_mnt))
        panic("can't set nsfs up\n");
    // Namespace files may be bind-mounted to keep a namespace alive.
    nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}

} // extern "C"
