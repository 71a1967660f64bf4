// The guest side of the page allocator's benchmark: a booted node, then
// `pairs` allocations and frees of one kind.  The host runs it with 0 and
// with many pairs and divides the difference in guest instructions.
#include <bare/entry.h>
#include "env.h"

#include <karvo/gfp.h>
#include <asm/cpu.h>
#include <karvo/mm.h>

extern "C" BARE_ENTRY unsigned long mm_bench_run(unsigned int pairs, unsigned int kind)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, true, true, false};
    mm_test_boot boot(opts);
    // The processor record as the boot fills it: the atomics take LL/SC.
    cpu_probe();
    // As once the scheduler runs.
    gfp_allowed_mask = __GFP_BITS_MASK;
    unsigned long sum = 0;

    // Warm: the per-CPU lists hold their batch.
    struct page *warm = alloc_pages(GFP_KERNEL, 0);
    __free_pages(warm, 0);

    for (unsigned int i = 0; i < pairs; i++) {
        switch (kind) {
        case 0: {
            struct page *page = alloc_pages(GFP_KERNEL, 0);
            sum += (unsigned long)page;
            __free_pages(page, 0);
            break;
        }
        case 1: {
            unsigned long addr = __get_free_pages(GFP_KERNEL, 0);
            sum += addr;
            free_pages(addr, 0);
            break;
        }
        default: {
            struct page *page = alloc_pages(GFP_KERNEL, 3);
            sum += (unsigned long)page;
            __free_pages(page, 3);
            break;
        }
        }
    }
    return sum;
}
