/*
 * Declares the container record and the calls that hand a device, or a container's class device,
 * to caller callbacks. A container joins a list through node and keeps its class devices on the
 * containers klist. The classdev forms of the callback get the container, the device and its class
 * device. attribute_container_trigger's callback gets only the first two. The inline helpers read
 * and set one flag bit in flags.
 */
#pragma once
// Attribute containers: a companion class device, with attributes of its
// own, for every device a container's match accepts.  Transport classes are
// built on them.
#include <karvo/compiler.h>
#include <karvo/device.h>
#include <karvo/klist.h>
#include <karvo/list.h>

struct attribute_container {
    struct list_head node;
    struct klist containers;
    struct class_ *class_;
    const struct attribute_group *grp;
    struct device_attribute **attrs;
    // Called with a device to decide whether this container applies to it.
    int (*match)(struct attribute_container *cont, struct device *dev);
// Bit 0 of flags, so the test below yields exactly 0 or 1.
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01
    unsigned long flags;
};

// Returns the masked bit itself, 1 or 0, as an int rather than a bool.
static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
    return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

// A plain read-modify-write of flags: callers that change flags from several threads must
// serialise the change themselves.
static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
    atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

typedef int (*attribute_container_fn)(struct attribute_container *cont, struct device *dev,
                                      struct device *classdev);

__BEGIN_DECLS
int attribute_container_register(struct attribute_container *cont);
// Marked nodiscard, so every caller has to look at the result code.
[[nodiscard]] int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev, attribute_container_fn fn);
void attribute_container_remove_device(struct device *dev,
                                       void (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn);
// Unlike the other walkers, its callback gets no class device, only the container and the device.
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
                                                 struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
__END_DECLS
