// The sysfs hierarchy.  Mounting it ("sysfs", magic 0x62656572) comes with
// the kernfs superblocks of the VFS; the tree itself exists from start-up.
#include <karvo/err.h>
#include <karvo/init.h>

#include "sysfs.h"

extern "C" {
struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

int __init sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return (int)PTR_ERR(sysfs_root);
    sysfs_root_kn = sysfs_root->kn;
    return 0;
}
}
