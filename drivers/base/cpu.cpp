// CPU devices on the "cpu" system subsystem, with the CPU masks in the
// subsystem's root directory.
#include <karvo/bitmap.h>
#include <karvo/cpu_device.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/panic.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>

#include "base.h"

extern "C" {
// Exposes each CPU as a device on the "cpu" bus and publishes read-only mask files in the bus
// root. register_cpu fills the device embedded in a struct cpu and records it in cpu_sys_devices
// by CPU number, which get_cpu_device and cpu_is_hotpluggable read back; unregister_cpu clears the
// slot. The root files come from cpu_root_attr_groups, which cpu_dev_init passes when it registers
// the bus. cpu_device_create makes separate heap devices that free themselves through
// device_create_release.
extern struct cpumask cpu_isolated_map __weak;
// Both symbols are weak: if nothing else defines one, its address is null, which
// print_cpus_offline and print_cpus_isolated test before reading it.
extern unsigned int total_cpus __weak;
}

namespace {

// One slot per logical CPU number, null until register_cpu succeeds for that number.
struct device *cpu_sys_devices[NR_CPUS];

// Reports no match for any driver, so this hook never pairs a driver with a CPU device.
int cpu_subsys_match(struct device *, struct device_driver *)
{
    return 0;
}

int cpu_subsys_online(struct device *dev)
{
    // The device id is the CPU number set by register_cpu.
    return cpu_up(dev->id);
}

int cpu_subsys_offline(struct device *dev)
{
    return cpu_down(dev->id);
}

// Pairs a sysfs attribute with the mask it prints; show_cpus_attr gets from the attribute back to
// the pair with container_of.
struct cpu_attr {
    struct device_attribute attr;
    const struct cpumask *const map;
};

ssize_t show_cpus_attr(struct device *, struct device_attribute *attr, char *buf)
{
    auto *ca = container_of(attr, struct cpu_attr, attr);
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(ca->map), (int)nr_cpu_ids);
}

// Mode 0444 makes the file readable by all and writable by none, and there is no store handler.
#define CPU_ATTR(name, map) { { { #name, 0444 }, show_cpus_attr, nullptr }, map }

struct cpu_attr cpu_attrs[] = {
    CPU_ATTR(online, cpu_online_mask),
    CPU_ATTR(possible, cpu_possible_mask),
    CPU_ATTR(present, cpu_present_mask),
};

ssize_t print_cpus_kernel_max(struct device *, struct device_attribute *, char *buf)
{
    // Highest CPU number the build allows, e.g. NR_CPUS 64 prints "63\n".
    return sprintf(buf, "%d\n", NR_CPUS - 1);
}

ssize_t print_cpus_offline(struct device *, struct device_attribute *, char *buf)
{
    int len = 0;
    struct cpumask offline;
    // Offline means possible but not online, limited to the first nr_cpu_ids bits.
    bitmap_andnot(cpumask_bits(&offline), cpumask_bits(cpu_possible_mask), cpumask_bits(cpu_online_mask),
                  nr_cpu_ids);
    len += bitmap_print_to_pagebuf(true, buf, cpumask_bits(&offline), (int)nr_cpu_ids);
    // The page printer ends with a newline: the extra numbers go before it.
    if (len > 0 && buf[len - 1] == '\n')
        len--;
    unsigned int total = &total_cpus ? total_cpus : 0;
    // Example: the mask prints "2-3\n", stripped to "2-3"; with nr_cpu_ids 8 and total_cpus 10,
    // CPUs 8 to 9 are appended as ",8-9" and the final newline gives "2-3,8-9\n"; with total 9
    // only ",8" is added.
    if (total && nr_cpu_ids < total) {
        // No comma when the mask part printed nothing.
        if (len)
            len += snprintf(&buf[len], PAGE_SIZE - (size_t)len, ",");
        if (nr_cpu_ids == total - 1)
            len += snprintf(&buf[len], PAGE_SIZE - (size_t)len, "%u", nr_cpu_ids);
        else
            len += snprintf(&buf[len], PAGE_SIZE - (size_t)len, "%u-%u", nr_cpu_ids, total - 1);
    }
    len += snprintf(&buf[len], PAGE_SIZE - (size_t)len, "\n");
    return len;
}

ssize_t print_cpus_isolated(struct device *, struct device_attribute *, char *buf)
{
    // Without a definition of the map the file holds only a newline.
    if (!&cpu_isolated_map)
        return sprintf(buf, "\n");
    return snprintf(buf, PAGE_SIZE - 2, "%*pbl\n", (int)nr_cpu_ids, cpumask_bits(&cpu_isolated_map));
}

struct device_attribute dev_attr_kernel_max = { { "kernel_max", 0444 }, print_cpus_kernel_max, nullptr };
struct device_attribute dev_attr_offline = { { "offline", 0444 }, print_cpus_offline, nullptr };
struct device_attribute dev_attr_isolated = { { "isolated", 0444 }, print_cpus_isolated, nullptr };

// The null entry ends the list; the three mask files come first.
struct attribute *cpu_root_attrs[] = {
    &cpu_attrs[0].attr.attr,
    &cpu_attrs[1].attr.attr,
    &cpu_attrs[2].attr.attr,
    &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr,
    &dev_attr_isolated.attr,
    nullptr,
};

const struct attribute_group cpu_root_attr_group = { .attrs = cpu_root_attrs };
const struct attribute_group *cpu_root_attr_groups[] = { &cpu_root_attr_group, nullptr };

void cpu_device_release(struct device *)
{
    // The CPU records are static.
}

void device_create_release(struct device *dev)
{
    // Pairs with the kzalloc in cpu_device_create.
    kfree(dev);
}

} // namespace

extern "C" {

struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

int register_cpu(struct cpu *cpu, int num)
{
    cpu->node_id = 0;
    // Clearing the whole device drops anything left from an earlier registration before the fields
    // below are set.
    memset(&cpu->dev, 0x00, sizeof(struct device));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    // A CPU not yet online at registration starts marked offline.
    cpu->dev.offline = !cpumask_test_cpu((unsigned int)num, cpu_online_mask);
    cpu->dev.of_node = nullptr;
    int error = device_register(&cpu->dev);
    // Only a registered device enters the table, so lookups never see one whose registration
    // failed.
    if (!error)
        cpu_sys_devices[num] = &cpu->dev;
    return error;
}

void unregister_cpu(struct cpu *cpu)
{
    int logical_cpu = (int)cpu->dev.id;
    device_unregister(&cpu->dev);
    cpu_sys_devices[logical_cpu] = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
    // Out-of-range or impossible numbers give null, as does a possible CPU that was never
    // registered.
    if (cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_possible_mask))
        return cpu_sys_devices[cpu];
    return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    // container_of is valid because every table entry is the dev inside a struct cpu, set by
    // register_cpu.
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev)
        return (struct device *)ERR_PTR(-ENOMEM);
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    if (!retval)
        retval = device_add(dev);
    // Failure after device_initialize ends in put_device, which drops the initial reference so
    // device_create_release frees dev; callers get an ERR_PTR, never null.
    if (retval) {
        put_device(dev);
        return (struct device *)ERR_PTR(retval);
    }
    return dev;
}

int __init cpu_dev_init(void)
{
    // Without the CPU bus the kernel stops.
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    return 0;
}

} // extern "C"
