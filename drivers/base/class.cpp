// Device classes: /sys/class/<name>, the class's device list and the glue
// directories that hold its devices under their parents.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/mm.h>
#include <karvo/slab.h>

#include "base.h"

namespace {

// Registers device classes as ksets under the "class" kset that classes_init creates, and gives
// each class a private record with its device list, interface list, mutex and a kset of glue
// directories. __class_register builds and publishes that record. The class_dev_iter calls walk
// the device list, optionally keeping only one device type, and class_find_device uses that walk
// to return a referenced match. classes_init must run before any class registers, because
// registration parents each class kobject under class_kset.
struct kset *class_kset;

// Runs when the last reference to the class kobject drops. The class's own hook sees the class
// first, then the private record is freed, so cls->p points to freed memory once this returns.
void class_release(struct kobject *kobj)
{
    struct subsys_private *cp = to_subsys_private(kobj);
    struct class_ *cls = cp->class_;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(cp);
}

const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
    return to_subsys_private(kobj)->class_->ns_type;
}

const struct kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

// The class device list takes a device reference for each node it links and drops it through
// klist_class_dev_put, so a linked device outlives its place on the list.
void klist_class_dev_get(struct klist_node *n)
{
    get_device(container_of(n, struct device, knode_class));
}

void klist_class_dev_put(struct klist_node *n)
{
    put_device(container_of(n, struct device, knode_class));
}

} // namespace

extern "C" {

struct kset *class_glue_kset(struct class_ *cls)
{
    return &cls->p->glue_dirs;
}

int __class_register(struct class_ *cls, struct lock_class_key *)
{
    auto *cp = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    mutex_init(&cp->mutex);
    // The name is copied into the kobject; until kset_register succeeds, no release hook owns it,
    // which is why the failure path below frees it with kfree_const.
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    // Devices without a class of their own go under /sys/dev/char.
    if (!cls->dev_kobj)
        cls->dev_kobj = sysfs_dev_char_kobj;
    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->class_ = cls;
    cls->p = cp;
    error = kset_register(&cp->subsys);
    if (error) {
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    if (error) {
        // Once registered, unregistering drops the kset's reference and class_release frees cp, so
        // this path must not kfree it as the earlier one does.
        kset_unregister(&cp->subsys);
        return error;
    }
    return 0;
}

void class_unregister(struct class_ *cls)
{
    sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
    kset_unregister(&cls->p->subsys);
}

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type)
{
    // A null start begins at the list head; otherwise the walk resumes after start's node, so
    // start itself is not returned.
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
    iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = container_of(knode, struct device, knode_class);
        // A null type matches every device.
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
    klist_iter_exit(&iter->ki);
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *, const void *))
{
    if (!cls || !cls->p)
        return nullptr;
    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter)))
        if (match(dev, data)) {
            // The reference is taken before the iterator exits, so the caller owns it and must
            // put_device the result; when nothing matches, dev is null after the loop.
            get_device(dev);
            break;
        }
    class_dev_iter_exit(&iter);
    return dev;
}

int __init classes_init(void)
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

} // extern "C"
