// The devpts filesystem: every mount is its own instance with its own
// index space, options and "ptmx" node, and the slave side of each
// pseudo-terminal appears in it as a node named by its index.
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/devpts_fs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/idr.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/mount.h>
#include <karvo/mutex.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/parser.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stat.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>

extern "C" {
struct inode *new_inode(struct super_block *sb);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
struct timespec current_time(struct inode *inode);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
int register_filesystem(struct file_system_type *fs);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations __weak;
void deactivate_super(struct super_block *s);
void drop_nlink(struct inode *inode);
void iput(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink) __weak;
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
int follow_down_one(struct path *path);
void path_get(const struct path *path);
void path_put(const struct path *path);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table) __weak;
}

// Slave nodes start at 0600 and the "ptmx" node at 0000, so "ptmx" cannot be opened until a
// ptmxmode option or a remount grants access.
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000
// The "ptmx" node is made as character device major 5 with this minor.
#define PTMX_MINOR 2

// pty_limit caps pty_count across every devpts instance; devpts_new_index enforces it and it is
// tunable through the "max" sysctl.
int pty_limit = NR_UNIX98_PTY_MAX / 256; // 4096
// The part of pty_limit that only instances mounted from the initial mount namespace may use.
int pty_reserve = 1024;
// The number of indexes currently handed out by all instances together, changed only under
// allocated_ptys_lock.
int pty_count;
// Bounds passed to proc_dointvec_minmax, so a write outside 0..0x7fffffff is refused.
static int pty_limit_min = 0, pty_limit_max = 0x7fffffff;
static int pty_reserve_min = 0, pty_reserve_max = 0x7fffffff;

// The entries appear as kernel/pty/max, kernel/pty/reserve and the read-only kernel/pty/nr through
// the nested tables below; the empty entry ends each table.
static struct ctl_table pty_table[] = {
    {.name = "max", .data = &pty_limit, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
     .lower_bound = &pty_limit_min, .upper_bound = &pty_limit_max},
    {.name = "reserve", .data = &pty_reserve, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .lower_bound = &pty_reserve_min, .upper_bound = &pty_reserve_max},
    {.name = "nr", .data = &pty_count, .max_len = sizeof(int), .mode = 0444, .handler = proc_dointvec},
    {},
};

static struct ctl_table pty_kern_table[] = {
    {.name = "pty", .mode = 0555, .child = pty_table},
    {},
};

static struct ctl_table pty_root_table[] = {
    {.name = "kernel", .mode = 0555, .child = pty_kern_table},
    {},
};

// Every instance's index space and the count over all of them.
static DEFINE_MUTEX(allocated_ptys_lock);

// setuid and setgid record whether uid and gid were given; otherwise new slave nodes take the
// caller's fsuid and fsgid. reserve is set only at mount time and max caps the indexes of this
// instance alone.
struct pts_mount_opts {
    int setuid;
    int setgid;
    uid_t uid;
    gid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int reserve;
    int max;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

static const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_ptmxmode, "ptmxmode=%o"},
    {Opt_newinstance, "newinstance"},
    {Opt_max, "max=%d"},
    {Opt_err, nullptr},
};

// Per-superblock state, reached through s_fs_info. ptmx_dentry stays null until mknod_ptmx has
// made the node.
struct pts_fs_info {
    struct ida allocated_ptys;
    struct pts_mount_opts mount_opts;
    struct super_block *sb;
    struct dentry *ptmx_dentry;
};

static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
    return (struct pts_fs_info *)sb->s_fs_info;
}

#define PARSE_MOUNT 0
#define PARSE_REMOUNT 1

// Every field except reserve is reset to its default before parsing. A remount that omits an
// option therefore returns it to the default; for example, remounting with only "mode=620" drops
// an earlier "uid=5". Fields parsed before a bad option keep their new values.
static int parse_mount_options(char *data, int op, struct pts_mount_opts *opts)
{
    char *p;

    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = 0;
    opts->gid = 0;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = NR_UNIX98_PTY_MAX;

    // Only mounts of the initial namespace may eat into the reserve.
    if (op == PARSE_MOUNT)
        opts->reserve = current->nsproxy && init_task.nsproxy &&
                        current->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;

    while ((p = strsep(&data, ",")) != nullptr) {
        substring_t args[MAX_OPT_ARGS];
        int token, option;

        // Empty items, such as those produced by ",," or a trailing comma, are skipped instead of
        // rejected.
        if (!*p)
            continue;
        token = match_token(p, tokens, args);
        switch (token) {
        case Opt_uid:
            // A value of -1 is refused as an owner id.
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->uid = (uid_t)option;
            opts->setuid = 1;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->gid = (gid_t)option;
            opts->setgid = 1;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // The parsed value is masked with S_IALLUGO, so file-type bits in the input cannot
            // reach i_mode.
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        case Opt_ptmxmode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->ptmxmode = (umode_t)(option & S_IALLUGO);
            break;
        // newinstance is accepted and ignored, because every mount already gets its own instance.
        case Opt_newinstance:
            break;
        case Opt_max:
            // The accepted range is 0..NR_UNIX98_PTY_MAX. With max=0 every index fails the check
            // in devpts_new_index.
            if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
                return -EINVAL;
            opts->max = option;
            break;
        default:
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

// The check and the creation both run under the root inode lock, so a second call finds
// ptmx_dentry set and returns 0 without making a duplicate. The node gets inode number 2, the
// caller's fsuid and fsgid, and the mode from ptmxmode.
static int mknod_ptmx(struct super_block *sb)
{
    struct dentry *root = sb->s_root;
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    struct pts_mount_opts *opts = &fsi->mount_opts;
    int rc = 0;

    inode_lock(d_inode(root));
    if (fsi->ptmx_dentry)
        goto out;

    {
        struct dentry *dentry = d_alloc_name(root, "ptmx");
        if (!dentry) {
            pr_err("devpts: Unable to alloc dentry for ptmx node\n");
            rc = -ENOMEM;
            goto out;
        }
        struct inode *inode = new_inode(sb);
        if (!inode) {
            pr_err("devpts: Unable to alloc inode for ptmx node\n");
            // d_add has not happened yet, so the dentry is released here and the lock is dropped
            // at out.
            dput(dentry);
            rc = -ENOMEM;
            goto out;
        }
        inode->i_ino = 2;
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
        init_special_inode(inode, (umode_t)(S_IFCHR | opts->ptmxmode), MKDEV(5, PTMX_MINOR));
        inode->i_uid = current_cred()->fsuid;
        inode->i_gid = current_cred()->fsgid;
        d_add(dentry, inode);
        fsi->ptmx_dentry = dentry;
    }
out:
    inode_unlock(d_inode(root));
    return rc;
}

// Only the permission bits change; the owner set when the node was made stays the same.
static void update_ptmx_mode(struct pts_fs_info *fsi)
{
    if (fsi->ptmx_dentry) {
        struct inode *inode = d_inode(fsi->ptmx_dentry);
        inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
    }
}

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    int err = parse_mount_options(data, PARSE_REMOUNT, &fsi->mount_opts);
    // The "ptmx" node follows the options whatever the parse said.
    update_ptmx_mode(fsi);
    return err;
}

// uid and gid are shown only when they were given. max is shown only below its default, so a
// default mount does not list it.
static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
    struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
    struct pts_mount_opts *opts = &fsi->mount_opts;
    if (opts->setuid)
        seq_printf(seq, ",uid=%u", opts->uid);
    if (opts->setgid)
        seq_printf(seq, ",gid=%u", opts->gid);
    seq_printf(seq, ",mode=%03o", opts->mode);
    seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX)
        seq_printf(seq, ",max=%d", opts->max);
    return 0;
}

static const struct super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

// kzalloc leaves ptmx_dentry null and setuid, setgid and reserve at zero. parse_mount_options then
// overwrites these defaults.
static struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
    struct pts_fs_info *fsi = (struct pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi)
        return nullptr;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->sb = sb;
    return fsi;
}

static int devpts_fill_super(struct super_block *s, void *data, int silent)
{
    struct inode *inode;
    int error;

    // Clearing SB_I_NODEV lets the character-device nodes of this filesystem be opened.
    s->s_iflags &= ~SB_I_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;

    error = -ENOMEM;
    s->s_fs_info = new_pts_fs_info(s);
    if (!s->s_fs_info)
        goto fail;

    error = parse_mount_options((char *)data, PARSE_MOUNT, &DEVPTS_SB(s)->mount_opts);
    if (error)
        goto fail;

    error = -ENOMEM;
    inode = new_inode(s);
    if (!inode)
        goto fail;
    // The root is inode 1 and ptmx is inode 2. Slaves use index+3, so the three kinds of inode
    // numbers never collide.
    inode->i_ino = 1;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    // Both are weak symbols. If either is absent, the inode keeps what new_inode gave it.
    if (&simple_dir_inode_operations)
        inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    if (set_nlink)
        set_nlink(inode, 2);

    s->s_root = d_make_root(inode);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        goto fail;
    }

    error = mknod_ptmx(s);
    if (error)
        goto fail_dput;
    return 0;
// s_fs_info stays set on these failure paths; devpts_kill_sb frees it and also copes when it is
// null.
fail_dput:
    dput(s->s_root);
    s->s_root = nullptr;
fail:
    return error;
}

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    if (fsi)
        ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    // kill_litter_super is used because the nodes of this filesystem exist only as dentries pinned
    // by d_add.
    kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

// ---- for the pseudo-terminal driver ---------------------------------------------

// The "pts" directory beside `path`, followed into what is mounted on it.
static int devpts_path_pts(struct path *path)
{
    // The parent is locked only for the lookup. On error path->dentry is left unchanged, so the
    // caller's path_put still balances its path_get.
    struct dentry *parent = dget_parent(path->dentry);
    inode_lock(d_inode(parent));
    struct dentry *child = lookup_one_len("pts", parent, 3);
    inode_unlock(d_inode(parent));
    dput(parent);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    if (d_is_negative(child)) {
        dput(child);
        return -ENOENT;
    }
    // The reference the path held on the old dentry is dropped and replaced by the one
    // lookup_one_len returned. follow_down_one returns nonzero only when something is mounted on
    // "pts"; otherwise the result is -ENODEV.
    dput(path->dentry);
    path->dentry = child;
    return follow_down_one(path) ? 0 : -ENODEV;
}

// On success it takes an active reference on the superblock, which the caller must drop with
// devpts_release. Errors come back as ERR_PTR values.
struct pts_fs_info *devpts_acquire(struct file *filp)
{
    struct pts_fs_info *result;
    struct path path = filp->f_path;
    struct super_block *sb;

    path_get(&path);
    // Opened on devpts itself: that instance.  Otherwise "/dev/ptmx"
    // serves the instance mounted on "pts" beside it.
    if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
        int err = devpts_path_pts(&path);
        if (err) {
            result = (struct pts_fs_info *)ERR_PTR(err);
            goto out;
        }
    }
    result = (struct pts_fs_info *)ERR_PTR(-ENODEV);
    sb = path.mnt->mnt_sb;
    // The mount must show the root of its superblock, so a bind mount of only part of a devpts
    // instance is refused with -ENODEV.
    if (sb->s_magic != DEVPTS_SUPER_MAGIC || path.mnt->mnt_root != sb->s_root)
        goto out;
    atomic_inc(&sb->s_active);
    result = DEVPTS_SB(sb);
out:
    path_put(&path);
    return result;
}

void devpts_release(struct pts_fs_info *fsi)
{
    deactivate_super(fsi->sb);
}

// The ida is preloaded before the mutex is taken, because a GFP_KERNEL preload may sleep. -EAGAIN
// means another allocation used up the preload, so the loop preloads again. pty_count is raised
// only for an index that is kept.
int devpts_new_index(struct pts_fs_info *fsi)
{
    int index;
    int ida_ret;

retry:
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
        return -ENOMEM;

    mutex_lock(&allocated_ptys_lock);
    // Example with pty_limit 4096 and pty_reserve 1024: an instance without reserve gets -ENOSPC
    // once the total over all instances reaches 3072, while a reserve instance can continue up to
    // 4096.
    if (pty_count >= (fsi->mount_opts.reserve ? pty_limit : pty_limit - pty_reserve)) {
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }

    ida_ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
    if (ida_ret < 0) {
        mutex_unlock(&allocated_ptys_lock);
        if (ida_ret == -EAGAIN)
            goto retry;
        return -EIO;
    }

    // The ida returns the lowest free index, so the per-instance cap can be checked only after
    // allocating. For example, with max=2 and indexes 0 and 1 in use, index 2 comes back, is
    // removed again, and the call returns -ENOSPC.
    if (index >= fsi->mount_opts.max) {
        ida_remove(&fsi->allocated_ptys, index);
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }
    pty_count++;
    mutex_unlock(&allocated_ptys_lock);
    return index;
}

// idx must be one that devpts_new_index returned for this same fsi, because pty_count is lowered
// unconditionally.
void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
    mutex_lock(&allocated_ptys_lock);
    ida_remove(&fsi->allocated_ptys, idx);
    pty_count--;
    mutex_unlock(&allocated_ptys_lock);
}

// The node is named by the decimal index and is character device UNIX98_PTY_SLAVE_MAJOR with minor
// index. The dentry reference from d_alloc_name is kept as the returned result, and
// devpts_pty_kill drops it.
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
    struct dentry *dentry;
    struct super_block *sb = fsi->sb;
    struct inode *inode;
    struct dentry *root = sb->s_root;
    struct pts_mount_opts *opts = &fsi->mount_opts;
    // Twelve bytes hold any int in decimal: "-2147483648" is 11 characters plus the NUL.
    char s[12];

    inode = new_inode(sb);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOMEM);

    inode->i_ino = (unsigned long)index + 3;
    inode->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
    inode->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    init_special_inode(inode, (umode_t)(S_IFCHR | opts->mode), MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

    snprintf(s, sizeof(s), "%d", index);

    inode_lock(d_inode(root));
    dentry = d_alloc_name(root, s);
    if (dentry) {
        // priv is what devpts_get_priv later returns for this node.
        dentry->d_fsdata = priv;
        d_add(dentry, inode);
    } else {
        iput(inode);
        dentry = (struct dentry *)ERR_PTR(-ENOMEM);
    }
    inode_unlock(d_inode(root));
    return dentry;
}

// Returns null for dentries of any other filesystem, so a caller can pass in any dentry.
void *devpts_get_priv(struct dentry *dentry)
{
    if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
    WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
    struct inode *dir = d_inode(dentry->d_parent);
    inode_lock(dir);
    // priv is cleared before the node is deleted, so devpts_get_priv on a file still open on it
    // returns null. The parent lock is the same one devpts_pty_new takes.
    dentry->d_fsdata = nullptr;
    drop_nlink(d_inode(dentry));
    d_delete(dentry);
    dput(dentry); // the reference of its making
    inode_unlock(dir);
}

static int __init init_devpts_fs(void)
{
    // The sysctl table is registered only when register_sysctl_table is linked in, and its result
    // is ignored. Only a failure of register_filesystem is reported.
    int err = register_filesystem(&devpts_fs_type);
    if (!err && register_sysctl_table)
        register_sysctl_table(pty_root_table);
    return err;
}
device_initcall(init_devpts_fs);
