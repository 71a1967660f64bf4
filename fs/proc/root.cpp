// The "proc" filesystem type: one superblock per PID namespace, its two
// mount options, the root directory that joins the fixed entries with the
// per-process directories, and the start-up skeleton.
#include <karvo/capability.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mount.h>
#include <karvo/parser.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/string.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

// Registers and mounts the proc filesystem with one superblock per PID namespace, and defines the
// root directory whose listing joins the fixed entries with per-process directories. A mount picks
// the namespace: the caller's, or the one a kernel-internal mount passes as data. sget_userns then
// finds or creates the superblock keyed by that namespace, and only a fresh superblock is filled:
// options are parsed, the root inode is built from proc_root, and the self links are added. The
// gid and hidepid options live in the namespace, which remount and show_options share. Weak
// per-process hooks run only when linked in.
int register_filesystem(struct file_system_type *fs);
struct super_block *sget_userns(struct file_system_type *type, int (*test)(struct super_block *, void *),
                                int (*set)(struct super_block *, void *), int flags,
                                struct user_namespace *user_ns, void *data);
void deactivate_locked_super(struct super_block *s);
void kill_anon_super(struct super_block *sb);
int set_anon_super(struct super_block *s, void *);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int sync_filesystem(struct super_block *sb) __weak;
ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);

// Per-process directories land with their own code; until then the root
// shows only the fixed entries.
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) __weak;
int proc_pid_readdir(struct file *file, struct dir_context *ctx) __weak;
extern const unsigned int proc_tgid_base_dir_rows __weak;
extern const unsigned int proc_tid_base_dir_rows __weak;
int proc_setup_self(struct super_block *sb) __weak;
int proc_setup_thread_self(struct super_block *sb) __weak;
void proc_self_init(void) __weak;
void proc_thread_self_init(void) __weak;
void proc_net_init(void) __weak;
void proc_tty_init(void) __weak;

// Link counts reported for a process directory and for a thread directory. They stay 2 unless
// set_proc_pid_nlink adds their table row counts.
unsigned int pid_entry_nlink_tgid = 2;
unsigned int pid_entry_nlink_tid = 2;

enum { Opt_gid, Opt_hidepid, Opt_err };

// Options are comma-separated, and each takes a number, as in "gid=100,hidepid=2".
static const match_table_t tokens = {
    { Opt_gid, "gid=%u" },
    { Opt_hidepid, "hidepid=%u" },
    { Opt_err, nullptr },
};

// Applies each option to the namespace as soon as it is read. Returns 1 when all options are
// valid, and 0 at the first bad one, leaving the options before it applied. A null string and
// empty items, as in "gid=5,,hidepid=1", are accepted.
int proc_parse_options(char *options, struct pid_namespace *pid)
{
    if (!options)
        return 1;
    char *p;
    substring_t args[MAX_OPT_ARGS];
    // strsep writes zeros into the option string in place, so the caller's buffer is consumed.
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        args[0].to = args[0].from = nullptr;
        int option;
        switch (match_token(p, tokens, args)) {
        case Opt_gid:
            if (match_int(&args[0], &option))
                return 0;
            pid->proc_gid = (gid_t)option;
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option))
                return 0;
            // The cast turns a negative value into a huge unsigned one, so this single test
            // rejects anything outside 0 to 2.
            if ((unsigned)option > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return 0;
            }
            pid->proc_hidepid = option;
            break;
        default:
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return 0;
        }
    }
    return 1;
}

// Reparses into the namespace that every mount of it shares. On a bad option it returns -EINVAL,
// although options earlier in the string have already taken effect.
static int proc_remount(struct super_block *sb, int *, char *data)
{
    struct pid_namespace *pid = (struct pid_namespace *)sb->s_fs_info;
    // sync_filesystem is a weak reference and is called only if linked in.
    if (sync_filesystem)
        sync_filesystem(sb);
    return proc_parse_options(data, pid) ? 0 : -EINVAL;
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
    struct pid_namespace *pid = (struct pid_namespace *)root->d_sb->s_fs_info;
    // Only nonzero values are printed, so gid=0 and hidepid=0 never appear in the mount options.
    if (pid->proc_gid != 0)
        seq_printf(seq, ",gid=%u", (unsigned)pid->proc_gid);
    if (pid->proc_hidepid != 0)
        seq_printf(seq, ",hidepid=%u", (unsigned)pid->proc_hidepid);
    return 0;
}

// Returning 1 makes an inode go away as soon as its last reference is dropped, instead of staying
// cached.
static int generic_delete_proc_inode(struct inode *) { return 1; }

static const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_proc_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

// Runs once per superblock: proc_mount_ns calls it when sget_userns returns a superblock that has
// no root yet. Any nonzero return makes that caller deactivate the superblock.
static int proc_fill_super(struct super_block *s, void *data, int)
{
    struct pid_namespace *ns = (struct pid_namespace *)s->s_fs_info;
    if (!proc_parse_options((char *)data, ns))
        return -EINVAL;
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = 0x9fa0;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;

    // The reference on proc_root is taken before proc_get_inode builds the root inode from it.
    atomic_inc(&proc_root.refcount);
    struct inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    // The self and thread-self links are added only when their setup code is linked in; otherwise
    // the root has neither entry.
    int ret = proc_setup_self ? proc_setup_self(s) : 0;
    if (ret)
        return ret;
    return proc_setup_thread_self ? proc_setup_thread_self(s) : 0;
}

// Match and set callbacks for sget_userns. The namespace pointer stored in s_fs_info identifies
// the superblock, so every mount of one namespace finds the same one.
static int ns_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

static int ns_set_super(struct super_block *sb, void *data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

// One superblock per namespace; a later mount shares it and leaves its
// options alone.
static struct dentry *proc_mount_ns(struct file_system_type *fs_type, int flags, void *data, void *ns,
                                    struct user_namespace *user_ns) __no_thread_safety_analysis
{
    // Kernel-internal mounts skip the capability check; any other mount needs CAP_SYS_ADMIN over
    // the namespace's user namespace.
    if (!(flags & MS_KERNMOUNT) && !ns_capable(user_ns, CAP_SYS_ADMIN))
        return (struct dentry *)ERR_PTR(-EPERM);
    struct super_block *sb =
        sget_userns(fs_type, ns_test_super, ns_set_super, flags | MS_KERNMOUNT, user_ns, ns);
    if (IS_ERR(sb))
        return (struct dentry *)sb;
    // A superblock that already has a root was filled by an earlier mount, so data is not parsed
    // again.
    if (!sb->s_root) {
        int err = proc_fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
        if (err) {
            deactivate_locked_super(sb);
            return (struct dentry *)ERR_PTR(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    // The caller gets its own reference to the root. The s_umount write lock, held since
    // sget_userns returned, is released only after that.
    struct dentry *root = dget(sb->s_root);
    up_write(&sb->s_umount);
    return root;
}

// A kernel-internal mount, such as the one made by pid_ns_prepare_proc, passes the namespace as
// data. data is then cleared so it is not parsed as options. A user mount uses the caller's active
// namespace.
static struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    struct pid_namespace *ns;
    if (flags & MS_KERNMOUNT) {
        ns = (struct pid_namespace *)data;
        data = nullptr;
    } else {
        ns = task_active_pid_ns(current);
    }
    return proc_mount_ns(fs_type, flags, data, ns, ns->user_ns);
}

// Drops the link dentries that proc_setup_self and proc_setup_thread_self stored in the namespace,
// and clears the fields before the superblock is killed.
static void proc_kill_sb(struct super_block *sb)
{
    struct pid_namespace *ns = (struct pid_namespace *)sb->s_fs_info;
    if (ns->self_dentry) {
        dput(ns->self_dentry);
        ns->self_dentry = nullptr;
    }
    if (ns->thread_self_dentry) {
        dput(ns->thread_self_dentry);
        ns->thread_self_dentry = nullptr;
    }
    kill_anon_super(sb);
}

struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    // Process directories are tried first, and a null result ends the lookup. Any other result
    // falls through to the fixed entries.
    if (proc_pid_lookup && !proc_pid_lookup(dir, dentry, flags))
        return nullptr;
    return proc_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
    // Positions below 256 belong to the fixed entries. Only a positive result from proc_readdir
    // moves on; zero or an error is returned as is.
    if (ctx->pos < 256) {
        int error = proc_readdir(file, ctx);
        if (error <= 0)
            return error;
        // Moves the position to 256 so a later call resumes directly in the process directories.
        ctx->pos = 256;
    }
    return proc_pid_readdir ? proc_pid_readdir(file, ctx) : 0;
}

static int proc_root_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    proc_fill_attr(path->dentry->d_inode, stat);
    // For example, proc_root's link_count of 2 with 150 processes reports 152 links.
    stat->nlink = proc_root.link_count + (unsigned)nr_processes();
    return 0;
}

static const struct file_operations proc_root_operations = {
    .llseek = proc_plain_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

// Root entry shared by every superblock. It is its own parent, has inode number 1, and name_length
// counts the five characters of "/proc".
struct proc_dir_entry proc_root = {
    .inode_number = 1,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .link_count = 2,
    .uid = 0,
    .gid = 0,
    .size = 0,
    .inode_ops = &proc_root_inode_operations,
    .file_ops = &proc_root_operations,
    .parent = &proc_root,
    .children = RB_ROOT,
    .sibling_node = {},
    .data = nullptr,
    .refcount = ATOMIC_INIT(1),
    .in_use = ATOMIC_INIT(0),
    .rundown_done = nullptr,
    .openers = LIST_HEAD_INIT(proc_root.openers),
    .openers_lock = __SPIN_LOCK_UNLOCKED,
    .name_length = 5,
    .name = "/proc",
};

// Mounts proc internally for a namespace. kern_mount_data sets MS_KERNMOUNT, which makes
// proc_mount read ns from data. An error is returned and no mount is stored.
int pid_ns_prepare_proc(struct pid_namespace *ns)
{
    struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    ns->proc_internal_mount = mnt;
    return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns) { kern_unmount(ns->proc_internal_mount); }

// The row counts are weak constants. When a table is absent, its link count keeps its starting
// value of 2.
static void set_proc_pid_nlink(void)
{
    if (&proc_tid_base_dir_rows)
        pid_entry_nlink_tid = 2 + proc_tid_base_dir_rows;
    if (&proc_tgid_base_dir_rows)
        pid_entry_nlink_tgid = 2 + proc_tgid_base_dir_rows;
}

// Sets up proc at boot. The inode cache and link counts come before registration, the link inode
// numbers before any superblock is filled, and the initial namespace's mount last, after the
// skeleton exists. If registration fails, the rest is skipped.
void __init proc_root_init(void)
{
    proc_init_kmemcache();
    set_proc_pid_nlink();
    int err = register_filesystem(&proc_fs_type);
    if (err)
        return;
    if (proc_self_init)
        proc_self_init();
    if (proc_thread_self_init)
        proc_thread_self_init();
    // Points at the reader's own mounts file through the self link.
    proc_symlink("mounts", nullptr, "self/mounts");
    if (proc_net_init)
        proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_create_mount_point("fs/nfsd");
    if (proc_tty_init)
        proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
    // Skipped when the initial namespace already has its internal mount.
    if (!init_pid_ns.proc_internal_mount)
        pid_ns_prepare_proc(&init_pid_ns);
}

} // extern "C"
