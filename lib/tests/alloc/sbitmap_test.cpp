// Scalable bitmaps: the word layout chosen for a depth, allocation from a
// hint with and without wrapping, the queue's wake batch and its rotation
// over eight wait queues; the per-CPU tag allocator's batches between a
// CPU and the global stack, stealing, and exhaustion.
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/percpu_ida.h>
#include <karvo/sbitmap.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/wait.h>

#include "lib_env.h"

namespace {

void word_layouts(struct ktest *t)
{
    lib_test_boot boot;
    struct {
        unsigned int depth;
        int shift;
        unsigned int want_shift, want_words, last_depth;
    } const shapes[] = {
        {10, -1, 1, 5, 2}, {128, -1, 5, 4, 32}, {3, -1, 5, 1, 3}, {100, -1, 4, 7, 4},
        {100, 5, 5, 4, 4}, {16, -1, 2, 4, 4},
    };
    for (auto &s : shapes) {
        struct sbitmap map;
        // A shift of -1 lets init choose the word size; for depth 100 it picks shift 4, so 16-bit
        // words, seven of them (ceil of 100 / 16), and the last holds 100 - 96 = 4 bits, while a
        // forced shift 5 gives four 32-bit words with the same last depth.
        KTEST_ASSERT_EQ(t, sbitmap_init_node(&map, s.depth, s.shift, GFP_KERNEL, 0), 0);
        KTEST_EXPECT_EQ(t, map.shift, s.want_shift);
        KTEST_EXPECT_EQ(t, map.word_count, s.want_words);
        KTEST_EXPECT_EQ(t, map.words[map.word_count - 1].depth, (unsigned long)s.last_depth);
        // Each word occupies a full SB_CACHE_LINE, so neighbouring words sit exactly one cache
        // line apart.
        KTEST_EXPECT_EQ(t, (unsigned long)&map.words[1] - (unsigned long)&map.words[0],
                        (unsigned long)SB_CACHE_LINE);
        sbitmap_free(&map);
    }
    struct sbitmap map;
    KTEST_EXPECT_EQ(t, sbitmap_init_node(&map, 64, 6, GFP_KERNEL, 0), -EINVAL);
    // A depth of zero is accepted but allocates no words, and a get on such a map finds nothing
    // and returns -1.
    KTEST_EXPECT_EQ(t, sbitmap_init_node(&map, 0, -1, GFP_KERNEL, 0), 0);
    KTEST_EXPECT_TRUE(t, map.words == nullptr);
    KTEST_EXPECT_EQ(t, sbitmap_get(&map, 0, false), -1);
}

void allocation_from_a_hint(struct ktest *t)
{
    lib_test_boot boot;
    struct sbitmap map;
    KTEST_ASSERT_EQ(t, sbitmap_init_node(&map, 64, 5, GFP_KERNEL, 0), 0);

    // Bits 10-31 taken: a hint of 20 wraps to bit 0 of the same word...
    map.words[0].bits = 0xfffffc00UL;
    KTEST_EXPECT_EQ(t, sbitmap_get(&map, 20, false), 0);
    // ...but a round-robin map goes on to the next word.
    KTEST_EXPECT_EQ(t, sbitmap_get(&map, 20, true), 32);
    // Bit 5 is free, so a hint that lands on a clear bit is returned as it is.
    KTEST_EXPECT_EQ(t, sbitmap_get(&map, 5, false), 5);
    // Bits 10 to 31 are 22 bits; the three allocations (0, 32 and 5) bring the total to 25.
    KTEST_EXPECT_EQ(t, sbitmap_weight(&map), 25u);
    KTEST_EXPECT_TRUE(t, sbitmap_any_bit_set(&map));
    KTEST_EXPECT_TRUE(t, sbitmap_any_bit_clear(&map));

    int got = 0;
    // Allocation continues until the map is full: 64 - 25 = 39 further bits.
    while (sbitmap_get(&map, 40, false) >= 0)
        got++;
    KTEST_EXPECT_EQ(t, got, 39);
    KTEST_EXPECT_EQ(t, sbitmap_weight(&map), 64u);
    KTEST_EXPECT_FALSE(t, sbitmap_any_bit_clear(&map));

    // A smaller depth hides the bits beyond it from every count.
    sbitmap_resize(&map, 40);
    // With shift 5, 40 bits need two words, and the second covers only 40 - 32 = 8 bits.
    KTEST_EXPECT_EQ(t, map.word_count, 2u);
    KTEST_EXPECT_EQ(t, map.words[1].depth, 8ul);
    // Every bit is still set, but only the first 8 bits of word 1 are counted, so the weight is 32
    // + 8.
    KTEST_EXPECT_EQ(t, sbitmap_weight(&map), 40u);
    // 0xff00 sets bits 8 to 15 of word 1, which are all beyond its depth of 8, so only word 0
    // counts and bit 1 of word 1 (overall bit 33) is free.
    map.words[1].bits = 0xff00UL;
    KTEST_EXPECT_EQ(t, sbitmap_weight(&map), 32u);
    KTEST_EXPECT_EQ(t, sbitmap_get(&map, 33, false), 33);
    sbitmap_free(&map);
}

// The wait entry is embedded so that count_wake can reach its counter through container_of.
struct wake_counter {
    struct wait_queue_entry entry;
    int woken;
};

int count_wake(struct wait_queue_entry *entry, unsigned, int, void *)
{
    container_of(entry, struct wake_counter, entry)->woken++;
    return 1;
}

void queue_wake_batches(struct ktest *t)
{
    lib_test_boot boot;
    struct {
        unsigned int depth, batch;
    } const batches[] = {{4, 1}, {32, 4}, {256, 8}, {1000, 8}, {0, 1}};
    for (auto &b : batches) {
        struct sbitmap_queue q;
        KTEST_ASSERT_EQ(t, sbitmap_queue_init_node(&q, b.depth, -1, false, GFP_KERNEL, 0), 0);
        KTEST_EXPECT_EQ(t, q.wake_batch_size, b.batch);
        // Every wait state's countdown starts at the batch size; queue 7 stands for the rest.
        KTEST_EXPECT_EQ(t, atomic_read(&q.wait_states[7].countdown), (int)b.batch);
        if (b.depth) {
            unsigned int cpu;
            // Each possible CPU starts with an allocation hint inside the depth.
            for_each_possible_cpu(cpu)
                KTEST_EXPECT_LT(t, *per_cpu_ptr(q.hints, cpu), b.depth);
        }
        sbitmap_queue_free(&q);
    }
}

void wake_ups_rotate_over_the_queues(struct ktest *t)
{
    lib_test_boot boot;
    // The image may lack __wake_up, and then no waiter could be woken.
    if (!__wake_up) {
        ktest_skip(t, "no wait-queue wake-ups in this image");
        return;
    }
    struct sbitmap_queue q;
    KTEST_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 32, -1, false, GFP_KERNEL, 0), 0);
    struct wake_counter w0, w3;
    w0.woken = w3.woken = 0;
    init_waitqueue_func_entry(&w0.entry, count_wake);
    init_waitqueue_func_entry(&w3.entry, count_wake);
    // Only queues 0 and 3 have waiters, so the rotation has to skip 1 and 2.
    __add_wait_queue(&q.wait_states[0].waiters, &w0.entry);
    __add_wait_queue(&q.wait_states[3].waiters, &w3.entry);

    // Twelve tags are taken so that eight frees, two full batches of 4 at depth 32, are available.
    int tags[12];
    for (int &tag : tags) {
        tag = __sbitmap_queue_get(&q);
        KTEST_ASSERT_GE(t, tag, 0);
    }
    // Every fourth free wakes one queue, rotating to the next that waits.
    for (int i = 0; i < 3; i++)
        sbitmap_queue_clear(&q, (unsigned int)tags[i], 0);
    KTEST_EXPECT_EQ(t, w0.woken, 0);
    // The fourth free uses up queue 0's countdown, wakes its waiter and moves next_queue to 1.
    sbitmap_queue_clear(&q, (unsigned int)tags[3], 0);
    KTEST_EXPECT_EQ(t, w0.woken, 1);
    KTEST_EXPECT_EQ(t, atomic_read(&q.next_queue), 1);
    // Frees five to eight make up the second batch; queues 1 and 2 have no waiters, so queue 3 is
    // woken and next_queue becomes 4.
    for (int i = 4; i < 8; i++)
        sbitmap_queue_clear(&q, (unsigned int)tags[i], 0);
    KTEST_EXPECT_EQ(t, w3.woken, 1);
    KTEST_EXPECT_EQ(t, w0.woken, 1);
    KTEST_EXPECT_EQ(t, atomic_read(&q.next_queue), 4);
    // The freeing CPU's next search starts at the freed tag.
    KTEST_EXPECT_EQ(t, *per_cpu_ptr(q.hints, 0), (unsigned int)tags[7]);
    KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), tags[7]);

    // wake_all wakes the waiters on every queue once more, whatever the countdowns are.
    sbitmap_queue_wake_all(&q);
    KTEST_EXPECT_EQ(t, w0.woken, 2);
    KTEST_EXPECT_EQ(t, w3.woken, 2);
    __remove_wait_queue(&q.wait_states[0].waiters, &w0.entry);
    __remove_wait_queue(&q.wait_states[3].waiters, &w3.entry);
    sbitmap_queue_free(&q);
}

void round_robin_queue(struct ktest *t)
{
    lib_test_boot boot;
    struct sbitmap_queue q;
    // A depth of 8 in round-robin mode: tags come out in ascending order from the per-CPU hint.
    KTEST_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 8, -1, true, GFP_KERNEL, 0), 0);
    KTEST_EXPECT_EQ(t, *per_cpu_ptr(q.hints, 0), 0u);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), i);
    // A freed tag is not handed out again until the hint comes round,
    // which it does at depth - 1: before the last tag.
    sbitmap_queue_clear(&q, 1, 0);
    for (int i = 4; i < 7; i++)
        KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), i);
    KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), 1);
    KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), 7);
    // All eight tags are now in use, and the hint has wrapped back to 0.
    KTEST_EXPECT_EQ(t, __sbitmap_queue_get(&q), -1);
    KTEST_EXPECT_EQ(t, *per_cpu_ptr(q.hints, 0), 0u);
    sbitmap_queue_free(&q);
}

/* ------------------------------------------------------- per-CPU tags */

int count_free(unsigned int, void *data)
{
    (*(unsigned int *)data)++;
    return 0;
}

void tags_move_in_batches(struct ktest *t)
{
    lib_test_boot boot;
    struct percpu_ida pool;
    int cpu = (int)smp_processor_id();
    // 100 tags, a per-CPU cache of at most 8 and moves of 4; for example, the first allocation
    // moves 96 to 99 to this CPU, hands out 99 and leaves 3 cached and 96 on the global stack.
    KTEST_ASSERT_EQ(t, __percpu_ida_init(&pool, 100, 8, 4), 0);

    // The first allocation moves a batch and takes its top: N - 1.
    KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, STATE_RUNNING), 99);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 3u);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, (int)nr_cpu_ids), 96u);
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &pool.cpus_with_tags));
    percpu_ida_free(&pool, 99);

    // Eight in use; freeing them fills the cache, which returns a batch.
    int held[8];
    for (int &tag : held)
        tag = percpu_ida_alloc(&pool, STATE_RUNNING);
    // The first four allocations drain the cache (99, 98, 97, 96); the fifth pulls 92 to 95 from
    // the stack, leaving 92 there.
    KTEST_EXPECT_EQ(t, held[3], 96);
    KTEST_EXPECT_EQ(t, held[4], 95);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 0u);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, (int)nr_cpu_ids), 92u);
    for (int i = 0; i < 7; i++)
        percpu_ida_free(&pool, (unsigned int)held[i]);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 7u);
    // The eighth free fills the cache to its limit of 8, so a batch of 4 goes back: 4 stay cached
    // and the stack returns to 96.
    percpu_ida_free(&pool, (unsigned int)held[7]);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 4u);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, (int)nr_cpu_ids), 96u);

    unsigned int free_count = 0;
    // The walk counts free tags in each CPU cache and on the global stack, and all 100 are free
    // again.
    KTEST_EXPECT_EQ(t, percpu_ida_for_each_free(&pool, count_free, &free_count), 0);
    KTEST_EXPECT_EQ(t, free_count, 100u);
    percpu_ida_destroy(&pool);
}

#ifdef KARVO_BARE
void limits_and_exhaustion(struct ktest *t)
{
    lib_test_boot boot;
    struct percpu_ida pool;
    mm_log_clear();
    // A tag count over the limit is refused, and the reason is written to the mm log.
    KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 0x80000001UL, 8, 4), -EINVAL);
    KTEST_EXPECT_TRUE(t, mm_log_contains("percpu_ida_init(): nr_tags too large"));

    KTEST_ASSERT_EQ(t, __percpu_ida_init(&pool, 3, 8, 4), 0);
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_GE(t, percpu_ida_alloc(&pool, STATE_RUNNING), 0);
    // A running caller never sleeps on an exhausted pool.
    KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, STATE_RUNNING), -ENOSPC);
    // The freed tag is cached on this CPU, so it is the next one handed out.
    percpu_ida_free(&pool, 1);
    KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, STATE_RUNNING), 1);
    percpu_ida_destroy(&pool);
}

// Every tag cached on CPU 1: an allocation on CPU 0 takes them all.
void an_empty_cpu_steals(struct ktest *t)
{
    lib_test_boot boot;
    // CPU 1 is marked online for this case and cleared again at its end.
    __cpumask_set_cpu(1, &__cpu_online_mask);
    struct percpu_ida pool;
    // With cache and batch both 16, the first allocation moves the whole pool to one CPU.
    KTEST_ASSERT_EQ(t, __percpu_ida_init(&pool, 16, 16, 16), 0);

    boot.become_cpu(1);
    KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, STATE_RUNNING), 15);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, 1), 15u);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, (int)nr_cpu_ids), 0u);

    boot.become_cpu(0);
    // CPU 0 finds the stack empty, takes CPU 1's 15 cached tags and hands out their top; the pool
    // records CPU 1 as the one robbed and takes it out of cpus_with_tags.
    KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, STATE_RUNNING), 14);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, 1), 0u);
    KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, 0), 14u);
    KTEST_EXPECT_EQ(t, pool.last_robbed_cpu, 1u);
    KTEST_EXPECT_FALSE(t, cpumask_test_cpu(1, &pool.cpus_with_tags));
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &pool.cpus_with_tags));
    percpu_ida_destroy(&pool);
    __cpumask_clear_cpu(1, &__cpu_online_mask);
}
#endif

// The last two cases rely on the mm log and become_cpu, so they are built only in the bare image.
struct ktest_case sbitmap_cases[] = {
    KTEST_CASE(word_layouts),
    KTEST_CASE(allocation_from_a_hint),
    KTEST_CASE(queue_wake_batches),
    KTEST_CASE(wake_ups_rotate_over_the_queues),
    KTEST_CASE(round_robin_queue),
    KTEST_CASE(tags_move_in_batches),
#ifdef KARVO_BARE
    KTEST_CASE(limits_and_exhaustion),
    KTEST_CASE(an_empty_cpu_steals),
#endif
    {},
};

} // namespace

KTEST_SUITE(sbitmap, sbitmap_cases);
