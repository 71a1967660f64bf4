/*
 * A link record ties one consumer device to one supplier device and is threaded onto two lists at
 * once through s_node and c_node. It carries a DL_STATE_ state and DL_FLAG_ bits, and
 * device_link_add creates it while device_link_del removes it.
 */
#pragma once
// Device links between a supplier and a consumer device.
#include <karvo/device.h>

enum device_link_state {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};

#define DL_FLAG_STATELESS (1u << 0)
#define DL_FLAG_AUTOREMOVE (1u << 1)
#define DL_FLAG_PM_RUNTIME (1u << 2)
#define DL_FLAG_RPM_ACTIVE (1u << 3)

struct device_link {
    struct device *supplier;
    struct list_head s_node;
    struct device *consumer;
    struct list_head c_node;
    enum device_link_state status;
    u32 flags;
};

__BEGIN_DECLS
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
void device_link_del(struct device_link *link);
__END_DECLS
