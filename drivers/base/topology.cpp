// The "topology" directory of each CPU device.
#include <asm/cpu-info.h>
#include <karvo/bitmap.h>
#include <karvo/cpu_device.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/sprintf.h>

extern "C" {
// These are weak declarations, so in an image that defines neither array their addresses are null
// and the sibling files print only a newline.
extern struct cpumask cpu_sibling_map[NR_CPUS] __weak;
extern struct cpumask cpu_core_map[NR_CPUS] __weak;
}

namespace {

// A null table gives "\n". Otherwise the CPU's row is printed over nr_cpu_ids bits, as a hex mask
// when list is false and as a range list when it is true.
ssize_t print_mask(struct cpumask *maps, unsigned int cpu, bool list, char *buf)
{
    if (!maps)
        return sprintf(buf, "\n");
    return bitmap_print_to_pagebuf(list, buf, cpumask_bits(&maps[cpu]), (int)nr_cpu_ids);
}

ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    // The device's id is the CPU number, and it indexes cpu_data directly.
    return sprintf(buf, "%d\n", cpu_data[dev->id].package);
}

ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", cpu_data[dev->id].core);
}

ssize_t thread_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
    // Taking the address of the weak symbol tests whether the array was linked in.
    return print_mask(&cpu_sibling_map ? cpu_sibling_map : nullptr, dev->id, false, buf);
}

ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *, char *buf)
{
    return print_mask(&cpu_sibling_map ? cpu_sibling_map : nullptr, dev->id, true, buf);
}

ssize_t core_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
    return print_mask(&cpu_core_map ? cpu_core_map : nullptr, dev->id, false, buf);
}

ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *, char *buf)
{
    return print_mask(&cpu_core_map ? cpu_core_map : nullptr, dev->id, true, buf);
}

DEVICE_ATTR_RO(physical_package_id);
DEVICE_ATTR_RO(core_id);
DEVICE_ATTR_RO(thread_siblings);
DEVICE_ATTR_RO(thread_siblings_list);
DEVICE_ATTR_RO(core_siblings);
DEVICE_ATTR_RO(core_siblings_list);

// The null entry ends the list.
struct attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,      &dev_attr_thread_siblings.attr,
    &dev_attr_thread_siblings_list.attr, &dev_attr_core_siblings.attr, &dev_attr_core_siblings_list.attr,
    nullptr,
};

// Because the group has a name, its files appear in a "topology" subdirectory of each CPU device.
const struct attribute_group topology_attr_group = {
    .name = "topology",
    .attrs = default_attrs,
};

int topology_add_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

int topology_remove_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    sysfs_remove_group(&dev->kobj, &topology_attr_group);
    // Removal always reports success, so taking a CPU down cannot fail at this step.
    return 0;
}

int __init topology_sysfs_init(void)
{
    // The add and remove callbacks are paired with the prepare state, and the result of the setup
    // is returned as is.
    return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev,
                             topology_remove_dev);
}

// The architecture has no cache description, so the online step fails for
// the first CPU and the state is withdrawn again.
int init_cache_level(unsigned int)
{
    return -ENOENT;
}

int cacheinfo_cpu_online(unsigned int cpu)
{
    // This always fails, because init_cache_level always returns -ENOENT.
    return init_cache_level(cpu);
}

int cacheinfo_cpu_pre_down(unsigned int)
{
    // The online step never succeeds, so there is nothing to undo before a CPU goes down.
    return 0;
}

int __init cacheinfo_sysfs_init(void)
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "base/cacheinfo:online", cacheinfo_cpu_online,
                                cacheinfo_cpu_pre_down);
    // For the dynamic state, a positive return is the state number that was given out. It is
    // folded to 0, and only a negative error is passed on.
    return ret < 0 ? ret : 0;
}

} // namespace

device_initcall(topology_sysfs_init);
device_initcall(cacheinfo_sysfs_init);
