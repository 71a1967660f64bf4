// The character-device registry: claimed ranges of device numbers, the
// records that carry a driver's operations, and the open of a character
// device node, which swaps in the driver's operations.
#include <karvo/cdev.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/kobj_map.h>
#include <karvo/kobject.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include "file_internal.h"

extern "C" {

int __request_module(bool wait, const char *fmt, ...) __weak;
bool try_module_get(struct module *mod) __weak;
void module_put(struct module *mod) __weak;

// One claimed range of minors within a major. Records sit in the bucket for major %
// CHRDEV_MAJOR_HASH_SIZE, ordered by major and then baseminor. cdev is set only by
// __register_chrdev.
struct chrdev_region {
    struct chrdev_region *next;
    unsigned int major;
    int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev;
};

// The bucket chains are changed and walked only with chrdevs_lock held.
static struct chrdev_region *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
static DEFINE_MUTEX(chrdevs_lock);
// cdev_lock guards each inode's i_cdev binding and each cdev's list of bound inodes.
static DEFINE_SPINLOCK(cdev_lock);
static struct kobj_map *cdev_map;

static inline int major_to_index(unsigned major) { return (int)(major % CHRDEV_MAJOR_HASH_SIZE); }

// An owner of nullptr needs no pin; when try_module_get is not linked, a module owner can never be
// pinned.
static bool module_pin(struct module *owner)
{
    if (!owner)
        return true;
    return try_module_get && try_module_get(owner);
}

static void module_unpin(struct module *owner)
{
    if (owner && module_put)
        module_put(owner);
}

// offset picks one bucket, and an offset past the table prints nothing.
void chrdev_show(struct seq_file *f, off_t offset)
{
    if (offset < CHRDEV_MAJOR_HASH_SIZE) {
        mutex_lock(&chrdevs_lock);
        for (struct chrdev_region *cd = chrdevs[offset]; cd; cd = cd->next)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
        mutex_unlock(&chrdevs_lock);
    }
}

static struct chrdev_region *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                      const char *name)
{
    struct chrdev_region *cd = (struct chrdev_region *)kzalloc(sizeof(struct chrdev_region), GFP_KERNEL);
    if (cd == nullptr)
        return (struct chrdev_region *)ERR_PTR(-ENOMEM);
    int ret;
    mutex_lock(&chrdevs_lock);
    // A dynamic major is the highest empty bucket index, searched downward and stopping above 0.
    // An empty bucket means no record uses that major, and 0 itself is never handed out, so no
    // free bucket gives -EBUSY.
    if (major == 0) {
        int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
            if (chrdevs[i] == nullptr)
                break;
        if (i < CHRDEV_MAJOR_DYN_END)
            pr_warn("CHRDEV \"%s\" major number %d goes below the dynamic allocation range\n", name, i);
        if (i == 0) {
            ret = -EBUSY;
            goto out;
        }
        major = (unsigned)i;
    }
    cd->major = major;
    cd->baseminor = (int)baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));
    {
        int i = major_to_index(major);
        struct chrdev_region **cp;
        // Finds the insertion point: the first record with a larger major, or one with the same
        // major that starts at or after baseminor or covers it.
        for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
            if ((*cp)->major > major ||
                ((*cp)->major == major &&
                 (((*cp)->baseminor >= (int)baseminor) || ((*cp)->baseminor + (*cp)->minorct > (int)baseminor))))
                break;
        for (struct chrdev_region *o = chrdevs[i]; o; o = o->next) {
            if (o->major != major)
                continue;
            int old_max = o->baseminor + o->minorct - 1;
            // Ranges overlap when each one starts before the other ends; for example an existing
            // 0..255 and a new baseminor 10 with count 5 (10..14) gives -EBUSY.
            if ((int)baseminor <= old_max && (int)baseminor + minorct - 1 >= o->baseminor) {
                ret = -EBUSY;
                goto out;
            }
        }
        cd->next = *cp;
        *cp = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return (struct chrdev_region *)ERR_PTR(ret);
}

// Only an exact match of major, baseminor and minorct is unlinked. The record is returned for the
// caller to free, or nullptr when none matches.
static struct chrdev_region *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    struct chrdev_region *cd = nullptr;
    int i = major_to_index(major);
    mutex_lock(&chrdevs_lock);
    for (struct chrdev_region **cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
        if ((*cp)->major == major && (*cp)->baseminor == (int)baseminor && (*cp)->minorct == minorct) {
            cd = *cp;
            *cp = cd->next;
            break;
        }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    // The range is split at major boundaries; for example MKDEV(4,250) with count 10 claims (4,
    // 250..255) and then (5, 0..3). If one claim fails, the claims already made are undone with
    // the same split.
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        struct chrdev_region *cd = __register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
        if (IS_ERR(cd)) {
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
            }
            return (int)PTR_ERR(cd);
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    // A record is made with major 0, so a major is always chosen dynamically; *dev is written only
    // on success.
    struct chrdev_region *cd = __register_chrdev_region(0, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    struct chrdev_region *cd = __register_chrdev_region(major, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    // The cdev's owner comes from fops, so cdev_get pins the driver's module.
    cdev->owner = fops ? fops->owner : nullptr;
    cdev->ops = fops;
    kobject_set_name(&cdev->kobj, "%s", name);
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    // A caller that asked for a major gets 0; one that passed 0 gets the major that was chosen.
    return major ? 0 : (int)cd->major;
out:
    // Dropping the last reference to a cdev_alloc record frees it through cdev_dynamic_release,
    // and then the region is given back.
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    struct chrdev_region *cd = __unregister_chrdev_region(major, baseminor, (int)count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    // Claims all 256 minors from 0 under one major.
    return __register_chrdev(major, 0, 256, name, fops);
}

void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}

// The module is pinned before the kobject reference is taken, and the pin is dropped again when
// that reference cannot be had.
static struct kobject *cdev_get(struct cdev *p)
{
    struct module *owner = p->owner;
    if (!module_pin(owner))
        return nullptr;
    struct kobject *kobj = kobject_get(&p->kobj);
    if (!kobj)
        module_unpin(owner);
    return kobj;
}

void cdev_put(struct cdev *p)
{
    if (p) {
        // owner is read before the put, because the last kobject_put may free p.
        struct module *owner = p->owner;
        kobject_put(&p->kobj);
        module_unpin(owner);
    }
}

int chrdev_open(struct inode *inode, struct file *filp)
{
    const struct file_operations *fops;
    struct cdev *p;
    struct cdev *nw = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    // On the first open the lookup runs without cdev_lock held, since base_probe may wait for a
    // module to load. The reference the lookup returns becomes this open's reference when nw is
    // bound; if another open bound a record first, cdev_put(nw) drops it after the unlock.
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        nw = container_of(kobj, struct cdev, kobj);
        spin_lock(&cdev_lock);
        // Another first open may have bound a record meanwhile.
        p = inode->i_cdev;
        if (!p) {
            inode->i_cdev = p = nw;
            list_add(&inode->i_devices, &p->list);
            nw = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(nw);
    if (ret)
        return ret;

    ret = -ENXIO;
    // The driver's operations replace the node's default ones, and then the driver's own open
    // runs. If either step fails, the cdev reference taken above is dropped.
    fops = fops_get(p->ops);
    if (!fops)
        goto out_cdev_put;
    fops_put(filp->f_op);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    cdev_put(p);
    return ret;
}

// This unbinds the inode so a later open looks the device number up again, and it puts back the
// inode's own mapping.
void cd_forget(struct inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_lock);
}

// Every inode still bound to the cdev is unbound, so none keeps a pointer to a record that is
// being released.
static void cdev_purge(struct cdev *cdev)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

// These callbacks for kobj_map always return this cdev, and lock pins it so the lookup hands back
// a held reference.
static struct kobject *exact_match(dev_t, int *, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return &p->kobj;
}

static int exact_lock(dev_t, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return cdev_get(p) ? 0 : -1;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    // On success a reference to the parent kobject is taken, which either release function drops.
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        return error;
    kobject_get(p->kobj.parent);
    return 0;
}

static void cdev_unmap(dev_t dev, unsigned count)
{
    kobj_unmap(cdev_map, dev, count);
}

void cdev_del(struct cdev *p)
{
    // The numbers are unmapped first so no new lookup finds the cdev, and then the reference given
    // at init is dropped.
    cdev_unmap(p->dev, p->count);
    kobject_put(&p->kobj);
}

static void cdev_default_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

// Unlike the default release, this one frees the memory, because cdev_alloc allocated it here.
static void cdev_dynamic_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {
    .release = cdev_default_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static const struct kobj_type ktype_cdev_dynamic = {
    .release = cdev_dynamic_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

struct cdev *cdev_alloc(void)
{
    struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

// For a cdev embedded in another object: the release does not free it.
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof *cdev);
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

// Nobody mapped the number: ask for the driver by the number's alias.
static struct kobject *base_probe(dev_t dev, int *, void *)
{
    if (!__request_module) {
        call_missing("request_module");
        return nullptr;
    }
    // The alias with major and minor is tried first, and the major-only alias only when that call
    // returns a positive value. nullptr is always returned, so this probe itself never supplies a
    // kobject.
    if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        __request_module(true, "char-major-%d", MAJOR(dev));
    return nullptr;
}

void __init chrdev_init(void)
{
    // cdev_map is built with chrdevs_lock, the same mutex that guards the region buckets.
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
}

} // extern "C"
