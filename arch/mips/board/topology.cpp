// The CPU devices of the present CPUs.
#include <karvo/cpu_device.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/printk.h>

namespace {

// Registers a hotpluggable CPU device for each present CPU below nr_cpu_ids at subsystem init. A
// failed registration is only logged, and the function still returns 0.
struct cpu cpu_devices[NR_CPUS];

} // namespace

extern "C" int __init topology_init(void)
{
    unsigned int i;
    for_each_present_cpu(i) {
        if (i >= nr_cpu_ids)
            break;
        struct cpu *c = &cpu_devices[i];
        c->hotpluggable = 1;
        int ret = register_cpu(c, (int)i);
        if (ret)
            pr_warn("topology_init: register_cpu %d failed (%d)\n", i, ret);
    }
    return 0;
}

subsys_initcall(topology_init);
