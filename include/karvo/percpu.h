#pragma once
// Per-CPU variables: one copy per possible CPU, CPU n's copy at the
// variable's address plus __per_cpu_offset[n].  Only what the library uses so
// far is declared here; the per-CPU areas themselves are the memory code's.
#include <karvo/compiler.h>
#include <karvo/smp.h>

// Marks a pointer that must go through per_cpu_ptr before use.
#ifndef __percpu
#define __percpu
#endif

#define PER_CPU_BASE_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern __section(PER_CPU_BASE_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_BASE_SECTION) __typeof__(type) name

// Weak until the per-CPU areas are set up by code linked in: its address is
// then null.
__BEGIN_DECLS
extern unsigned long __per_cpu_offset[] __weak;
__END_DECLS

#define per_cpu_ptr(ptr, cpu) \
    ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
// The kernel is not preemptible: the CPU cannot change under the caller.
#define this_cpu_ptr(ptr) per_cpu_ptr((ptr), smp_processor_id())
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

// ------------------------------------------------------- the per-CPU areas
//
// Every CPU has a unit of per-CPU memory at the same offset inside each
// chunk: the first chunk holds the static section (copied for every CPU at
// boot), the module reserve and an early dynamic area; later chunks are
// mapped in the vmalloc window and populated page by page on demand.
#include <karvo/types.h>

// The smallest unit: the largest single allocation must fit in one.
#define PCPU_MIN_UNIT_SIZE 32768
// The first chunk's dynamic area is never smaller than this.
#define PERCPU_DYNAMIC_EARLY_SIZE 12288
// What setup_per_cpu_areas asks for: the module reserve and the dynamic area.
#define PERCPU_MODULE_RESERVE 8192
#define PERCPU_DYNAMIC_RESERVE 20480
// Map entries of the first chunks before the slab allocator can grow them.
#define PERCPU_DYNAMIC_EARLY_SLOTS 128

// The unit numbers of one group of CPUs; an entry of NR_CPUS is an empty unit.
struct pcpu_group_info {
    int unit_count;
    unsigned long group_offset; // from the first chunk's base
    unsigned int *unit_cpus;
};

// The layout of the first chunk, one page-rounded boot-memory block.
struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_bytes;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_bytes;
    size_t alloc_span;
    size_t info_bytes;
    int nr_groups;
    struct pcpu_group_info groups[];
};
static_assert(sizeof(struct pcpu_alloc_info) == 32 && sizeof(struct pcpu_group_info) == 12,
              "the layout record is the boot-memory block the dump describes");

enum pcpu_fc {
    PCPU_FC_AUTO,
    PCPU_FC_EMBED,
    PCPU_FC_PAGE,
    PCPU_FC_NR,
};

typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

__BEGIN_DECLS
// The static per-CPU section as linked; the boot CPU's copy is made from it.
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern void *pcpu_base_addr;
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
[[nodiscard]] int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                         pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                                         pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
void setup_per_cpu_areas(void);
void percpu_init_late(void);

// Zeroed on every CPU; null when there is no room.  The plain and reserved
// forms may sleep; a gfp without every GFP_KERNEL bit never sleeps and takes
// only memory that is already populated.
void __percpu *__alloc_percpu(size_t size, size_t align);
void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void __percpu *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void __percpu *ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
__END_DECLS

#define alloc_percpu_gfp(type, gfp) \
    ((__typeof__(type) __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type) ((__typeof__(type) __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))
