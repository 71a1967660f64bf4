#pragma once
// Device-number maps: which object serves a device number.  Owners register
// ranges with a probe; a look-up tries the narrowest range first.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

__BEGIN_DECLS
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
// The entries of one bucket as (first number, range) pairs, for the tests.
int kobj_map_bucket(struct kobj_map *domain, unsigned bucket, dev_t *devs, unsigned long *ranges, int max);
__END_DECLS
