#pragma once
// CPU affinity reverse map: for each CPU, the nearest of a set of objects
// (typically a multi-queue device's interrupt vectors), kept current from
// interrupt-affinity notifications.  Lookups are a single table read.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/gfp.h>
#include <karvo/interrupt.h>
#include <karvo/kref.h>
#include <karvo/types.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap_near {
    u16 index; // the nearest object's slot
    u16 dist;  // 0 in its affinity, 1 thread sibling, 2 core sibling, 3 online, 0xffff unknown
};

struct cpu_rmap {
    struct kref refcount;
    u16 size;
    u16 used;
    void **objects; // behind near[], in the same allocation
    struct cpu_rmap_near near[];
};

__BEGIN_DECLS
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *object);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
__END_DECLS

static inline u16 cpu_rmap_lookup_index(const struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(const struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->objects[rmap->near[cpu].index];
}

static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
    return alloc_cpu_rmap(size, GFP_KERNEL);
}
