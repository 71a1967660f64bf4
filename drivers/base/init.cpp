// Bringing the driver core up in process 1, before the init-call levels.
#include <karvo/container.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernfs.h>
#include <karvo/missing.h>
#include <karvo/sysfs.h>

#include "base.h"

extern "C" {
struct kobject *firmware_kobj;
int cpu_dev_init(void) __weak;
}

extern "C" {

int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

void __init driver_init(void)
{
    // The VFS's mount-table set-up makes the sysfs tree; in an image
    // without it the tree is made here, before the first kobject.
    if (!sysfs_root_kn) {
        kernfs_init();
        if (sysfs_init())
            return;
    }
    if (devtmpfs_init)
        devtmpfs_init();
    else
        call_missing("devtmpfs_init");
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    platform_bus_init();
    if (cpu_dev_init)
        cpu_dev_init();
    else
        call_missing("cpu_dev_init");
    container_dev_init();
}

} // extern "C"
