/*
 * Tables of optional callbacks, one per power-management phase, and a PM domain record that wraps
 * such a table with its own hooks. The device PM list functions are declared with C linkage.
 */
#pragma once
// Power-management callback tables that buses, classes, device types, PM
// domains and drivers supply, and the device PM list's operations.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct device;

extern "C" {

// Suspend/resume, freeze/thaw and poweroff/restore each come in three variants: plain, late/early
// and noirq. The runtime callbacks are a separate set.
struct dev_pm_ops {
    int (*prepare)(struct device *dev);
    void (*complete)(struct device *dev);
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
    int (*suspend_late)(struct device *dev);
    int (*resume_early)(struct device *dev);
    int (*freeze_late)(struct device *dev);
    int (*thaw_early)(struct device *dev);
    int (*poweroff_late)(struct device *dev);
    int (*restore_early)(struct device *dev);
    int (*suspend_noirq)(struct device *dev);
    int (*resume_noirq)(struct device *dev);
    int (*freeze_noirq)(struct device *dev);
    int (*thaw_noirq)(struct device *dev);
    int (*poweroff_noirq)(struct device *dev);
    int (*restore_noirq)(struct device *dev);
    int (*runtime_suspend)(struct device *dev);
    int (*runtime_resume)(struct device *dev);
    int (*runtime_idle)(struct device *dev);
};

// A PM domain's table comes first, so that a domain is reached as a table.
struct dev_pm_domain {
    // Kept as the first member; moving it breaks any code that reaches a domain as a table.
    struct dev_pm_ops ops;
    void (*detach)(struct device *dev, bool power_off);
    int (*activate)(struct device *dev);
    void (*sync)(struct device *dev);
    void (*dismiss)(struct device *dev);
};

void device_pm_sleep_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_check_callbacks(struct device *dev);
// Lock and unlock come in pairs around changes to the device PM list.
void device_pm_lock(void);
void device_pm_unlock(void);
// Reorders the list so that deva sits just before devb; move_after places it just after.
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));

} // extern "C"
