// Per-CPU memory: the embedded first chunk and its report, the area map
// (sizes, alignment, splitting and merging, the reserve), the failure
// reports and their limit, and the balance work.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/percpu.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include <asm/pgtable.h>

#include "../percpu-internal.h"
#include "alloc_env.h"

static DEFINE_PER_CPU(int, pcpu_probe) = 42;

// Finds the first occurrence of marker in the log and reads the unsigned decimal right after it.
// If the marker is absent or no digits follow, v keeps 0. For example, a log holding " d12288"
// with marker " d" gives 12288.
static unsigned long log_number_after(const char *marker)
{
    const char *p = strstr(mm_log(), marker);
    unsigned long v = 0;
    if (p)
        sscanf(p + strlen(marker), "%lu", &v);
    return v;
}

static void units_hold_each_cpus_copy_of_the_template(struct ktest *t)
{
    alloc_test_boot boot;

    // Consecutive CPUs' offsets differ by exactly one unit, so CPU 1's copy lies one unit size
    // past CPU 0's.
    KTEST_EXPECT_EQ(t, __per_cpu_offset[1] - __per_cpu_offset[0], (unsigned long)pcpu_unit_size);
    KTEST_EXPECT_EQ(t, per_cpu(pcpu_probe, 1), 42);
    // Only CPU 1's copy is written. The two checks after it show that neither CPU 0's copy nor the
    // template share that storage.
    per_cpu(pcpu_probe, 1) = 7;
    KTEST_EXPECT_EQ(t, per_cpu(pcpu_probe, 0), 42);
    KTEST_EXPECT_EQ(t, pcpu_probe, 42);

    KTEST_EXPECT_TRUE(t, is_kernel_percpu_address((unsigned long)&per_cpu(pcpu_probe, 1)));
    // The template in the static section does not count as a per-CPU address; only the units'
    // copies do.
    KTEST_EXPECT_FALSE(t, is_kernel_percpu_address((unsigned long)&pcpu_probe));
    // The unit's physical address equals __pa of its virtual address, so the embedded first chunk
    // lies in the linear mapping.
    KTEST_EXPECT_EQ(t, per_cpu_ptr_to_phys(&per_cpu(pcpu_probe, 1)), __pa(&per_cpu(pcpu_probe, 1)));
}

static void the_layout_is_reported_and_fills_whole_pages(struct ktest *t)
{
    alloc_test_boot boot;
    unsigned long static_size = (unsigned long)(__per_cpu_end - __per_cpu_start);
    char want[64];

    // The expected text stops before the dynamic size, so log_number_after can read that number
    // with this same string as its marker.
    snprintf(want, sizeof(want), " s%lu r%d d", static_size, PERCPU_MODULE_RESERVE);
    KTEST_EXPECT_TRUE(t, mm_log_contains("percpu: Embedded "));
    KTEST_EXPECT_TRUE(t, mm_log_contains(want));
    // One group; one unit per allocation, so CPU 0 and CPU 1 each in their own.
    KTEST_EXPECT_TRUE(t, mm_log_contains("pcpu-alloc: [0] 0 [0] 1 \n"));

    unsigned long dyn = log_number_after(want);
    unsigned long pages = log_number_after("percpu: Embedded ");
    KTEST_EXPECT_GE(t, dyn, (unsigned long)PERCPU_DYNAMIC_RESERVE);
    // The static part, the module reserve and the dynamic part together fill whole pages, and that
    // total is the page count the log reports. With 4096-byte pages, for example, a static and
    // reserve total of 20192 bytes needs a dynamic part of 8480 to reach 7 pages.
    KTEST_EXPECT_EQ(t, (static_size + PERCPU_MODULE_RESERVE + dyn) % PAGE_SIZE, 0ul);
    KTEST_EXPECT_EQ(t, pages << PAGE_SHIFT, static_size + PERCPU_MODULE_RESERVE + dyn);
    KTEST_EXPECT_GE(t, pcpu_unit_size, PCPU_MIN_UNIT_SIZE);
    KTEST_EXPECT_EQ(t, pcpu_unit_size % PAGE_SIZE, 0);

    // The maps of the first chunks left init data for slab memory.
    KTEST_EXPECT_TRUE(t, PageSlab(virt_to_head_page(pcpu_first_chunk->area_map)));
    KTEST_EXPECT_TRUE(t, PageSlab(virt_to_head_page(pcpu_reserved_chunk->area_map)));
}

static void tiny_areas_are_even_zeroed_and_reused(struct ktest *t)
{
    alloc_test_boot boot;

    // Two 1-byte requests land 2 bytes apart at an even address, so a 1-byte, 1-aligned request
    // takes 2 bytes.
    char __percpu *a = (char __percpu *)__alloc_percpu(1, 1);
    char __percpu *b = (char __percpu *)__alloc_percpu(1, 1);
    KTEST_ASSERT_TRUE(t, a && b);
    KTEST_EXPECT_EQ(t, (unsigned long)a % 2, 0ul);
    KTEST_EXPECT_EQ(t, b - a, 2);

    *per_cpu_ptr(a, 0) = 'x';
    // Only CPU 0's copy was written, and CPU 1's copy reads as zero.
    KTEST_EXPECT_EQ(t, *per_cpu_ptr(a, 1), 0);
    free_percpu(a);

    char __percpu *c = (char __percpu *)__alloc_percpu(1, 1);
    // The freed area is handed out again for the next request of the same size. It reads as zero
    // although CPU 0's byte held 'x' before the free.
    KTEST_EXPECT_TRUE(t, c == a);
    KTEST_EXPECT_EQ(t, *per_cpu_ptr(c, 0), 0);
}

static void illegal_sizes_and_alignments_are_refused(struct ktest *t)
{
    static const struct {
        size_t size, align;
        bool accepted;
    } cases[] = {
        {32769, 2, false}, {0, 4, false}, {16, 8192, false}, {16, 3, false}, {16, 4096, true},
    };
    alloc_test_boot boot;

    // Each refused case must add exactly one warning, and an accepted one none. The log line
    // checked after the loop reports size 32770 for the 32769-byte case.
    for (const auto &c : cases) {
        unsigned int warnings = mm_warnings();
        void __percpu *p = __alloc_percpu(c.size, c.align);
        KTEST_EXPECT_EQ(t, p != nullptr, c.accepted);
        KTEST_EXPECT_EQ(t, mm_warnings() - warnings, c.accepted ? 0u : 1u);
        if (p)
            KTEST_EXPECT_EQ(t, (unsigned long)p % c.align, 0ul);
        free_percpu(p);
    }
    KTEST_EXPECT_TRUE(t, mm_log_contains("illegal size (32770) or align (2) for percpu allocation\n"));
}

static int slot_of(struct pcpu_chunk *chunk)
{
    // Returns the first slot whose list holds the chunk, or -1 when the chunk is in no slot.
    for (int s = 0; s < pcpu_nr_slots; s++)
        if (list_holds(&pcpu_slot[s], &chunk->slot_link))
            return s;
    return -1;
}

// An allocation in the middle of a free area splits it in three; its free
// joins them again and the chunk goes back to its slot.
static void a_split_area_merges_back(struct ktest *t)
{
    alloc_test_boot boot;
    struct pcpu_chunk *chunk = pcpu_first_chunk;

    // Make the first free area start 32 bytes past a 64-byte boundary,
    // behind an area in use, so that a 64-aligned request keeps a head.
    int first_free = -1;
    // Map entries with bit 0 clear are free, and the entry itself is taken as the area's starting
    // offset.
    for (int i = 0; i < chunk->map_count && first_free < 0; i++)
        if (!(chunk->area_map[i] & 1))
            first_free = chunk->area_map[i];
    KTEST_ASSERT_GE(t, first_free, 0);
    // The pad moves the free start to 32 past a 64-byte boundary. With first_free 100: 100 % 64 is
    // 36, (96 - 36) % 64 is 60, and the new start is 160, which is 128 + 32. Pads below 4 get
    // another 64. That keeps the same residue and avoids a zero-size request, which is refused.
    int pad = (64 + 32 - first_free % 64) % 64;
    if (pad < 4)
        pad += 64;
    KTEST_ASSERT_NOT_NULL(t, __alloc_percpu(pad, 2));

    int entries = chunk->map_count;
    int slot = slot_of(chunk);
    int free_bytes = chunk->free_bytes;

    // The 8-byte block at the next 64-byte boundary leaves a 32-byte free head and a free tail. So
    // the map gains two entries, and the free count drops by only the 8 bytes in use.
    void __percpu *p = __alloc_percpu(8, 64);
    KTEST_ASSERT_NOT_NULL(t, p);
    KTEST_EXPECT_EQ(t, (unsigned long)p % 64, 0ul);
    KTEST_EXPECT_EQ(t, chunk->map_count, entries + 2);
    KTEST_EXPECT_EQ(t, chunk->free_bytes, free_bytes - 8);

    free_percpu(p);
    KTEST_EXPECT_EQ(t, chunk->map_count, entries);
    KTEST_EXPECT_EQ(t, chunk->free_bytes, free_bytes);
    KTEST_EXPECT_EQ(t, slot_of(chunk), slot);
}

static void the_reserve_serves_module_data_and_reports_its_limit(struct ktest *t)
{
    alloc_test_boot boot;
    char want[128];

    void __percpu *r = __alloc_reserved_percpu(64, 8);
    KTEST_ASSERT_NOT_NULL(t, r);
    // The offset is measured from the template start. The reserved area falls after the static
    // data and below the reserved chunk's limit.
    unsigned long off = (unsigned long)r - (unsigned long)__per_cpu_start;
    KTEST_EXPECT_GE(t, off, (unsigned long)(__per_cpu_end - __per_cpu_start));
    KTEST_EXPECT_LT(t, off, (unsigned long)pcpu_reserved_chunk_limit);
    int reserved_free = pcpu_reserved_chunk->free_bytes;
    free_percpu(r);
    KTEST_EXPECT_EQ(t, pcpu_reserved_chunk->free_bytes, reserved_free + 64);

    // Ten reports with a stack dump each, then one notice, then silence.
    for (int i = 0; i < 12; i++)
        KTEST_EXPECT_NULL(t, __alloc_reserved_percpu(PERCPU_MODULE_RESERVE + 2, 2));
    snprintf(want, sizeof(want),
             "percpu: allocation failed, size=%d align=2 atomic=0, alloc from reserved chunk failed\n",
             PERCPU_MODULE_RESERVE + 2);
    KTEST_EXPECT_EQ(t, mm_log_count(want), 10u);
    KTEST_EXPECT_EQ(t, mm_log_count("percpu: limit reached, disable warning\n"), 1u);
    KTEST_EXPECT_EQ(t, alloc_stack_dumps(), 10u);
}

// An atomic request finding every chunk full fails in silence and leaves
// the refill to the balance work, which makes a chunk and populates it.
static void atomic_failure_is_refilled_by_the_balance_work(struct ktest *t)
{
    alloc_test_boot boot;
    (void)percpu_enable_async();

    // Sizes halve from 256 down to 2, so holes too small for a larger size are taken by smaller
    // ones until no chunk can serve even 2 bytes.
    for (size_t size = 256; size >= 2; size /= 2)
        while (__alloc_percpu_gfp(size, 2, GFP_ATOMIC))
            ;
    // Counting newlines measures the log. An unchanged count after the failing request shows the
    // atomic failure logs nothing.
    unsigned int lines = mm_log_count("\n");
    unsigned int queued = alloc_works_queued();
    KTEST_EXPECT_NULL(t, __alloc_percpu_gfp(2, 2, GFP_ATOMIC));
    KTEST_EXPECT_EQ(t, mm_log_count("\n"), lines);
    KTEST_EXPECT_TRUE(t, pcpu_atomic_alloc_failed);
    KTEST_EXPECT_GT(t, alloc_works_queued(), queued);

    // The balance work is run directly, with no wait for the queue. It must clear the failure flag
    // and leave a new, non-fixed chunk at the head of the last slot.
    pcpu_balance_workfn(&pcpu_balance_work);
    KTEST_EXPECT_FALSE(t, pcpu_atomic_alloc_failed);
    struct pcpu_chunk *fresh =
        list_first_or_null(&pcpu_slot[pcpu_nr_slots - 1], &pcpu_chunk::slot_link);
    KTEST_ASSERT_NOT_NULL(t, fresh);
    KTEST_EXPECT_FALSE(t, fresh->fixed);
    KTEST_EXPECT_EQ(t, fresh->pages_populated, PCPU_EMPTY_POP_PAGES_HIGH);
    KTEST_EXPECT_EQ(t, pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
    // Every CPU's unit of the populated pages is mapped.
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        char *unit = (char *)fresh->base_addr + pcpu_unit_offsets[cpu];
        KTEST_EXPECT_NOT_NULL(t, vmalloc_to_page(unit));
        KTEST_EXPECT_NULL(t, vmalloc_to_page(unit + PCPU_EMPTY_POP_PAGES_HIGH * PAGE_SIZE));
    }
}

static void the_allocator_option_only_warns(struct ktest *t)
{
    alloc_test_boot boot;
    const struct obs_kernel_param *option = nullptr;

    // Scans the whole setup table, and a later entry with the same name replaces an earlier one.
    for (const struct obs_kernel_param *k = __setup_start; k < __setup_end; k++)
        if (!strcmp(k->str, "percpu_alloc"))
            option = k;
    KTEST_ASSERT_NOT_NULL(t, option);
    KTEST_EXPECT_TRUE(t, option->early);

    // The option handler takes a writable string, so the value is a local array, not a literal.
    char value[] = "page";
    KTEST_EXPECT_EQ(t, option->setup_func(nullptr), -EINVAL);
    // An unknown allocator name is accepted with a log line. The chosen kind stays automatic, and
    // a missing value gives -EINVAL.
    KTEST_EXPECT_EQ(t, option->setup_func(value), 0);
    KTEST_EXPECT_TRUE(t, mm_log_contains("percpu: unknown allocator page specified\n"));
    KTEST_EXPECT_EQ(t, pcpu_chosen_fc, PCPU_FC_AUTO);
}

// The empty entry at the end terminates the case table.
static const struct ktest_case percpu_cases[] = {
    KTEST_CASE(units_hold_each_cpus_copy_of_the_template),
    KTEST_CASE(the_layout_is_reported_and_fills_whole_pages),
    KTEST_CASE(tiny_areas_are_even_zeroed_and_reused),
    KTEST_CASE(illegal_sizes_and_alignments_are_refused),
    KTEST_CASE(a_split_area_merges_back),
    KTEST_CASE(the_reserve_serves_module_data_and_reports_its_limit),
    KTEST_CASE(atomic_failure_is_refilled_by_the_balance_work),
    KTEST_CASE(the_allocator_option_only_warns),
    {},
};
KTEST_SUITE(percpu, percpu_cases);
