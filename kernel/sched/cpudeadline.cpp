// The deadline CPU heap: a max-heap of the CPUs' earliest deadlines, and the
// set of CPUs with no deadline work, to place a deadline task where it runs
// at once.  Positions 0..size-1 are heap nodes; elements[c].idx finds CPU c.
#include "sched.h"
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/slab.h>
#include <karvo/string.h>

// Array heap indices: for node 2, the parent is (2-1)>>1 = 0 and the children are 5 and 6.
static inline int parent(int i) { return (i - 1) >> 1; }
static inline int left_child(int i) { return (i << 1) + 1; }
static inline int right_child(int i) { return (i << 1) + 2; }

// Moves the entry at idx toward the leaves. Here "largest" means the latest deadline, so the root
// ends up holding the CPU whose earliest deadline is latest. Children are moved up into the hole
// and their owners' idx back-pointers fixed as they move; the original entry is written once, at
// its final slot.
static void cpudl_heapify_down(struct cpudl *cp, int idx)
{
    int orig_cpu = cp->elements[idx].cpu;
    u64 orig_dl = cp->elements[idx].dl;

    // A leaf has nothing below it.
    if (left_child(idx) >= cp->size)
        return;
    for (;;) {
        int l = left_child(idx), r = right_child(idx), largest = idx;
        u64 largest_dl = orig_dl;
        if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
            largest = l;
            largest_dl = cp->elements[l].dl;
        }
        if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
            largest = r;
        if (largest == idx)
            break;
        cp->elements[idx].cpu = cp->elements[largest].cpu;
        cp->elements[idx].dl = cp->elements[largest].dl;
        cp->elements[cp->elements[idx].cpu].idx = idx;
        idx = largest;
    }
    cp->elements[idx].cpu = orig_cpu;
    cp->elements[idx].dl = orig_dl;
    cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify_up(struct cpudl *cp, int idx)
{
    // Moves the entry up while its deadline is not before its parent's, using the same
    // single-write hole scheme as heapify_down.
    int orig_cpu = cp->elements[idx].cpu;
    u64 orig_dl = cp->elements[idx].dl;

    if (idx == 0)
        return;
    do {
        int p = parent(idx);
        if (dl_time_before(orig_dl, cp->elements[p].dl))
            break;
        cp->elements[idx].cpu = cp->elements[p].cpu;
        cp->elements[idx].dl = cp->elements[p].dl;
        cp->elements[cp->elements[idx].cpu].idx = idx;
        idx = p;
    } while (idx != 0);
    cp->elements[idx].cpu = orig_cpu;
    cp->elements[idx].dl = orig_dl;
    cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify(struct cpudl *cp, int idx)
{
    // After a change at idx, the entry moves up if it is now later than its parent, otherwise
    // down.
    if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
        cpudl_heapify_up(cp, idx);
    else
        cpudl_heapify_down(cp, idx);
}

extern "C" int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
    int best_cpu = -1;
    // A free CPU, one with no deadline work, that p may use is preferred: the first in the
    // intersection.
    if (later_mask && cpumask_and(later_mask, &cp->free_cpus, &p->cpus_allowed)) {
        best_cpu = (int)cpumask_first(later_mask);
    } else {
        // Otherwise only the root can help: it has the latest earliest-deadline, so if p is
        // allowed there and its deadline is earlier, p would run there at once. -1 when neither
        // holds.
        int cpu = cp->elements[0].cpu;
        if (cpumask_test_cpu(cpu, &p->cpus_allowed) && dl_time_before(p->dl.deadline, cp->elements[0].dl)) {
            best_cpu = cpu;
            if (later_mask)
                cpumask_set_cpu(best_cpu, later_mask);
        }
    }
    WARN_ON(best_cpu != -1 && !cpu_present(best_cpu));
    return best_cpu;
}

extern "C" void cpudl_clear(struct cpudl *cp, int cpu)
{
    WARN_ON(!cpu_present(cpu));
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    // idx -1 means the CPU is not in the heap, and nothing changes.
    int old_idx = cp->elements[cpu].idx;
    if (old_idx != -1) {
        // The last entry fills the removed slot and the size drops. For size 3 with the root
        // removed, the entry at 2 moves to 0, the size becomes 2, and cpudl_heapify sends it down
        // if needed.
        int new_cpu = cp->elements[cp->size - 1].cpu;
        cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
        cp->elements[old_idx].cpu = new_cpu;
        cp->size--;
        cp->elements[new_cpu].idx = old_idx;
        cp->elements[cpu].idx = -1;
        cpudl_heapify(cp, old_idx);
        cpumask_set_cpu(cpu, &cp->free_cpus);
    }
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

extern "C" void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
    WARN_ON(!cpu_present(cpu));
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    int old_idx = cp->elements[cpu].idx;
    // A CPU new to the heap is appended, moved up, and taken out of the free set. One already
    // present has its deadline changed in place and moves whichever way it must.
    if (old_idx == -1) {
        int new_idx = cp->size++;
        cp->elements[new_idx].dl = dl;
        cp->elements[new_idx].cpu = cpu;
        cp->elements[cpu].idx = new_idx;
        cpudl_heapify_up(cp, new_idx);
        cpumask_clear_cpu(cpu, &cp->free_cpus);
    } else {
        cp->elements[old_idx].dl = dl;
        cpudl_heapify(cp, old_idx);
    }
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

extern "C" void cpudl_set_freecpu(struct cpudl *cp, int cpu)
{
    // The free set is changed here without taking cp->lock.
    cpumask_set_cpu(cpu, &cp->free_cpus);
}

extern "C" void cpudl_clear_freecpu(struct cpudl *cp, int cpu)
{
    cpumask_clear_cpu(cpu, &cp->free_cpus);
}

extern "C" int cpudl_init(struct cpudl *cp)
{
    memset(cp, 0, sizeof(*cp));
    raw_spin_lock_init(&cp->lock);
    cp->size = 0;
    // -ENOMEM if the array cannot be had. Every possible CPU starts outside the heap (idx -1) and
    // not in the free set; rq_online_dl adds it.
    cp->elements = (struct cpudl_item *)kzalloc(sizeof(struct cpudl_item) * nr_cpu_ids, GFP_KERNEL);
    if (!cp->elements)
        return -ENOMEM;
    cpumask_clear(&cp->free_cpus);
    unsigned int i;
    for_each_possible_cpu(i)
        cp->elements[i].idx = -1;
    return 0;
}

extern "C" void cpudl_cleanup(struct cpudl *cp)
{
    kfree(cp->elements);
    cp->elements = nullptr;
}
