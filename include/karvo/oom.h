#pragma once
// The OOM killer as the allocator calls it.  Weak until it is linked in;
// without it nothing is killed and no progress is made.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/mutex.h>
#include <karvo/nodemask.h>

struct zonelist;
struct mem_cgroup;

struct oom_control {
    struct zonelist *zonelist;
    nodemask_t *nodemask;
    struct mem_cgroup *memcg;
    gfp_t gfp_mask;
    int order;
};

__BEGIN_DECLS
// Serialises the OOM step; the allocator only tries it.
extern struct mutex oom_lock __weak;
// Chooses and kills a victim; true when that freed or will free memory.
bool out_of_memory(struct oom_control *oc) __weak;
__END_DECLS
