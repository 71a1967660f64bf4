// Kobjects and ksets: naming, adding to sysfs, the release at the last
// reference, rename and move, and the namespace-type registry.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kobject.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

namespace {

// Guards every read and write of kobj_ns_ops_tbl.
DEFINE_SPINLOCK(kobj_ns_type_lock);
// One slot per namespace type; kobj_ns_type_register fills only the network slot.
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Creates one file per entry of the null-terminated default_attrs array and stops at the first
// error. Files already made are not removed here; create_dir removes the whole directory instead.
int populate_dir(struct kobject *kobj)
{
    const struct kobj_type *t = get_ktype(kobj);
    if (!t || !t->default_attrs)
        return 0;
    for (int i = 0; t->default_attrs[i]; i++) {
        int error = sysfs_create_file(kobj, t->default_attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int create_dir(struct kobject *kobj)
{
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    error = populate_dir(kobj);
    if (error) {
        // Removing the directory also takes away any files populate_dir managed to create.
        sysfs_remove_dir(kobj);
        return error;
    }
    // The directory node lives until the kobject goes, even when an
    // ancestor's directory is removed first.
    kernfs_get(kobj->sd);

    // When the kobject's type says its children are namespaced, the directory is flagged so its
    // entries are separated by namespace.
    const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
    if (ops) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
        BUG_ON(ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        struct kernfs_node *kn = kobj->sd;
        // The check expects a plain directory that does not yet have children.
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR || !RB_EMPTY_ROOT(&kn->dir.children));
        kn->flags |= KERNFS_NS;
    }
    return 0;
}

// Counts 1 for the terminating null, plus each name and its leading slash. For example, "cpu"
// under "devices" gives 1 + 8 + 4 = 13, for "/devices/cpu". A nameless kobject anywhere in the
// chain gives 0.
int get_kobj_path_length(struct kobject *kobj)
{
    int length = 1;
    struct kobject *parent = kobj;
    do {
        if (!kobject_name(parent))
            return 0;
        length += (int)strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

void fill_kobj_path(struct kobject *kobj, char *path, int length)
{
    // The buffer is filled backwards from the end, skipping the last byte; kzalloc already made it
    // the terminator. For length 13, "cpu" lands at 9..11 with '/' at 8, and "devices" at 1..7
    // with '/' at 0.
    --length;
    for (struct kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = (int)strlen(kobject_name(parent));
        length -= cur;
        memcpy(path + length, kobject_name(parent), (size_t)cur);
        *(path + --length) = '/';
    }
}

void kobj_kset_join(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    // Membership holds a kset reference; kobj_kset_leave drops it after unlinking.
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    kset_put(kobj->kset);
}

// The count of 1 is the creator's reference. A null kobject is ignored.
void kobject_init_internal(struct kobject *kobj)
{
    if (!kobj)
        return;
    atomic_set(&kobj->kref.refcount, 1);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    // The parent reference is held while the kobject is in sysfs; kobject_del drops it.
    struct kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        // With no parent given, the kset's own kobject becomes the parent.
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int error = create_dir(kobj);
    if (error) {
        // Undoes the join and the parent reference, and clears the parent, so a failed add leaves
        // the kobject unattached.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            WARN(1,
                 "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                 "directory.\n",
                 "kobject_add_internal", kobject_name(kobj));
        else
            WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
                 parent ? kobject_name(parent) : "'none'");
    } else {
        kobj->state_in_sysfs = 1;
    }
    return error;
}

__printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        pr_err("kobject: can not set name properly!\n");
        return retval;
    }
    // A null parent here may still be replaced by the kset's kobject in kobject_add_internal.
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// Runs when the last reference is dropped by kobject_put.
void kobject_cleanup(struct kobject *kobj)
{
    const struct kobj_type *t = get_ktype(kobj);
    // The name is saved first because release may free the kobject itself, as dynamic_kobj_release
    // does.
    const char *name = kobj->name;
    // A remove event is sent only to match an add event that went out and was not yet undone.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);
    if (kobj->state_in_sysfs)
        kobject_del(kobj);
    if (t && t->release)
        t->release(kobj);
    kfree_const(name);
}

// Release for kobjects made by kobject_create: the kzalloc'd kobject itself is freed.
void dynamic_kobj_release(struct kobject *kobj)
{
    kfree(kobj);
}

const struct kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

// The kobject is embedded in a kset, so the containing kset is freed.
void kset_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct kset, kobj));
}

const struct kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    // The attribute is embedded in a kobj_attribute. A missing callback gives -EIO.
    auto *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

} // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

// Returns null unless the parent's child-namespace ops have a type other than NONE and the ktype
// supplies namespace_.
const void *kobject_namespace(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

// Returns a kzalloc'd path that the caller frees with kfree. It returns null when a kobject in the
// chain has no name or the allocation fails.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
    int len = get_kobj_path_length(kobj);
    if (len == 0)
        return nullptr;
    char *path = (char *)kzalloc((size_t)len, gfp_mask);
    if (!path)
        return nullptr;
    fill_kobj_path(kobj, path, len);
    return path;
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
    // A null format keeps an existing name.
    if (kobj->name && !fmt)
        return 0;
    // The result may be a constant rather than a copy, which is why it is released with
    // kfree_const.
    const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one directory of sysfs: no slash in it.
    if (strchr(s, '/')) {
        // Replacing characters needs a writable copy, since s may be a constant. For example,
        // "a/b" becomes "a!b".
        char *t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *p = t; (p = strchr(p, '/'));)
            *p = '!';
        s = t;
    }
    // The old name is freed only once the new one is ready, so any failure above keeps the old
    // name.
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    // Re-initializing warns but continues, which resets the reference count to 1.
    if (kobj->state_initialized) {
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    pr_err("kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

// On failure, the reference from kobject_init remains; kobject_create_and_add drops it with
// kobject_put.
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
    int error = 0;
    const char *devpath = nullptr;
    const char *dup_name = nullptr, *name;
    char *devpath_string = nullptr;
    char *envp[2];

    // Holds a reference so the kobject cannot be released during the rename.
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    // A kobject without a parent cannot be renamed here.
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    // The old path is captured before the rename, for the DEVPATH_OLD variable of the move event.
    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    // The copy is made before sysfs changes, so a failed allocation leaves everything as it was.
    name = dup_name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }
    // If this fails, `out` frees the new copy, which is still in dup_name.
    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;
    // Install the new name; the old one goes.
    dup_name = kobj->name;
    // dup_name now holds the old name, so `out` frees the old name instead.
    kobj->name = name;
    envp[0] = devpath_string;
    envp[1] = nullptr;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kfree_const(dup_name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
    int error;
    struct kobject *old_parent;
    const char *devpath = nullptr;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    // Takes a reference on the new parent; without one, the kset's kobject is used.
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    old_parent = kobj->parent;
    // The new parent's reference passes to kobj->parent. Nulling new_parent keeps `out` from
    // dropping it, and the old parent's reference is released.
    kobj->parent = new_parent;
    new_parent = nullptr;
    kobject_put(old_parent);
    envp[0] = devpath_string;
    envp[1] = nullptr;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    // On failure, this drops the reference taken on the new parent.
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

void kobject_del(struct kobject *kobj)
{
    if (!kobj)
        return;
    // sd is saved because the directory removal may change it. The put drops the reference taken
    // in create_dir.
    struct kernfs_node *sd = kobj->sd;
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    // Drops the parent reference taken in kobject_add_internal.
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
    // A null kobject passes through unchanged.
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        // A count that was 0 means the kobject had already been released.
        WARN_ON_ONCE(atomic_inc_return(&kobj->kref.refcount) == 1);
    }
    return kobj;
}

void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized)
        WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
             kobject_name(kobj), kobj);
    if (atomic_dec_and_test(&kobj->kref.refcount))
        kobject_cleanup(kobj);
}

// Zeroed memory leaves state_initialized 0, so kobject_init does not warn.
struct kobject *kobject_create(void)
{
    auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    struct kobject *kobj = kobject_create();
    if (!kobj)
        return nullptr;
    // The name is passed as a "%s" argument, so any '%' in it is not parsed as a conversion;
    // kvasprintf_const then takes its "%s" path.
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
        // Dropping the only reference frees the kobject through dynamic_kobj_release.
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

void kset_init(struct kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
    if (!k)
        return -EINVAL;
    // kset_init resets the embedded kobject's count to 1, so the kset must not be referenced
    // before it is registered.
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    // The add event goes out only after the kobject is in sysfs.
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

// kobject_del takes the kset out of sysfs; the put then drops the initial reference.
void kset_unregister(struct kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

// Returns the first member with that name, holding a new reference that the caller drops with
// kobject_put.
struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
    struct kobject *ret = nullptr;
    spin_lock(&kset->list_lock);
    for (struct kobject *k : list_entries(&kset->list, &kobject::entry)) {
        if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
            // A member on its way out is not found.
            int v = atomic_read(&k->kref.refcount);
            while (v > 0) {
                int old = atomic_cmpxchg(&k->kref.refcount, v, v + 1);
                if (old == v) {
                    ret = k;
                    break;
                }
                v = old;
            }
            // The search ends at the first name match, even if that member could not be taken.
            break;
        }
    }
    spin_unlock(&kset->list_lock);
    return ret;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj)
{
    auto *kset = (struct kset *)kzalloc(sizeof(struct kset), GFP_KERNEL);
    if (!kset)
        return nullptr;
    if (kobject_set_name(&kset->kobj, "%s", name)) {
        kfree(kset);
        return nullptr;
    }
    kset->uevent_ops = uevent_ops;
    kset->kobj.parent = parent_kobj;
    kset->kobj.ktype = &kset_ktype;
    // The kset itself is not a member of any kset.
    kset->kobj.kset = nullptr;
    // On failure, the name and the kset are freed directly rather than through a put.
    if (kset_register(kset)) {
        kfree_const(kset->kobj.name);
        kfree(kset);
        return nullptr;
    }
    return kset;
}

// Only the network type is accepted, and registering it twice gives -EBUSY.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
    enum kobj_ns_type type = ops->type;
    int error;
    spin_lock(&kobj_ns_type_lock);
    error = -EINVAL;
    if (type != KOBJ_NS_TYPE_NET)
        goto out;
    error = -EBUSY;
    if (kobj_ns_ops_tbl[type])
        goto out;
    error = 0;
    kobj_ns_ops_tbl[type] = ops;
out:
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    int registered = 0;
    spin_lock(&kobj_ns_type_lock);
    if (type == KOBJ_NS_TYPE_NET)
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

// The parent's type decides which namespace ops apply to its children.
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// A kobject's own namespace ops are its parent's child ops.
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
    return kobj_child_ns_ops(kobj->parent);
}

namespace {
// Out-of-range types give null instead of an index outside the table.
const struct kobj_ns_type_operations *registered_ops(enum kobj_ns_type type)
{
    if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
        return kobj_ns_ops_tbl[type];
    return nullptr;
}
} // namespace

// With no ops registered, mounting is allowed.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    bool may_mount = true;
    spin_lock(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = registered_ops(type);
    if (ops)
        may_mount = ops->current_may_mount();
    spin_unlock(&kobj_ns_type_lock);
    return may_mount;
}

// The callback runs with kobj_ns_type_lock held, so it must not sleep.
void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = registered_ops(type);
    if (ops)
        ns = ops->grab_current_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Null when no ops are registered or they have no netlink_ns callback.
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = registered_ops(type);
    if (ops && ops->netlink_ns)
        ns = ops->netlink_ns(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Null when no ops are registered or they have no initial_ns callback.
const void *kobj_ns_initial(enum kobj_ns_type type)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = registered_ops(type);
    if (ops && ops->initial_ns)
        ns = ops->initial_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Does nothing when no ops are registered or they have no drop_ns callback.
void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    spin_lock(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = registered_ops(type);
    if (ops && ops->drop_ns)
        ops->drop_ns(ns);
    spin_unlock(&kobj_ns_type_lock);
}

} // extern "C"
