// CPU affinity reverse map.  Updates come serialised from the interrupt
// layer's notification work; readers index the table without locks and may
// see a stale entry.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/cpu_rmap.h>
#include <karvo/cpumask.h>
#include <karvo/interrupt.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/stddef.h>

namespace {

// The glue between one interrupt's affinity notifier and its slot.
struct irq_glue {
    struct irq_affinity_notify notify;
    struct cpu_rmap *rmap;
    u16 index;
};

// The QMIPS core runs both CPUs as hardware threads: every CPU is a thread
// sibling, and so a core sibling, of every other.
const struct cpumask *rmap_thread_siblings(unsigned int)
{
    return cpu_possible_mask;
}

const struct cpumask *rmap_core_siblings(unsigned int)
{
    return cpu_possible_mask;
}

void cpu_rmap_release(struct kref *ref)
{
    kfree(container_of(ref, struct cpu_rmap, refcount));
}

// A get from 0 revives a map whose release may already run.
void cpu_rmap_get(struct cpu_rmap *rmap)
{
    WARN_ON_ONCE(atomic_inc_return(&rmap->refcount.refcount) < 2);
}

// Takes the first neighbour's object at distance d or less, when that is
// nearer than what the CPU knows.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask, u16 dist)
{
    unsigned int neigh;

    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
            rmap->near[cpu].index = rmap->near[neigh].index;
            rmap->near[cpu].dist = dist;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
    struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
    int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        printk(KERN_WARNING "irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
    struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);

    // The slot no longer has a glue behind it.
    glue->rmap->objects[glue->index] = nullptr;
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}


struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    if (size > 0xffff)
        return nullptr;

    size_t obj_offset = sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(struct cpu_rmap_near);
    obj_offset = (obj_offset + sizeof(void *) - 1) & ~(sizeof(void *) - 1);

    struct cpu_rmap *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
    if (!rmap)
        return nullptr;

    kref_init(&rmap->refcount);
    rmap->objects = (void **)((char *)rmap + obj_offset);

    // Some object for every CPU, also one that comes online later, at a
    // distance any real information beats.
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = size ? (u16)(cpu % size) : 0;
        rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
    }
    rmap->size = (u16)size;
    return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
    return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *object)
{
    u16 index;

    BUG_ON(rmap->used >= rmap->size);
    index = rmap->used++;
    rmap->objects[index] = object;
    return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
    struct cpumask update_mask;
    unsigned int cpu;

    cpumask_clear(&update_mask);

    // The CPUs for which this object was the nearest known lose it.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, &update_mask);
        }
    }

    // One memory node: every online CPU is worth a look.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = 0;
        cpumask_or(&update_mask, &update_mask, cpu_online_mask);
    }

    for_each_cpu(cpu, &update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, rmap_thread_siblings(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, rmap_core_siblings(cpu), 2))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3))
            continue;
    }
    return 0;
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
    if (!rmap)
        return;

    for (u16 index = 0; index < rmap->used; index++) {
        struct irq_glue *glue = (struct irq_glue *)rmap->objects[index];

        // A slot whose registration failed holds no glue.
        if (glue)
            irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
    struct irq_glue *glue = (struct irq_glue *)kzalloc(sizeof(*glue), GFP_KERNEL);
    if (!glue)
        return -ENOMEM;
    glue->notify.irq = (unsigned int)irq;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    cpu_rmap_get(rmap);
    glue->index = (u16)cpu_rmap_add(rmap, glue);
    int rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
    if (rc) {
        cpu_rmap_put(glue->rmap);
        // The slot stays counted; free_irq_cpu_rmap skips its empty record.
        rmap->objects[glue->index] = nullptr;
        kfree(glue);
    }
    return rc;
}

} // extern "C"
