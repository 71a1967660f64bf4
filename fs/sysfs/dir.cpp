// Sysfs directories: one per kobject in sysfs.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "sysfs.h"

extern "C" {
// Held while kobj->sd is read or cleared, so link code either sees a live directory and takes a
// reference, or sees null.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
    // A page for the parent's path; if the allocation fails, the message prints an empty prefix.
    char *buf = (char *)kzalloc(4096, GFP_KERNEL);
    if (buf)
        kernfs_path_from_node(parent, nullptr, buf, 4096);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    BUG_ON(!kobj);
    // The directory goes under the parent kobject's, or at the sysfs root when there is no parent;
    // -ENOENT if that has no node yet.
    struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    // The kobject becomes the node's private data, which attribute files read back through their
    // parent.
    struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IFDIR | 0755, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return (int)PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *kn = kobj->sd;
    // Cleared under the lock before removal, so no new link can take a reference to this
    // directory.
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
    struct kernfs_node *kn = kobj->sd;
    BUG_ON(!kn->parent);
    struct kernfs_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
    struct kernfs_node *parent = parent_kobj->sd;
    struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
    kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

} // extern "C"
