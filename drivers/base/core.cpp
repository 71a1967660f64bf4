// Device registration and removal, the device directory's files, uevents
// and the device message prefix.
#include <karvo/bug.h>
#include <karvo/bitops.h>
#include <karvo/jiffies.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/property.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include <karvo/pm.h>

#include "base.h"

// The runtime and sysfs parts of power management come with that code.
extern "C" {
// Core of the device model: device_initialize and device_add put a device into the "devices" kset,
// give it a parent (possibly a per-class glue directory), and create its attributes, class links,
// /sys/dev entry and add uevent, while device_del undoes those steps and device_unregister drops
// the caller's reference. Reference counts on the embedded kobject decide lifetime, and
// device_release picks the device, type or class release hook. FAILABLE wraps each failable step
// of device_add so one chosen step can be forced to fail and drive the unwind labels.
// Online/offline, hotplug locking, shutdown, firmware-node chaining and the dev_printk family with
// its SUBSYSTEM/DEVICE header live here too.
int dpm_sysfs_add(struct device *dev) __weak;
// A weak symbol with no definition linked has a null address, so every caller tests the pointer
// before use; for dpm_sysfs_add device_add reports the gap through call_missing instead.
void dpm_sysfs_remove(struct device *dev) __weak;
void pm_runtime_init(struct device *dev) __weak;
void pm_runtime_barrier(struct device *dev) __weak;
// Weak like the functions above, so readers test &initcall_debug before reading the flag, as
// device_shutdown does.
extern bool initcall_debug __weak;
}

extern "C" {
// Root kset of the device tree; device_initialize puts every device in it, and device_shutdown
// walks its list from the tail.
struct kset *devices_kset;
struct kobject *dev_kobj;
// The char and block directories under "dev"; a class's dev_kobj normally points at one of them,
// and classless devices use the char one.
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
// Optional hooks: platform_notify runs right after the device kobject is added, and
// platform_notify_remove near the end of device_del.
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);
// Nonzero (the default) keeps "block" class devices out of glue directories and skips their link
// in the class directory; the "sysfs.deprecated" boot parameter sets it.
long sysfs_deprecated = 1;
// One-based index of the failable step in the next device_add that is forced to return -ENOMEM;
// zero disables injection, and one injection clears it.
int device_add_fail_step;
}

// The device is embedded first so root_device_release and root_device_unregister can reach the
// owner and free the whole wrapper through container_of.
struct root_device_ {
    struct device dev;
    struct module *owner;
};

namespace {

// Serializes online and offline changes; sysfs writers only try it, through
// lock_device_hotplug_sysfs.
DEFINE_MUTEX(device_hotplug_lock);
// Both the lookup-or-create in get_device_parent and the put in cleanup_glue_dir hold this, so two
// devices under one parent share one glue directory and a lookup cannot find one whose last
// reference is going.
DEFINE_MUTEX(gdp_mutex);

// The count of failable steps of the device_add in progress.
int device_add_step_seen;

// Example: device_add_fail_step = 3 and dev->p already set, so kobject_add is step 1 and the
// uevent file step 2; the step counter reaches 3 at the class "subsystem" link, which gets
// -ENOMEM, and the field is reset so later steps and later calls run normally.
bool inject_fault(void)
{
    if (!device_add_fail_step)
        return false;
    if (++device_add_step_seen != device_add_fail_step)
        return false;
    device_add_fail_step = 0;
    return true;
}

// The expression is evaluated only when no fault is injected, so a forced step leaves nothing
// behind for the unwind to remove.
#define FAILABLE(expr) (inject_fault() ? -ENOMEM : (expr))

int __init sysfs_deprecated_setup(char *arg)
{
    // The parse result is returned as is, so a malformed value leaves sysfs_deprecated unchanged.
    return kstrtol(arg, 10, &sysfs_deprecated);
}

// The release hook may free the memory holding dev, so managed resources go first and the private
// part is saved beforehand and freed last. Hooks are tried device, then type, then class; only the
// first present one runs.
void device_release(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    struct device_private *p = dev->p;

    devres_release_all(dev);
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
             dev_name(dev));
    kfree(p);
}

// The class supplies the namespace tag only when it declares a namespace type; otherwise the
// device has none.
const void *device_namespace(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type)
        return dev->class_->namespace_(dev);
    return nullptr;
}

// A missing show gives -EIO; a count of PAGE_SIZE or more is logged but still returned unchanged.
ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *dev_attr = container_of(attr, struct device_attribute, attr);
    struct device *dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;
    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= (ssize_t)PAGE_SIZE)
        printk("dev_attr_show: %pS returned bad count\n", (void *)dev_attr->show);
    return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *dev_attr = container_of(attr, struct device_attribute, attr);
    struct device *dev = kobj_to_dev(kobj);
    return dev_attr->store ? dev_attr->store(dev, dev_attr, buf, count) : -EIO;
}

const struct sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

const struct kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
};

// Only kobjects of device_ktype whose device has a bus or a class send uevents; anything else in
// the kset is filtered out.
int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
    if (get_ktype(kobj) == &device_ktype) {
        struct device *dev = kobj_to_dev(kobj);
        if (dev->bus || dev->class_)
            return 1;
    }
    return 0;
}

// The bus name wins over the class name when a device has both.
const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

// MAJOR and MINOR, and the node name with nonzero mode (permission bits only), uid and gid, are
// added only for a nonzero major. Each later hook's return replaces the earlier one, so the value
// returned is the last hook run's: bus, then class, then type.
int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
    struct device *dev = kobj_to_dev(kobj);
    int retval = 0;

    if (MAJOR(dev->devt)) {
        const char *tmp;
        umode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid)
                add_uevent_var(env, "DEVUID=%u", (unsigned)uid);
            if (gid)
                add_uevent_var(env, "DEVGID=%u", (unsigned)gid);
            // device_get_devnode may hand back a heap string through tmp, or null when it returns
            // the device name itself; both are freed here.
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent)
        retval = dev->class_->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

const struct kset_uevent_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

// Finds the kset whose uevent ops apply by climbing to the first ancestor that has one, then
// prints the variables that an event would carry, one per line. No kset, no uevent op, a filtered
// device or a failing uevent op all give an empty read.
ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct kobject *top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    struct kset *kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        return 0;
    if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
        return 0;
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    size_t count = 0;
    if (!kset->uevent_ops->uevent(kset, &dev->kobj, env))
        for (int i = 0; i < env->envp_idx; i++)
            count += (size_t)sprintf(&buf[count], "%s\n", env->envp[i]);
    kfree(env);
    return (ssize_t)count;
}

// The written text names an action and that uevent is sent; an unknown string is only logged, and
// the full count is still returned.
ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return (ssize_t)count;
}

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

// Read under the device lock, which device_online and device_offline also hold while they change
// the flag.
ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sprintf(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    // Both calls return 1 when the device is already in the asked state; only a negative value
    // counts as failure, so that case reports success.
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : (ssize_t)count;
}

// Children lists hold a reference on each linked child; to_device_private_parent maps the
// knode_parent node to its device_private.
void klist_children_get(struct klist_node *n)
{
    get_device(to_device_private_parent(n)->device);
}

void klist_children_put(struct klist_node *n)
{
    put_device(to_device_private_parent(n)->device);
}

// A glue directory: a bare kobject named after the class between a parent and its class devices,
// remembering the class so its children get the class namespace type.
struct class_dir {
    struct kobject kobj;
    struct class_ *class_;
};

void class_dir_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct class_dir, kobj));
}

const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
    return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

const struct kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
    auto *dir = (struct class_dir *)kzalloc(sizeof(struct class_dir), GFP_KERNEL);
    if (!dir)
        return nullptr;
    dir->class_ = cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = class_glue_kset(cls);
    // Joining the class's glue kset is what lets get_device_parent find this directory by parent
    // later; on failure the put frees it through class_dir_release.
    if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
        kobject_put(&dir->kobj);
        return nullptr;
    }
    return &dir->kobj;
}

bool is_block_class(struct class_ *cls)
{
    return cls && cls->name && !strcmp(cls->name, "block");
}

// Picks the kobject a device is placed under. Deprecated block class: the parent if it is also a
// block device, else the class directory. Other class devices: with no parent, a glue directory
// under "virtual"; under a classed parent, the parent itself unless the class has a namespace
// type; otherwise a glue directory named after the class under the parent. Classless: the parent,
// else the bus's dev_root, else null. Glue directories come back with a reference that
// cleanup_glue_dir drops.
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
    if (dev->class_) {
        struct kobject *parent_kobj;
        if (sysfs_deprecated && is_block_class(dev->class_)) {
            if (parent && is_block_class(parent->class_))
                return &parent->kobj;
            return &dev->class_->p->subsys.kobj;
        }
        if (parent == nullptr)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;
        if (!parent_kobj)
            return nullptr;

        mutex_lock(&gdp_mutex);
        struct kset *glue = class_glue_kset(dev->class_);
        struct kobject *kobj = nullptr;
        spin_lock(&glue->list_lock);
        // The spinlock covers only the list scan; creation happens outside it but still under
        // gdp_mutex, so a second caller finds the new directory instead of making another.
        for (struct kobject *k : list_entries(&glue->list, &kobject::entry))
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        spin_unlock(&glue->list_lock);
        if (!kobj)
            kobj = class_dir_create_and_add(dev->class_, parent_kobj);
        mutex_unlock(&gdp_mutex);
        return kobj;
    }
    if (parent)
        return &parent->kobj;
    if (dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    return nullptr;
}

// Drops the glue reference only for a kobject in this class's glue kset; plain parents were never
// referenced by get_device_parent, and a null kobject is ignored.
void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
    if (!glue_dir || !dev->class_ || glue_dir->kset != class_glue_kset(dev->class_))
        return;
    mutex_lock(&gdp_mutex);
    kobject_put(glue_dir);
    mutex_unlock(&gdp_mutex);
}

// Creates "subsystem" to the class, "device" to the parent when there is one, and the device's own
// entry in the class directory, which deprecated block devices skip. On failure the links made so
// far are removed in reverse.
int device_add_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return 0;
    int error = FAILABLE(sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem"));
    if (error)
        return error;
    if (dev->parent) {
        error = FAILABLE(sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device"));
        if (error)
            goto out_subsys;
    }
    if (sysfs_deprecated && is_block_class(dev->class_))
        return 0;
    error = FAILABLE(sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev)));
    if (error)
        goto out_device;
    return 0;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return;
    if (dev->parent)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    if (sysfs_deprecated && is_block_class(dev->class_))
        return;
    sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Adds the class, type and device groups in that order, then the "online" file only when the bus
// has both hooks and offlining is allowed. Each step counts for fault injection, and a failure
// removes the earlier groups in reverse order.
int device_add_attrs(struct device *dev)
{
    struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;
    int error;
    if (cls) {
        error = FAILABLE(device_add_groups(dev, cls->dev_groups));
        if (error)
            return error;
    }
    if (type) {
        error = FAILABLE(device_add_groups(dev, type->groups));
        if (error)
            goto err_remove_class_groups;
    }
    error = FAILABLE(device_add_groups(dev, dev->groups));
    if (error)
        goto err_remove_type_groups;
    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
        error = FAILABLE(device_create_file(dev, &dev_attr_online));
        if (error)
            goto err_remove_dev_groups;
    }
    return 0;

err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

void device_remove_attrs(struct device *dev)
{
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

// Classed devices use their class's dev_kobj, which may be null, and then no /sys/dev entry is
// made; classless devices go under char.
struct kobject *device_to_dev_kobj(struct device *dev)
{
    if (dev->class_)
        return dev->class_->dev_kobj;
    return sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return 0;
    char devt_str[15];
    // The link name is "major:minor"; for example devt 8:1 gives "8:1".
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return FAILABLE(sysfs_create_link(kobj, &dev->kobj, devt_str));
}

void device_remove_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[15];
    snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    sysfs_remove_link(kobj, devt_str);
}

void device_create_release(struct device *dev)
{
    kfree(dev);
}

// Every failure goes through put_device. Before allocation dev is null and the put does nothing;
// after device_initialize the put drops the only reference, so device_release calls
// device_create_release and the memory is freed. A null or error class gives -ENODEV, a failed
// allocation -ENOMEM.
struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                          const struct attribute_group **groups, const char *fmt, va_list args)
{
    int retval = -ENODEV;
    struct device *dev = nullptr;
    if (!cls || IS_ERR(cls))
        goto error;
    retval = -ENOMEM;
    dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        goto error;
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (retval)
        goto error;
    retval = device_add(dev);
    if (retval)
        goto error;
    return dev;
error:
    put_device(dev);
    return (struct device *)ERR_PTR(retval);
}

int __match_devt(struct device *dev, const void *data)
{
    return dev->devt == *(const dev_t *)data;
}

void root_device_release(struct device *dev)
{
    kfree(container_of(dev, struct root_device_, dev));
}

// Recurses depth first. The first descendant, or the device itself, that supports offlining and is
// still online makes the result -EBUSY; devices whose bus lacks either hook never block.
int device_check_offline(struct device *dev, void *)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return dev->bus && dev->bus->offline && dev->bus->online && !dev->offline ? -EBUSY : 0;
}

// set_secondary_fwnode stores ERR_PTR(-ENODEV) in a secondary node's own secondary field, so any
// non-error value there, null included, marks a primary.
bool fwnode_is_primary(struct fwnode_handle *fwnode)
{
    return fwnode && !IS_ERR(fwnode->secondary);
}

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

struct device *prev_device(struct klist_iter *i)
{
    struct klist_node *n = klist_prev(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

// Created on first use by virtual_device_parent.
struct kobject *virtual_dir;

} // namespace

extern "C" {

// These define dev_attr_uevent, dev_attr_dev and dev_attr_online, which device_add,
// device_add_attrs and their unwinds use.
DEVICE_ATTR(uevent, 0644, uevent_show, uevent_store);
DEVICE_ATTR(dev, 0444, dev_show, nullptr);
DEVICE_ATTR(online, 0644, online_show, online_store);

const char *dev_name(const struct device *dev)
{
    // init_name is used only until device_add copies it into the kobject name and clears it.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

// A null device yields 0 with nothing created. The checks warn when write bits (0222) come without
// store or read bits (0444) without show, but the file is still created.
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    if (!dev)
        return 0;
    WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
    return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    // var points at the backing variable; the value is shown in hex, for example 255 prints as
    // "ff".
    return snprintf(buf, PAGE_SIZE, "%lx\n", *(unsigned long *)ea->var);
}

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    // Base 0 takes a 0x prefix as hex and a leading 0 as octal. Input with no leading number is
    // rejected; otherwise parsing stops at the first bad character and the number before it is
    // stored, so "12z" stores 12.
    unsigned long new_val = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *(unsigned long *)ea->var = new_val;
    return (ssize_t)size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%d\n", *(int *)ea->var);
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    char *end;
    // The long is narrowed to int when stored.
    long new_val = simple_strtol(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *(int *)ea->var = (int)new_val;
    return (ssize_t)size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%d\n", *(bool *)ea->var);
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *ea = container_of(attr, struct dev_ext_attribute, attr);
    if (kstrtobool(buf, (bool *)ea->var) < 0)
        return -EINVAL;
    return (ssize_t)size;
}

// Created on first call and cached; if creation fails, null is returned and the next call tries
// again.
struct kobject *virtual_device_parent(struct device *)
{
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

// Must run before device_add. kobject_init leaves one reference, so from here the device is freed
// through put_device rather than kfree. The early_init flag keeps an earlier power lock and qos
// setting from being reset.
void device_initialize(struct device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        dev->power.qos = nullptr;
        dev->power.early_init = 1;
    }
    device_pm_sleep_init(dev);
    if (pm_runtime_init)
        pm_runtime_init(dev);
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.suppliers);
    dev->links.status = DL_DEV_NO_DRIVER;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

int device_private_init(struct device *dev)
{
    // The klist get and put hooks hold a reference on each child while it is linked under this
    // device.
    dev->p = (struct device_private *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

int device_add(struct device *dev)
{
    struct device *parent;
    struct kobject *kobj;
    int error = -EINVAL;
    // Restarts the step count so device_add_fail_step counts from this call's first FAILABLE.
    device_add_step_seen = 0;

    // This extra reference lasts until done, so the caller's reference is unchanged whether the
    // add succeeds or fails.
    dev = get_device(dev);
    if (!dev)
        goto done;

    // A device with no private part makes the allocation the first failable step; injected there,
    // the code jumps straight to done.
    if (!dev->p) {
        error = FAILABLE(device_private_init(dev));
        if (error)
            goto done;
    }
    if (dev->init_name) {
        dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    // Example: bus dev_name "container" with id 3 names the device "container3".
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
        dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    // This parent reference stays for as long as the device is registered; device_del or the Error
    // label drops it.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    // A null result leaves dev->kobj.parent as it was before kobject_add.
    if (kobj)
        dev->kobj.parent = kobj;

    error = FAILABLE(kobject_add(&dev->kobj, dev->kobj.parent, nullptr));
    if (error)
        goto Error;

    if (platform_notify)
        platform_notify(dev);

    // Each later failure jumps to the label that undoes only the steps already done; the labels
    // below fall through in reverse order of the steps above.
    error = FAILABLE(device_create_file(dev, &dev_attr_uevent));
    if (error)
        goto attrError;
    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = FAILABLE(bus_add_device(dev));
    if (error)
        goto BusError;
    if (dpm_sysfs_add) {
        error = FAILABLE(dpm_sysfs_add(dev));
        if (error)
            goto DPMError;
    } else {
        // A missing power sysfs part is reported and registration goes on.
        call_missing("dpm_sysfs_add: the device power directory");
    }
    device_pm_add(dev);

    // The "dev" file, /sys/dev link and device node exist only for a nonzero major.
    if (MAJOR(dev->devt)) {
        error = FAILABLE(device_create_file(dev, &dev_attr_dev));
        if (error)
            goto DevAttrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;
        if (devtmpfs_create_node)
            devtmpfs_create_node(dev);
    }

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);

    // The add uevent is sent only after every file and link above exists; probing, joining the
    // parent's children and the class list follow it.
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

    if (dev->class_) {
        // The class mutex covers both the list insert and the add_dev calls of every interface on
        // the class.
        mutex_lock(&dev->class_->p->mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
        for (struct class_interface *ci : list_entries(&dev->class_->p->interfaces, &class_interface::node))
            if (ci->add_dev)
                ci->add_dev(dev, ci);
        mutex_unlock(&dev->class_->p->mutex);
    }
done:
    put_device(dev);
    return error;

SysEntryError:
    device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    device_pm_remove(dev);
    if (dpm_sysfs_remove)
        dpm_sysfs_remove(dev);
DPMError:
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
Error:
    // The glue directory's reference from get_device_parent.
    cleanup_glue_dir(dev, kobj);
    put_device(parent);
name_error:
    // Freed on every failure after the private part exists, and cleared so a later device_add
    // allocates a fresh one.
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

// On failure the caller still holds the reference from device_initialize and must put_device, as
// __root_device_register does.
int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

struct device *get_device(struct device *dev)
{
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

// Undoes device_add roughly in reverse. The bus is told before anything is removed and again after
// teardown, and the parent reference taken in device_add is dropped last.
void device_del(struct device *dev)
{
    struct device *parent = dev->parent;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    device_links_purge(dev);
    if (dpm_sysfs_remove)
        dpm_sysfs_remove(dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        if (devtmpfs_delete_node)
            devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        mutex_lock(&dev->class_->p->mutex);
        for (struct class_interface *ci : list_entries(&dev->class_->p->interfaces, &class_interface::node))
            if (ci->remove_dev)
                ci->remove_dev(dev, ci);
        klist_del(&dev->knode_class);
        mutex_unlock(&dev->class_->p->mutex);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    device_pm_remove(dev);
    driver_deferred_probe_del(dev);
    device_remove_properties(dev);
    if (platform_notify_remove)
        platform_notify_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    // Read before kobject_del detaches the kobject from it, so the glue directory reference can
    // still be dropped.
    struct kobject *glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    put_device(parent);
}

// Drops the caller's reference; when it is the last one, device_release runs.
void device_unregister(struct device *dev)
{
    device_del(dev);
    put_device(dev);
}

// Stops at the first nonzero return from fn and passes it back; a device never added has no
// private part and so no children.
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    if (!parent->p)
        return 0;
    struct klist_iter i;
    struct device *child;
    int error = 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while (!error && (child = next_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
    if (!parent->p)
        return 0;
    struct klist_iter i;
    struct device *child;
    int error = 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while (!error && (child = prev_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

// The returned child carries a reference that the caller must put_device; null when nothing
// matches.
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
    if (!parent || !parent->p)
        return nullptr;
    struct klist_iter i;
    struct device *child;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

int device_rename(struct device *dev, const char *new_name)
{
    struct kobject *kobj = &dev->kobj;
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = 0;
    // The old name is copied because kobject_rename replaces the kobject's name, while the class
    // link rename still needs it.
    const char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        // The class link is renamed first; if that fails, the device keeps its old name.
        error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name, new_name,
                                     kobject_namespace(kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args)
{
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(struct class_ *cls, dev_t devt)
{
    // class_find_device returns a referenced device. That reference is dropped at once, leaving
    // the one from device_create for device_unregister to drop.
    struct device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

struct device *__root_device_register(const char *name, struct module *owner)
{
    auto *root = (struct root_device_ *)kzalloc(sizeof(struct root_device_), GFP_KERNEL);
    if (!root)
        return (struct device *)ERR_PTR(-ENOMEM);
    // Before device_register the struct is plain memory, so a naming failure frees it directly;
    // after registration fails, put_device frees it through root_device_release.
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return (struct device *)ERR_PTR(err);
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return (struct device *)ERR_PTR(err);
    }
    // Modules have no sysfs directory in this image; a module owner gets
    // its "module" link once they do.
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(struct device *dev)
{
    auto *root = container_of(dev, struct root_device_, dev);
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

// Returns -EPERM when offlining is disabled and -EBUSY when any descendant is still online.
// Otherwise it returns 1 if already offline, 0 after offlining, or the bus's error; a bus lacking
// either hook yields 0 with no change.
int device_offline(struct device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    device_lock(dev);
    if (dev->bus && dev->bus->offline && dev->bus->online) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

// Returns 1 when already online, 0 after bringing the device up, or the bus's error; a bus lacking
// either hook yields 0 with no change.
int device_online(struct device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (dev->bus && dev->bus->online && dev->bus->offline) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

void lock_device_hotplug(void) __no_thread_safety_analysis
{
    mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void) __no_thread_safety_analysis
{
    mutex_unlock(&device_hotplug_lock);
}

int lock_device_hotplug_sysfs(void) __no_thread_safety_analysis
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    // The writer's system call restarts rather than sleeping on the lock.
    if (schedule_timeout) {
        set_current_state(TASK_STATE_UNINTERRUPTIBLE);
        schedule_timeout(msecs_to_jiffies(5));
    }
    // With the signal flag set, the return to user space sees -ERESTARTNOINTR and reissues the
    // same call.
    set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
    return -ERESTARTNOINTR;
}

// Takes devices from the tail of the devices list, removing each before the spinlock is released,
// so each device is visited once while the list changes. The parent is locked before the child,
// and the bus shutdown hook is preferred over the driver's.
void device_shutdown(void)
{
    spin_lock(&devices_kset->list_lock);
    while (!list_empty(&devices_kset->list)) {
        struct device *dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
        struct device *parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);

        if (parent)
            device_lock(parent);
        device_lock(dev);
        atomic_inc(&dev->power.usage_count);
        if (pm_runtime_barrier)
            pm_runtime_barrier(dev);
        if (dev->bus && dev->bus->shutdown) {
            if (&initcall_debug && initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (&initcall_debug && initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
}

void devices_kset_move_last(struct device *dev)
{
    if (!devices_kset)
        return;
    spin_lock(&devices_kset->list_lock);
    list_move_tail(&dev->kobj.entry, &devices_kset->list);
    spin_unlock(&devices_kset->list_lock);
}

static void devices_kset_move_before(struct device *deva, struct device *devb)
{
    if (!devices_kset)
        return;
    spin_lock(&devices_kset->list_lock);
    // list_move_tail before devb's entry puts deva just ahead of devb; list_move in
    // devices_kset_move_after puts it just behind.
    list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
    spin_unlock(&devices_kset->list_lock);
}

static void devices_kset_move_after(struct device *deva, struct device *devb)
{
    if (!devices_kset)
        return;
    spin_lock(&devices_kset->list_lock);
    list_move(&deva->kobj.entry, &devb->kobj.entry);
    spin_unlock(&devices_kset->list_lock);
}


// Holds the PM lock throughout. The device is moved under the new parent's kobject, or its glue
// directory, then relinked into the new parent's children and, for class devices, given a new
// "device" link. On success the old parent's reference is dropped and the new parent's kept; each
// failure path drops the new parent's reference and any glue reference.
int device_move(struct device *dev, struct device *new_parent, int dpm_order)
{
    if (!dev)
        return -EINVAL;
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    device_pm_lock();
    int error;
    new_parent = get_device(new_parent);
    struct kobject *new_parent_kobj = get_device_parent(dev, new_parent);
    struct device *old_parent;
    if (IS_ERR(new_parent_kobj)) {
        error = PTR_ERR(new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent) {
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
    }
    if (dev->class_) {
        if (old_parent)
            sysfs_remove_link(&dev->kobj, "device");
        if (new_parent)
            error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
        if (error) {
            // Undo: back to the old parent, or to the top when there was none.
            if (old_parent) {
                int relinked = sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
                (void)relinked; // best effort on the way back
            }
            // The parent fields and child lists are restored only when the kobject actually moves
            // back.
            if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    // Moves the device in both the PM list and the devices list, so shutdown order follows the
    // same choice; for example DPM_ORDER_DEV_AFTER_PARENT places the device right after its new
    // parent.
    switch (dpm_order) {
    case DPM_ORDER_NONE:
        break;
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent) {
            device_pm_move_after(dev, new_parent);
            devices_kset_move_after(dev, new_parent);
        }
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent) {
            device_pm_move_before(new_parent, dev);
            devices_kset_move_before(new_parent, dev);
        }
        break;
    case DPM_ORDER_DEV_LAST:
        device_pm_move_last(dev);
        devices_kset_move_last(dev);
        break;
    }
    put_device(old_parent);
out:
    device_pm_unlock();
    put_device(dev);
    return error;
}

// A non-null node becomes the primary and takes over the current secondary, or the current fwnode
// when that is itself a secondary, as its own secondary. A null node removes the primary and
// leaves its secondary, or null when there was no primary.
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    if (fwnode) {
        struct fwnode_handle *fn = dev->fwnode;
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        dev->fwnode = fwnode_is_primary(dev->fwnode) ? dev->fwnode->secondary : nullptr;
    }
}

// Marks the node as secondary, then hangs it under the primary, or makes it dev->fwnode when there
// is no primary. A null node clears the primary's secondary, or dev->fwnode itself when there is
// no primary.
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
    if (fwnode)
        fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

// __class_register copies sysfs_dev_char_kobj into any class without a dev_kobj, so this must run
// before classes register. A failure removes what was already made, in reverse order.
int __init devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}

// ---- messages ---------------------------------------------------------------

const char *dev_driver_string(const struct device *dev)
{
    // Read once, so the null test and the use see the same pointer. The fallbacks are driver, then
    // bus, then class, then an empty string.
    struct device_driver *drv = READ_ONCE(dev->driver);
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

// The type hook is tried first, then the class hook; either result goes back through tmp for the
// caller to free. Otherwise each '!' in the name becomes '/', for example "foo!bar" gives a new
// string "foo/bar", also returned through tmp; the name itself is returned when it has no '!'.
// Null means the copy could not be allocated.
const char *device_get_devnode(struct device *dev, umode_t *mode, uid_t *uid, gid_t *gid, const char **tmp)
{
    char *s;
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode) {
        *tmp = dev->class_->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *p = s; (p = strchr(p, '!'));)
        *p = '/';
    return *tmp = s;
}

// Builds a header of two NUL-separated entries. Example: class "tty", devt 4:1 gives
// "SUBSYSTEM=tty", so hdrlen is 14, then "DEVICE=c4:1", so hdrlen is 25. The class name is
// preferred over the bus name, and a device with neither gets no header.
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    char hdr[128];
    size_t hdrlen = 0;
    const char *subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        goto out;

    {
        int pos = snprintf(hdr, sizeof(hdr), "SUBSYSTEM=%s", subsys);
        // snprintf returns the length it would have written, so a value at or past the space left
        // means the entry was cut short.
        if (pos >= (int)sizeof(hdr))
            goto overflow;
        hdrlen = (size_t)pos + 1; // the NUL between the two entries
        int n;
        if (MAJOR(dev->devt)) {
            char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
            n = snprintf(hdr + hdrlen, sizeof(hdr) - hdrlen, "DEVICE=%c%u:%u", c, MAJOR(dev->devt),
                         MINOR(dev->devt));
        } else {
            // Network devices name themselves by interface index; they come
            // with the network code.
            n = snprintf(hdr + hdrlen, sizeof(hdr) - hdrlen, "DEVICE=+%s:%s", subsys, dev_name(dev));
        }
        if (n >= (int)(sizeof(hdr) - hdrlen))
            goto overflow;
        hdrlen += (size_t)n;
    }
    goto out;

overflow:
    // An entry too long for the buffer is warned about and the message goes out with no header.
    WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
    hdrlen = 0;
out:
    return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

} // extern "C"

namespace {

// The second character of the level string is its digit, which dev_printk_emit takes as a number;
// a null device prints with only the level and a marker.
void __dev_printk(const char *level, const struct device *dev, struct nested_format *vaf)
{
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

} // namespace

extern "C" {

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    struct nested_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    __dev_printk(level, dev, &vaf);
    va_end(args);
}

// Each level gets its own wrapper that packs the format and arguments for __dev_printk.
#define define_dev_printk_level(func, kern_level)                     \
    void func(const struct device *dev, const char *fmt, ...)         \
    {                                                                 \
        struct nested_format vaf;                                         \
        va_list args;                                                 \
        va_start(args, fmt);                                          \
        vaf.fmt = fmt;                                                \
        vaf.va = &args;                                               \
        __dev_printk(kern_level, dev, &vaf);                          \
        va_end(args);                                                 \
    }

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

} // extern "C"

// Registers sysfs_deprecated_setup for the "sysfs.deprecated" boot parameter.
early_param("sysfs.deprecated", sysfs_deprecated_setup);
