// Scheduling domains and root domains: for each CPU the nested sets of CPUs
// among which the fair class balances and places tasks, divided into the
// groups whose loads are compared, and the record the CPUs of one partition
// share.  Readers walk the domains under RCU-sched; every chain or root
// domain that is replaced is freed one grace period later.
#include "sched.h"
#include <karvo/bitmap.h>
#include <karvo/cpu.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kstrtox.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/string.h>

extern "C" {
extern int sched_smp_initialized;
extern struct cpumask cpu_isolated_map;
extern struct cpumask sched_domains_tmpmask;
const struct cpumask *cpu_cpu_mask(int cpu);

// Serialises sched_init_domains and partition_sched_domains. Both read and replace doms_cur,
// ndoms_cur and dattr_cur, and both build domains with the shared sched_domains_tmpmask scratch
// mask.
DEFINE_MUTEX(sched_domains_mutex);
// The current partition: an array of ndoms_cur CPU masks. It may point at fallback_doms, which is
// never handed to free_sched_domains.
struct cpumask *doms_cur;
int ndoms_cur;
// Either null or an array parallel to doms_cur. It is passed to kfree when the partition is
// replaced.
struct domain_attr *dattr_cur;
// The single mask used when no partition is given or its array cannot be allocated: the active
// CPUs less cpu_isolated_map.
struct cpumask fallback_doms;
// A negative value leaves the wake and newidle balancing flags as the level set them. The
// relax_domain_level= boot parameter overrides it, and a domain_attr with relax_level >= 0
// overrides both.
int default_relax_domain_level = -1;
// Only ever raised, to the highest level that build_sched_domain has given any domain.
int sched_domain_level_max;

// Published by update_top_cache_domain: the top of the unbroken run of cache-sharing domains from
// the bottom. With no such domain the size stays 1 and the id is the CPU itself.
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

// One level: every online CPU.
struct topology_level default_topology[] = {
    {cpu_cpu_mask, nullptr, 0, 0, {}},
    {},
};
// Walked by for_each_level up to the entry whose mask is null. It can be replaced only through
// set_sched_topology.
struct topology_level *sched_domain_topology = default_topology;
}

#define for_each_level(tl) for (struct topology_level *tl = sched_domain_topology; tl->mask; tl++)

// The flags a domain keeps only while it has two groups to balance between.
#define DOMAIN_NEED_GROUPS 0x17CF
// The flags that give a domain a reason to exist when it has two groups.
#define DOMAIN_NEED_GROUPS_TO_STAY 0x03CF

// ---------------------------------------------------------------- retiring

static void free_rootdomain(struct callback_head *head)
{
    // Runs as the grace-period callback. container_of recovers the root domain from its embedded
    // rcu head.
    struct root_domain *rd = container_of(head, struct root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    cpudl_cleanup(&rd->cpudl);
    kfree(rd);
}

// With call_rcu_sched the free is queued and this returns at once. Otherwise the caller waits for
// a grace period here and frees directly. With neither, call_missing reports it and the free
// happens without any wait.
static void after_grace_period(struct callback_head *head, rcu_callback_t fn)
{
    if (call_rcu_sched) {
        call_rcu_sched(head, fn);
        return;
    }
    if (synchronize_sched)
        synchronize_sched();
    else
        call_missing("RCU: a retired scheduling domain freed without a grace period");
    fn(head);
}

// Groups form a circular list, so next is saved before each free and the walk stops on returning
// to first. A capacity record can be shared by groups of several CPUs, and only the last drop of
// its ref frees it. A null first frees nothing.
static void free_overlap_groups(struct sched_group *first)
{
    struct sched_group *sg = first;
    if (!sg)
        return;
    do {
        struct sched_group *next = sg->next;
        if (atomic_dec_and_test(&sg->capacity->ref))
            kfree(sg->capacity);
        kfree(sg);
        sg = next;
    } while (sg != first);
}

// An overlap domain owns its whole ring, since build_overlap_sched_groups allocated it for this
// domain alone. Otherwise only the domain's own group is released: its ref counts the domains that
// take it as their own, and the other groups in the ring are other CPUs' groups, released through
// their own domains.
static void destroy_sched_domain(struct sched_domain *sd)
{
    if (sd->flags & DOMAIN_OVERLAP) {
        free_overlap_groups(sd->groups);
    } else if (sd->groups && atomic_dec_and_test(&sd->groups->ref)) {
        kfree(sd->groups->capacity);
        kfree(sd->groups);
    }
    // The shared record is counted once by every domain whose span starts at the same CPU.
    if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
        kfree(sd->shared);
    kfree(sd);
}

// The rcu head is the bottom domain's, so the whole chain is freed by climbing parent links from
// there.
static void destroy_domain_chain_rcu(struct callback_head *head)
{
    struct sched_domain *sd = container_of(head, struct sched_domain, rcu);
    while (sd) {
        struct sched_domain *parent = sd->parent;
        destroy_sched_domain(sd);
        sd = parent;
    }
}

// ---------------------------------------------------------------- root domains

extern "C" int init_rootdomain(struct root_domain *rd)
{
    // Zeroing leaves refcount, span and online empty, so the caller counts attachments from 0. If
    // cpupri fails, cpudl is undone here, and on any failure the caller only has to kfree.
    memset(rd, 0, sizeof(*rd));
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -ENOMEM;
    if (cpupri_init(&rd->cpupri) != 0) {
        cpudl_cleanup(&rd->cpudl);
        return -ENOMEM;
    }
    return 0;
}

// The CPU is marked in rd->online before the class hooks run, and set_rq_offline clears it only
// after its hooks. The hooks therefore always see the CPU as online in this root domain. A
// repeated call returns early.
extern "C" void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(cpu_of(rq), &rq->rd->online);
    rq->online = 1;
    const struct sched_class *c;
    for_each_class(c) {
        if (c->rq_online)
            c->rq_online(rq);
    }
}

extern "C" void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    const struct sched_class *c;
    for_each_class(c) {
        if (c->rq_offline)
            c->rq_offline(rq);
    }
    cpumask_clear_cpu(cpu_of(rq), &rq->rd->online);
    rq->online = 0;
}

// Moves the run queue under its lock. It leaves the old root's online mask and span, drops its
// reference, then takes a reference on rd before publishing it. The queue goes online in rd only
// if the CPU is active.
extern "C" void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *old_rd = nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(cpu_of(rq), &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(cpu_of(rq), &old_rd->span);
        // Other CPUs still hold the old root, so it must not be freed.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(cpu_of(rq), &rd->span);
    if (cpumask_test_cpu(cpu_of(rq), cpu_active_mask))
        set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    // Done after unlocking, because after_grace_period may fall back to waiting synchronously.
    if (old_rd)
        after_grace_period(&old_rd->rcu, free_rootdomain);
}

// ---------------------------------------------------------------- attaching

static bool sd_degenerate(const struct sched_domain *sd)
{
    // A one-CPU span has nothing to balance. Otherwise the domain stays if it has any
    // group-dependent flag and at least two groups (the ring is not self-linked), or if it is
    // wake-affine.
    if (cpumask_weight(&sd->span) == 1)
        return true;
    if ((sd->flags & DOMAIN_NEED_GROUPS_TO_STAY) && sd->groups != sd->groups->next)
        return false;
    return !(sd->flags & DOMAIN_WAKE_AFFINE);
}

// The parent goes if it is degenerate itself. It also goes if it spans the same CPUs and, after
// its group-dependent flags are dropped for a one-group ring, it has no flag the child lacks.
// Example: child and parent both span CPUs 0-3, and the parent has one group and only flags the
// child also has, so it is redundant.
static bool sd_parent_degenerate(const struct sched_domain *sd, const struct sched_domain *parent)
{
    if (sd_degenerate(parent))
        return true;
    if (!cpumask_equal(&sd->span, &parent->span))
        return false;
    int pflags = parent->flags;
    if (parent->groups == parent->groups->next)
        pflags &= ~DOMAIN_NEED_GROUPS;
    return (pflags & ~sd->flags) == 0;
}

// The highest domain of the unbroken run from the bottom that has flag.
static struct sched_domain *highest_flag_domain(int cpu, int flag)
{
    // The walk stops at the first domain without the flag, so a flagged domain above a gap is
    // never returned. Null when the bottom domain lacks the flag.
    struct sched_domain *sd, *hsd = nullptr;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

static struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (sd->flags & flag)
            return sd;
    }
    return nullptr;
}

// Example: the highest cache-sharing domain spans CPUs 4-7, giving id 4 and size 4. Pointers are
// published with rcu_assign_pointer for readers; the sizes and ids use WRITE_ONCE.
static void update_top_cache_domain(int cpu)
{
    struct sched_domain *sd = highest_flag_domain(cpu, DOMAIN_SHARE_CACHE);
    int size = 1, id = cpu;
    struct sched_domain_shared *sds = nullptr;
    if (sd) {
        id = (int)cpumask_first(&sd->span);
        size = (int)cpumask_weight(&sd->span);
        sds = sd->shared;
    }
    rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
    WRITE_ONCE(per_cpu(sd_llc_size, cpu), size);
    WRITE_ONCE(per_cpu(sd_llc_id, cpu), id);
    rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);
    rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, DOMAIN_NUMA));
    rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, DOMAIN_ASYM_PACKING));
}

// Gives the same values update_top_cache_domain stores when no cache-sharing domain exists, so
// readers see them before any domain is attached.
extern "C" void sched_domains_init_cpu(int cpu)
{
    per_cpu(sd_llc_size, cpu) = 1;
    per_cpu(sd_llc_id, cpu) = cpu;
}

// sd may be null, as from detach_destroy_domains. The CPU then runs with no domains but is still
// attached to rd.
extern "C" void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);

    // Pruning: a parent that adds nothing goes; its own parent takes its place.
    for (struct sched_domain *tmp = sd; tmp;) {
        struct sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            if (parent->flags & DOMAIN_PREFER_SIBLING)
                tmp->flags |= DOMAIN_PREFER_SIBLING;
            // Freed at once rather than after a grace period, because this chain is not yet
            // published in rq->sd.
            destroy_sched_domain(parent);
        } else {
            tmp = parent;
        }
    }
    // The bottom domain is tested only after its parents are pruned. When it goes, the new bottom
    // must not keep a child pointer to the freed record.
    if (sd && sd_degenerate(sd)) {
        struct sched_domain *tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp);
        if (sd)
            sd->child = nullptr;
    }

    // The root domain is switched before the new chain is published. The barriers around the
    // publication order it against that switch and against the pruning stores above.
    rq_attach_root(rq, rd);
    struct sched_domain *old = rq->sd;
    smp_mb();
    rcu_assign_pointer(rq->sd, sd);
    smp_mb();
    if (old)
        after_grace_period(&old->rcu, destroy_domain_chain_rcu);
    // Must follow the publication, since for_each_domain walks the chain now attached to the CPU.
    update_top_cache_domain(cpu);
}

// ---------------------------------------------------------------- building

static struct sched_domain *build_sched_domain(struct topology_level *tl, const struct cpumask *cpu_map,
                                               const struct domain_attr *attr, struct sched_domain *child,
                                               int cpu)
{
    // Fills the preallocated record of this CPU at level tl. The weight of the whole level mask,
    // not of its part in cpu_map, sets the intervals. Example: 8 CPUs give interval and
    // interval_min 8 and interval_max 16.
    struct sched_domain *sd = tl->data.sd[cpu];
    const struct cpumask *level_mask = tl->mask(cpu);
    unsigned int w = cpumask_weight(level_mask);
    int flags = DOMAIN_BALANCE | DOMAIN_BALANCE_NEWIDLE | DOMAIN_BALANCE_EXEC | DOMAIN_BALANCE_FORK |
                DOMAIN_WAKE_AFFINE;
    if (tl->flags_fn) {
        int topo = tl->flags_fn();
        // Bits outside DOMAIN_TOPOLOGY_FLAGS are dropped with a one-time warning.
        if (topo & ~DOMAIN_TOPOLOGY_FLAGS) {
            printk_once(KERN_WARNING "wrong sd_flags in topology description\n");
            topo &= DOMAIN_TOPOLOGY_FLAGS;
        }
        flags |= topo;
    }

    // Everything not set below starts at zero, including level, parent and groups.
    memset(sd, 0, sizeof(*sd));
    unsigned long now = jiffies_or_zero();
    sd->interval_min = w;
    sd->interval_max = 2 * w;
    sd->busy_multiplier = 32;
    sd->imbalance_percent = 125;
    sd->flags = flags;
    sd->balanced_at = now;
    sd->newidle_cost_decay_at = now;
    sd->interval = w;
    sd->child = child;
    // Clipping to cpu_map keeps every domain of a partition inside that partition.
    cpumask_and(&sd->span, level_mask, cpu_map);

    // Wake balancing is turned on for this domain and for every domain below it.
    if (flags & DOMAIN_ASYM_CAPACITY) {
        for (struct sched_domain *t = sd; t; t = t->child)
            t->flags |= DOMAIN_BALANCE_WAKE;
    }

    if (flags & DOMAIN_SHARE_CAPACITY) {
        sd->flags |= DOMAIN_PREFER_SIBLING;
        sd->imbalance_percent = 110;
        sd->sibling_capacity = 1178;
    } else if (flags & DOMAIN_SHARE_CACHE) {
        sd->imbalance_percent = 117;
        sd->cache_hot_tries = 1;
        sd->load_index_busy = 2;
    } else {
        sd->flags |= DOMAIN_PREFER_SIBLING;
        sd->cache_hot_tries = 1;
        sd->load_index_busy = 2;
        sd->load_index_idle = 1;
    }

    // The record is chosen by the first CPU of the span, so every CPU with this span shares it.
    // busy_cpus starts at the weight of the level mask.
    if (sd->flags & DOMAIN_SHARE_CACHE) {
        sd->shared = tl->data.sds[cpumask_first(&sd->span)];
        atomic_inc(&sd->shared->ref);
        atomic_set(&sd->shared->busy_cpus, (int)w);
    }
    // Lets the group builders find this level's records.
    sd->build_data = tl;

    // Levels count up from 0 at the bottom, which memset gave the first domain. A child that pokes
    // out of its parent widens the parent's span after the error is printed.
    if (child) {
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        if (!cpumask_subset_of(&child->span, &sd->span)) {
            printk(KERN_ERR "BUG: arch topology borken\n");
            cpumask_or(&sd->span, &sd->span, &child->span);
        }
    }

    // Example: with relax 1, levels 0 and 1 gain wake and newidle balancing and level 2 loses
    // both. A negative relax leaves the flags as built.
    int relax = default_relax_domain_level;
    if (attr && attr->relax_level >= 0)
        relax = attr->relax_level;
    if (relax >= 0) {
        if (sd->level <= relax)
            sd->flags |= DOMAIN_BALANCE_WAKE | DOMAIN_BALANCE_NEWIDLE;
        else
            sd->flags &= ~(DOMAIN_BALANCE_WAKE | DOMAIN_BALANCE_NEWIDLE);
    }
    return sd;
}

// For non-overlap groups balance_mask is every CPU, so this is the first CPU of the group's span.
extern "C" int group_balance_cpu(struct sched_group *sg)
{
    return (int)cpumask_next_and(-1, &sg->span, &sg->capacity->balance_mask);
}

// The CPU whose records stand for i's group at this level: the first CPU
// of i's child span.
static int group_cpu(struct sd_data *sdd, int i)
{
    // Example: a child span of {2,3} maps both CPU 2 and CPU 3 to 2. At the bottom level there is
    // no child and a CPU maps to itself.
    struct sched_domain *child = sdd->sd[i]->child;
    return child ? (int)cpumask_first(&child->span) : i;
}

// The capacity record of the same index is bound to the group, and its ref is reset to 1 each time
// the group is taken.
static struct sched_group *take_group(struct sd_data *sdd, int i)
{
    int c = group_cpu(sdd, i);
    struct sched_group *sg = sdd->sg[c];
    sg->capacity = sdd->sgc[c];
    atomic_set(&sg->capacity->ref, 1);
    return sg;
}

// All CPUs' domains of a level share one set of group records, linked by
// the first CPU of the span.
static void build_sched_groups(struct sched_domain *sd, int cpu)
{
    // Every CPU takes a reference on its own group. Only the first CPU of the span links the ring,
    // since all CPUs of the span share the same records.
    struct sd_data *sdd = &sd->build_data->data;
    struct cpumask *covered = &sched_domains_tmpmask;

    sd->groups = take_group(sdd, cpu);
    atomic_inc(&sd->groups->ref);
    if (cpu != (int)cpumask_first(&sd->span))
        return;

    cpumask_clear(covered);
    struct sched_group *first = nullptr, *last = nullptr;
    unsigned int i;
    // Each CPU not yet covered starts a group, gathering every CPU of the span with the same
    // group_cpu. Example: span 0-3 with child spans {0,1} and {2,3} gives groups {0,1} and {2,3},
    // linked 0 to 2 to 0.
    for_each_cpu(i, &sd->span) {
        if (cpumask_test_cpu((int)i, covered))
            continue;
        struct sched_group *sg = take_group(sdd, (int)i);
        cpumask_copy(&sg->capacity->balance_mask, cpu_all_mask);
        cpumask_clear(&sg->span);
        unsigned int j;
        for_each_cpu(j, &sd->span) {
            if (group_cpu(sdd, (int)j) != group_cpu(sdd, (int)i))
                continue;
            cpumask_set_cpu(j, covered);
            cpumask_set_cpu(j, &sg->span);
        }
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    // last is set because the span holds at least this CPU.
    last->next = first;
}

// Overlapping domains differ from CPU to CPU, so each builds its own groups.
static int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
    // A group is made for each uncovered CPU i whose own domain at this level contains i, covering
    // i's child span. Capacity records of index i are shared across CPUs' rings. The first group
    // to take one (ref going from 0 to 1) fills its balance_mask with the span's CPUs whose own
    // domain here contains them.
    struct sd_data *sdd = &sd->build_data->data;
    struct cpumask *covered = &sched_domains_tmpmask;
    struct sched_group *first = nullptr, *last = nullptr, *groups = nullptr;

    cpumask_clear(covered);
    unsigned int i;
    for_each_cpu(i, &sd->span) {
        if (cpumask_test_cpu((int)i, covered))
            continue;
        struct sched_domain *sibling = sdd->sd[i];
        if (!cpumask_test_cpu((int)i, &sibling->span))
            continue;
        struct sched_group *sg = (struct sched_group *)kzalloc(sizeof(*sg), GFP_KERNEL);
        if (!sg)
            goto fail;
        cpumask_copy(&sg->span, sibling->child ? &sibling->child->span : cpumask_of(i));
        cpumask_or(covered, covered, &sg->span);
        sg->capacity = sdd->sgc[i];
        atomic_set(&sg->ref, 1);
        if (atomic_inc_return(&sg->capacity->ref) == 1) {
            cpumask_clear(&sg->capacity->balance_mask);
            unsigned int j;
            for_each_cpu(j, &sd->span) {
                if (cpumask_test_cpu((int)j, &sdd->sd[j]->span))
                    cpumask_set_cpu(j, &sg->capacity->balance_mask);
            }
        }
        // Example: a group of two CPUs gets capacity 2048.
        sg->capacity->capacity = 1024ul * cpumask_weight(&sg->span);
        sg->capacity->capacity_min = 1024;

        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
        // The ring is closed after every addition, so the failure path can always walk it as a
        // ring.
        last->next = first;
        // The group whose balance CPU is this CPU wins. Failing that, the first group containing
        // this CPU is used, and failing that, the first group.
        if (!groups && cpumask_test_cpu(cpu, &sg->span))
            groups = sg;
        if (group_balance_cpu(sg) == cpu)
            groups = sg;
    }
    sd->groups = groups ? groups : first;
    return 0;
// Groups built so far are freed and the domain is left with none.
fail:
    free_overlap_groups(first);
    sd->groups = nullptr;
    return -ENOMEM;
}

// Removing a record from sdd keeps free_unclaimed from freeing it. The domain is always claimed;
// the other records are claimed only if something references them.
static void claim_allocations(int cpu, struct sched_domain *sd)
{
    struct sd_data *sdd = &sd->build_data->data;
    WARN_ON(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    if (sdd->sds[cpu] && atomic_read(&sdd->sds[cpu]->ref))
        sdd->sds[cpu] = nullptr;
    if (sdd->sg[cpu] && atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (sdd->sgc[cpu] && atomic_read(&sdd->sgc[cpu]->ref))
        sdd->sgc[cpu] = nullptr;
}

// Every remaining slot of every level is freed and cleared, ready for the next build. Overlap
// domains left by a failed build also free their rings.
static void free_unclaimed(void)
{
    for_each_level(tl) {
        struct sd_data *sdd = &tl->data;
        for (int c = 0; c < NR_CPUS; c++) {
            if (sdd->sd[c] && (sdd->sd[c]->flags & DOMAIN_OVERLAP))
                free_overlap_groups(sdd->sd[c]->groups);
            kfree(sdd->sd[c]);
            kfree(sdd->sds[c]);
            kfree(sdd->sg[c]);
            kfree(sdd->sgc[c]);
            sdd->sd[c] = nullptr;
            sdd->sds[c] = nullptr;
            sdd->sg[c] = nullptr;
            sdd->sgc[c] = nullptr;
        }
    }
}

// Four zeroed records per level for each CPU of the map. The group is self-linked, a ring of one.
// After a partial failure, the records already made are left for free_unclaimed.
static int alloc_level_records(const struct cpumask *cpu_map)
{
    for_each_level(tl) {
        struct sd_data *sdd = &tl->data;
        unsigned int c;
        for_each_cpu(c, cpu_map) {
            sdd->sd[c] = (struct sched_domain *)kzalloc(sizeof(struct sched_domain), GFP_KERNEL);
            sdd->sds[c] = (struct sched_domain_shared *)kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL);
            sdd->sg[c] = (struct sched_group *)kzalloc(sizeof(struct sched_group), GFP_KERNEL);
            sdd->sgc[c] = (struct sched_group_capacity *)kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL);
            if (!sdd->sd[c] || !sdd->sds[c] || !sdd->sg[c] || !sdd->sgc[c])
                return -ENOMEM;
            sdd->sg[c]->next = sdd->sg[c];
        }
    }
    return 0;
}

extern "C" int build_sched_domains(const struct cpumask *cpu_map, struct domain_attr *attr)
{
    struct sched_domain *lowest[NR_CPUS] = {};
    struct root_domain *rd = nullptr;
    int err = -ENOMEM;
    unsigned int i;

    if (alloc_level_records(cpu_map))
        goto out;
    rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
    if (!rd)
        goto out;
    if (init_rootdomain(rd)) {
        kfree(rd);
        rd = nullptr;
        goto out;
    }

    // Levels are built from the bottom, and building stops at the first level whose span equals
    // cpu_map. Example: a two-level topology whose first level already covers the map gets one
    // domain per CPU.
    for_each_cpu(i, cpu_map) {
        struct sched_domain *sd = nullptr;
        for_each_level(tl) {
            sd = build_sched_domain(tl, cpu_map, attr, sd, (int)i);
            if (tl == sched_domain_topology)
                lowest[i] = sd;
            if (tl->flags & TOPOLOGY_OVERLAP)
                sd->flags |= DOMAIN_OVERLAP;
            if (cpumask_equal(cpu_map, &sd->span))
                break;
        }
    }

    // Groups are built only after all domains exist, because both group builders read other CPUs'
    // domains at the same level.
    for_each_cpu(i, cpu_map) {
        for (struct sched_domain *sd = lowest[i]; sd; sd = sd->parent) {
            sd->span_count = cpumask_weight(&sd->span);
            if (sd->flags & DOMAIN_OVERLAP) {
                if (build_overlap_sched_groups(sd, (int)i))
                    goto out;
            } else {
                build_sched_groups(sd, (int)i);
            }
        }
    }

    for (int c = NR_CPUS - 1; c >= 0; c--) {
        if (!cpumask_test_cpu(c, cpu_map))
            continue;
        for (struct sched_domain *sd = lowest[c]; sd; sd = sd->parent) {
            claim_allocations(c, sd);
            struct sched_group *sg = sd->groups;
            do {
                sg->weight = cpumask_weight(&sg->span);
                if (sd->flags & DOMAIN_ASYM_PACKING)
                    sg->preferred_cpu = (int)cpumask_first(&sg->span);
                sg = sg->next;
            } while (sg != sd->groups);
            // Each group's capacity is updated once, by its balance CPU.
            if (c == group_balance_cpu(sd->groups))
                update_group_capacity(sd, c);
        }
    }

    // capacity_max ends as the largest original capacity over the map.
    for_each_cpu(i, cpu_map) {
        struct rq *rq = cpu_rq(i);
        if (rq->cpu_capacity_orig > READ_ONCE(rd->capacity_max))
            WRITE_ONCE(rd->capacity_max, rq->cpu_capacity_orig);
        cpu_attach_domain(lowest[i], rd, (int)i);
    }
    err = 0;
// Both paths arrive here. A root domain that no run queue took (refcount 0) is freed, and
// unclaimed records are freed either way.
out:
    if (rd && !atomic_read(&rd->refcount)) {
        cpupri_cleanup(&rd->cpupri);
        cpudl_cleanup(&rd->cpudl);
        kfree(rd);
    }
    free_unclaimed();
    return err;
}

// ---------------------------------------------------------------- partitions

extern "C" int arch_update_cpu_topology(void)
{
    // Returning 0 reports no topology change, which lets partition_sched_domains keep matching
    // partitions.
    return 0;
}

extern "C" struct cpumask *alloc_sched_domains(unsigned int n)
{
    return (struct cpumask *)kmalloc_array(n, sizeof(struct cpumask), GFP_KERNEL);
}

extern "C" void free_sched_domains(struct cpumask *doms, unsigned int n)
{
    kfree(doms);
}

// Each CPU of the mask is left with no domains on def_root_domain.
static void detach_destroy_domains(const struct cpumask *cpu_map)
{
    unsigned int i;
    for_each_cpu(i, cpu_map)
        cpu_attach_domain(nullptr, &def_root_domain, (int)i);
}

// A missing array counts as relax level -1. Example: a null current array against a new entry with
// relax_level -1 is equal.
static bool dattrs_equal(const struct domain_attr *cur, int i, const struct domain_attr *nw, int j)
{
    if (!cur && !nw)
        return true;
    int a = cur ? cur[i].relax_level : -1;
    int b = nw ? nw[j].relax_level : -1;
    return a == b;
}

// First, current partitions with no equal new mask and attributes are torn down. Then new
// partitions with no equal current one are built, and matched ones keep their domains untouched. A
// nonzero new_topology makes every partition unmatched.
extern "C" void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct domain_attr *dattr_new)
{
    mutex_lock(&sched_domains_mutex);
    int new_topology = arch_update_cpu_topology();

    // With no new masks nothing matches, so every current partition is torn down.
    int n = doms_new ? ndoms_new : 0;
    for (int i = 0; i < ndoms_cur; i++) {
        bool match = false;
        for (int j = 0; j < n && !new_topology && !match; j++)
            match = cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j);
        if (!match)
            detach_destroy_domains(&doms_cur[i]);
    }

    n = ndoms_cur;
    if (!doms_new) {
        n = 0;
        doms_new = &fallback_doms;
        cpumask_without(doms_new, cpu_active_mask, &cpu_isolated_map);
        WARN_ON_ONCE(dattr_new);
    }
    for (int i = 0; i < ndoms_new; i++) {
        bool match = false;
        for (int j = 0; j < n && !new_topology && !match; j++)
            match = cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
        if (!match)
            (void)build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
    }

    // fallback_doms is static and never freed. The arrays passed in become the current partition.
    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, (unsigned)ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    mutex_unlock(&sched_domains_mutex);
}

// The first partition, at SMP start-up: the active CPUs that are not isolated.
extern "C" void sched_init_domains(void)
{
    mutex_lock(&sched_domains_mutex);
    arch_update_cpu_topology();
    ndoms_cur = 1;
    doms_cur = alloc_sched_domains(1);
    // If allocation fails, the static fallback mask serves as the only partition.
    if (!doms_cur)
        doms_cur = &fallback_doms;
    cpumask_without(doms_cur, cpu_active_mask, &cpu_isolated_map);
    (void)build_sched_domains(doms_cur, nullptr);
    mutex_unlock(&sched_domains_mutex);
}

extern "C" void set_sched_topology(struct topology_level *tl)
{
    // Once sched_smp_initialized is set, the call only warns and changes nothing.
    if (WARN_ON_ONCE(sched_smp_initialized))
        return;
    sched_domain_topology = tl;
}

extern "C" int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
    // An empty current mask can always shrink. Otherwise the deadline bandwidth of the first CPU's
    // root domain is used.
    if (cpumask_empty(cur))
        return 1;
    struct dl_bw *dl_b = &cpu_rq(cpumask_first(cur))->rd->dl_bw;
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    // A bw of -1 skips the test. Example: bw 100 with 2 trial CPUs gives 200, which is below a
    // total_bw of 250, so shrinking is refused.
    bool overflow = dl_b->bw != -1 && (u64)dl_b->bw * cpumask_weight(trial) < dl_b->total_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    return overflow ? 0 : 1;
}

// ---------------------------------------------------------------- boot parameters

static int isolated_cpu_setup(char *str)
{
    // The list is parsed into a scratch mask so that a bad list leaves cpu_isolated_map unchanged;
    // 0 rejects the parameter and 1 accepts it.
    struct cpumask m;
    cpumask_clear(&m);
    if (bitmap_parselist(str, cpumask_bits(&m), (int)nr_cpu_ids) < 0) {
        printk(KERN_ERR "sched: Error, all isolcpus= values must be between 0 and %d\n", (int)nr_cpu_ids);
        return 0;
    }
    cpumask_copy(&cpu_isolated_map, &m);
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int relax_domain_level_setup(char *str)
{
    // The parameter is reported as handled even when the value cannot be parsed.
    if (kstrtoint(str, 0, &default_relax_domain_level))
        printk(KERN_WARNING "Unable to set relax_domain_level\n");
    return 1;
}
__setup("relax_domain_level=", relax_domain_level_setup);
