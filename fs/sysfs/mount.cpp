// The sysfs hierarchy and its filesystem type: one kernfs root, shown per
// network-namespace tag.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kobject_ns.h>

#include "sysfs.h"

extern "C" {
int register_filesystem(struct file_system_type *fs);
}

namespace {

// Reported as the superblock's magic number.
constexpr unsigned long SYSFS_MAGIC = 0x62656572;

struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *, void *)
{
    // Kernel-internal mounts skip the check; others need mount permission in the current network
    // namespace.
    if (!(flags & MS_KERNMOUNT)) {
        if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
            return (struct dentry *)ERR_PTR(-EPERM);
    }
    // The namespace reference passes to a new superblock; it is dropped when mounting fails or an
    // existing superblock for this namespace is reused.
    void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    bool new_sb = false;
    struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
    if (IS_ERR(root) || !new_sb)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
    else
        root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
    return root;
}

void sysfs_kill_sb(struct super_block *sb)
{
    // Read first, so the reference can be dropped after the superblock is torn down.
    void *ns = (void *)kernfs_super_ns(sb);
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

} // namespace

extern "C" {
struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

int __init sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return (int)PTR_ERR(sysfs_root);
    sysfs_root_kn = sysfs_root->kn;
    int err = register_filesystem(&sysfs_fs_type);
    // On registration failure the root is destroyed and both globals are reset to null.
    if (err) {
        kernfs_destroy_root(sysfs_root);
        sysfs_root = nullptr;
        sysfs_root_kn = nullptr;
        return err;
    }
    return 0;
}
}
