// The debug filesystem: one in-memory tree, pinned by an internal mount
// while any entry exists, shown wherever the type is mounted.  Removal waits
// for the file operations running inside the removed entries.
#include <karvo/dcache.h>
#include <karvo/debugfs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kobject.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/parser.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/srcu.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

int register_filesystem(struct file_system_type *fs);
struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int always_delete_dentry(const struct dentry *d);
extern const struct inode_operations simple_dir_inode_operations;
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_symlink_inode_operations;
// Declared weak, so its address is null when no definition is linked in; debugfs_remount tests the
// address before calling it.
int sync_filesystem(struct super_block *sb) __weak;

// Superblock magic handed to simple_fill_super.
#define DEBUGFS_MAGIC 0x64626720
// Root mode when no mode= option is given. debugfs_show_options omits mode when it equals this
// value.
#define DEBUGFS_DEFAULT_MODE 0700

// The readers are the file operations between debugfs_use_file_start and debugfs_use_file_finish;
// removal's synchronize_srcu waits for them.
DEFINE_SRCU(debugfs_srcu);

// The internal mount, set while debugfs_mount_count is above zero. debugfs_pin_lock guards it
// together with the count.
static struct vfsmount *debugfs_mount;
// One count per live entry, taken in start_creating and dropped by debugfs_unpin on removal.
static int debugfs_mount_count;
static DEFINE_SPINLOCK(debugfs_pin_lock);
// Set by debugfs_init once the type is registered. Before that, start_creating fails with -ENODEV.
static bool debugfs_registered;

// kzalloc in debug_fill_super zeroes this, so uid and gid start at 0.
struct debugfs_mount_opts {
    uid_t uid;
    gid_t gid;
    umode_t mode;
};

struct debugfs_fs_info {
    struct debugfs_mount_opts mount_opts;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t tokens = {
    { Opt_uid, "uid=%u" },
    { Opt_gid, "gid=%u" },
    { Opt_mode, "mode=%o" },
    { Opt_err, nullptr },
};

// mode is reset to the default on each parse but uid and gid are not. A remount without uid= keeps
// the earlier uid, while a remount without mode= goes back to 0700.
static int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
    opts->mode = DEBUGFS_DEFAULT_MODE;
    char *p;
    substring_t args[MAX_OPT_ARGS];
    int option;
    while ((p = strsep(&data, ",")) != nullptr) {
        // Empty items, such as those from a doubled comma, are skipped.
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            // Negative ids are rejected with -EINVAL.
            if (match_int(&args[0], &option) || option < 0)
                return -EINVAL;
            opts->uid = (uid_t)option;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option < 0)
                return -EINVAL;
            opts->gid = (gid_t)option;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // Masked to permission bits so no file type bits get in: mode=40755 keeps 0755.
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        default:
            // Other options are left to whoever shares the text.
            break;
        }
    }
    return 0;
}

// Only the root inode takes the options; entries below keep the modes they were created with. The
// root's type bits are kept, so an S_IFDIR root with mode=0700 becomes S_IFDIR|0700.
static int debugfs_apply_options(struct super_block *sb)
{
    struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)sb->s_fs_info;
    struct inode *inode = sb->s_root->d_inode;
    inode->i_mode = (umode_t)((inode->i_mode & ~S_IALLUGO) | fsi->mount_opts.mode);
    inode->i_uid = fsi->mount_opts.uid;
    inode->i_gid = fsi->mount_opts.gid;
    return 0;
}

static int debugfs_remount(struct super_block *sb, int *, char *data)
{
    struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)sb->s_fs_info;
    if (sync_filesystem)
        sync_filesystem(sb);
    // Parse errors are returned before the root is changed.
    int err = debugfs_parse_options(data, &fsi->mount_opts);
    if (err)
        return err;
    return debugfs_apply_options(sb);
}

// Prints only what differs from the defaults: uid 0, gid 0 and mode 0700 are left out.
static int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
    struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)root->d_sb->s_fs_info;
    struct debugfs_mount_opts *opts = &fsi->mount_opts;
    if (opts->uid != 0)
        seq_printf(m, ",uid=%u", (unsigned)opts->uid);
    if (opts->gid != 0)
        seq_printf(m, ",gid=%u", (unsigned)opts->gid);
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", (unsigned)opts->mode);
    return 0;
}

static void debugfs_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    // A symlink's target string belongs to the inode; debugfs_create_symlink allocates it and it
    // is freed here.
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
}

static const struct super_operations debugfs_super_operations = {
    .evict_inode = debugfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

// always_delete_dentry makes the dcache drop a dentry at its last dput instead of keeping it
// cached.
static const struct dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
};

static int debug_fill_super(struct super_block *sb, void *data, int)
{
    static const struct tree_descr debug_files[] = { { "" } };
    struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    // s_fs_info is set before the null check and cleared on failure, so debug_kill_sb has nothing
    // to free a second time.
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    int err = debugfs_parse_options((char *)data, &fsi->mount_opts);
    if (!err)
        err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err) {
        kfree(fsi);
        sb->s_fs_info = nullptr;
        return err;
    }
    sb->s_op = &debugfs_super_operations;
    sb->s_dentry_d_op = &debugfs_dops;
    // Applied only after simple_fill_super has made the root inode, because the options change
    // that inode.
    debugfs_apply_options(sb);
    return 0;
}

static struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    // mount_single keeps one superblock for the type, so the internal mount and any other mount of
    // the type show the same tree.
    return mount_single(fs_type, flags, data, debug_fill_super);
}

static void debug_kill_sb(struct super_block *sb)
{
    // Taken before kill_litter_super tears the superblock down, and freed after it.
    void *fsi = sb->s_fs_info;
    kill_litter_super(sb);
    kfree(fsi);
}

static struct file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = debug_kill_sb,
};

// Every entry holds one pin; the first makes the internal mount.
static int debugfs_pin(void)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&debugfs_pin_lock);
    if (unlikely(!debugfs_mount)) {
        // The spinlock is dropped around vfs_kern_mount, which may sleep.
        spin_unlock(&debugfs_pin_lock);
        mnt = vfs_kern_mount(&debug_fs_type, MS_KERNMOUNT, debug_fs_type.name, nullptr);
        if (IS_ERR(mnt))
            return (int)PTR_ERR(mnt);
        spin_lock(&debugfs_pin_lock);
        // Another pin may have installed a mount while the lock was dropped; in that case this one
        // stays unused.
        if (!debugfs_mount)
            debugfs_mount = mnt;
    }
    mntget(debugfs_mount);
    ++debugfs_mount_count;
    spin_unlock(&debugfs_pin_lock);
    // Drops vfs_kern_mount's own reference. An installed mount stays held by the mntget above, and
    // a spare one is released. mnt is nullptr when no mount was made here.
    mntput(mnt);
    return 0;
}

// The last unpin clears debugfs_mount, so the next debugfs_pin mounts afresh. The reference is
// dropped only after the lock is released.
static void debugfs_unpin(void)
{
    struct vfsmount *mnt;
    spin_lock(&debugfs_pin_lock);
    mnt = debugfs_mount;
    if (!--debugfs_mount_count)
        debugfs_mount = nullptr;
    spin_unlock(&debugfs_pin_lock);
    mntput(mnt);
}

// On success, returns a negative dentry with the parent's inode lock held and one pin taken;
// failed_creating or end_creating must settle both. An error parent is passed back unchanged, so
// the creators return nullptr for it.
static struct dentry *start_creating(const char *name, struct dentry *parent) __no_thread_safety_analysis
{
    if (IS_ERR(parent))
        return parent;
    if (!debugfs_registered)
        return (struct dentry *)ERR_PTR(-ENODEV);
    int error = debugfs_pin();
    if (error)
        return (struct dentry *)ERR_PTR(error);
    // A null parent means the root of the internal mount.
    if (!parent)
        parent = debugfs_mount->mnt_root;
    inode_lock(parent->d_inode);
    struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
    // A name already in use gives -EEXIST, the creators return nullptr, and the existing entry
    // stays.
    if (!IS_ERR(dentry) && dentry->d_inode) {
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(-EEXIST);
    }
    // Every failure here releases the lock and the pin taken above.
    if (IS_ERR(dentry)) {
        inode_unlock(parent->d_inode);
        debugfs_unpin();
    }
    return dentry;
}

// Undoes start_creating: the lock, the dentry reference and the pin. Returns nullptr for the
// creators to pass on.
static struct dentry *failed_creating(struct dentry *dentry) __no_thread_safety_analysis
{
    inode_unlock(dentry->d_parent->d_inode);
    dput(dentry);
    debugfs_unpin();
    return nullptr;
}

// The pin is kept; it belongs to the new entry until removal drops it.
static struct dentry *end_creating(struct dentry *dentry) __no_thread_safety_analysis
{
    inode_unlock(dentry->d_parent->d_inode);
    return dentry;
}

static struct inode *debugfs_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        // Numbers come from get_next_ino, and all three times are set to now.
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    return inode;
}

static struct dentry *__debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                            const struct file_operations *proxy_fops,
                                            const struct file_operations *real_fops)
{
    // A mode without type bits becomes a regular file. Any other type yields nullptr before
    // anything is pinned.
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    if (!S_ISREG(mode))
        return nullptr;
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode))
        return failed_creating(dentry);
    inode->i_mode = mode;
    inode->i_private = data;
    // The proxy table goes to i_fop, through which files are opened. The creator's table goes to
    // d_fsdata, where debugfs_real_fops reads it, and null creator fops become the no-op table.
    inode->i_fop = proxy_fops;
    dentry->d_fsdata = (void *)(real_fops ? real_fops : &debugfs_noop_file_operations);
    d_instantiate(dentry, inode);
    return end_creating(dentry);
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops)
{
    // Every call on such a file is guarded through a per-open full_proxy.
    return __debugfs_create_file(name, mode, parent, data, &debugfs_full_proxy_file_operations, fops);
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
                                          const struct file_operations *fops)
{
    // Only the open is guarded, so the given operations must open their own sections.
    return __debugfs_create_file(name, mode, parent, data, &debugfs_open_proxy_file_operations, fops);
}

struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
                                        const struct file_operations *fops, loff_t file_size)
{
    struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);
    // The given size is set on the inode only after creation succeeded; a failed creation returns
    // nullptr.
    if (de)
        de->d_inode->i_size = file_size;
    return de;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode))
        return failed_creating(dentry);
    // Mode 0755: 0700 plus read and search for group and others.
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    // A new inode starts with one link, and this second one stands for the directory's own entry.
    // The parent then gets one more for the child's .. entry.
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(dentry->d_parent->d_inode);
    return end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
    // The target is copied before start_creating, so an allocation failure needs no undo of the
    // lock or the pin.
    size_t len = strlen(target);
    char *link = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!link)
        return nullptr;
    memcpy(link, target, len + 1);
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return nullptr;
    }
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        kfree(link);
        return failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &simple_symlink_inode_operations;
    // The inode owns the copy from here on; debugfs_evict_inode frees it.
    inode->i_link = link;
    inode->i_size = (loff_t)len;
    d_instantiate(dentry, inode);
    return end_creating(dentry);
}

// Positive and still hashed, that is, not yet removed.
static inline bool debugfs_positive(struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

// The caller holds the parent's inode lock. The extra reference keeps the dentry alive across the
// unlink or rmdir, and d_delete runs only when that succeeds.
static int __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
    int ret = 0;
    if (debugfs_positive(dentry)) {
        dget(dentry);
        if (S_ISDIR(dentry->d_inode->i_mode))
            ret = simple_rmdir(parent->d_inode, dentry);
        else
            ret = simple_unlink(parent->d_inode, dentry);
        if (!ret)
            d_delete(dentry);
        dput(dentry);
    }
    return ret;
}

void debugfs_remove(struct dentry *dentry) __no_thread_safety_analysis
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    inode_lock(parent->d_inode);
    int ret = __debugfs_remove(dentry, parent);
    inode_unlock(parent->d_inode);
    if (!ret)
        debugfs_unpin();
    // Runs after the parent lock is dropped and returns only once every section begun before it
    // has ended. From then on, an operation on a file still open on the entry finds it gone and
    // gets -EIO, as the test shows.
    synchronize_srcu(&debugfs_srcu);
}

// The parent's inode lock is taken by start_creating and released by
// failed_creating or end_creating.

// A child that can be removed now: positive and still linked.
static struct dentry *debugfs_first_child(struct dentry *parent)
{
    struct dentry *found = nullptr;
    // The parent's d_lockref lock guards the child list during the walk. The child is returned
    // with a reference that the caller must drop.
    spin_lock(&parent->d_lockref.lock);
    struct dentry *child;
    list_for_each_entry(child, &parent->d_children, d_sibling) {
        if (!debugfs_positive(child))
            continue;
        found = dget(child);
        break;
    }
    spin_unlock(&parent->d_lockref.lock);
    return found;
}

void debugfs_remove_recursive(struct dentry *dentry) __no_thread_safety_analysis
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    // Depth first without recursion: descend while a child has children of
    // its own, remove leaves, climb back when a directory is empty.
    struct dentry *parent = dentry;
    // The inode lock is held only on the directory being emptied, and it moves down or up with
    // that directory.
    inode_lock(parent->d_inode);
    for (;;) {
        struct dentry *child = debugfs_first_child(parent);
        if (child) {
            // A child that has children of its own becomes the new parent. Both probe references
            // are dropped as the lock moves down.
            struct dentry *grandchild = debugfs_first_child(child);
            if (grandchild) {
                dput(grandchild);
                inode_unlock(parent->d_inode);
                parent = child;
                dput(child);
                inode_lock(parent->d_inode);
                continue;
            }
            // A childless child is removed at once, and each removal gives back its pin. An error
            // stops the walk.
            int err = __debugfs_remove(child, parent);
            dput(child);
            if (err)
                break;
            debugfs_unpin();
            continue;
        }
        // The walk ends when the starting directory has no removable children left.
        if (parent == dentry)
            break;
        // An emptied directory below the start is removed from its own parent, and the walk
        // continues there with that parent locked.
        child = parent;
        inode_unlock(parent->d_inode);
        parent = parent->d_parent;
        inode_lock(parent->d_inode);
        if (__debugfs_remove(child, parent))
            break;
        debugfs_unpin();
    }
    inode_unlock(parent->d_inode);
    // The starting entry itself is removed last, under its parent's lock.
    parent = dentry->d_parent;
    inode_lock(parent->d_inode);
    if (!__debugfs_remove(dentry, parent))
        debugfs_unpin();
    inode_unlock(parent->d_inode);
    // One wait covers the whole subtree.
    synchronize_srcu(&debugfs_srcu);
}

bool debugfs_initialized(void) { return debugfs_registered; }

static int __init debugfs_init(void)
{
    int retval = 0;
    // The mount point under kernel_kobj is made only when that object exists.
    bool have_mount_point = &kernel_kobj && kernel_kobj;
    if (have_mount_point) {
        retval = sysfs_create_mount_point(kernel_kobj, "debug");
        if (retval)
            return retval;
    }
    retval = register_filesystem(&debug_fs_type);
    if (retval) {
        // A failed registration takes the mount point back out.
        if (have_mount_point)
            sysfs_remove_mount_point(kernel_kobj, "debug");
        return retval;
    }
    // Set only after registration, so no entry can be created before the type can be mounted.
    debugfs_registered = true;
    return 0;
}
core_initcall(debugfs_init);

} // extern "C"
