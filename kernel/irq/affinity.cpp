// Spreading a device's interrupt vectors over the online CPUs, hardware
// siblings kept together.  The system has one memory node holding every CPU.
#include <karvo/cpu.h>
#include <karvo/cpumask.h>
#include <karvo/interrupt.h>
#include <karvo/slab.h>
#include "internals.h"

extern "C" {

// The architecture's sibling sets; without them each CPU stands alone.
extern struct cpumask cpu_sibling_map[NR_CPUS] __weak;

static const struct cpumask *sibling_mask(unsigned int cpu, struct cpumask *alone)
{
    if (&cpu_sibling_map[0])
        return &cpu_sibling_map[cpu];
    cpumask_clear(alone);
    __cpumask_set_cpu((int)cpu, alone);
    return alone;
}

// Moves up to cpus_per_vec CPUs from nmsk into irqmsk, each lowest CPU
// followed by its siblings still free.
static void irq_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk, int cpus_per_vec)
{
    struct cpumask alone;
    while (cpus_per_vec > 0) {
        int cpu = cpumask_first(nmsk);
        if (cpu >= (int)nr_cpu_ids)
            return;
        cpumask_clear_cpu(cpu, nmsk);
        cpumask_set_cpu(cpu, irqmsk);
        cpus_per_vec--;
        const struct cpumask *sib = sibling_mask((unsigned int)cpu, &alone);
        for (int s = cpumask_first(sib); s < (int)nr_cpu_ids && cpus_per_vec > 0; s = cpumask_next(s, sib)) {
            if (!cpumask_test_cpu(s, nmsk))
                continue;
            cpumask_clear_cpu(s, nmsk);
            cpumask_set_cpu(s, irqmsk);
            cpus_per_vec--;
        }
    }
}

static void hotplug_off(void)
{
    if (get_online_cpus)
        get_online_cpus();
}

static void hotplug_on(void)
{
    if (put_online_cpus)
        put_online_cpus();
}

struct cpumask *irq_create_affinity_masks(int nvecs, const struct irq_affinity *affd)
{
    if (nvecs <= 0 || nvecs >= (1 << 30))
        return nullptr;
    int spread = nvecs - affd->pre_vectors - affd->post_vectors;
    int last = affd->pre_vectors + spread;
    struct cpumask *masks = (struct cpumask *)kcalloc((size_t)nvecs, sizeof(*masks), GFP_KERNEL);
    if (!masks)
        return nullptr;
    int cur;
    for (cur = 0; cur < affd->pre_vectors; cur++)
        cpumask_copy(&masks[cur], &irq_default_affinity);
    hotplug_off();
    int online = (int)cpumask_weight(cpu_online_mask);
    int nodes = online ? 1 : 0;
    if (!nodes) {
        // Nothing to spread over.
    } else if (spread <= nodes) {
        cpumask_copy(&masks[cur], cpu_online_mask);
        cur++;
    } else {
        struct cpumask nmsk;
        cpumask_copy(&nmsk, cpu_online_mask);
        int per = online / spread;
        for (; cur < last; cur++)
            irq_spread_init_one(&masks[cur], &nmsk, per);
    }
    hotplug_on();
    for (; cur < nvecs; cur++)
        cpumask_copy(&masks[cur], &irq_default_affinity);
    return masks;
}

int irq_calc_affinity_vectors(int maxvec, const struct irq_affinity *affd)
{
    int resv = affd->pre_vectors + affd->post_vectors;
    hotplug_off();
    int n = (int)cpumask_weight(cpu_online_mask);
    hotplug_on();
    int vecs = maxvec - resv;
    return (n < vecs ? n : vecs) + resv;
}

} // extern "C"
