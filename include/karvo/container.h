#pragma once
// The "container" system subsystem: devices that group other hardware and
// that user space can take offline as a whole.
#include <karvo/device.h>

extern "C" {

struct container_dev {
    struct device dev;
    int (*offline)(struct container_dev *cdev);
};

extern struct bus_type container_subsys;

int container_dev_init(void);

} // extern "C"

static inline struct container_dev *to_container_dev(struct device *dev)
{
    return container_of(dev, struct container_dev, dev);
}
