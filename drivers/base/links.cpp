// Device links: a consumer probes only once its suppliers are bound, and
// a supplier unbinds only after its consumers.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/slab.h>

#include <karvo/pm.h>

#include "base.h"
#include <karvo/device_link.h>

namespace {

// Guards both link lists of every device and all link and device status fields changed in this
// file.
DEFINE_MUTEX(device_links_lock);

// Drops the two device references that device_link_add took.
void device_link_free(struct device_link *link)
{
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// The caller must hold device_links_lock. The link is unhooked from both lists and then freed.
void __device_link_del(struct device_link *link)
{
    list_del(&link->s_node);
    list_del(&link->c_node);
    device_link_free(link);
}

} // namespace

extern "C" {

// Returns nullptr for missing or equal ends, an unregistered supplier, or a failed allocation.
// When a link between the two already exists, it is returned with its flags unchanged.
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
    if (!consumer || !supplier || consumer == supplier)
        return nullptr;
    // A supplier that is not registered (or already going) cannot be
    // depended on.  The PM lock is not held across the device lock below:
    // probing takes the two in the other order.
    device_pm_lock();
    bool listed = supplier->power.in_dpm_list;
    device_pm_unlock();
    if (!listed)
        return nullptr;
    // Lock order: device_links_lock first, then the consumer's device lock.
    mutex_lock(&device_links_lock);
    device_lock(consumer);
    struct device_link *link = nullptr;
    for (struct device_link *l : list_entries(&supplier->links.consumers, &device_link::s_node))
        if (l->consumer == consumer) {
            link = l;
            goto out;
        }
    link = (struct device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link)
        goto out;
    get_device(supplier);
    link->supplier = supplier;
    INIT_LIST_HEAD(&link->s_node);
    get_device(consumer);
    link->consumer = consumer;
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    // The state follows what the two ends are doing now.
    switch (supplier->links.status) {
    case DL_DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
        case DL_DEV_PROBING:
            link->status = DL_STATE_CONSUMER_PROBE;
            break;
        case DL_DEV_DRIVER_BOUND:
            link->status = DL_STATE_ACTIVE;
            break;
        default:
            link->status = DL_STATE_AVAILABLE;
            break;
        }
        break;
    case DL_DEV_UNBINDING:
        link->status = DL_STATE_SUPPLIER_UNBIND;
        break;
    default:
        link->status = DL_STATE_DORMANT;
        break;
    }
    list_add_tail(&link->s_node, &supplier->links.consumers);
    list_add_tail(&link->c_node, &consumer->links.suppliers);
out:
    device_unlock(consumer);
    mutex_unlock(&device_links_lock);
    return link;
}

void device_link_del(struct device_link *link)
{
    mutex_lock(&device_links_lock);
    __device_link_del(link);
    mutex_unlock(&device_links_lock);
}

// Every supplier link must be AVAILABLE. Links before the first one that is not are moved to
// CONSUMER_PROBE, and the call returns -EPROBE_DEFER.
int device_links_check_suppliers(struct device *dev)
{
    int ret = 0;
    mutex_lock(&device_links_lock);
    for (struct device_link *link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        if (link->status != DL_STATE_AVAILABLE) {
            ret = -EPROBE_DEFER;
            break;
        }
        link->status = DL_STATE_CONSUMER_PROBE;
    }
    // A refused consumer stays in probing state: its links keep it there
    // until it is tried again.
    dev->links.status = DL_DEV_PROBING;
    mutex_unlock(&device_links_lock);
    return ret;
}

// Seen as a supplier, the device's consumer links become AVAILABLE. Seen as a consumer, its
// supplier links go from CONSUMER_PROBE to ACTIVE.
void device_links_driver_bound(struct device *dev)
{
    mutex_lock(&device_links_lock);
    for (struct device_link *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        WARN_ON(link->status != DL_STATE_DORMANT);
        link->status = DL_STATE_AVAILABLE;
    }
    for (struct device_link *link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
        link->status = DL_STATE_ACTIVE;
    }
    dev->links.status = DL_DEV_DRIVER_BOUND;
    mutex_unlock(&device_links_lock);
}

// After a failed probe or an unbind, the consumer's links that were probing or active return to
// AVAILABLE, so the suppliers may unbind.
void device_links_no_driver(struct device *dev)
{
    mutex_lock(&device_links_lock);
    for (struct device_link *link : list_entries(&dev->links.suppliers, &device_link::c_node))
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            link->status = DL_STATE_AVAILABLE;
    dev->links.status = DL_DEV_NO_DRIVER;
    mutex_unlock(&device_links_lock);
}

// The supplier has finished unbinding, so its consumer links go from SUPPLIER_UNBIND to DORMANT.
void device_links_driver_cleanup(struct device *dev)
{
    mutex_lock(&device_links_lock);
    for (struct device_link *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
        link->status = DL_STATE_DORMANT;
    }
    dev->links.status = DL_DEV_NO_DRIVER;
    mutex_unlock(&device_links_lock);
}

// Returns true when any consumer is probing or bound. Links checked before that consumer have
// already been moved to SUPPLIER_UNBIND.
bool device_links_busy(struct device *dev)
{
    bool ret = false;
    mutex_lock(&device_links_lock);
    for (struct device_link *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            ret = true;
            break;
        }
        link->status = DL_STATE_SUPPLIER_UNBIND;
    }
    dev->links.status = DL_DEV_UNBINDING;
    mutex_unlock(&device_links_lock);
    return ret;
}

// The lock is dropped to unbind each consumer, so the scan starts again each time. Links already
// in SUPPLIER_UNBIND are skipped, so each consumer is handled once. The reference keeps the
// consumer alive while it is unbound.
void device_links_unbind_consumers(struct device *dev)
{
    for (;;) {
        struct device *consumer = nullptr;
        mutex_lock(&device_links_lock);
        for (struct device_link *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
            if (link->status == DL_STATE_SUPPLIER_UNBIND)
                continue;
            enum device_link_state status = link->status;
            link->status = DL_STATE_SUPPLIER_UNBIND;
            if (status != DL_STATE_NONE && status != DL_STATE_AVAILABLE && status != DL_STATE_DORMANT) {
                consumer = get_device(link->consumer);
                break;
            }
        }
        mutex_unlock(&device_links_lock);
        if (!consumer)
            return;
        device_release_driver_internal(consumer, nullptr, consumer->parent);
        put_device(consumer);
    }
}

void device_links_purge(struct device *dev)
{
    mutex_lock(&device_links_lock);
    // The device is going: every link it has goes with it.
    for (struct device_link *link : list_entries_safe(&dev->links.suppliers, &device_link::c_node)) {
        WARN_ON(link->status == DL_STATE_ACTIVE);
        __device_link_del(link);
    }
    for (struct device_link *link : list_entries_safe(&dev->links.consumers, &device_link::s_node)) {
        WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
        __device_link_del(link);
    }
    mutex_unlock(&device_links_lock);
}

} // extern "C"
