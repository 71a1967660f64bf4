// Sysfs attribute files: the kernfs tables that call a kobject type's show
// and store, and binary attributes with their size clamp.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kallsyms.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/seq_file.h>
#include <karvo/string.h>

#include "sysfs.h"

// Where the sequential-file layer puts the text; part of that layer.
extern "C" {
// Weak, so these may be absent from the image; sysfs_kf_seq_show checks for them first.
size_t seq_get_buf(struct seq_file *m, char **bufp) __weak;
void seq_commit(struct seq_file *m, int num) __weak;
}

namespace {

struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
    // An attribute's node sits in its kobject's directory, whose private data is the kobject.
    return (struct kobject *)kn->parent->priv;
}

const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
    struct kobject *kobj = sysfs_file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
    if (!seq_get_buf || !seq_commit)
        return -EOPNOTSUPP;
    struct kernfs_open_file *of = kernfs_of_seq(sf);
    char *buf;
    size_t count = seq_get_buf(sf, &buf);
    // Show may write a whole page, so a smaller buffer is committed as -1, the overflow mark on
    // which the sequential-file layer retries with a larger buffer.
    if (count < PAGE_SIZE) {
        seq_commit(sf, -1);
        return 0;
    }
    ssize_t n = sysfs_kf_show_page(of->kn, buf);
    if (n < 0)
        return (int)n;
    seq_commit(sf, (int)n);
    return 0;
}

ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;
    if (!count)
        return 0;
    // Size 0 means unbounded; otherwise reads stop at the end: size 100, pos 90, count 32 gives
    // count 10, and pos 100 gives 0.
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + (loff_t)count > size)
            count = (size_t)(size - pos);
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    // Show writes up to a page, so only the open file's preallocated page is accepted.
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    // Show runs on every read and the offset is applied to its fresh text: len 10 at pos 4 moves 6
    // bytes to the front and returns at most 6; pos 10 or more returns 0.
    ssize_t len = sysfs_kf_show_page(of->kn, buf);
    if (len < 0)
        return len;
    if (pos) {
        if (len <= pos)
            return 0;
        len -= pos;
        memmove(buf, buf + pos, (size_t)len);
    }
    return min((ssize_t)count, len);
}

ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    if (!count)
        return 0;
    // ops is non-null here: the tables with this write are chosen only when the kobject type has a
    // store.
    return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;
    if (size) {
        // Unlike read, a position at or past the end is -EFBIG; a write straddling it is cut: size
        // 100, pos 96, count 10 writes 4.
        if (size <= pos)
            return -EFBIG;
        count = min(count, (size_t)(size - pos));
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    // Not checked for null: this table is chosen only when the attribute has mmap.
    return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

// Text attributes use seq_show, or read in the preallocated tables, where show runs on every read;
// binary tables pass to the attribute's own read, write and mmap.
const struct kernfs_ops sysfs_file_kfops_empty = {};
const struct kernfs_ops sysfs_file_kfops_ro = { .seq_show = sysfs_kf_seq_show };
const struct kernfs_ops sysfs_file_kfops_wo = { .write = sysfs_kf_write };
const struct kernfs_ops sysfs_file_kfops_rw = { .seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write };
const struct kernfs_ops sysfs_prealloc_kfops_ro = { .read = sysfs_kf_read, .prealloc = true };
const struct kernfs_ops sysfs_prealloc_kfops_wo = { .prealloc = true, .write = sysfs_kf_write };
const struct kernfs_ops sysfs_prealloc_kfops_rw = { .read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write };
const struct kernfs_ops sysfs_bin_kfops_ro = { .read = sysfs_kf_bin_read };
const struct kernfs_ops sysfs_bin_kfops_wo = { .write = sysfs_kf_bin_write };
const struct kernfs_ops sysfs_bin_kfops_rw = { .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write };
const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap };

struct kernfs_node *sysfs_group_dir(struct kobject *kobj, const char *group)
{
    // Both branches return a referenced node that the caller must put; no group means the
    // kobject's own directory.
    if (!group) {
        kernfs_get(kobj->sd);
        return kobj->sd;
    }
    return kernfs_find_and_get(kobj->sd, group);
}

} // namespace

extern "C" {

ssize_t sysfs_kf_show_page(struct kernfs_node *kn, char *buf)
{
    struct kobject *kobj = sysfs_file_kobj(kn);
    const struct sysfs_ops *ops = sysfs_file_ops(kn);
    auto *attr = (struct attribute *)kn->priv;
    // Show always gets a zeroed page.
    memset(buf, 0, PAGE_SIZE);
    if (!ops || !ops->show)
        return -EINVAL;
    ssize_t count = ops->show(kobj, attr, buf);
    if (count < 0)
        return count;
    // A count of a page or more is logged and cut to PAGE_SIZE - 1: a show returning 4096 yields
    // 4095 bytes.
    if (count >= (ssize_t)PAGE_SIZE) {
        printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
        count = PAGE_SIZE - 1;
    }
    return count;
}

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
                           const void *ns)
{
    const struct kernfs_ops *ops;
    loff_t size;
    if (!is_bin) {
        auto *kobj = (struct kobject *)parent->priv;
        const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
            return -EINVAL;
        // SYSFS_PREALLOC in mode picks the preallocated tables; with neither show nor store the
        // file gets the empty table.
        if (sysfs_ops->show && sysfs_ops->store)
            ops = (mode & SYSFS_PREALLOC) ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = (mode & SYSFS_PREALLOC) ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = (mode & SYSFS_PREALLOC) ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        // Text attributes report a page as their size.
        size = PAGE_SIZE;
    } else {
        auto *battr = (const struct bin_attribute *)attr;
        // mmap wins over the other callbacks; the table it picks has read and write too.
        if (battr->mmap)
            ops = &sysfs_bin_kfops_mmap;
        else if (battr->read && battr->write)
            ops = &sysfs_bin_kfops_rw;
        else if (battr->read)
            ops = &sysfs_bin_kfops_ro;
        else if (battr->write)
            ops = &sysfs_bin_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        // A binary attribute's size, 0 for unbounded, is what the read and write clamps use.
        size = (loff_t)battr->size;
    }
    struct kernfs_node *kn =
        __kernfs_create_file(parent, attr->name, (umode_t)(mode & 0777), size, ops, (void *)attr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
    int err = 0;
    int i;
    // Stops at the first failure, then removes the entries tried so far in reverse order.
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent = sysfs_group_dir(kobj, group);
    if (!parent)
        return -ENOENT;
    // Made as a plain attribute in the group's directory; the reference from sysfs_group_dir is
    // dropped after.
    int error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, nullptr);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    mutex_lock(&kernfs_mutex);
    // Keeps the file-type bits and replaces the rest, setuid, setgid and sticky included, under
    // kernfs_mutex.
    kn->mode = (umode_t)((kn->mode & S_IFMT) | (mode & 07777));
    mutex_unlock(&kernfs_mutex);
    kernfs_put(kn);
    return 0;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
    // The lookup reference is held until kernfs_remove_self returns.
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent = group ? kernfs_find_and_get(kobj->sd, group) : kobj->sd;
    if (!parent)
        return;
    // Only the looked-up group directory carries a reference to drop; none was taken on the
    // kobject's own.
    if (group) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    } else {
        kernfs_remove_by_name(parent, attr->name);
    }
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
    struct kernfs_node *kn = kobj->sd, *tmp;
    // Each branch takes a reference, so the single put at the end balances it; with attr, the
    // directory's reference is swapped for the attribute's.
    if (kn && dir)
        kn = kernfs_find_and_get(kn, dir);
    else
        kernfs_get(kn);
    if (kn && attr) {
        tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

} // extern "C"
