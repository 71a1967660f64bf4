// The initial root: the root options the boot line gives, and "rootfs",
// the memory filesystem process 1 starts in, backed by tmpfs unless a real
// root is named (then by ramfs, which the real root is mounted over).
#include <karvo/bitops.h>
#include <karvo/compiler.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/ramfs.h>
#include <karvo/shmem_fs.h>
#include <karvo/string.h>

extern "C" {
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
void kill_litter_super(struct super_block *sb);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
// The two backings; an image may carry either or neither.
int shmem_init(void) __weak;
int shmem_fill_super(struct super_block *sb, void *data, int silent) __weak;
int init_ramfs_fs(void) __weak;
int ramfs_fill_super(struct super_block *sb, void *data, int silent) __weak;

char saved_root_name[64];
char *root_fs_names;
bool rootfs_is_tmpfs;
}

namespace {

unsigned long rootfs_mounted; // bit 0: the one mount has been made

int __init root_dev_setup(char *line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}
__setup("root=", root_dev_setup);

int __init fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

// Whether a comma-separated type list names the type.
bool names_type(const char *list, const char *type)
{
    size_t n = strlen(type);
    for (const char *p = list; p && *p;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        if (len == n && !strncmp(p, type, n))
            return true;
        p = comma ? comma + 1 : nullptr;
    }
    return false;
}

struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    if (test_and_set_bit(0, &rootfs_mounted))
        return (struct dentry *)ERR_PTR(-ENODEV);
    int (*fill)(struct super_block *, void *, int) = rootfs_is_tmpfs ? shmem_fill_super : ramfs_fill_super;
    if (!fill)
        return (struct dentry *)ERR_PTR(-ENODEV);
    return mount_nodev(fs_type, flags, data, fill);
}

} // namespace

extern "C" {

struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int __init init_rootfs(void)
{
    int err = register_filesystem(&rootfs_fs_type);
    if (err)
        return err;
    if (!saved_root_name[0] && (!root_fs_names || names_type(root_fs_names, "tmpfs")) && shmem_init) {
        err = shmem_init();
        rootfs_is_tmpfs = true;
    } else if (init_ramfs_fs) {
        err = init_ramfs_fs();
    } else {
        err = -ENODEV;
    }
    if (err)
        unregister_filesystem(&rootfs_fs_type);
    return err;
}

} // extern "C"

namespace {

int __init make_node(const char *name, umode_t mode, dev_t dev)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, 0);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = S_ISDIR(mode) ? vfs_mkdir(path.dentry->d_inode, dentry, mode & 07777)
                            : vfs_mknod(path.dentry->d_inode, dentry, mode, dev);
    done_path_create(&path, dentry);
    return err;
}

// The least tree a root needs before anything else is there: a console to
// open and a place to mount the real root on.
int __init default_rootfs(void)
{
    int err = make_node("/dev", S_IFDIR | 0755, 0);
    if (!err)
        err = make_node("/dev/console", S_IFCHR | S_IRUSR | S_IWUSR, MKDEV(5, 1));
    if (!err)
        err = make_node("/root", S_IFDIR | 0700, 0);
    if (err)
        printk(KERN_WARNING "Failed to create a rootfs\n");
    return err;
}
rootfs_initcall(default_rootfs);

} // namespace
