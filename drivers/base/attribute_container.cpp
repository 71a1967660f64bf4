// Attribute containers: each registered container may give a device a
// companion class device of its own, carrying the container's attributes.
#include <karvo/attribute_container.h>
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/errno.h>
#include <karvo/mutex.h>
#include <karvo/slab.h>
#include <karvo/sysfs.h>

extern "C" {

// One companion class device of one container for one device.
struct internal_container {
    // Links this record into its container's containers klist, whose get and put hooks pin
    // classdev while the node is held.
    struct klist_node node;
    struct attribute_container *cont;
    // Embedded, so the class device's release frees the whole record.
    struct device classdev;
};

// The klist calls these when it takes and drops a node, so an iterator walking the list keeps the
// class device alive.
static void internal_container_klist_get(struct klist_node *n)
{
    struct internal_container *ic = container_of(n, struct internal_container, node);
    get_device(&ic->classdev);
}

static void internal_container_klist_put(struct klist_node *n)
{
    struct internal_container *ic = container_of(n, struct internal_container, node);
    put_device(&ic->classdev);
}

// Every registered container, in registration order; walked only under attribute_container_mutex.
static LIST_HEAD(attribute_container_list);
// Held across every walk, callbacks included.
static DEFINE_MUTEX(attribute_container_mutex);

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
    // Valid only for a class device embedded in an internal_container, as
    // attribute_container_add_device makes them.
    struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
    return ic->cont;
}

int attribute_container_register(struct attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    // Always succeeds. The klist is set up before the container is listed, since an add_device
    // running right after the unlock may use it at once.
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
    // Refuses with -EBUSY while any class device of the container remains on its klist. The
    // emptiness test and the unlinking share both the klist's spinlock and the global mutex.
    int retval = -EBUSY;
    mutex_lock(&attribute_container_mutex);
    spin_lock(&cont->containers.lock);
    if (list_empty(&cont->containers.list)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

static void attribute_container_release(struct device *classdev)
{
    struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
    // The parent is read before the record is freed, then its reference, taken when the class
    // device was made, is dropped.
    struct device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

void attribute_container_add_device(struct device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    // For each listed container that has class devices and matches dev, builds one class device
    // named after dev that holds a parent reference. When fn is given, fn must add it; otherwise
    // it is added with its attributes. The record joins the klist whatever the add returns, and an
    // allocation failure skips only that container.
    for (struct attribute_container *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (attribute_container_no_classdevs(cont))
            continue;
        if (!cont->match(cont, dev))
            continue;
        struct internal_container *ic = (struct internal_container *)kzalloc(sizeof(*ic), GFP_KERNEL);
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        // Set on the container's class each time, so class devices of that class end in
        // attribute_container_release.
        cont->class_->dev_release = attribute_container_release;
        int named = dev_set_name(&ic->classdev, "%s", dev_name(dev));
        (void)named; // a nameless class device fails at its add
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

// Walks the live records of one container's klist.
#define klist_for_each_ic(ic, iter, cont)                                                      \
    for (klist_iter_init(&(cont)->containers, iter); ({                                        \
             struct klist_node *__n = klist_next(iter);                                        \
             ic = __n ? container_of(__n, struct internal_container, node) : nullptr;          \
             ic != nullptr;                                                                     \
         });)

void attribute_container_remove_device(struct device *dev,
                                       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    for (struct attribute_container *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (attribute_container_no_classdevs(cont))
            continue;
        if (!cont->match(cont, dev))
            continue;
        struct internal_container *ic;
        struct klist_iter iter;
        klist_for_each_ic(ic, &iter, cont)
        {
            if (dev != ic->classdev.parent)
                continue;
            // Each matching class device leaves the klist before teardown. When fn is given, fn
            // does the teardown; otherwise the attributes are removed and the device is
            // unregistered.
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
        klist_iter_exit(&iter);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    for (struct attribute_container *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (!cont->match(cont, dev))
            continue;
        // Containers without class devices still get fn, with a null class device; the others get
        // one call per class device whose parent is dev.
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        struct internal_container *ic;
        struct klist_iter iter;
        klist_for_each_ic(ic, &iter, cont)
        {
            if (dev == ic->classdev.parent)
                fn(cont, dev, &ic->classdev);
        }
        klist_iter_exit(&iter);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
    mutex_lock(&attribute_container_mutex);
    for (struct attribute_container *cont : list_entries(&attribute_container_list, &attribute_container::node))
        if (cont->match(cont, dev))
            fn(cont, dev);
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (!cont->grp && !cont->attrs)
        return 0;
    // A container supplies either a group or a null-terminated attribute array, never both. If one
    // file fails, its error is returned and the files made before it stay.
    BUG_ON(cont->grp && cont->attrs);
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; cont->attrs[i]; i++) {
        int error = device_create_file(classdev, cont->attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
                                                 struct device *classdev)
{
    // Has the attribute_container_fn shape, so it can be passed as fn to add a class device the
    // default way.
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (!cont->grp && !cont->attrs)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; cont->attrs[i]; i++)
        device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
    // Attributes go before device_del, the reverse of attribute_container_add_class_device.
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
    // Returns the first class device of cont whose parent is dev, or nullptr. It takes no
    // reference of its own and does not lock attribute_container_mutex.
    struct device *cdev = nullptr;
    struct internal_container *ic;
    struct klist_iter iter;
    klist_for_each_ic(ic, &iter, cont)
    {
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}
}
