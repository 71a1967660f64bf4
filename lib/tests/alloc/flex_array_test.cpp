// Flexible arrays: elements in the base or in one-page parts, part
// boundaries, the free marker, shrinking and the range checks; bare on the
// memory suites' allocators and in the booted kernel on its own.
#include <karvo/errno.h>
#include <karvo/flex_array.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "lib_env.h"

static struct flex_array *make(struct ktest *t, int size, unsigned int total, gfp_t flags)
{
    struct flex_array *fa = flex_array_alloc(size, total, flags);
    if (!fa)
        KTEST_FAIL(t, "flex_array_alloc failed");
    return fa;
}

static void small_arrays_live_in_the_base(struct ktest *t)
{
    lib_test_boot boot;
    struct flex_array *fa = make(t, 40, 100, GFP_KERNEL);
    if (!fa)
        return;
    // Every slot exists at once, marked free, inside the base page.
    for (unsigned int i = 0; i < 100; i++) {
        char *slot = (char *)flex_array_get(fa, i);
        KTEST_ASSERT_TRUE(t, slot >= (char *)fa && slot + 40 <= (char *)fa + sizeof(*fa));
        KTEST_EXPECT_NULL(t, memchr_inv(slot, FLEX_ARRAY_FREE, 40));
    }
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 100, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 0);

    char elem[40];
    memset(elem, 7, sizeof(elem));
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 99, elem, GFP_KERNEL), 0);
    KTEST_EXPECT_MEMEQ(t, flex_array_get(fa, 99), elem, 40);
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 100, elem, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_NULL(t, flex_array_get(fa, 100));
    KTEST_EXPECT_EQ(t, flex_array_clear(fa, 99), 0);
    KTEST_EXPECT_NULL(t, memchr_inv(flex_array_get(fa, 99), FLEX_ARRAY_FREE, 40));
    flex_array_free(fa);

    // Zeroed memory instead of the marker.
    fa = make(t, 40, 100, GFP_KERNEL | __GFP_ZERO);
    if (!fa)
        return;
    KTEST_EXPECT_NULL(t, memchr_inv(flex_array_get(fa, 50), 0, 40));
    flex_array_free(fa);
}

static void elements_never_straddle_parts(struct ktest *t)
{
    lib_test_boot boot;
    struct flex_array *fa = make(t, 8, 1000, GFP_KERNEL);
    if (!fa)
        return;
    KTEST_EXPECT_EQ(t, fa->elems_per_part, 512);
    // Parts come on first use.
    KTEST_EXPECT_NULL(t, flex_array_get(fa, 511));
    KTEST_EXPECT_EQ(t, flex_array_clear(fa, 511), -EINVAL);
    u64 v = 0x1122334455667788ull;
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 511, &v, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, flex_array_get(fa, 511) == fa->parts[0]->elements + 511 * 8);
    KTEST_EXPECT_NULL(t, flex_array_get(fa, 512));
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 512, &v, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, flex_array_get(fa, 512) == fa->parts[1]->elements);
    KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 512), v);
    // A fresh part is all free marker apart from what was put.
    KTEST_EXPECT_NULL(t, memchr_inv(fa->parts[1]->elements + 8, FLEX_ARRAY_FREE, 4096 - 8));
    flex_array_free(fa);

    // 3-byte elements: 1365 per part, the part's last byte unused.
    fa = make(t, 3, 3000, GFP_KERNEL);
    if (!fa)
        return;
    KTEST_EXPECT_EQ(t, fa->elems_per_part, 1365);
    u8 e[3] = { 1, 2, 3 };
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 1364, e, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 1365, e, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, flex_array_get(fa, 1364) == fa->parts[0]->elements + 4092);
    KTEST_EXPECT_EQ(t, (u8)fa->parts[0]->elements[4095], FLEX_ARRAY_FREE);
    KTEST_EXPECT_TRUE(t, flex_array_get(fa, 1365) == fa->parts[1]->elements);
    flex_array_free(fa);
}

static void shrink_frees_only_all_free_parts(struct ktest *t)
{
    lib_test_boot boot;
    struct flex_array *fa = make(t, 8, 1500, GFP_KERNEL);
    if (!fa)
        return;
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 1500, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, fa->parts[0] && fa->parts[1] && fa->parts[2]);

    u64 v = 1;
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 5, &v, GFP_KERNEL), 0);    // part 0 in use
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 600, &v, GFP_KERNEL), 0);  // part 1 in use...
    KTEST_EXPECT_EQ(t, flex_array_clear(fa, 600), 0);                // ...and free again
    u64 marker;
    memset(&marker, FLEX_ARRAY_FREE, sizeof(marker));
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 1100, &marker, GFP_KERNEL), 0); // counts as free

    KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 2);
    KTEST_EXPECT_TRUE(t, fa->parts[0] != nullptr);
    KTEST_EXPECT_NULL(t, fa->parts[1]);
    KTEST_EXPECT_NULL(t, fa->parts[2]);
    KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 5), 1ull);
    KTEST_EXPECT_NULL(t, flex_array_get(fa, 600));
    flex_array_free(fa);
}

static void range_checks_and_degenerate_arrays(struct ktest *t)
{
    lib_test_boot boot;
    // An element larger than a part allows no elements at all.
    KTEST_EXPECT_NULL(t, flex_array_alloc(4097, 1, GFP_KERNEL));
    struct flex_array *fa = flex_array_alloc(4097, 0, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, fa);
    flex_array_free(fa);
    // The base holds at most 1019 part pointers.
    KTEST_EXPECT_NULL(t, flex_array_alloc(8, 1019 * 512 + 1, GFP_KERNEL));
    KTEST_EXPECT_NULL(t, flex_array_alloc(-1, 1, GFP_KERNEL));

    fa = flex_array_alloc(16, 1000, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, fa);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 1000, 0, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 5, 0, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 990, 10, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 990, 11, GFP_KERNEL), -ENOSPC);
    // A count that would wrap start + count round is out of range too.
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 5, 0xffffffffu, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_EQ(t, flex_array_clear(fa, 1000), -ENOSPC);

    void *p = fa;
    KTEST_EXPECT_EQ(t, flex_array_put_ptr(fa, 3, p, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, flex_array_get_ptr(fa, 3) == p);
    KTEST_EXPECT_NULL(t, flex_array_get_ptr(fa, 1000));
    flex_array_free(fa);

    // Element size 0 gives no elements per part, so no slots at all.
    KTEST_EXPECT_NULL(t, flex_array_alloc(0, 10, GFP_KERNEL));
    fa = flex_array_alloc(0, 0, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, fa);
    KTEST_EXPECT_EQ(t, flex_array_put(fa, 0, p, GFP_KERNEL), -ENOSPC);
    KTEST_EXPECT_NULL(t, flex_array_get(fa, 0));
    KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 0);
    KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
    flex_array_free(fa);
}

static const struct ktest_case flex_array_cases[] = {
    KTEST_CASE(small_arrays_live_in_the_base),
    KTEST_CASE(elements_never_straddle_parts),
    KTEST_CASE(shrink_frees_only_all_free_parts),
    KTEST_CASE(range_checks_and_degenerate_arrays),
    {},
};
KTEST_SUITE(flex_array, flex_array_cases);
