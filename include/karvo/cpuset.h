#pragma once
// Cpusets as the page allocator consults them.  Weak until they are linked
// in; without them every node is allowed and nothing changes under an
// allocation.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/nodemask.h>

struct zone;

__BEGIN_DECLS
bool cpusets_enabled(void) __weak;
bool __cpuset_zone_allowed(struct zone *z, gfp_t gfp_mask) __weak;
// The current task's allowed memory nodes and their change sequence.
nodemask_t *cpuset_current_mems_allowed(void) __weak;
unsigned int read_mems_allowed_begin(void) __weak;
bool read_mems_allowed_retry(unsigned int seq) __weak;
void cpuset_memory_pressure_bump(void) __weak;
void cpuset_print_current_mems_allowed(void) __weak;
// Gives the boot task every memory node.
void cpuset_init_current_mems_allowed(void) __weak;
__END_DECLS

static inline bool cpusets_on(void)
{
    return cpusets_enabled && cpusets_enabled();
}
