// The guest side of the slab allocator's benchmark: the allocators up as at
// boot, then `pairs` allocations and frees of one kind; the host runs it
// with 0 and with many pairs and divides the difference.
#include <bare/entry.h>
#include <karvo/gfp.h>
#include <asm/cpu.h>
#include <karvo/slab.h>

#include "alloc_env.h"

extern "C" BARE_ENTRY unsigned long slab_bench_run(unsigned int pairs, unsigned int kind)
{
    alloc_test_boot boot;
    // The processor record as the boot fills it: the atomics take LL/SC.
    cpu_probe();
    // As once the scheduler runs.
    gfp_allowed_mask = __GFP_BITS_MASK;
    struct kmem_cache *cache = kmem_cache_create("bench64", 64, 0, CF_POISON, nullptr);
    unsigned long sum = 0;
    // The size is not a constant to the compiler, as in most callers.
    volatile size_t size = 64;

    // Warm: the CPU array holds its batch.
    kfree(kmalloc(size, GFP_KERNEL));
    kmem_cache_free(cache, kmem_cache_alloc(cache, GFP_KERNEL));

    for (unsigned int i = 0; i < pairs; i++) {
        void *p;
        if (kind == 0) {
            p = kmalloc(size, GFP_KERNEL);
            sum += (unsigned long)p;
            kfree(p);
        } else {
            p = kmem_cache_alloc(cache, GFP_KERNEL);
            sum += (unsigned long)p;
            kmem_cache_free(cache, p);
        }
    }
    return sum;
}
