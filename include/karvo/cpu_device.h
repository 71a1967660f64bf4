/*
 * CPU devices pair a generic device, held by value, with a node id and a hot-plug flag; the
 * declared calls register and unregister them and map a CPU number to its device.
 */
#pragma once
// CPU devices: /sys/devices/system/cpu/cpu<N>.
#include <karvo/device.h>

struct cpu {
    int node_id;
    int hotpluggable;
    struct device dev;
};

extern "C" struct bus_type cpu_subsys;

__BEGIN_DECLS
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...) __printf(4, 5);
int cpu_dev_init(void);
int topology_init(void);
__END_DECLS
