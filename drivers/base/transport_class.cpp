// Transport classes: the life of the companion class devices that
// attribute containers give to transported devices.
#include <karvo/attribute_container.h>
#include <karvo/device.h>
#include <karvo/sysfs.h>
#include <karvo/transport_class.h>

extern "C" {

// A transport class wraps a plain class_, so registering and unregistering it simply pass through
// to the class.
int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->class_); }

// Marks an anonymous class: it has no class devices to set up or remove.
static int anon_transport_dummy_function(struct transport_container *, struct device *, struct device *)
{
    return 0;
}

int anon_transport_class_register(struct anon_transport_class *atc)
{
    // The container is tied to the anonymous class's own class_ and marked as having no class
    // devices.
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    // The dummy hooks are set only after registration has succeeded. Their address is what the
    // remove and destroy steps compare against to recognize an anonymous class.
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
    // A failure to unregister is treated as a fatal kernel bug.
    if (unlikely(attribute_container_unregister(&atc->container)))
        BUG();
}

// Runs once for each container that matches the device. The class's setup hook is optional, its
// result is ignored, and this always returns 0.
static int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    if (tclass->setup)
        tclass->setup(tcont, dev, classdev);
    return 0;
}

// The device's path through the steps below is setup, add, configure, remove, destroy. Setup gives
// each matching container its class device; add registers it; remove deletes it; destroy drops the
// last reference.
void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

static int transport_add_class_device(struct attribute_container *cont, struct device *, struct device *classdev)
{
    int error = attribute_container_add_class_device(classdev);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    // The statistics group is created only when adding the class device succeeded, and whichever
    // error came first is returned.
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

void transport_add_device(struct device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

static int transport_configure(struct attribute_container *cont, struct device *dev, struct device *cdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    if (tclass->configure)
        tclass->configure(tcont, dev, cdev);
    return 0;
}

void transport_configure_device(struct device *dev) { attribute_container_device_trigger(dev, transport_configure); }

static int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    // Anonymous classes have no class devices, so for them the statistics group and the deletion
    // are skipped.
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

void transport_remove_device(struct device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

static void transport_destroy_classdev(struct attribute_container *cont, struct device *, struct device *classdev)
{
    struct transport_class *tclass = class_to_transport_class(cont->class_);
    // Anonymous classes hold no class device reference, so there is nothing to drop for them.
    if (tclass->remove != anon_transport_dummy_function)
        put_device(classdev);
}

void transport_destroy_device(struct device *dev)
{
    attribute_container_remove_device(dev, transport_destroy_classdev);
}
}
