// Sysfs links between kobject directories.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/string.h>

#include "sysfs.h"

int sysfs_create_link_internal(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
                               bool warn)
{
    struct kernfs_node *target = nullptr;
    // The target's directory may go at any time; take it under the lock.
    spin_lock(&sysfs_symlink_target_lock);
    if (target_kobj->sd) {
        target = target_kobj->sd;
        // The reference keeps the target until the link is made, then it is dropped.
        kernfs_get(target);
    }
    spin_unlock(&sysfs_symlink_target_lock);
    // A target kobject with no directory, whether not yet made or already removed, gives -ENOENT.
    if (!target)
        return -ENOENT;
    struct kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    // Only callers that asked for warnings log a duplicate name.
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return (int)PTR_ERR(kn);
}

namespace {

int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
    struct kernfs_node *parent;
    // A null kobject links from the sysfs root; a kobject with no directory gives -EFAULT.
    if (!kobj)
        parent = sysfs_root_kn;
    else
        parent = kobj->sd;
    if (!parent)
        return -EFAULT;
    return sysfs_create_link_internal(parent, target, name, warn);
}

} // namespace

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
    return sysfs_create_link_internal(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
    const void *ns = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    // The name is looked up in the target's namespace only when the link's directory is
    // namespaced, otherwise with a null namespace.
    if (targ->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
                         const void *new_ns)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    const void *old_ns = nullptr;
    // The old name is found in the target's current namespace.
    if (targ->sd)
        old_ns = targ->sd->ns;
    int result = -ENOENT;
    struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        goto out;
    result = -EINVAL;
    // Renames only a link, and only one whose target directory belongs to targ; anything else is
    // -EINVAL, and a missing name -ENOENT.
    if (kernfs_type(kn) != KERNFS_LINK)
        goto out;
    if (kn->symlink.target_kn->priv != targ)
        goto out;
    // The link stays in the same directory; only its name and namespace change.
    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
    kernfs_put(kn);
    return result;
}

int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
                                           const char *target_name)
{
    struct kernfs_node *target;
    spin_lock(&sysfs_symlink_target_lock);
    target = target_kobj->sd;
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    // Links the entry target_name inside target_kobj's directory into kobj's directory under the
    // same name.
    struct kernfs_node *entry = kernfs_find_and_get(target, target_name);
    // The directory reference is dropped once the entry holds its own.
    kernfs_put(target);
    if (!entry)
        return -ENOENT;
    struct kernfs_node *link = kernfs_create_link(kobj->sd, target_name, entry);
    int err = 0;
    if (IS_ERR(link)) {
        err = (int)PTR_ERR(link);
        if (err == -EEXIST)
            sysfs_warn_dup(kobj->sd, target_name);
    }
    // The entry's lookup reference is dropped whether or not the link was made.
    kernfs_put(entry);
    return err;
}

} // extern "C"
