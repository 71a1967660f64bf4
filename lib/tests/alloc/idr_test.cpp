// IDR and IDA: ranges, growth through the layers and the full bits, cyclic
// allocation, removal and reuse, walks, and the IDA's 992-ID chunks.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/idr.h>
#include <karvo/ktest.h>

#include "lib_env.h"

namespace {

// Backing store for the pointers the tests put into the tree; only their addresses matter, never
// their contents.
u32 objs[512];

// Masks n with 511 so any ID maps into the array, e.g. 70000 & 511 = 368. Distinct IDs can
// therefore share a pointer, so pointer checks are made only where the IDs used map apart.
void *obj(int n)
{
    return &objs[n & 511];
}


// Checks idr_alloc's range rules: the lowest free ID at or above start and below end, with end 0
// meaning no upper bound; checks lookups and replacement on the resulting tree.
void allocation_ranges(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDR(idr);
    KTEST_EXPECT_TRUE(t, idr_is_empty(&idr));
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(0), 0, 0, GFP_KERNEL), 0);
    // An empty range, start equal to a nonzero end, gives -ENOSPC even though ID 5 is free.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(1), 5, 5, GFP_KERNEL), -ENOSPC);
#ifdef KARVO_BARE
    // A negative start is rejected with -EINVAL on both calls, but the warning counter rises by
    // only one over the two.
    unsigned int warnings = mm_warnings();
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(1), -1, 0, GFP_KERNEL), -EINVAL);
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(1), -1, 0, GFP_KERNEL), -EINVAL);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
#endif

    // The lowest free ID at or above start, below end.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
    // End is exclusive: [10, 12) yields 10 and 11, then -ENOSPC for the third request.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(10), 10, 12, GFP_KERNEL), 10);
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(11), 10, 12, GFP_KERNEL), 11);
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(12), 10, 12, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 2);
    // The largest int is a valid ID once; a second request from there has no room left.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(3), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(3), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
    // With six bits per layer, as the index arithmetic in the next test uses, 31-bit IDs need
    // ceil(31 / 6) = 6 layers.
    KTEST_EXPECT_EQ(t, idr.layers, 6);

    static const int ids[] = {0, 1, 2, 10, 11, 0x7fffffff};
    for (int id : ids)
        KTEST_EXPECT_TRUE(t, idr_find(&idr, id) == obj(id == 0x7fffffff ? 3 : id));
    // A free ID, a negative ID and an empty neighbour of the top ID all find nothing.
    KTEST_EXPECT_NULL(t, idr_find(&idr, 3));
    KTEST_EXPECT_NULL(t, idr_find(&idr, -5));
    KTEST_EXPECT_NULL(t, idr_find(&idr, 0x7ffffffe));

    // Replacing: only under an allocated ID.
    KTEST_EXPECT_TRUE(t, idr_replace(&idr, obj(20), 10) == obj(10));
    KTEST_EXPECT_TRUE(t, idr_find(&idr, 10) == obj(20));
    // Replacing under a free ID or a negative ID returns an error pointer rather than NULL, with
    // different codes for the two cases.
    KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, obj(20), 12)), -ENOENT);
    KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, obj(20), -1)), -EINVAL);

    // Destroying drops every layer and leaves the IDR as if freshly defined.
    idr_destroy(&idr);
    KTEST_EXPECT_NULL(t, idr.top);
    KTEST_EXPECT_EQ(t, idr.layers, 0);
    DEFINE_IDR(empty);
    // On a tree with no layers, ID 0 counts as not allocated, not as invalid.
    KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&empty, obj(1), 0)), -ENOENT);
}

// Follows the tree's shape as one leaf fills, a second layer is stacked on it, full bits are
// cleared and set again, and layers collapse as IDs are removed.
void layers_and_full_bits(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDR(idr);
    // 64 sequential IDs exactly fill one leaf, so every full bit in it is set.
    for (int i = 0; i < 64; i++)
        KTEST_ASSERT_EQ(t, idr_alloc(&idr, obj(i), 0, 0, GFP_KERNEL), i);
    KTEST_EXPECT_EQ(t, idr.layers, 1);
    struct idr_layer *leaf = idr.top;
    KTEST_EXPECT_EQ(t, leaf->count, 64);
    KTEST_EXPECT_TRUE(t, bitmap_full(leaf->full_bits, IDR_SIZE));

    // ID 64 stacks a new top over the full leaf.
    KTEST_ASSERT_EQ(t, idr_alloc(&idr, obj(64), 0, 0, GFP_KERNEL), 64);
    KTEST_EXPECT_EQ(t, idr.layers, 2);
    struct idr_layer *top = idr.top;
    KTEST_EXPECT_TRUE(t, top->slots[0] == leaf);
    KTEST_EXPECT_TRUE(t, test_bit(0, top->full_bits));
    KTEST_EXPECT_FALSE(t, test_bit(1, top->full_bits));
    KTEST_EXPECT_EQ(t, top->layer, 1);
    KTEST_EXPECT_EQ(t, top->slots[1]->prefix, 64);
    // The hint is the latest leaf.
    KTEST_EXPECT_TRUE(t, idr.hint == top->slots[1]);

    // Freeing one ID clears the full bits on its path; the next allocation
    // finds it without scanning the rest.
    idr_remove(&idr, 17);
    // Removing 17 leaves the top's bit 0 clear, so slot 0 is no longer marked full.
    KTEST_EXPECT_FALSE(t, test_bit(0, top->full_bits));
    KTEST_EXPECT_NULL(t, idr_find(&idr, 17));
    // Allocating again reuses 17 and sets bit 0 once more; the next ID after that is 65, in the
    // second leaf.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(17), 0, 0, GFP_KERNEL), 17);
    KTEST_EXPECT_TRUE(t, test_bit(0, top->full_bits));
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(65), 0, 0, GFP_KERNEL), 65);

    // Removing all but the first leaf collapses the top.
    idr_remove(&idr, 64);
    idr_remove(&idr, 65);
    KTEST_EXPECT_EQ(t, idr.layers, 1);
    KTEST_EXPECT_TRUE(t, idr.top == leaf);
    // Removing the last IDs frees the leaf too: top, hint and layer count are all reset.
    for (int i = 0; i < 64; i++)
        idr_remove(&idr, i);
    KTEST_EXPECT_NULL(t, idr.top);
    KTEST_EXPECT_EQ(t, idr.layers, 0);
    KTEST_EXPECT_NULL(t, idr.hint);
    KTEST_EXPECT_TRUE(t, idr_is_empty(&idr));

#ifdef KARVO_BARE
    // Twice warns the second time, with the message.
    KTEST_ASSERT_EQ(t, idr_alloc(&idr, obj(5), 5, 0, GFP_KERNEL), 5);
    idr_remove(&idr, 5);
    mm_log_clear();
    unsigned int warnings = mm_warnings();
    idr_remove(&idr, 5);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_TRUE(t, mm_log_contains("idr_remove called for id=5 which is not allocated.\n"));
    idr_remove(&idr, -3);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
#endif
    lib_grace_period();
}

// A start of 1000000 lies between 2^18 and 2^24, so the tree grows to four layers while holding a
// single ID.
void a_high_start_lifts_the_empty_layer(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDR(idr);
    KTEST_ASSERT_EQ(t, idr_alloc(&idr, obj(1), 1000000, 0, GFP_KERNEL), 1000000);
    KTEST_EXPECT_EQ(t, idr.layers, 4);
    struct idr_layer *top = idr.top;
    KTEST_EXPECT_EQ(t, top->layer, 3);
    KTEST_EXPECT_EQ(t, top->prefix, 0);
    KTEST_EXPECT_EQ(t, top->count, 1);
    // One layer per level: the top and the path below it.
    int depth = 0;
    // Walks down along 1000000's six-bit digits until a leaf; depth counts the steps, capped at 8
    // against a malformed tree, and the break skips the increment, giving 3.
    for (struct idr_layer *p = top; depth < 8 && p && p->layer >= 0; depth++) {
        if (p->layer == 0)
            break;
        // The digit at each layer, e.g. layer 2: 1000000 >> 12 = 244, and 244 & 63 = 52.
        p = p->slots[(1000000 >> (6 * p->layer)) & IDR_MASK];
    }
    KTEST_EXPECT_EQ(t, depth, 3);
    KTEST_EXPECT_TRUE(t, idr_find(&idr, 1000000) == obj(1));
    // IDs below the high one stay free; 0 is still the lowest.
    KTEST_EXPECT_EQ(t, idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 0);
}

// Checks that idr_alloc_cyclic continues after the last ID it gave, and wraps to the lowest free
// ID at the end of a bounded range.
void cyclic_allocation_wraps(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDR(idr);
    for (int want = 1; want <= 3; want++)
        KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, obj(want), 1, 0, GFP_KERNEL), want);
    // The freed ID 2 is passed over; the next cyclic ID is 4.
    idr_remove(&idr, 2);
    KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, obj(4), 1, 0, GFP_KERNEL), 4);

    // A bounded range: at the top it goes back to the lowest free ID.
    DEFINE_IDR(small);
    for (int want = 10; want < 14; want++)
        KTEST_ASSERT_EQ(t, idr_alloc_cyclic(&small, obj(want), 10, 14, GFP_KERNEL), want);
    // With [10, 14) full the cyclic call fails with -ENOSPC.
    KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&small, obj(0), 10, 14, GFP_KERNEL), -ENOSPC);
    idr_remove(&small, 11);
    idr_remove(&small, 12);
    // After 13 the search wraps past the end to the lowest free ID in range, 11 (10 is still in
    // use), and then 12, leaving cyclic_next at 13.
    KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&small, obj(11), 10, 14, GFP_KERNEL), 11);
    KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&small, obj(12), 10, 14, GFP_KERNEL), 12);
    KTEST_EXPECT_EQ(t, small.cyclic_next, 13);
    idr_destroy(&idr);
    idr_destroy(&small);
}

// Callback state: ids keeps the first 64 visited IDs, n counts every visit, and stop_at names the
// ID at which the callback ends the walk.
struct walk {
    int ids[64];
    int n;
    int stop_at;
};

// Returning nonzero stops idr_for_each, which passes the value back to its caller.
int record(int id, void *p, void *data)
{
    struct walk *w = (struct walk *)data;
    if (w->n < 64)
        w->ids[w->n] = id;
    w->n++;
    // 7 is an arbitrary nonzero value the test compares against.
    return id == w->stop_at ? 7 : 0;
}

// Checks idr_for_each, idr_get_next and idr_for_each_entry on IDs placed around leaf and layer
// boundaries (63/64, 4095/4096) and near the top.
void walks_in_id_order(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDR(idr);
    // 5060 sits just past an empty leaf range that a walk from 5000 crosses.
    static const int ids[] = {3, 63, 64, 4095, 4096, 5060, 70000, 1 << 24, 0x7ffffff0};
    for (int id : ids)
        KTEST_ASSERT_EQ(t, idr_alloc(&idr, obj(id), id, id + 1, GFP_KERNEL), id);

    struct walk w = {};
    w.stop_at = -1;
    KTEST_EXPECT_EQ(t, idr_for_each(&idr, record, &w), 0);
    KTEST_ASSERT_EQ(t, w.n, 9);
    for (int i = 0; i < 9; i++)
        KTEST_EXPECT_EQ(t, w.ids[i], ids[i]);
    w = {};
    w.stop_at = 4096;
    // Stopping at 4096, the fifth ID, gives exactly five callback calls and returns the callback's
    // 7.
    KTEST_EXPECT_EQ(t, idr_for_each(&idr, record, &w), 7);
    KTEST_EXPECT_EQ(t, w.n, 5);

    // From every start, including the middle of empty subtrees, the next
    // used ID and never one past it.
    static const int starts[] = {0, 3, 4, 63, 64, 65, 100, 4095, 4097, 5000, 69999, 70001, 1 << 20, 1 << 24,
                                 (1 << 24) + 1, 0x7ffffff0, 0x7ffffff1};
    for (int s : starts) {
        // want is the first listed ID at or above s, or -1 when s is past every ID, such as
        // 0x7ffffff1.
        int want = -1;
        for (int id : ids)
            if (id >= s) {
                want = id;
                break;
            }
        int id = s;
        // idr_get_next rewrites id to the ID it found.
        void *p = idr_get_next(&idr, &id);
        if (want < 0) {
            KTEST_EXPECT_NULL(t, p);
        } else {
            KTEST_EXPECT_EQ(t, id, want);
            KTEST_EXPECT_TRUE(t, p == obj(want));
        }
    }
    int neg = -1;
    KTEST_EXPECT_NULL(t, idr_get_next(&idr, &neg));

    int id;
    void *entry;
    int count = 0;
    idr_for_each_entry(&idr, entry, id) count++;
    KTEST_EXPECT_EQ(t, count, 9);

    // The typed wrapper allocates from its own IDR; its first ID is 0 and find returns the stored
    // pointer.
    typed_idr<u32> typed;
    int tid = typed.alloc(&objs[7], 0, 0, GFP_KERNEL);
    KTEST_EXPECT_EQ(t, tid, 0);
    KTEST_EXPECT_TRUE(t, typed.find(tid) == &objs[7]);
    idr_destroy(&idr);
}

#ifdef KARVO_BARE
void layer_reserve_is_the_fallback(struct ktest *t)
{
    lib_test_boot b;
    // Per-CPU count of reserve layers on CPU 0: one preload fills it to 12, and a second leaves it
    // at 12.
    int *cnt = &per_cpu(idr_preload_cnt, 0);
    idr_preload(GFP_KERNEL);
    KTEST_EXPECT_EQ(t, *cnt, 12);
    idr_preload(GFP_KERNEL);
    KTEST_EXPECT_EQ(t, *cnt, 12);

    // With the page allocator dry, allocations take reserve layers.
    DEFINE_IDR(idr);
    struct list_head park;
    // Every page of the zone is held, so the page allocator fails until they are returned.
    mm_park_all(normal_zone(), &park);
    int got = 0, err = 0;
    for (int i = 0; i < 10000; i++) {
        // i << 6 gives each ID its own leaf, so each allocation needs a new layer, drawn from the
        // reserve until it runs out with -ENOMEM.
        err = idr_alloc(&idr, obj(i), i << 6, 0, GFP_NOWAIT);
        if (err < 0)
            break;
        got++;
    }
    KTEST_EXPECT_EQ(t, err, -ENOMEM);
    KTEST_EXPECT_EQ(t, *cnt, 0);
    // Every ID allocated before the failure is still found.
    for (int i = 0; i < got; i++)
        if (idr_find(&idr, i << 6) != obj(i)) {
            KTEST_FAIL(t, "an ID went missing");
            break;
        }
    mm_unpark_all(normal_zone(), &park);
}

#endif

// Checks that the IDA groups IDs into bitmaps of 992 under one IDR leaf, with full bits, bounded
// ranges, a spare bitmap and the preallocation protocol.
void ida_chunks_of_992(struct ktest *t)
{
    lib_test_boot b;
    DEFINE_IDA(ida);
    for (int want = 0; want < 1000; want++) {
        int id = ida_simple_get(&ida, 0, 0, GFP_KERNEL);
        // Reports the first mismatch only, then stops.
        if (id != want) {
            KTEST_EXPECT_EQ(t, id, want);
            return;
        }
    }
    // ID 992 opened the second chunk; the first is full in the IDR.
    struct idr_layer *leaf = ida.idr.top;
    KTEST_ASSERT_NOT_NULL(t, leaf);
    // IDs 0..999 fill chunk 0 (992 IDs) and put 8 into chunk 1, so only bit 0 is full.
    KTEST_EXPECT_EQ(t, leaf->count, 2);
    struct ida_bitmap *first = (struct ida_bitmap *)leaf->slots[0];
    struct ida_bitmap *second = (struct ida_bitmap *)leaf->slots[1];
    KTEST_EXPECT_EQ(t, first->busy_count, 992);
    KTEST_EXPECT_EQ(t, second->busy_count, 8);
    KTEST_EXPECT_TRUE(t, test_bit(0, leaf->full_bits));
    KTEST_EXPECT_FALSE(t, test_bit(1, leaf->full_bits));

    // Bounded ranges across the chunk boundary.
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 990, 1000, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 990, 1001, GFP_KERNEL), 1000);
    ida_simple_remove(&ida, 991);
    KTEST_EXPECT_FALSE(t, test_bit(0, leaf->full_bits));
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 900, 0, GFP_KERNEL), 991);
    // 1984 = 2 * 992 opens a third chunk in slot 2.
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 1984, 0, GFP_KERNEL), 1984);
    KTEST_EXPECT_EQ(t, leaf->count, 3);

    // Emptying a chunk frees its slot and keeps it as the spare.
    for (int id = 992; id <= 1000; id++)
        ida_simple_remove(&ida, (unsigned int)id);
    KTEST_EXPECT_NULL(t, leaf->slots[1]);
    KTEST_EXPECT_TRUE(t, ida.spare_bitmap == second);
#ifdef KARVO_BARE
    mm_log_clear();
    unsigned int warnings = mm_warnings();
    ida_simple_remove(&ida, 992);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_TRUE(t, mm_log_contains("ida_remove called for id=992 which is not allocated.\n"));
#endif
    // The spare bitmap is available again for the lowest free ID, 992.
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 992);

    // A start near the top: the last chunk ends before 2^31.
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);

    // Without preallocation the plain call asks for it.
    DEFINE_IDA(bare);
    int id;
    // Without a prior ida_pre_get the call returns -EAGAIN; after it returns 1, the same call
    // succeeds.
    KTEST_EXPECT_EQ(t, ida_get_new_above(&bare, 0, &id), -EAGAIN);
    KTEST_ASSERT_EQ(t, ida_pre_get(&bare, GFP_KERNEL), 1);
    KTEST_EXPECT_EQ(t, ida_get_new_above(&bare, 5, &id), 0);
    KTEST_EXPECT_EQ(t, id, 5);
    // One reserve layer went back to the cache.
    KTEST_EXPECT_EQ(t, bare.idr.free_count, 10);
    ida_remove(&bare, 5);
    ida_destroy(&bare);
    ida_destroy(&ida);
    lib_grace_period();
}

// Each case runs in this order; the empty entry ends the table.
struct ktest_case idr_cases[] = {
    KTEST_CASE(allocation_ranges),
    KTEST_CASE(layers_and_full_bits),
    KTEST_CASE(a_high_start_lifts_the_empty_layer),
    KTEST_CASE(cyclic_allocation_wraps),
    KTEST_CASE(walks_in_id_order),
#ifdef KARVO_BARE
    KTEST_CASE(layer_reserve_is_the_fallback),
#endif
    KTEST_CASE(ida_chunks_of_992),
    {},
};

} // namespace

KTEST_SUITE(idr, idr_cases);
