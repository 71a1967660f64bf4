// The VFS over a small test filesystem built from the simple-filesystem
// helpers and mounted with kern_mount: the path walk in each of its passes,
// renames, links, sticky directories, device numbers, getcwd, lifetimes,
// freezing and remounting, directory cursors and the small-file helpers.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/completion.h>
#include <karvo/kdev_t.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/syslog.h>
#include <karvo/uaccess.h>
#include <karvo/workqueue.h>
#include <asm/uaccess.h>
#include "../../internal.h"
#include "../../mount.h"

extern "C" {
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev);
long SyS_symlink(const char __user *oldname, const char __user *newname);
long SyS_link(const char __user *oldname, const char __user *newname);
long SyS_unlink(const char __user *pathname);
long SyS_rmdir(const char __user *pathname);
long SyS_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                   unsigned int flags);
long SyS_getcwd(char __user *buf, unsigned long size);
void fput(struct file *file);
void drop_caches_apply(int v);
int register_filesystem(struct file_system_type *fs);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int graft_simple(struct mount *mnt, struct mount *parent, struct dentry *where);
void detach_mnt_simple(struct mount *mnt);
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_symlink_inode_operations;
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
struct fid;
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *, u64, u32));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *, u64, u32));
void emergency_remount(void);
extern int sysctl_vfs_cache_pressure;
// Weak, so its address is null when no block layer is linked in;
// forced_and_emergency_remounts_report tests that address.
void invalidate_bdev(struct block_device *bdev) __weak;
// Path-walk switches used by the tests. walk_forced_mode picks the pass (0 lock-free, 1 references
// only, 2 REVAL only), walk_pass_results counts lookups ended per pass, and walk_rcu_test_hook is
// called with dentries during the lock-free pass.
extern unsigned walk_forced_mode;
extern unsigned long walk_pass_results[3];
extern void (*walk_rcu_test_hook)(struct dentry *dentry);
}

// The host's benchmark stops here before and after the lookups of the case
// below.
extern "C" noinline void vfs_bench_mark(int phase)
{
    // An empty asm that takes phase in a register and clobbers memory, so neither the call nor the
    // argument is removed and no memory access moves across it.
    __asm__ __volatile__("" ::"r"(phase) : "memory");
}

namespace {

// Superblock magic handed to simple_fill_super for this type.
constexpr unsigned long TFS_MAGIC = 0x6b746673;
// Copied into s_max_links when an instance is filled, so changing it affects only later mounts.
// link_counts_and_limit derives its expected counts from it.
unsigned tfs_max_links = 8;
// The value tfs_remount returns. vfs_init resets it to 0, and cases set it so the filesystem
// refuses a remount.
int tfs_remount_result;

// Declared ahead for tfs_create and tfs_mkdir, which come before the table it needs.
int tfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);

int tfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool) { return tfs_mknod(dir, dentry, mode | S_IFREG, 0); }

// The parent gains a link for the new directory's "..", and only when the node was made.
int tfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int err = tfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!err)
        inc_nlink(dir);
    return err;
}

// Declared ahead so tfs_dir_iops can name it.
int tfs_symlink(struct inode *dir, struct dentry *dentry, const char *target);

// Exchange is a matter of the dentries alone here; whiteouts are not kept.
int tfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               unsigned int flags)
{
    // The dentries are swapped by the caller; here only the parents' link counts change. A
    // directory swapped with a non-directory across parents takes its ".." link along. For
    // example, exchanging directory d in P with file f in Q drops P's count by one and raises Q's
    // by one.
    if (flags & RENAME_EXCHANGE) {
        bool od = S_ISDIR(old_dentry->d_inode->i_mode), nd = S_ISDIR(new_dentry->d_inode->i_mode);
        // Same parent, or two entries of the same kind: the counts stay balanced and nothing
        // changes.
        if (old_dir != new_dir && od != nd) {
            if (od) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
        return 0;
    }
    // Every flag set without RENAME_EXCHANGE goes to simple_rename.
    return simple_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// Unlike the header's table, this one adds link and symlink, and rename goes through tfs_rename.
const struct inode_operations tfs_dir_iops = {
    .lookup = simple_lookup,
    .create = tfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = tfs_symlink,
    .mkdir = tfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = tfs_mknod,
    .rename = tfs_rename,
};

// Regular files get no file operations.
const struct file_operations tfs_file_ops = {};

// Makes an inode without binding it to a name. The owner comes from the caller's fsuid and fsgid
// rather than from the parent, and the operations follow the file type. Types other than file,
// directory and link go to init_special_inode with dev. Returns null when no inode can be
// allocated.
struct inode *tfs_get_inode(struct super_block *sb, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    const struct cred *c = current_cred();
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    inode->i_uid = c->fsuid;
    inode->i_gid = c->fsgid;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    switch (mode & S_IFMT) {
    case S_IFREG:
        inode->i_fop = &tfs_file_ops;
        break;
    case S_IFDIR:
        inode->i_op = &tfs_dir_iops;
        inode->i_fop = &simple_dir_operations;
        // A new directory counts a second link for its own ".".
        inc_nlink(inode);
        break;
    case S_IFLNK:
        // Symlink targets are read from i_link, which tfs_symlink fills.
        inode->i_op = &simple_symlink_inode_operations;
        break;
    default:
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

int tfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = tfs_get_inode(dir->i_sb, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    dget(dentry); // the name stays pinned until it is removed
    // The parent's times are updated only after the node is bound.
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int tfs_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
    // The mode is fixed at 0777 whatever the caller asks. The target is copied into i_link and
    // freed again in tfs_evict.
    struct inode *inode = tfs_get_inode(dir->i_sb, S_IFLNK | 0777, 0);
    if (!inode)
        return -ENOSPC;
    inode->i_link = kstrdup(target, GFP_KERNEL);
    if (!inode->i_link) {
        // If the copy fails, the unbound inode is released before any name refers to it.
        iput(inode);
        return -ENOMEM;
    }
    // Size is the target's byte length without terminator, for example 3 for "a/b".
    i_size_write(inode, strlen(target));
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;
}

// Frees a symlink's copied target before clearing the inode; other types hold nothing extra.
void tfs_evict(struct inode *inode)
{
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    clear_inode(inode);
}

// Ignores flags and options; the result is whatever the current case set in tfs_remount_result.
int tfs_remount(struct super_block *, int *, char *) { return tfs_remount_result; }

const struct super_operations tfs_sops = {
    .evict_inode = tfs_evict,
    .statfs = simple_statfs,
    .remount_fs = tfs_remount,
};

// Same pattern as the root of the header's type, plus the link limit taken from tfs_max_links at
// mount time.
int tfs_fill_super(struct super_block *sb, void *, int)
{
    static const struct tree_descr files[] = { { "", nullptr, 0 } };
    int err = simple_fill_super(sb, TFS_MAGIC, files);
    if (err)
        return err;
    sb->s_op = &tfs_sops;
    sb->s_max_links = tfs_max_links;
    sb->s_root->d_inode->i_op = &tfs_dir_iops;
    return 0;
}

struct dentry *tfs_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, tfs_fill_super);
}

// mount_single keeps one superblock for the type. A later mount reuses it and passes its options
// through a remount, which mount_single_reports_remount_error relies on.
struct dentry *tfs_single_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_single(type, flags, data, tfs_fill_super);
}

// Positional initializer: name, flags, mount and kill_sb. kill_litter_super drops the names pinned
// by mknod and symlink when the instance goes away.
struct file_system_type tfs_type = { "ktestfs", 0, tfs_mount, kill_litter_super, nullptr, nullptr, {} };
struct file_system_type tfs_single_type = { "ktestfs_single", 0, tfs_single_mount, kill_litter_super,
                                            nullptr, nullptr, {} };

// Each case runs in a fresh instance, as root and working directory of the
// running task.
struct fixture {
    struct vfsmount *mnt;
    struct fs_struct *saved_fs;
};
// Shared by every case and by helper threads: set by vfs_init, used to restore the task's
// fs_struct in vfs_exit.
fixture fx;

// Registers both types once, then clears any walk switches or remount result a previous case left
// set. It mounts a fresh instance and makes it root and cwd of a private fs_struct copy; if the
// copy fails, the saved one is put back.
int vfs_init(struct ktest *t)
{
    static bool registered;
    if (!registered) {
        if (register_filesystem(&tfs_type) || register_filesystem(&tfs_single_type))
            return -1;
        registered = true;
    }
    walk_forced_mode = 0;
    walk_rcu_test_hook = nullptr;
    tfs_remount_result = 0;
    fx.mnt = kern_mount(&tfs_type);
    if (IS_ERR_OR_NULL(fx.mnt))
        return -1;
    fx.saved_fs = current->fs;
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        return -1;
    }
    struct path root = { fx.mnt, fx.mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

// Puts the saved fs_struct back before freeing the copy, resets the walk switches so other suites
// walk normally, then unmounts the instance and everything the case made in it.
void vfs_exit(struct ktest *t)
{
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    free_fs_struct(mine);
    walk_forced_mode = 0;
    walk_rcu_test_hook = nullptr;
    kern_unmount(fx.mnt);
}

// Looks up the name relative to the cwd, with flags such as WALK_FOLLOW, and drops the path
// reference at once. On failure the error goes to *err and the result is null, which matches
// want[T_NONE] in the walk table.
struct dentry *resolve(const char *name, unsigned flags, int *err)
{
    struct path p;
    *err = user_path_at_empty(AT_FDCWD, name, flags, &p, nullptr);
    if (*err)
        return nullptr;
    struct dentry *d = p.dentry;
    path_put(&p);
    return d; // pinned by the tree of the case, compared by address only
}

// Indexes into want[] in walk_table_same_in_every_pass. T_NONE stays null, so a row that expects
// an error also expects a null dentry.
enum target { T_NONE, T_ROOT, T_A, T_B, T_LINK, T_CHILD_ROOT };

struct walk_case {
    const char *name;
    unsigned flags;
    int err;
    target want;
};

// The tree: a/, a/b, lnk_b -> a/b, lnk_dir -> a, abs_lnk -> /a/b,
// dangling -> nowhere, L0 -> L1 -> ... -> L40 -> a/b, m/ with a second
// instance mounted on it.
void build_walk_tree(struct ktest *t, struct mount **child)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/b", S_IFREG | 0644, 0), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("a/b", "lnk_b"), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("a", "lnk_dir"), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("/a/b", "abs_lnk"), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("nowhere", "dangling"), 0);
    char from[8], to[8];
    for (int i = 0; i <= 40; i++) {
        snprintf(from, sizeof(from), "L%d", i);
        if (i == 40)
            strcpy(to, "a/b");
        else
            snprintf(to, sizeof(to), "L%d", i + 1);
        KTEST_ASSERT_EQ(t, SyS_symlink(to, from), 0);
    }
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    // A second instance of the same type, grafted on m, so walks cross a mount point in both
    // directions.
    struct vfsmount *m = vfs_kern_mount(&tfs_type, MS_KERNMOUNT, "ktestfs", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    int err;
    struct dentry *mp = resolve("m", 0, &err);
    KTEST_ASSERT_EQ(t, err, 0);
    KTEST_ASSERT_EQ(t, graft_simple(real_mount(m), real_mount(fx.mnt), mp), 0);
    *child = real_mount(m);
}

// Detaches the grafted mount, then drops the reference vfs_kern_mount returned.
void drop_child(struct mount *child)
{
    detach_mnt_simple(child);
    mntput(&child->mnt);
}

// A name of exactly `len` bytes that names a/b: "a" "/." ... "/b".
char *long_name(unsigned len)
{
    // Builds "a", then "/." pairs while two bytes are still left for "/b". With len 7, the loop
    // stops at "a/./." (n = 5), and "/b" makes "a/././b", seven bytes. The buffer has one more
    // byte for the terminator.
    char *s = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!s)
        return nullptr;
    unsigned n = 0;
    s[n++] = 'a';
    while (n + 2 < len) {
        s[n++] = '/';
        s[n++] = '.';
    }
    if (n + 2 == len) {
        s[n++] = '/';
        s[n++] = 'b';
    } else {
        s[n++] = 'b'; // odd lengths: a/./.../.b is not a/b; never used
    }
    s[n] = 0;
    return s;
}

char *component_name(unsigned comp_len)
{
    // Returns "a/" followed by comp_len 'x' bytes, so the last component is exactly comp_len long.
    // With 255, that component is as long as a name may be and fails only as missing; with 256 it
    // is too long.
    char *s = (char *)kmalloc(comp_len + 3, GFP_KERNEL);
    if (!s)
        return nullptr;
    s[0] = 'a';
    s[1] = '/';
    memset(s + 2, 'x', comp_len);
    s[comp_len + 2] = 0;
    return s;
}

// One table, three passes: lock-free first, references only, REVAL only.
// Each pass must give the same answers.
void walk_table_same_in_every_pass(struct ktest *t)
{
    struct mount *child;
    build_walk_tree(t, &child);
    int err;
    struct dentry *want[6] = {};
    want[T_ROOT] = fx.mnt->mnt_root;
    want[T_A] = resolve("a", 0, &err);
    want[T_B] = resolve("a/b", 0, &err);
    want[T_LINK] = resolve("lnk_b", 0, &err);
    want[T_CHILD_ROOT] = child->mnt.mnt_root;
    // The two pairs sit on either side of the limits: 4095 bytes plus NUL fits the path buffer,
    // and 255 bytes fits a component.
    char *n4095 = long_name(4095), *n4096 = long_name(4096);
    char *c255 = component_name(255), *c256 = component_name(256);
    KTEST_ASSERT_TRUE(t, n4095 && n4096 && c255 && c256);
    // long_name(4096) allocated 4097 bytes, so index 4096 can hold the terminator while bytes 0 to
    // 4095 hold none.
    n4096[4095] = 'x'; // no NUL within 4096 bytes
    n4096[4096] = 0;
    const walk_case cases[] = {
        { "a/b", 0, 0, T_B },
        { "/a/b", 0, 0, T_B },
        { "a//b", 0, 0, T_B },
        { "a/", 0, 0, T_A },
        { "a/nope", 0, -ENOENT, T_NONE },
        { "a/b/c", 0, -ENOTDIR, T_NONE },
        { "a/b/", 0, -ENOTDIR, T_NONE },
        { ".", 0, 0, T_ROOT },
        { "..", 0, 0, T_ROOT },
        { "/../a", 0, 0, T_A },
        { "a/../a/b", 0, 0, T_B },
        { "m", 0, 0, T_CHILD_ROOT },
        { "m/.", 0, 0, T_CHILD_ROOT },
        { "m/..", 0, 0, T_ROOT },
        { "", 0, -ENOENT, T_NONE },
        { "lnk_b", 0, 0, T_LINK },
        { "lnk_b", WALK_FOLLOW, 0, T_B },
        { "lnk_dir/b", 0, 0, T_B },
        { "abs_lnk", WALK_FOLLOW, 0, T_B },
        { "dangling", WALK_FOLLOW, -ENOENT, T_NONE },
        { "L1", WALK_FOLLOW, 0, T_B },
        { "L0", WALK_FOLLOW, -ELOOP, T_NONE },
        { n4095, 0, 0, T_B },
        { n4096, 0, -ENAMETOOLONG, T_NONE },
        { c255, 0, -ENOENT, T_NONE },
        { c256, 0, -ENAMETOOLONG, T_NONE },
    };
    // The same table is run under forced modes 0, 1 and 2. A mismatch logs pass, row and error,
    // and the loops go on, so one run reports every failing row.
    for (unsigned mode = 0; mode < 3; mode++) {
        walk_forced_mode = mode;
        for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
            const walk_case &c = cases[i];
            struct dentry *d = resolve(c.name, c.flags, &err);
            // A row passes only when both the error and the dentry address match.
            if (err != c.err || d != want[c.want]) {
                KTEST_FAIL(t, "walk table");
                ktest_log_str(t, " pass ");
                ktest_log_u64(t, mode);
                ktest_log_str(t, " case ");
                ktest_log_u64(t, i);
                ktest_log_str(t, " error ");
                ktest_log_s64(t, err);
            }
        }
    }
    // Back to the normal order of passes before cleanup.
    walk_forced_mode = 0;
    kfree(n4095);
    kfree(n4096);
    kfree(c255);
    kfree(c256);
    drop_child(child);
}

// Cached names resolve lock-free: the first pass ends the lookup.
void cached_names_resolve_lock_free(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/b", S_IFREG | 0644, 0), 0);
    int err;
    // A warm-up lookup fills the cache; only the four repeats are counted.
    resolve("a/b", 0, &err);
    unsigned long before[3] = { walk_pass_results[0], walk_pass_results[1], walk_pass_results[2] };
    for (int i = 0; i < 4; i++) {
        resolve("a/b", 0, &err);
        KTEST_EXPECT_EQ(t, err, 0);
    }
    // All four ended in the lock-free pass, and none reached the reference pass.
    KTEST_EXPECT_EQ(t, walk_pass_results[0] - before[0], 4ul);
    KTEST_EXPECT_EQ(t, walk_pass_results[1] - before[1], 0ul);
}

// Dentry whose sequence bump_seq_once disturbs. It is cleared after the first hit so the retry
// walks undisturbed.
struct dentry *hook_target;

// An empty write section still advances d_seq by two. A lock-free walker that sampled the count
// earlier then fails its check and must retry.
void bump_seq_once(struct dentry *d)
{
    if (d == hook_target) {
        write_seqcount_begin(&d->d_seq);
        write_seqcount_end(&d->d_seq);
        hook_target = nullptr;
    }
}

// A directory that changes under a lock-free walk sends it to the
// reference pass, which still finds the name.
void changed_sequence_falls_back(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/b", S_IFREG | 0644, 0), 0);
    int err;
    struct dentry *a = resolve("a", 0, &err);
    struct dentry *b = resolve("a/b", 0, &err);
    // Baseline for the reference-pass counter, taken after both names are cached.
    unsigned long ref_before = walk_pass_results[1];
    hook_target = a;
    walk_rcu_test_hook = bump_seq_once;
    struct dentry *got = resolve("a/b", 0, &err);
    walk_rcu_test_hook = nullptr;
    KTEST_EXPECT_EQ(t, err, 0);
    KTEST_EXPECT_TRUE(t, got == b);
    // Exactly one lookup fell to the reference pass, and a cleared hook_target shows the hook
    // really fired.
    KTEST_EXPECT_EQ(t, walk_pass_results[1] - ref_before, 1ul);
    KTEST_EXPECT_TRUE(t, hook_target == nullptr);
}

struct rename_case {
    const char *from, *to;
    unsigned flags;
    int err;
};

void rename_table(struct ktest *t)
{
    struct mount *child;
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    struct vfsmount *m = vfs_kern_mount(&tfs_type, MS_KERNMOUNT, "ktestfs", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    int err;
    KTEST_ASSERT_EQ(t, graft_simple(real_mount(m), real_mount(fx.mnt), resolve("m", 0, &err)), 0);
    child = real_mount(m);
    const char *dirs[] = { "d1", "d1/sub", "d2", "full", "empty" };
    for (const char *d : dirs)
        KTEST_ASSERT_EQ(t, SyS_mkdir(d, 0755), 0);
    const char *files[] = { "full/x", "f1", "f2", "d2/f" };
    for (const char *f : files)
        KTEST_ASSERT_EQ(t, SyS_mknod(f, S_IFREG | 0644, 0), 0);
    // The inodes are kept so the exchange can be checked by inode, not by name.
    struct dentry *f1 = resolve("f1", 0, &err), *f2 = resolve("f2", 0, &err);
    struct inode *i1 = f1->d_inode, *i2 = f2->d_inode;
    // Rows run in order on one tree. The failing rows change nothing; then come f1 onto itself,
    // the exchange of f1 and f2, d2 over the empty directory, and f2 moved to f3.
    const rename_case cases[] = {
        { "d1", "d1/sub/in", 0, -EINVAL },
        { "d1/sub", "d1", 0, -ENOTEMPTY },
        { "d2", "full", 0, -ENOTEMPTY },
        { "f1", "m/f1", 0, -EXDEV },
        { "f1", "f2", RENAME_NOREPLACE, -EEXIST },
        { "f1", "f2", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL },
        { "f1", "f2", RENAME_EXCHANGE | RENAME_WHITEOUT, -EINVAL },
        { "f1", "f2", 8, -EINVAL },
        { "f1", "f2", RENAME_WHITEOUT, -EINVAL }, // this filesystem keeps no whiteouts
        { "f1", "none/x", 0, -ENOENT },
        { "f1", "nothere", RENAME_EXCHANGE, -ENOENT },
        { "f1", "f1", 0, 0 },
        { "f1", "f2", RENAME_EXCHANGE, 0 },
        { "d2", "empty", 0, 0 },
        { "f2", "f3", 0, 0 },
    };
    // As in the walk table, a mismatch logs the row and its result without stopping the loop.
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        long r = SyS_renameat2(AT_FDCWD, cases[i].from, AT_FDCWD, cases[i].to, cases[i].flags);
        if (r != cases[i].err) {
            KTEST_FAIL(t, "rename table");
            ktest_log_str(t, " case ");
            ktest_log_u64(t, i);
            ktest_log_str(t, " gave ");
            ktest_log_s64(t, r);
        }
    }
    // After the exchange f1 names f2's inode and f2 f1's; then f2 moved to f3.
    KTEST_EXPECT_TRUE(t, resolve("f1", 0, &err)->d_inode == i2);
    KTEST_EXPECT_TRUE(t, resolve("f3", 0, &err)->d_inode == i1);
    resolve("f2", 0, &err);
    KTEST_EXPECT_EQ(t, err, -ENOENT);
    // d2's file now lives under the name empty.
    resolve("empty/f", 0, &err);
    KTEST_EXPECT_EQ(t, err, 0);
    drop_child(child);
}

// Link counts follow links and directories, up to the filesystem's limit.
void link_counts_and_limit(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mknod("lf", S_IFREG | 0644, 0), 0);
    int err;
    struct inode *inode = resolve("lf", 0, &err)->d_inode;
    char name[8];
    // Links l2 to l8 raise the count one at a time from 1 up to tfs_max_links; with the default 8,
    // the next link fails with -EMLINK.
    for (unsigned i = 2; i <= tfs_max_links; i++) {
        snprintf(name, sizeof(name), "l%u", i);
        KTEST_ASSERT_EQ(t, SyS_link("lf", name), 0);
        KTEST_EXPECT_EQ(t, inode->i_nlink, i);
    }
    KTEST_EXPECT_EQ(t, SyS_link("lf", "over"), -EMLINK);
    KTEST_EXPECT_EQ(t, SyS_unlink("l2"), 0);
    // Removing one leaves 7, so l2 can be made again.
    KTEST_EXPECT_EQ(t, inode->i_nlink, tfs_max_links - 1);
    KTEST_EXPECT_EQ(t, SyS_link("lf", "l2"), 0);
    KTEST_EXPECT_EQ(t, SyS_mkdir("lf/x", 0755), -ENOTDIR);
    // A new directory starts at 2. Each subdirectory adds one through its "..", so subdirectories
    // 3 to 8 bring it to the limit of 8 and a further mkdir fails.
    KTEST_ASSERT_EQ(t, SyS_mkdir("md", 0755), 0);
    struct inode *md = resolve("md", 0, &err)->d_inode;
    KTEST_EXPECT_EQ(t, md->i_nlink, 2u);
    for (unsigned i = 3; i <= tfs_max_links; i++) {
        snprintf(name, sizeof(name), "md/%u", i);
        KTEST_ASSERT_EQ(t, SyS_mkdir(name, 0755), 0);
    }
    KTEST_EXPECT_EQ(t, md->i_nlink, tfs_max_links);
    KTEST_EXPECT_EQ(t, SyS_mkdir("md/more", 0755), -EMLINK);
    // Hard links to a directory are refused whatever its count.
    KTEST_EXPECT_EQ(t, SyS_link("md", "mdlink"), -EPERM);
    KTEST_EXPECT_EQ(t, SyS_rmdir("md"), -ENOTEMPTY);
}

// Fresh credentials with uid and gid set to uid in their real, effective and fs forms, and every
// effective capability cleared. The caller owns the reference and drops it with put_cred.
struct cred *as_user(uid_t uid)
{
    struct cred *c = prepare_creds();
    if (!c)
        return nullptr;
    c->fsuid = c->euid = c->uid = uid;
    c->fsgid = c->egid = c->gid = uid;
    memset(&c->cap_effective, 0, sizeof(c->cap_effective));
    return c;
}

// In a sticky directory only a file's owner (or the directory's) removes it.
void sticky_directory_deletes(struct ktest *t)
{
    // With umask 0 the directory really gets 01777 and the files their requested modes.
    current->fs->umask = 0;
    KTEST_ASSERT_EQ(t, SyS_mkdir("tmp", 01777), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("tmp/rootfile", S_IFREG | 0666, 0), 0);
    struct cred *u1 = as_user(1000), *u2 = as_user(2000);
    KTEST_ASSERT_TRUE(t, u1 && u2);
    const struct cred *old = override_creds(u1);
    long mine = SyS_mknod("tmp/mine", S_IFREG | 0644, 0);
    // User 1000 tries to remove root's file in the sticky directory.
    long theirs = SyS_unlink("tmp/rootfile");
    revert_creds(old);
    old = override_creds(u2);
    // User 2000 tries to remove a file owned by 1000.
    long other = SyS_unlink("tmp/mine");
    revert_creds(old);
    old = override_creds(u1);
    long owner = SyS_unlink("tmp/mine");
    revert_creds(old);
    put_cred(u1);
    put_cred(u2);
    KTEST_EXPECT_EQ(t, mine, 0);
    KTEST_EXPECT_EQ(t, theirs, -EPERM);
    KTEST_EXPECT_EQ(t, other, -EPERM);
    KTEST_EXPECT_EQ(t, owner, 0);
    KTEST_EXPECT_EQ(t, SyS_unlink("tmp/rootfile"), 0);
}

// o32 device numbers: minor low byte, 12-bit major, then the minor's rest.
void mknod_decodes_device_numbers(struct ktest *t)
{
    // Example: major 0x123 and minor 0x4567 give 0x67 | 0x12300 | 0x4500000 = 0x4512367, which
    // must split back into the same pair.
    unsigned major = 0x123, minor = 0x4567;
    unsigned dev = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    KTEST_ASSERT_EQ(t, SyS_mknod("cdev", S_IFCHR | 0600, dev), 0);
    int err;
    struct inode *inode = resolve("cdev", 0, &err)->d_inode;
    KTEST_EXPECT_EQ(t, MAJOR(inode->i_rdev), major);
    KTEST_EXPECT_EQ(t, MINOR(inode->i_rdev), minor);
    KTEST_EXPECT_TRUE(t, S_ISCHR(inode->i_mode));
    // Directories cannot be made by mknod, a type field with every bit set is refused, and an
    // existing name is -EEXIST.
    KTEST_EXPECT_EQ(t, SyS_mknod("dir", S_IFDIR | 0755, 0), -EPERM);
    KTEST_EXPECT_EQ(t, SyS_mknod("bad", 0170000, 0), -EINVAL);
    KTEST_EXPECT_EQ(t, SyS_mknod("cdev", S_IFREG | 0600, 0), -EEXIST);
}

void getcwd_of_removed_directory(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("gone", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("gone/deeper", 0755), 0);
    struct path p;
    KTEST_ASSERT_EQ(t, kern_path("gone/deeper", 0, &p), 0);
    set_fs_pwd(current->fs, &p);
    path_put(&p);
    char buf[64];
    long n = SyS_getcwd(buf, sizeof(buf));
    // 13 is "/gone/deeper" counting its terminator.
    KTEST_EXPECT_EQ(t, n, 13L);
    KTEST_EXPECT_STREQ(t, buf, "/gone/deeper");
    // A 5-byte buffer cannot hold the path.
    KTEST_EXPECT_EQ(t, SyS_getcwd(buf, 5), -ERANGE);
    KTEST_ASSERT_EQ(t, SyS_rmdir("/gone/deeper"), 0);
    n = SyS_getcwd(buf, sizeof(buf));
    // The cwd still points at the removed directory, so getcwd reports it with " (deleted)"
    // appended, and the count again includes the terminator.
    KTEST_EXPECT_STREQ(t, buf, "/gone/deeper (deleted)");
    KTEST_EXPECT_EQ(t, n, (long)sizeof("/gone/deeper (deleted)"));
    struct path root = { fx.mnt, fx.mnt->mnt_root };
    // Moves the cwd back to the root so the removed directory is not held as cwd when the case
    // ends.
    set_fs_pwd(current->fs, &root);
}

// Dentries and inodes made and removed leave the counts where they were.
void churn_returns_counts(struct ktest *t)
{
    struct super_block *sb = fx.mnt->mnt_sb;
    // Shrinking first keeps unused dentries from setup out of the baseline.
    shrink_dcache_sb(sb);
    long d0 = dentry_nr_counted(), i0 = inodes_nr_counted();
    char name[16];
    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof(name), "c%d", i);
        KTEST_ASSERT_EQ(t, SyS_mknod(name, S_IFREG | 0644, 0), 0);
    }
    KTEST_EXPECT_EQ(t, inodes_nr_counted() - i0, 20L);
    // At least one dentry per new name; the check allows for more.
    KTEST_EXPECT_GE(t, dentry_nr_counted() - d0, 20L);
    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof(name), "c%d", i);
        KTEST_ASSERT_EQ(t, SyS_unlink(name), 0);
    }
    // Failed lookups leave negative dentries on the LRU; shrinking drops them.
    int err;
    resolve("never", 0, &err);
    KTEST_EXPECT_EQ(t, err, -ENOENT);
    shrink_dcache_sb(sb);
    KTEST_EXPECT_EQ(t, dentry_nr_counted(), d0);
    KTEST_EXPECT_EQ(t, inodes_nr_counted(), i0);
    // No inode is left waiting for its final removal.
    KTEST_EXPECT_EQ(t, atomic_read(&sb->s_remove_count), 0);
}

void freeze_and_thaw(struct ktest *t)
{
    struct super_block *sb = fx.mnt->mnt_sb;
    // Thawing a filesystem that is not frozen is -EINVAL.
    KTEST_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    KTEST_ASSERT_EQ(t, freeze_super(sb), 0);
    KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
    // A second freeze is refused with -EBUSY and leaves the state as it was.
    KTEST_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
    KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
    // With the wait flag false, starting a write on a frozen superblock fails at once, at both
    // levels.
    KTEST_EXPECT_EQ(t, __sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
    KTEST_EXPECT_EQ(t, __sb_start_write(sb, SB_FREEZE_FS, false), 0);
    KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
    KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
    // After the thaw the same call succeeds and must be balanced by __sb_end_write.
    KTEST_ASSERT_EQ(t, __sb_start_write(sb, SB_FREEZE_WRITE, false), 1);
    __sb_end_write(sb, SB_FREEZE_WRITE);
    KTEST_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    // Freeze and thaw left only the mount's own active reference.
    KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
}

void remount_read_only(struct ktest *t) __no_thread_safety_analysis
{
    struct super_block *sb = fx.mnt->mnt_sb;
    // A write reference held on the mount blocks the read-only remount. Each do_remount_sb call is
    // made with s_umount held for writing.
    KTEST_ASSERT_EQ(t, mnt_want_write(fx.mnt), 0);
    down_write(&sb->s_umount);
    int busy = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
    up_write(&sb->s_umount);
    mnt_drop_write(fx.mnt);
    KTEST_EXPECT_EQ(t, busy, -EBUSY);
    // A removed file still held open needs writing at its last close.
    KTEST_ASSERT_EQ(t, SyS_mknod("held", S_IFREG | 0644, 0), 0);
    int err;
    struct inode *held = resolve("held", 0, &err)->d_inode;
    // ihold keeps the unlinked inode alive, as an open file would.
    ihold(held);
    KTEST_ASSERT_EQ(t, SyS_unlink("held"), 0);
    down_write(&sb->s_umount);
    int deleted_busy = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
    up_write(&sb->s_umount);
    // Dropping the reference lets the next remount go through.
    iput(held);
    KTEST_EXPECT_EQ(t, deleted_busy, -EBUSY);
    down_write(&sb->s_umount);
    int ro = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
    up_write(&sb->s_umount);
    KTEST_EXPECT_EQ(t, ro, 0);
    KTEST_EXPECT_EQ(t, mnt_want_write(fx.mnt), -EROFS);
    KTEST_EXPECT_EQ(t, SyS_mkdir("no", 0755), -EROFS);
    // A frozen filesystem is not remounted.
    KTEST_ASSERT_EQ(t, freeze_super(sb), 0);
    down_write(&sb->s_umount);
    int frozen = do_remount_sb(sb, 0, nullptr, 0);
    up_write(&sb->s_umount);
    KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
    KTEST_EXPECT_EQ(t, frozen, -EBUSY);
    // The filesystem's refusal stands unless forced; forced, it completes.
    tfs_remount_result = -EIO;
    down_write(&sb->s_umount);
    int refused = do_remount_sb(sb, 0, nullptr, 0);
    // Read between the two calls, while s_umount is still held, so nothing else changes the flags.
    bool still_ro = sb->s_flags & MS_RDONLY;
    int forced = do_remount_sb(sb, 0, nullptr, 1);
    up_write(&sb->s_umount);
    tfs_remount_result = 0;
    KTEST_EXPECT_EQ(t, refused, -EIO);
    KTEST_EXPECT_TRUE(t, still_ro);
    KTEST_EXPECT_EQ(t, forced, 0);
    KTEST_EXPECT_FALSE(t, sb->s_flags & MS_RDONLY);
    KTEST_EXPECT_EQ(t, SyS_mkdir("yes", 0755), 0);
}

// A later mount of a one-instance type asks for options through a remount:
// when that fails, so does the mount.
void mount_single_reports_remount_error(struct ktest *t)
{
    struct vfsmount *first = kern_mount(&tfs_single_type);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(first));
    tfs_remount_result = -EINVAL;
    struct vfsmount *second = vfs_kern_mount(&tfs_single_type, MS_KERNMOUNT, "single", nullptr);
    tfs_remount_result = 0;
    KTEST_EXPECT_TRUE(t, IS_ERR(second));
    if (IS_ERR(second))
        KTEST_EXPECT_EQ(t, PTR_ERR(second), -EINVAL);
    else
        mntput(second);
    // The failed mount left the first instance's active count unchanged.
    KTEST_EXPECT_EQ(t, atomic_read(&first->mnt_sb->s_active), 1);
    struct vfsmount *third = vfs_kern_mount(&tfs_single_type, MS_KERNMOUNT, "single", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(third));
    // A later successful mount shares the superblock and raises its active count to 2.
    KTEST_EXPECT_TRUE(t, third->mnt_sb == first->mnt_sb);
    KTEST_EXPECT_EQ(t, atomic_read(&first->mnt_sb->s_active), 2);
    mntput(third);
    kern_unmount(first);
}

// Readdir context that copies up to eight names of up to seven bytes each. accept limits how many
// names the next read may take.
struct collect {
    struct dir_context ctx;
    char names[8][8];
    int n;
    int accept;
};

// accept drops on every call, so with accept 4 the fifth call returns false and ends the read. An
// accepted name is copied with a terminator into the next slot.
bool collect_actor(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    struct collect *c = container_of(ctx, struct collect, ctx);
    if (c->accept-- <= 0 || c->n >= 8)
        return false;
    memcpy(c->names[c->n], name, len);
    c->names[c->n][len] = 0;
    c->n++;
    return true;
}

// A reader's place survives removals: the cursor sits in the child list.
void readdir_cursor_survives_removal(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("rd", 0755), 0);
    char name[8];
    for (int i = 1; i <= 5; i++) {
        snprintf(name, sizeof(name), "rd/e%d", i);
        KTEST_ASSERT_EQ(t, SyS_mknod(name, S_IFREG | 0644, 0), 0);
    }
    int err;
    struct dentry *rd = resolve("rd", 0, &err);
    // A file on the stack is enough here: dcache_dir_open attaches the cursor to it.
    struct file f = {};
    f.f_path.mnt = fx.mnt;
    f.f_path.dentry = rd;
    KTEST_ASSERT_EQ(t, dcache_dir_open(rd->d_inode, &f), 0);
    struct collect c = {};
    c.ctx.actor = collect_actor;
    c.accept = 4;
    KTEST_ASSERT_EQ(t, dcache_readdir(&f, &c.ctx), 0);
    KTEST_EXPECT_EQ(t, c.n, 4);
    // Positions count entries: ".", ".." and two names make 4.
    KTEST_EXPECT_EQ(t, c.ctx.pos, 4LL);
    KTEST_EXPECT_STREQ(t, c.names[0], ".");
    KTEST_EXPECT_STREQ(t, c.names[1], "..");
    // Newest first: e5 and e4 are read; e3 goes before the next read.
    KTEST_EXPECT_STREQ(t, c.names[2], "e5");
    KTEST_EXPECT_STREQ(t, c.names[3], "e4");
    KTEST_ASSERT_EQ(t, SyS_unlink("rd/e3"), 0);
    c.n = 0;
    c.accept = 8;
    KTEST_ASSERT_EQ(t, dcache_readdir(&f, &c.ctx), 0);
    KTEST_EXPECT_EQ(t, c.n, 2);
    KTEST_EXPECT_STREQ(t, c.names[0], "e2");
    KTEST_EXPECT_STREQ(t, c.names[1], "e1");
    // e2 and e1 take positions 5 and 6, because the removed e3 holds no place.
    KTEST_EXPECT_EQ(t, c.ctx.pos, 6LL);
    // Seeking to 3 places the reader after the first visible entry.
    f.f_pos = c.ctx.pos;
    KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, 3, 0), 3LL);
    c.n = 0;
    c.accept = 8;
    c.ctx.pos = 3;
    KTEST_ASSERT_EQ(t, dcache_readdir(&f, &c.ctx), 0);
    KTEST_EXPECT_EQ(t, c.n, 3);
    // Three names follow position 3: e4, e2 and e1.
    KTEST_EXPECT_STREQ(t, c.names[0], "e4");
    // Negative offsets are refused.
    KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, -1, 0), -EINVAL);
    dcache_dir_close(rd->d_inode, &f);
}

// A hundred lookups of a cached five-component path, all ended by the
// lock-free pass: what the host's benchmark measures.
void five_component_lookups(struct ktest *t)
{
    const char *dirs[] = { "a", "a/b", "a/b/c", "a/b/c/d" };
    for (const char *d : dirs)
        KTEST_ASSERT_EQ(t, SyS_mkdir(d, 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/b/c/d/e", S_IFREG | 0644, 0), 0);
    int err;
    struct dentry *e = resolve("a/b/c/d/e", 0, &err);
    KTEST_ASSERT_EQ(t, err, 0);
    // Baseline taken after the first lookup, which may have needed slower passes to fill the
    // cache.
    unsigned long lock_free = walk_pass_results[0];
    int wrong = 0;
    // The marks bracket only the 100 timed lookups, not the setup or the checks.
    vfs_bench_mark(0);
    for (int i = 0; i < 100; i++)
        if (resolve("a/b/c/d/e", 0, &err) != e)
            wrong++;
    vfs_bench_mark(1);
    KTEST_EXPECT_EQ(t, wrong, 0);
    KTEST_EXPECT_EQ(t, walk_pass_results[0] - lock_free, 100ul);
}

struct open_case {
    const char *name;
    int flags;
    int err;
};

// Opening by name: the last component looked up, created or refused.
void open_by_name_table(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("f", S_IFREG | 0644, 0), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("nowhere", "dangling"), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("f", "lnk"), 0);
    // Rows run in order. The two "newf" rows show that O_CREAT without O_EXCL opens an existing
    // file. The last row creates "nowhere" through the dangling link, while O_EXCL on that link
    // fails with -EEXIST.
    const open_case cases[] = {
        { "dangling", O_CREAT | O_EXCL | O_WRONLY, -EEXIST },
        { "f", O_CREAT | O_EXCL | O_WRONLY, -EEXIST },
        { "a", O_WRONLY, -EISDIR },
        { "a", O_CREAT | O_WRONLY, -EISDIR },
        { "f", O_RDONLY | O_DIRECTORY, -ENOTDIR },
        { "f/", O_CREAT | O_WRONLY, -EISDIR },
        { "lnk", O_RDONLY | O_NOFOLLOW, -ELOOP },
        { "missing", O_RDONLY, -ENOENT },
        { "a/missing/x", O_CREAT | O_WRONLY, -ENOENT },
        { "f", O_RDONLY, 0 },
        { "lnk", O_RDWR, 0 },
        { "lnk", O_PATH | O_NOFOLLOW, 0 },
        { "a", O_RDONLY | O_DIRECTORY, 0 },
        { "newf", O_CREAT | O_WRONLY, 0 },
        { "newf", O_CREAT | O_WRONLY, 0 },
        { "dangling", O_CREAT | O_WRONLY, 0 },
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        struct file *f = filp_open(cases[i].name, cases[i].flags, 0644);
        // Each successful open is closed at once so later rows see no extra reference.
        int err = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
        if (err != cases[i].err) {
            KTEST_FAIL(t, "open table");
            ktest_log_str(t, " case ");
            ktest_log_u64(t, i);
            ktest_log_str(t, " gave ");
            ktest_log_s64(t, err);
        }
        if (!IS_ERR(f))
            fput(f);
    }
    int err;
    // The create through the dangling link made its target.
    resolve("nowhere", 0, &err);
    KTEST_EXPECT_EQ(t, err, 0);
    struct dentry *nf = resolve("newf", 0, &err);
    KTEST_ASSERT_EQ(t, err, 0);
    KTEST_EXPECT_TRUE(t, S_ISREG(nf->d_inode->i_mode));
    // Mode 0644 as passed to filp_open, with the task's umask taken off.
    KTEST_EXPECT_EQ(t, nf->d_inode->i_mode & 0777, 0644 & ~current->fs->umask);
}

// A directory whose lookup holds on until the case lets it go.
struct completion slow_entered, slow_release;
// Counts calls into slow_lookup, that is, how often the filesystem was asked.
atomic_t slow_lookups;

// Signals slow_entered, then blocks until slow_release is completed before doing the ordinary
// lookup. complete_all on slow_release lets every current and later caller through.
struct dentry *slow_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    atomic_inc(&slow_lookups);
    complete(&slow_entered);
    wait_for_completion(&slow_release);
    return simple_lookup(dir, dentry, flags);
}

// Only a lookup operation: a directory given this table can be searched, but nothing can be
// created in it.
const struct inode_operations slow_dir_iops = { .lookup = slow_lookup };

// Arguments and result of one lookup thread; done is completed only after err is set.
struct looker {
    const char *path;
    struct completion done;
    int err;
};

// Walks from the mount root with vfs_path_lookup rather than from the caller's fs_struct, so it
// works in a new kernel thread. A path that is found is released at once.
int look_up_missing(void *arg)
{
    struct looker *l = (struct looker *)arg;
    struct path p;
    l->err = vfs_path_lookup(fx.mnt->mnt_root, fx.mnt, l->path, 0, &p);
    if (!l->err)
        path_put(&p);
    complete(&l->done);
    return 0;
}

// Two lookups of one missing name at once: the filesystem is asked once,
// the second waits for the first's answer.
void parallel_lookups_ask_once(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("slow", 0755), 0);
    int err;
    struct dentry *slow = resolve("slow", 0, &err);
    slow->d_inode->i_op = &slow_dir_iops;
    init_completion(&slow_entered);
    init_completion(&slow_release);
    atomic_set(&slow_lookups, 0);
    struct looker a, b;
    a.path = b.path = "slow/missing";
    init_completion(&a.done);
    init_completion(&b.done);
    KTEST_ASSERT_FALSE(t, IS_ERR(kthread_run(look_up_missing, &a, "vfs-look-a")));
    // The first lookup is now inside the filesystem, with the name marked as being looked up.
    wait_for_completion(&slow_entered);
    KTEST_ASSERT_FALSE(t, IS_ERR(kthread_run(look_up_missing, &b, "vfs-look-b")));
    // Let the second reach the in-lookup dentry and wait on it.
    bool b_finished_early = false;
    // Waits up to 20 ticks. If the second lookup ends in that time, it did not wait for the first.
    for (int i = 0; i < 20 && !b_finished_early; i++) {
        set_current_state(STATE_UNINTERRUPTIBLE);
        schedule_timeout(1);
        b_finished_early = try_wait_for_completion(&b.done);
    }
    // Releasing the first lookup; the second must then take its negative answer.
    complete_all(&slow_release);
    wait_for_completion(&a.done);
    if (!b_finished_early)
        wait_for_completion(&b.done);
    // The second lookup has nothing to finish before the first answers.
    KTEST_EXPECT_FALSE(t, b_finished_early);
    KTEST_EXPECT_EQ(t, a.err, -ENOENT);
    KTEST_EXPECT_EQ(t, b.err, -ENOENT);
    // One call into the filesystem served both lookups.
    KTEST_EXPECT_EQ(t, atomic_read(&slow_lookups), 1);
    // Restores the ordinary directory operations.
    slow->d_inode->i_op = &tfs_dir_iops;
}

// Negative dentries of failed lookups, kept by dentry operations without
// d_delete, stay cached until the slab caches are dropped (2, or 3);
// dropping the page cache alone (1) leaves them.
const struct dentry_operations keep_dentry_ops = {};

// The second lookup of a missing name has searched the hash and found
// nothing; before it looks among the lookups in progress, the first one
// ends and its dentry moves into the hash.  The second must still take the
// first's answer, not make a second dentry of the name and ask again.
struct looker *late_first;

// Hook called from d_alloc_parallel with the name being looked up. For "missing" it removes itself
// first, so it fires once. It then releases the first lookup and waits for it to finish
// completely, which puts the first lookup's end between the second's two searches.
void finish_first_lookup(struct dentry *, const struct hashed_name *name)
{
    if (name->len != 7 || memcmp(name->name, "missing", 7))
        return;
    d_alloc_parallel_test_hook = nullptr;
    complete_all(&slow_release);
    wait_for_completion(&late_first->done);
}

// Counts hashed children of dir with exactly this name while holding dir's lock. More than one
// would mean a duplicate dentry for the name.
unsigned hashed_children_named(struct dentry *dir, const char *name)
{
    unsigned n = 0;
    size_t len = strlen(name);
    spin_lock(&dir->d_lockref.lock);
    struct list_head *l;
    list_for_each(l, &dir->d_children) {
        struct dentry *child = list_entry(l, struct dentry, d_sibling);
        if (!d_unhashed(child) && child->d_name.len == len && !memcmp(child->d_name.name, name, len))
            n++;
    }
    spin_unlock(&dir->d_lockref.lock);
    return n;
}

void lookup_ending_between_searches_is_seen(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("slow2", 0755), 0);
    int err;
    struct dentry *slow = resolve("slow2", 0, &err);
    KTEST_ASSERT_EQ(t, err, 0);
    slow->d_inode->i_op = &slow_dir_iops;
    init_completion(&slow_entered);
    init_completion(&slow_release);
    atomic_set(&slow_lookups, 0);
    // The first lookup's negative dentry has to outlive its lookup.
    struct super_block *sb = fx.mnt->mnt_sb;
    const struct dentry_operations *d_op = sb->s_dentry_d_op;
    // Swapped for the case and restored once both lookups are done.
    sb->s_dentry_d_op = &keep_dentry_ops;
    struct looker a, b;
    a.path = b.path = "slow2/missing";
    init_completion(&a.done);
    init_completion(&b.done);
    late_first = &a;
    KTEST_ASSERT_FALSE(t, IS_ERR(kthread_run(look_up_missing, &a, "vfs-late-a")));
    wait_for_completion(&slow_entered);
    d_alloc_parallel_test_hook = finish_first_lookup;
    // The second lookup runs in this thread, so the hook fires here and not in the first thread.
    look_up_missing(&b);
    d_alloc_parallel_test_hook = nullptr;
    sb->s_dentry_d_op = d_op;
    KTEST_EXPECT_EQ(t, a.err, -ENOENT);
    KTEST_EXPECT_EQ(t, b.err, -ENOENT);
    KTEST_EXPECT_EQ(t, atomic_read(&slow_lookups), 1);
    // One hashed dentry for the name: the second lookup used the first's.
    KTEST_EXPECT_EQ(t, hashed_children_named(slow, "missing"), 1u);
    slow->d_inode->i_op = &tfs_dir_iops;
}

void drop_caches_levels(struct ktest *t)
{
    struct super_block *sb = fx.mnt->mnt_sb;
    // Dentry operations without d_delete, so the failed lookups below leave cached negative
    // dentries.
    sb->s_dentry_d_op = &keep_dentry_ops;
    shrink_dcache_sb(sb);
    long d0 = dentry_nr_counted();
    int err;
    char name[16];
    for (int i = 0; i < 10; i++) {
        snprintf(name, sizeof(name), "miss%d", i);
        resolve(name, 0, &err);
        KTEST_EXPECT_EQ(t, err, -ENOENT);
    }
    // One negative dentry per missing name, and all of them unused.
    KTEST_EXPECT_EQ(t, dentry_nr_counted() - d0, 10L);
    KTEST_EXPECT_GE(t, dentry_nr_unused_counted(), 10L);
    // Level 1 alone leaves all ten.
    drop_caches_apply(1);
    KTEST_EXPECT_EQ(t, dentry_nr_counted() - d0, 10L);
    // Level 2 frees them all.
    drop_caches_apply(2);
    KTEST_EXPECT_EQ(t, dentry_nr_counted(), d0);
    for (int i = 0; i < 5; i++) {
        snprintf(name, sizeof(name), "miss%d", i);
        resolve(name, 0, &err);
    }
    // Level 3 also frees the five made again.
    drop_caches_apply(3);
    KTEST_EXPECT_EQ(t, dentry_nr_counted(), d0);
    sb->s_dentry_d_op = nullptr;
}

// True when the youngest part of the kernel log holds `text`.
bool log_has(const char *text)
{
    // Static buffer with one byte kept for the terminator. The address limit is widened to
    // KERNEL_DS around do_syslog because buf is a kernel address, and restored right after. A read
    // error counts as not found.
    static char buf[4096];
    unsigned long seg = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf) - 1, SYSLOG_FROM_READER);
    set_fs(seg);
    if (n < 0)
        return false;
    buf[n] = 0;
    return strstr(buf, text) != nullptr;
}

struct frozen_writer {
    struct vfsmount *mnt;
    struct completion started, done;
    int err;
};

// Signals that it has started, then asks for write access on the mount, which blocks while the
// superblock is frozen. A reference that is granted is dropped at once.
int write_while_frozen(void *arg)
{
    struct frozen_writer *w = (struct frozen_writer *)arg;
    complete(&w->started);
    w->err = mnt_want_write(w->mnt);
    if (!w->err)
        mnt_drop_write(w->mnt);
    complete(&w->done);
    return 0;
}

// A writer that waits sleeps through the freeze and goes on at the thaw.
void frozen_writers_wait_for_thaw(struct ktest *t)
{
    struct super_block *sb = fx.mnt->mnt_sb;
    KTEST_ASSERT_EQ(t, freeze_super(sb), 0);
    struct frozen_writer w;
    w.mnt = fx.mnt;
    // err starts at 1, so a writer that never got to run cannot pass for success.
    w.err = 1;
    init_completion(&w.started);
    init_completion(&w.done);
    // Without a thread the freeze is undone first, so later cases do not find the instance frozen.
    if (IS_ERR(kthread_run(write_while_frozen, &w, "vfs-frozen-writer"))) {
        thaw_super(sb);
        KTEST_FAIL(t, "no writer thread");
        return;
    }
    wait_for_completion(&w.started);
    bool through_early = false;
    // Ten ticks in which the writer must stay blocked.
    for (int i = 0; i < 10 && !through_early; i++) {
        set_current_state(STATE_UNINTERRUPTIBLE);
        schedule_timeout(1);
        through_early = try_wait_for_completion(&w.done);
    }
    KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
    if (!through_early)
        wait_for_completion(&w.done);
    KTEST_EXPECT_FALSE(t, through_early);
    KTEST_EXPECT_EQ(t, w.err, 0);
    KTEST_EXPECT_EQ(t, SyS_mkdir("after", 0755), 0L);
}

// A forced remount completes over the filesystem's refusal and says so; the
// emergency remount makes a device-backed filesystem read-only and reports
// the end of its pass.
void forced_and_emergency_remounts_report(struct ktest *t) __no_thread_safety_analysis
{
    struct super_block *sb = fx.mnt->mnt_sb;
    tfs_remount_result = -EIO;
    down_write(&sb->s_umount);
    // The forced remount to read-only succeeds despite -EIO from tfs_remount, and the error is
    // logged with the type's name.
    int forced = do_remount_sb(sb, MS_RDONLY, nullptr, 1);
    up_write(&sb->s_umount);
    tfs_remount_result = 0;
    KTEST_EXPECT_EQ(t, forced, 0);
    KTEST_EXPECT_TRUE(t, sb->s_flags & MS_RDONLY);
    KTEST_EXPECT_TRUE(t, log_has("forced remount of a ktestfs fs returned -5"));
    down_write(&sb->s_umount);
    // Back to read-write before the emergency part.
    KTEST_EXPECT_EQ(t, do_remount_sb(sb, 0, nullptr, 0), 0);
    up_write(&sb->s_umount);

    // A non-null address for the weak invalidate_bdev means the block layer is linked in, and the
    // case stops here.
    if (invalidate_bdev) {
        ktest_skip(t, "the block layer is in the image: no stand-in device for the emergency remount");
        return;
    }
    // The emergency pass only looks at the device pointer; nothing uses it
    // while the block layer is absent.
    static char stand_in_device;
    sb->s_bdev = (struct block_device *)&stand_in_device;
    emergency_remount();
    // The emergency remount runs as queued work; flushing waits for it to finish before the
    // checks.
    flush_scheduled_work();
    sb->s_bdev = nullptr;
    KTEST_EXPECT_TRUE(t, sb->s_flags & MS_RDONLY);
    KTEST_EXPECT_TRUE(t, log_has("Emergency Remount complete\n"));
    KTEST_EXPECT_EQ(t, SyS_mkdir("no", 0755), (long)-EROFS);
    down_write(&sb->s_umount);
    KTEST_EXPECT_EQ(t, do_remount_sb(sb, 0, nullptr, 0), 0);
    up_write(&sb->s_umount);
}

// An instance that went through creates, links, renames and removals, with
// names still cached and looked up, unmounts without the messages about
// dentries or inodes still in use.
void unmount_after_churn_is_quiet(struct ktest *t)
{
    struct vfsmount *m = vfs_kern_mount(&tfs_type, MS_KERNMOUNT, "ktestfs", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    char name[32], other[32];
    int failures = 0;
    int err;
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0L);
    KTEST_ASSERT_EQ(t, graft_simple(real_mount(m), real_mount(fx.mnt), resolve("m", 0, &err)), 0);
    // Few directories: the instance allows eight links to one inode.
    for (int i = 0; i < 4; i++) {
        snprintf(name, sizeof(name), "m/d%d", i);
        // Every failed call adds one, and the loop carries on so the totals show all failures.
        failures += SyS_mkdir(name, 0755) != 0;
        for (int j = 0; j < 4; j++) {
            snprintf(name, sizeof(name), "m/d%d/f%d", i, j);
            failures += SyS_mknod(name, S_IFREG | 0644, 0) != 0;
            snprintf(other, sizeof(other), "m/d%d/g%d", i, j);
            failures += SyS_link(name, other) != 0;
            resolve("m/missing", 0, &err);
            // For odd j, the original name is unlinked and its second link moved to the child's
            // top level as r followed by i and j.
            if (j % 2) {
                failures += SyS_unlink(name) != 0;
                snprintf(name, sizeof(name), "m/r%d%d", i, j);
                failures += SyS_renameat2(AT_FDCWD, other, AT_FDCWD, name, 0) != 0;
            }
        }
        // For odd i, the remaining even-j names and then the directory are removed. So d1 and d3
        // are gone while d0 and d2 stay populated.
        if (i % 2) {
            for (int j = 0; j < 4; j += 2) {
                snprintf(name, sizeof(name), "m/d%d/f%d", i, j);
                failures += SyS_unlink(name) != 0;
                snprintf(name, sizeof(name), "m/d%d/g%d", i, j);
                failures += SyS_unlink(name) != 0;
            }
            snprintf(name, sizeof(name), "m/d%d", i);
            failures += SyS_rmdir(name) != 0;
        }
    }
    KTEST_EXPECT_EQ(t, failures, 0);
    // A file is opened and closed on the child just before it is detached.
    struct file *f = filp_open("m/d0/f0", O_RDONLY, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    fput(f);
    drop_child(real_mount(m));
    KTEST_EXPECT_FALSE(t, log_has("still in use"));
    KTEST_EXPECT_FALSE(t, log_has("VFS: Busy inodes after unmount"));
}

// The superblock's shrinker counts what its LRUs hold, scaled by the cache
// pressure, and frees it when reclaim may enter filesystems; reclaim that
// may not is turned away.
void superblock_shrinker_frees_unused_names(struct ktest *t)
{
    struct super_block *sb = fx.mnt->mnt_sb;
    sb->s_dentry_d_op = &keep_dentry_ops;
    shrink_dcache_sb(sb);
    struct shrink_control sc = {};
    // Count with nothing unused yet; later counts are compared against it.
    unsigned long empty = sb->s_shrink.count_objects(&sb->s_shrink, &sc);
    int err;
    char name[16];
    for (int i = 0; i < 40; i++) {
        snprintf(name, sizeof(name), "gone%d", i);
        resolve(name, 0, &err);
    }
    unsigned long full = sb->s_shrink.count_objects(&sb->s_shrink, &sc);
    // 40 negative dentries, scaled by pressure over 100 in integer division. At pressure 100, the
    // count grows by exactly 40.
    KTEST_EXPECT_EQ(t, full - empty, 40ul * (unsigned long)sysctl_vfs_cache_pressure / 100);
    long d0 = dentry_nr_counted();

    // Reclaim that may not enter filesystems gets SHRINK_STOP, and nothing is freed.
    sc.gfp_mask = GFP_NOFS;
    sc.nr_to_scan = 100;
    KTEST_EXPECT_EQ(t, sb->s_shrink.scan_objects(&sb->s_shrink, &sc), SHRINK_STOP);
    KTEST_EXPECT_EQ(t, dentry_nr_counted(), d0);

    // Recently used names get a second pass before they go.
    sc.gfp_mask = GFP_KERNEL;
    unsigned long freed = 0;
    // At most four scans of 64, stopping once the count is back to the empty level.
    for (int pass = 0; pass < 4 && sb->s_shrink.count_objects(&sb->s_shrink, &sc) > empty; pass++) {
        sc.nr_to_scan = 64;
        freed += sb->s_shrink.scan_objects(&sb->s_shrink, &sc);
    }
    KTEST_EXPECT_EQ(t, sb->s_shrink.count_objects(&sb->s_shrink, &sc), empty);
    KTEST_EXPECT_GE(t, freed, 40ul);
    // The 40 names are gone from the dentry count.
    KTEST_EXPECT_EQ(t, dentry_nr_counted(), d0 - 40);
    sb->s_dentry_d_op = nullptr;
}

// Shared with the renaming thread. stop is polled once per round, moves counts the renames
// attempted and failures those that did not return 0.
struct renamer {
    struct fs_struct *fs;
    volatile bool stop;
    struct completion done;
    int moves, failures;
};

// Borrows the case's fs_struct so relative names resolve in the test instance, and puts the
// thread's own back before signalling done.
int rename_back_and_forth(void *arg)
{
    struct renamer *r = (struct renamer *)arg;
    struct fs_struct *own = current->fs;
    current->fs = r->fs;
    while (!r->stop) {
        r->failures += SyS_renameat2(AT_FDCWD, "a/x", AT_FDCWD, "b/x", 0) != 0;
        r->failures += SyS_renameat2(AT_FDCWD, "b/x", AT_FDCWD, "a/x", 0) != 0;
        r->moves += 2;
        cond_resched();
    }
    current->fs = own;
    complete(&r->done);
    return 0;
}

// Walks while another thread moves a directory between two parents: each
// walk finds the file through the directory's place at that moment or
// finds nothing, never another name or another error.
void walks_race_renames(struct ktest *t)
{
    const char *dirs[] = { "a", "b", "a/x", "a/x/y" };
    for (const char *d : dirs)
        KTEST_ASSERT_EQ(t, SyS_mkdir(d, 0755), 0L);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/x/y/f", S_IFREG | 0644, 0), 0L);
    int err;
    struct dentry *f = resolve("a/x/y/f", 0, &err);
    KTEST_ASSERT_EQ(t, err, 0);
    struct renamer r;
    r.fs = current->fs;
    r.stop = false;
    r.moves = r.failures = 0;
    init_completion(&r.done);
    KTEST_ASSERT_FALSE(t, IS_ERR(kthread_run(rename_back_and_forth, &r, "vfs-renamer")));
    int found = 0, wrong = 0;
    // The walks go on until the renamer has really moved the directory
    // under them: a new thread need not preempt the walker, so a walker
    // that sees no moves sleeps a moment to let it in.
    int seen = 0;
    // At least 400 walks, continuing up to 20000 while fewer than 40 moves have been seen.
    for (int i = 0; i < 400 || (READ_ONCE(r.moves) < 40 && i < 20000); i++) {
        // Alternates between the two places x can be.
        const char *name = i % 2 ? "b/x/y/f" : "a/x/y/f";
        struct dentry *d = resolve(name, 0, &err);
        // Success must give the very dentry of f. An error other than -ENOENT, or a different
        // dentry, counts as wrong.
        if (!err && d == f)
            found++;
        else if (err != -ENOENT)
            wrong++;
        if (i % 8 == 7) {
            int now = READ_ONCE(r.moves);
            if (now == seen) {
                msleep(1);
            } else {
                cond_resched();
            }
            seen = now;
        }
    }
    // The renamer sees stop on its next round and finishes it before signalling done.
    r.stop = true;
    wait_for_completion(&r.done);
    KTEST_EXPECT_EQ(t, wrong, 0);
    KTEST_EXPECT_GT(t, found, 0);
    KTEST_EXPECT_GT(t, r.moves, 0);
    KTEST_EXPECT_EQ(t, r.failures, 0);
    // Each round moves x to b and back, so after the last round x is under a again.
    KTEST_EXPECT_TRUE(t, resolve("a/x/y/f", 0, &err) == f);
}

// Cases in run order; each one gets its own instance from vfs_init.
const struct ktest_case vfs_cases[] = {
    KTEST_CASE(drop_caches_levels),
    KTEST_CASE(parallel_lookups_ask_once),
    KTEST_CASE(lookup_ending_between_searches_is_seen),
    KTEST_CASE(open_by_name_table),
    KTEST_CASE(five_component_lookups),
    KTEST_CASE(walk_table_same_in_every_pass),
    KTEST_CASE(cached_names_resolve_lock_free),
    KTEST_CASE(changed_sequence_falls_back),
    KTEST_CASE(rename_table),
    KTEST_CASE(link_counts_and_limit),
    KTEST_CASE(sticky_directory_deletes),
    KTEST_CASE(mknod_decodes_device_numbers),
    KTEST_CASE(getcwd_of_removed_directory),
    KTEST_CASE(churn_returns_counts),
    KTEST_CASE(freeze_and_thaw),
    KTEST_CASE(remount_read_only),
    KTEST_CASE(mount_single_reports_remount_error),
    KTEST_CASE(readdir_cursor_survives_removal),
    KTEST_CASE(frozen_writers_wait_for_thaw),
    KTEST_CASE(forced_and_emergency_remounts_report),
    KTEST_CASE(unmount_after_churn_is_quiet),
    KTEST_CASE(superblock_shrinker_frees_unused_names),
    KTEST_CASE(walks_race_renames),
    {},
};

// The small-file helpers need no filesystem.
void transaction_limits(struct ktest *t)
{
    char *req = (char *)kmalloc(4096, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, req);
    memset(req, 'r', 4096);
    struct file f = {};
    loff_t pos = 0;
    // Reading before any request gives 0 bytes.
    KTEST_EXPECT_EQ(t, simple_transaction_read(&f, req, 16, &pos), 0L);
    // 4091 bytes are accepted, and 4092 are refused below with -EFBIG; the last byte of the
    // request arrives intact.
    char *data = simple_transaction_get(&f, req, 4091);
    KTEST_ASSERT_FALSE(t, IS_ERR(data));
    KTEST_EXPECT_EQ(t, data[4090], 'r');
    // A second request on a file that already holds one is -EBUSY.
    KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, req, 10)), -EBUSY);
    simple_transaction_release(nullptr, &f);
    struct file g = {};
    KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&g, req, 4092)), -EFBIG);
    // A refused request leaves no buffer on the file.
    KTEST_EXPECT_NULL(t, g.private_data);
    kfree(req);
}

u64 attr_value;
// Returns a new value on each call, so a second call would show up in the text read.
int attr_get(void *, u64 *v)
{
    *v = attr_value++;
    return 0;
}
u64 attr_set_to;
int attr_set(void *, u64 v)
{
    attr_set_to = v;
    return 0;
}

void attr_reads_one_value_across_partial_reads(struct ktest *t)
{
    struct inode inode = {};
    struct file f = {};
    attr_value = 12345;
    KTEST_ASSERT_EQ(t, simple_attr_open(&inode, &f, attr_get, attr_set, "%llu\n"), 0);
    char out[16] = {};
    loff_t pos = 0;
    // Reads one byte at a time. The value is fetched once and the rest comes from the saved text,
    // so attr_value advances by exactly one.
    for (int i = 0; i < 15; i++) {
        ssize_t n = simple_attr_read(&f, out + i, 1, &pos);
        if (n <= 0)
            break;
    }
    KTEST_EXPECT_STREQ(t, out, "12345\n");
    KTEST_EXPECT_EQ(t, attr_value, 12346ull);
    pos = 0;
    // "0x10" parses as hexadecimal 16.
    KTEST_EXPECT_EQ(t, simple_attr_write(&f, "0x10", 4, &pos), 4L);
    KTEST_EXPECT_EQ(t, attr_set_to, 16ull);
    // Only the first 23 bytes count: the octal 042 and not the digits after it.
    const char longer[] = "00000000000000000000042777777";
    KTEST_EXPECT_EQ(t, simple_attr_write(&f, longer, 29, &pos), 29L);
    KTEST_EXPECT_EQ(t, attr_set_to, 34ull);
    simple_attr_release(&inode, &f);
    struct file ro = {};
    // Opened without a setter, so writes are refused with -EACCES.
    KTEST_ASSERT_EQ(t, simple_attr_open(&inode, &ro, attr_get, nullptr, "%llu\n"), 0);
    KTEST_EXPECT_EQ(t, simple_attr_write(&ro, "1", 1, &pos), (ssize_t)-EACCES);
    simple_attr_release(&inode, &ro);
}

void read_from_buffer_edges(struct ktest *t)
{
    const char src[] = "abcdef";
    char dst[8] = {};
    loff_t pos = 10;
    // Position 10 is past the 6 available bytes: nothing is copied and there is no error.
    KTEST_EXPECT_EQ(t, simple_read_from_buffer(dst, 4, &pos, src, 6), 0L);
    pos = -1;
    KTEST_EXPECT_EQ(t, simple_read_from_buffer(dst, 4, &pos, src, 6), (ssize_t)-EINVAL);
    pos = 4;
    // From 4, only 2 of the 4 bytes asked for remain: "ef", and the position advances to 6.
    KTEST_EXPECT_EQ(t, simple_read_from_buffer(dst, 4, &pos, src, 6), 2L);
    KTEST_EXPECT_EQ(t, pos, 6LL);
    KTEST_EXPECT_STREQ(t, dst, "ef");
}

struct addressable_case {
    unsigned bits;
    u64 blocks;
    int err;
};

void check_addressable_table(struct ktest *t)
{
    // 2^32 blocks of 2^12 bytes and 2^35 blocks of 2^9 bytes both give 2^44 bytes and pass, while
    // a few blocks more fail. Block sizes of 2^8 and 2^13 are refused even for one block.
    const addressable_case cases[] = {
        { 12, 0, 0 },
        { 8, 1, -EINVAL },
        { 13, 1, -EINVAL },
        { 12, 1ull << 32, 0 },
        { 12, (1ull << 32) + 1, -EFBIG },
        { 9, 1ull << 35, 0 },
        { 9, (1ull << 35) + 8, -EFBIG },
    };
    for (const addressable_case &c : cases)
        KTEST_EXPECT_EQ(t, generic_check_addressable(c.bits, c.blocks), c.err);
}

u64 fh_ino;
u32 fh_gen;
// Records the inode number and generation it was asked for and finds nothing, so the decoders end
// in -ESTALE.
struct inode *fh_get_inode(struct super_block *, u64 ino, u32 gen)
{
    fh_ino = ino;
    fh_gen = gen;
    return nullptr;
}

void file_handle_decoders(struct ktest *t)
{
    u32 words[4] = { 11, 22, 33, 44 };
    struct fid *fid = (struct fid *)words;
    // A one-word handle is too short: null, with get_inode not called.
    KTEST_EXPECT_NULL(t, generic_fh_to_dentry(nullptr, fid, 1, 1, fh_get_inode));
    // Length 2, type 1: words 0 and 1 become the inode number and generation.
    KTEST_EXPECT_EQ(t, PTR_ERR(generic_fh_to_dentry(nullptr, fid, 2, 1, fh_get_inode)), -ESTALE);
    KTEST_EXPECT_EQ(t, fh_ino, 11ull);
    KTEST_EXPECT_EQ(t, fh_gen, 22u);
    KTEST_EXPECT_EQ(t, PTR_ERR(generic_fh_to_dentry(nullptr, fid, 2, 9, fh_get_inode)), -ESTALE);
    // Decoding the parent needs more than two words.
    KTEST_EXPECT_NULL(t, generic_fh_to_parent(nullptr, fid, 2, 2, fh_get_inode));
    // With 3 words, the parent's inode is word 2 with generation 0; with 4 words, word 3 supplies
    // the generation.
    generic_fh_to_parent(nullptr, fid, 3, 2, fh_get_inode);
    KTEST_EXPECT_EQ(t, fh_ino, 33ull);
    KTEST_EXPECT_EQ(t, fh_gen, 0u);
    generic_fh_to_parent(nullptr, fid, 4, 2, fh_get_inode);
    KTEST_EXPECT_EQ(t, fh_gen, 44u);
}

// Records: "head\n", one of 10000 bytes, a skipped one, "tail\n".
constexpr int big_len = 10000;
// Record cookies are position plus one (1 to 4) as pointer values; position 4 and beyond ends the
// sequence.
void *rec_start(struct seq_file *, loff_t *pos) { return *pos < 4 ? (void *)(uintptr_t)(*pos + 1) : nullptr; }
void *rec_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < 4 ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void rec_stop(struct seq_file *, void *) {}
// Record 3 writes text but returns SEQ_SKIP, so its output is dropped from what readers see.
int rec_show(struct seq_file *m, void *v)
{
    switch ((uintptr_t)v) {
    case 1:
        seq_puts(m, "head\n");
        return 0;
    case 2:
        for (int i = 0; i < big_len; i++)
            seq_putc(m, (char)('a' + i % 26));
        return 0;
    case 3:
        seq_puts(m, "never shown");
        return SEQ_SKIP;
    default:
        seq_puts(m, "tail\n");
        return 0;
    }
}
const struct seq_operations rec_ops = { rec_start, rec_stop, rec_next, rec_show };

// Character i of the whole expected output: 5 bytes of head, big_len letters cycling through a to
// z, then 5 bytes of tail. For example, i = 5 and i = 31 are both 'a'.
char expected_text(int i)
{
    if (i < 5)
        return "head\n"[i];
    if (i < 5 + big_len)
        return (char)('a' + (i - 5) % 26);
    return "tail\n"[i - 5 - big_len];
}

// A record larger than a page doubles the buffer until it fits; reads in
// small pieces and reads after a seek see the same text.
void seq_file_grows_for_large_records(struct ktest *t)
{
    struct file f = {};
    KTEST_ASSERT_EQ(t, seq_open(&f, &rec_ops), 0);
    const int total = 5 + big_len + 5;
    char *out = (char *)kmalloc(total + 64, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, out);
    loff_t pos = 0;
    int got = 0;
    for (;;) {
        // 700-byte reads cut the large record across many calls.
        ssize_t n = seq_read(&f, out + got, 700, &pos);
        KTEST_ASSERT_GE(t, n, 0L);
        if (!n)
            break;
        got += n;
        KTEST_ASSERT_LE(t, got, total);
    }
    KTEST_EXPECT_EQ(t, got, total);
    int bad = -1;
    for (int i = 0; i < got; i++)
        if (out[i] != expected_text(i)) {
            bad = i;
            break;
        }
    KTEST_EXPECT_EQ(t, bad, -1);
    struct seq_file *m = (struct seq_file *)f.private_data;
    // Doubling until the 10000-byte record fits ends at 16384.
    KTEST_EXPECT_EQ(t, m->size, (size_t)16384);
    // From the middle of the large record.
    KTEST_EXPECT_EQ(t, seq_lseek(&f, 5000, 0), 5000LL);
    pos = 5000;
    ssize_t n = seq_read(&f, out, 10, &pos);
    KTEST_EXPECT_EQ(t, n, 10L);
    KTEST_EXPECT_EQ(t, out[0], expected_text(5000));
    KTEST_EXPECT_EQ(t, out[9], expected_text(5009));
    // Beyond the end: nothing.
    KTEST_EXPECT_EQ(t, seq_lseek(&f, total + 100, 0), (loff_t)(total + 100));
    pos = total + 100;
    KTEST_EXPECT_EQ(t, seq_read(&f, out, 10, &pos), 0L);
    // Negative seeks are refused.
    KTEST_EXPECT_EQ(t, seq_lseek(&f, -1, 0), (loff_t)-EINVAL);
    seq_release(nullptr, &f);
    kfree(out);
}

// Run without setup: these helpers need no mounted instance.
const struct ktest_case small_file_cases[] = {
    KTEST_CASE(seq_file_grows_for_large_records),
    KTEST_CASE(transaction_limits),
    KTEST_CASE(attr_reads_one_value_across_partial_reads),
    KTEST_CASE(read_from_buffer_edges),
    KTEST_CASE(check_addressable_table),
    KTEST_CASE(file_handle_decoders),
    {},
};

} // namespace

KTEST_SUITE_FULL(vfs, vfs_cases, vfs_init, vfs_exit);
KTEST_SUITE(vfs_small_files, small_file_cases);
