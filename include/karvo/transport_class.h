/*
 * A transport_class wraps a device class with setup, configure and remove callbacks, and a
 * transport_container wraps an attribute_container with an optional statistics group. The inline
 * casts recover either outer record from its embedded member. The register helpers run the
 * per-device stages in a fixed order: setup then add, and remove then destroy.
 */
#pragma once
// Transport classes: attribute containers whose class devices follow a
// transported device through set-up, addition, configuration and removal.
#include <karvo/attribute_container.h>
#include <karvo/bug.h>
#include <karvo/container_of.h>
#include <karvo/device.h>

struct transport_container;

struct transport_class {
    struct class_ class_;
    int (*setup)(struct transport_container *tc, struct device *dev, struct device *cdev);
    int (*configure)(struct transport_container *tc, struct device *dev, struct device *cdev);
    int (*remove)(struct transport_container *tc, struct device *dev, struct device *cdev);
};

struct transport_container {
    struct attribute_container ac;
    const struct attribute_group *statistics;
};

struct anon_transport_class {
    struct transport_class tclass;
    struct attribute_container container;
};

// Valid only for the ac member of a transport_container, since container_of steps back by that
// member's offset.
static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *x)
{
    return container_of(x, struct transport_container, ac);
}

static inline struct transport_class *class_to_transport_class(struct class_ *x)
{
    return container_of(x, struct transport_class, class_);
}

__BEGIN_DECLS
[[nodiscard]] int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
__END_DECLS

static inline int transport_register_device(struct device *dev)
{
    // Setup must come before add. The result is always 0, as neither stage returns a status.
    transport_setup_device(dev);
    transport_add_device(dev);
    return 0;
}

static inline void transport_unregister_device(struct device *dev)
{
    // Removal precedes destruction, the reverse of registration.
    transport_remove_device(dev);
    transport_destroy_device(dev);
}

static inline int transport_container_register(struct transport_container *tc)
{
    return attribute_container_register(&tc->ac);
}

static inline void transport_container_unregister(struct transport_container *tc)
{
    // Any nonzero result from the container's unregister stops the kernel through BUG() instead of
    // reaching the caller.
    if (unlikely(attribute_container_unregister(&tc->ac)))
        BUG();
}
