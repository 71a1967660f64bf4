// The device PM list: every registered device in the order system sleep
// visits it, parents before children, and the moves that device reordering
// makes on it.  The phase walks run over this list.
#include <karvo/device.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/pm.h>
#include <karvo/spinlock.h>

extern "C" {

LIST_HEAD(dpm_list);
LIST_HEAD(dpm_prepared_list);
LIST_HEAD(dpm_suspended_list);
LIST_HEAD(dpm_late_early_list);
LIST_HEAD(dpm_noirq_list);
DEFINE_MUTEX(dpm_list_mtx);

} // extern "C"

namespace {

bool pm_ops_is_empty(const struct dev_pm_ops *ops)
{
    if (!ops)
        return true;
    return !ops->prepare && !ops->suspend && !ops->suspend_late && !ops->suspend_noirq && !ops->resume_noirq &&
           !ops->resume_early && !ops->resume && !ops->complete;
}

} // namespace

extern "C" {

void device_pm_sleep_init(struct device *dev)
{
    dev->power.is_prepared = 0;
    dev->power.is_suspended = 0;
    dev->power.is_noirq_suspended = 0;
    dev->power.is_late_suspended = 0;
    init_completion(&dev->power.completion);
    // Nobody waits on a device that has not been through a phase yet.
    complete_all(&dev->power.completion);
    dev->power.wakeup = nullptr;
    INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_check_callbacks(struct device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    dev->power.no_pm_callbacks = (!dev->bus || pm_ops_is_empty(dev->bus->pm)) &&
                                 (!dev->class_ || pm_ops_is_empty(dev->class_->pm)) &&
                                 (!dev->type || pm_ops_is_empty(dev->type->pm)) &&
                                 (!dev->pm_domain || pm_ops_is_empty(&dev->pm_domain->ops)) &&
                                 (!dev->driver || pm_ops_is_empty(dev->driver->pm));
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void device_pm_add(struct device *dev)
{
    device_pm_check_callbacks(dev);
    mutex_lock(&dpm_list_mtx);
    if (dev->parent && dev->parent->power.is_prepared)
        dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
    list_add_tail(&dev->power.entry, &dpm_list);
    dev->power.in_dpm_list = 1;
    mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
    complete_all(&dev->power.completion);
    mutex_lock(&dpm_list_mtx);
    list_del_init(&dev->power.entry);
    dev->power.in_dpm_list = 0;
    mutex_unlock(&dpm_list_mtx);
    device_pm_check_callbacks(dev);
}

// Taken here and dropped in device_pm_unlock: the pair brackets a caller's list walk.
void device_pm_lock(void) __no_thread_safety_analysis
{
    mutex_lock(&dpm_list_mtx);
}

void device_pm_unlock(void) __no_thread_safety_analysis
{
    mutex_unlock(&dpm_list_mtx);
}

void device_pm_move_before(struct device *deva, struct device *devb)
{
    list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_after(struct device *deva, struct device *devb)
{
    list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_last(struct device *dev)
{
    list_move_tail(&dev->power.entry, &dpm_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
    if (!fn)
        return;
    mutex_lock(&dpm_list_mtx);
    for (struct list_head *pos = dpm_list.next; pos != &dpm_list; pos = pos->next)
        fn(container_of(pos, struct device, power.entry), data);
    mutex_unlock(&dpm_list_mtx);
}

} // extern "C"
