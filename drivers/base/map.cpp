// Device-number maps.  Bucket i holds the probes whose ranges touch a major
// m with m % 255 == i, narrowest range first; a base entry covering every
// number sits behind all of them in every bucket.
#include <karvo/errno.h>
#include <karvo/kdev_t.h>
#include <karvo/kobj_map.h>
#include <karvo/kobject.h>
#include <karvo/module.h>
#include <karvo/mutex.h>
#include <karvo/slab.h>

extern "C" {

bool try_module_get(struct module *mod) __weak;
void module_put(struct module *mod) __weak;

struct kobj_map_probe {
    struct kobj_map_probe *next;
    dev_t dev;
    unsigned long range;
    struct module *owner;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
};

struct kobj_map {
    struct kobj_map_probe *probes[255];
    struct mutex *lock;
};

// No module loader yet: a module that is named cannot be pinned.
static bool pin_owner(struct module *owner)
{
    if (!owner)
        return true;
    return try_module_get && try_module_get(owner);
}

static void unpin_owner(struct module *owner)
{
    if (owner && module_put)
        module_put(owner);
}

// Counts the majors a range touches, capped at 255 so each bucket receives at most one copy. A
// range that starts in major 8 and ends in major 10 gives 3.
static unsigned int majors_spanned(dev_t dev, unsigned long range)
{
    unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    return n > 255 ? 255 : n;
}

// Each copy goes into a bucket in front of the first entry whose range is not smaller. An
// equal-width entry therefore lands ahead of older ones, and every entry lands ahead of the base.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data)
{
    unsigned int n = majors_spanned(dev, range);
    unsigned int index = MAJOR(dev);
    struct kobj_map_probe *p = (struct kobj_map_probe *)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++) {
        p[i] = (struct kobj_map_probe){ nullptr, dev, range, module, probe, lock, data };
    }
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
        struct kobj_map_probe **s = &domain->probes[index % 255];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(domain->lock);
    return 0;
}

// All copies come from one allocation. Its first element went into bucket MAJOR(dev), which is
// visited first, so freeing the first match frees all of them.
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    unsigned int n = majors_spanned(dev, range);
    unsigned int index = MAJOR(dev);
    struct kobj_map_probe *found = nullptr;
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
        for (struct kobj_map_probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
            struct kobj_map_probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    // best holds the width, minus one, of the last probe that returned nothing. Since lists are
    // sorted by width, a retry accepts only strictly narrower entries. After a range-16 probe
    // fails, best is 15 and only ranges up to 15 are tried.
    unsigned long best = ~0UL;
retry:
    mutex_lock(domain->lock);
    for (struct kobj_map_probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        // The owner is pinned and the fields are copied while the mutex is held, because the entry
        // may be unmapped once the mutex is dropped for probe.
        if (!pin_owner(p->owner))
            continue;
        struct module *owner = p->owner;
        void *data = p->data;
        kobj_probe_t *probe = p->get;
        best = p->range - 1;
        *index = (int)(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            unpin_owner(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        struct kobject *kobj = probe(dev, index, data);
        // Whoever mapped the number holds the object now.
        unpin_owner(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

// The base entry starts at 1 with range ~0UL, so dev + range - 1 wraps to ~0UL and it covers every
// number from 1 upward. One shared base object ends all 255 buckets.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    struct kobj_map *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
    struct kobj_map_probe *base = (struct kobj_map_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (int i = 0; i < 255; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}

// Copies at most max entries of one bucket, base entry included, and returns how many were copied.
int kobj_map_bucket(struct kobj_map *domain, unsigned bucket, dev_t *devs, unsigned long *ranges, int max)
{
    int n = 0;
    mutex_lock(domain->lock);
    for (struct kobj_map_probe *p = domain->probes[bucket % 255]; p && n < max; p = p->next, n++) {
        devs[n] = p->dev;
        ranges[n] = p->range;
    }
    mutex_unlock(domain->lock);
    return n;
}

} // extern "C"
