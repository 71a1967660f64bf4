// The "container" system subsystem.  Its devices go online and offline
// through the bus operations; taking one offline asks the device itself,
// when it has a say.
#include <karvo/container.h>
#include <karvo/init.h>
#include <karvo/printk.h>

namespace {

int trivial_online(struct device *)
{
    return 0;
}

int container_offline(struct device *dev)
{
    struct container_dev *cdev = to_container_dev(dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

extern "C" {

struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

int __init container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
    return ret;
}

} // extern "C"
