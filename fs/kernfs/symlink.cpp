// Kernfs links: the target node turned into a path relative to the link's
// own directory, so that the link reads the same in every mount.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/namei.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "kernfs-internal.h"

namespace {

constexpr size_t kLinkBufSize = 4096;

int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
    __requires(kernfs_mutex)
{
    struct kernfs_node *base = parent, *kn;
    char *s = path;
    size_t len = 0;
    if (!target->parent)
        return -EINVAL;

    // Climb from the link's directory until it is an ancestor of the target.
    while (base->parent) {
        kn = target->parent;
        while (kn->parent && base != kn)
            kn = kn->parent;
        if (base == kn)
            break;
        if ((size_t)(s - path) + 3 >= kLinkBufSize)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }

    kn = target;
    while (kn->parent && kn != base) {
        len += strlen(kn->name) + 1;
        kn = kn->parent;
    }
    if (len < 2)
        return -EINVAL;
    len--;
    if ((size_t)(s - path) + len >= kLinkBufSize)
        return -ENAMETOOLONG;

    kn = target;
    while (kn->parent && kn != base) {
        size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
        kn = kn->parent;
    }
    return 0;
}

void free_link_body(void *arg) { kfree(arg); }

const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *, struct delayed_release *done)
{
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    char *body = (char *)kzalloc(kLinkBufSize, GFP_KERNEL);
    if (!body)
        return (const char *)ERR_PTR(-ENOMEM);
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    int error;
    {
        mutex_guard g(&kernfs_mutex);
        error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
    }
    if (error) {
        kfree(body);
        return (const char *)ERR_PTR(error);
    }
    set_delayed_release(done, free_link_body, body);
    return body;
}

} // namespace

extern "C" {

// The body of a link node as its inode would return it; for callers without a dentry.
int kernfs_link_target(struct kernfs_node *kn, char *buf, size_t len)
{
    if (kernfs_type(kn) != KERNFS_LINK || len < kLinkBufSize)
        return -EINVAL;
    memset(buf, 0, kLinkBufSize);
    mutex_guard g(&kernfs_mutex);
    return kernfs_get_target_path(kn->parent, kn->symlink.target_kn, buf);
}

const struct inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

} // extern "C"
