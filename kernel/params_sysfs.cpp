// The "module" directory of sysfs: a directory per built-in module with
// its "parameters" files and version, and the parameter files of loaded
// modules.  Reads and writes go through the parameter's own type under the
// parameter lock of its owner.
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kobject.h>
#include <karvo/module.h>
#include <karvo/module_sysfs.h>
#include <karvo/moduleparam.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>

// The taint warning of unsafe parameters (params.cpp).
bool param_check_unsafe(const struct kernel_param *kp);

// One sysfs file; the file's own attribute is embedded here so container_of can find the parameter
// from it.
struct param_attribute {
    struct module_attribute mattr;
    const struct kernel_param *param;
};

struct module_param_attrs {
    unsigned int num;
    struct attribute_group grp;
    // Grown by krealloc one entry at a time; grp.attrs points at the attribute inside each entry.
    struct param_attribute attrs[];
};

#define to_module_attr(n) container_of(n, struct module_attribute, attr)
#define to_module_kobject(n) container_of(n, struct module_dir_object, kobj)
#define to_param_attr(n) container_of(n, struct param_attribute, mattr)

extern "C" {
// The "module" directory; locate_module_kobject looks module directories up in it by name.
struct kset *module_kset;
int module_sysfs_initialized;
}

static ssize_t param_attr_show(struct module_attribute *mattr, struct module_dir_object *mk, char *buf)
{
    struct param_attribute *attribute = to_param_attr(mattr);
    if (!attribute->param->ops->get)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int count = attribute->param->ops->get(buf, attribute->param);
    kernel_param_unlock(mk->mod);
    // A newline is added to any non-empty result: a get that writes "Y" and returns 1 yields "Y\n"
    // and 2; zero or an error passes through as is.
    if (count > 0) {
        strcat(buf, "\n");
        ++count;
    }
    return count;
}

static ssize_t param_attr_store(struct module_attribute *mattr, struct module_dir_object *mk, const char *buf,
                                size_t len)
{
    struct param_attribute *attribute = to_param_attr(mattr);
    if (!attribute->param->ops->set)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int err = param_check_unsafe(attribute->param) ? attribute->param->ops->set(buf, attribute->param) : -EPERM;
    kernel_param_unlock(mk->mod);
    // Success returns the full length, so the whole write counts as consumed.
    return err ? err : (ssize_t)len;
}

// Grows the set by one file; the attribute list is re-pointed at the array
// because the array may have moved.
static int add_sysfs_param(struct module_dir_object *mk, const struct kernel_param *kp, const char *name)
{
    unsigned int num = mk->mp ? mk->mp->num : 0;
    auto *newmp = (struct module_param_attrs *)krealloc(
        mk->mp, sizeof(*mk->mp) + sizeof(mk->mp->attrs[0]) * (num + 1), GFP_KERNEL);
    if (!newmp)
        return -ENOMEM;
    // The header is cleared only on first allocation, which also leaves grp.attrs null for the
    // krealloc below.
    if (!mk->mp) {
        memset(newmp, 0, sizeof(*newmp));
        newmp->grp.name = "parameters";
    }
    mk->mp = newmp;
    // num + 2 pointers: num + 1 files plus the null that ends the list.
    auto **attrs = (struct attribute **)krealloc(mk->mp->grp.attrs, sizeof(mk->mp->grp.attrs[0]) * (num + 2),
                                                 GFP_KERNEL);
    if (!attrs)
        return -ENOMEM;
    mk->mp->grp.attrs = attrs;

    struct param_attribute *pattr = &mk->mp->attrs[num];
    memset(pattr, 0, sizeof(*pattr));
    pattr->param = kp;
    pattr->mattr.show = param_attr_show;
    // Write support exists only if some write bit is set: 0644 is writable, 0444 is not.
    pattr->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
    pattr->mattr.attr.name = name;
    pattr->mattr.attr.mode = kp->perm;
    mk->mp->num = num + 1;
    for (unsigned int i = 0; i <= num; i++)
        mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
    mk->mp->grp.attrs[num + 1] = nullptr;
    return 0;
}

static void free_module_param_attrs(struct module_dir_object *mk)
{
    // The attribute list is freed through mp, so it must go before mp itself.
    if (mk->mp)
        kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

extern "C" int module_param_sysfs_setup(struct module_dir_object *mk, const struct kernel_param *kparam,
                                        unsigned int num_params)
{
    bool params = false;
    for (unsigned int i = 0; i < num_params; i++) {
        // Parameters with no permissions get no file.
        if (kparam[i].perm == 0)
            continue;
        int err = add_sysfs_param(mk, &kparam[i], kparam[i].name);
        if (err) {
            free_module_param_attrs(mk);
            return err;
        }
        params = true;
    }
    // The group is created only when at least one file was added.
    if (!params)
        return 0;
    int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    if (err)
        free_module_param_attrs(mk);
    return err;
}

extern "C" void module_param_sysfs_remove(struct module_dir_object *mk)
{
    if (mk->mp) {
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
        free_module_param_attrs(mk);
    }
}

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct module_attribute *attribute = to_module_attr(attr);
    // An attribute without a callback yields -EIO.
    if (!attribute->show)
        return -EIO;
    return attribute->show(attribute, to_module_kobject(kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
    struct module_attribute *attribute = to_module_attr(attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
};

static void module_kobj_release(struct kobject *kobj)
{
    struct module_dir_object *mk = to_module_kobject(kobj);
    // Release only wakes a waiter, if one was set; it does not free the object.
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

extern "C" const struct kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static int uevent_filter(struct kset *, struct kobject *kobj)
{
    // Uevents are sent only for module directories.
    return kobj->ktype == &module_ktype;
}

static const struct kset_uevent_ops module_uevent_ops = {
    .filter = uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

static ssize_t module_uevent_store(struct module_attribute *, struct module_dir_object *mk, const char *buf,
                                   size_t count)
{
    enum kobject_action action;
    // The text written to "uevent" names the action to send; the whole write counts as consumed.
    int rc = kobject_action_type(buf, count, &action);
    if (rc)
        return rc;
    kobject_uevent(&mk->kobj, action);
    return (ssize_t)count;
}

// Write-only, so reading "uevent" is not permitted.
static struct module_attribute module_uevent = {
    .attr = { .name = "uevent", .mode = 0200 },
    .show = nullptr,
    .store = module_uevent_store,
};

static struct module_dir_object *locate_module_kobject(const char *name)
{
    // A found directory comes with a reference from the lookup; a new one takes an extra reference
    // below, so every caller must put it.
    struct kobject *kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return to_module_kobject(kobj);
    auto *mk = (struct module_dir_object *)kzalloc(sizeof(struct module_dir_object), GFP_KERNEL);
    if (!mk)
        return nullptr;
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        // Dropping the only reference on failure releases the half-built directory.
        kobject_put(&mk->kobj);
        printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The set's reference keeps the directory; this one is the caller's,
    // as for a directory that was found.
    kobject_get(&mk->kobj);
    return mk;
}

static void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam, unsigned int name_skip)
{
    struct module_dir_object *mk = locate_module_kobject(name);
    if (!mk)
        return;
    // The group is removed before it grows because the attribute array may move, then re-created
    // with every file.
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
    if (!err)
        err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    // A failure is warned about, but the uevent and the put still happen.
    WARN_ON(err);
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

// Built-in parameters are named module.parameter; those without a dot
// belong to "kernel".
static void __init param_sysfs_builtin(void)
{
    char modname[MODULE_NAME_LEN];
    // Walks every built-in parameter between the section bounds.
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (kp->perm == 0)
            continue;
        const char *dot = strchr(kp->name, '.');
        size_t name_len;
        if (!dot) {
            strcpy(modname, "kernel");
            name_len = 0;
        } else {
            // Example: for "printk.time" the dot is at 6, name_len is 7, strlcpy copies "printk",
            // and the file is named "time".
            name_len = (size_t)(dot - kp->name) + 1;
            // A module name longer than the buffer is cut to MODULE_NAME_LEN - 1 characters.
            strlcpy(modname, kp->name, min(name_len, sizeof(modname)));
        }
        kernel_add_sysfs_param(modname, kp, (unsigned)name_len);
    }
}

// A version file per built-in module that declares one.
struct modver_file {
    struct module_attribute mattr;
    const char *version;
};

static ssize_t modver_show(struct module_attribute *mattr, struct module_dir_object *, char *buf)
{
    auto *f = container_of(mattr, struct modver_file, mattr);
    return scnprintf(buf, PAGE_SIZE, "%s\n", f->version);
}

static void __init version_sysfs_builtin(void)
{
    // Nothing is added when the version section's start is null.
    if (!__start___modver)
        return;
    for (const struct module_version_attribute *vattr = __start___modver; vattr < __stop___modver; vattr++) {
        struct module_dir_object *mk = locate_module_kobject(vattr->module_name);
        if (!mk)
            continue;
        auto *f = (struct modver_file *)kzalloc(sizeof(struct modver_file), GFP_KERNEL);
        int err = -ENOMEM;
        if (f) {
            f->mattr.attr.name = "version";
            f->mattr.attr.mode = 0444;
            f->mattr.show = modver_show;
            f->version = vattr->version;
            err = sysfs_create_file(&mk->kobj, &f->mattr.attr);
            if (err)
                kfree(f);
        }
        WARN_ON_ONCE(err);
        kobject_uevent(&mk->kobj, KOBJ_ADD);
        kobject_put(&mk->kobj);
    }
}

extern "C" int __init param_sysfs_init(void)
{
    // The set must exist before either pass, since both find or create their directories in it.
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    // Set before the passes run, so this is 1 while they build the built-in directories.
    module_sysfs_initialized = 1;
    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}
subsys_initcall(param_sysfs_init);
