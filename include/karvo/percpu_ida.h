#pragma once
// Per-CPU tag allocator: tags 0 to N - 1 kept on per-CPU stacks and a global
// stack, moved between them in batches; an empty CPU steals from the others,
// and a caller may sleep until a tag is freed.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/percpu.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct percpu_ida_cpu {
    spinlock_t lock; // taken by its CPU with interrupts off, and by stealers
    unsigned int free_count;
    unsigned int free_tags[];
};

struct percpu_ida {
    unsigned int tag_count;
    unsigned int cpu_cache_max;
    unsigned int batch;
    struct percpu_ida_cpu __percpu *cpu_caches;
    // Set whenever the CPU may hold free tags.
    struct cpumask cpus_with_tags;

    // The global stack and stealing, on a line of their own.
    alignas(64) spinlock_t lock;
    unsigned int last_robbed_cpu;
    struct wait_queue_head waiters;
    unsigned int free_count;
    unsigned int *free_tags;
};

#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U
#define IDA_DEFAULT_PCPU_SIZE ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)

typedef int (*percpu_ida_cb)(unsigned int tag, void *data);

__BEGIN_DECLS
[[nodiscard]] int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                                    unsigned long batch_size);
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);
void percpu_ida_destroy(struct percpu_ida *pool);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
__END_DECLS

static inline int percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags)
{
    return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
