// Sorting and searching: heap sort and list merge sort against a simple
// reference, binary search, exception tables, bit searches, byte-range
// weights and reciprocal division.
#include <karvo/bitmap.h>
#include <karvo/bsearch.h>
#include <karvo/extable.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/list_sort.h>
#include <karvo/module.h>
#include <karvo/reciprocal_div.h>
#include <karvo/sort.h>
#include <karvo/string.h>

#include "xorshift.h"

// Shared generator state; each test that draws from rnd() sets a fixed seed first, so its values
// do not depend on which tests ran before.
static u32 rnd_state;
// Returns the next pseudo-random word, advancing rnd_state through xorshift.
static u32 rnd(void)
{
    return xorshift(&rnd_state);
}

// Counts calls to cmp_u32 so a test can check that sort compared nothing; reset to 0 before the
// measured calls.
static int cmp_calls;

// Three-way compare that yields -1, 0 or 1 from two tests rather than a subtraction, which would
// give the wrong sign for u32 values far apart.
static int cmp_u32(const void *a, const void *b)
{
    cmp_calls++;
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return x < y ? -1 : x > y;
}

// Same three-way compare for u64 elements; unlike cmp_u32 it leaves cmp_calls alone.
static int cmp_u64(const void *a, const void *b)
{
    u64 x = *(const u64 *)a, y = *(const u64 *)b;
    return x < y ? -1 : x > y;
}

// Records at any alignment, compared byte by byte.
static int cmp_3bytes(const void *a, const void *b)
{
    // memcmp reads single bytes, so the odd base offsets used with this comparator need no aligned
    // loads.
    return memcmp(a, b, 3);
}

// Four-byte records compared with memcmp; paired with a base offset of 2, so the elements are not
// word aligned.
static int cmp_4bytes(const void *a, const void *b)
{
    return memcmp(a, b, 4);
}

// Insertion sort: the reference the heap sort is held to.
static void ref_sort(u8 *base, size_t num, size_t size, int (*cmp)(const void *, const void *))
{
    // tmp holds one element, so size must be at most 16; the kinds in sort_matches_reference use
    // 3, 4 and 8.
    u8 tmp[16];
    // Each element i is lifted into tmp, and earlier elements greater than it shift up one slot
    // until its place is found.
    for (size_t i = 1; i < num; i++) {
        memcpy(tmp, base + i * size, size);
        size_t j = i;
        // Strict > stops at an equal element, so equal elements keep their input order.
        while (j > 0 && cmp(base + (j - 1) * size, tmp) > 0) {
            memcpy(base + j * size, base + (j - 1) * size, size);
            j--;
        }
        memcpy(base + j * size, tmp, size);
    }
}

// sort on 0 or 1 elements must return without calling cmp and without changing the element.
static void sort_small_inputs_make_no_comparison(struct ktest *t)
{
    u32 one = 5;
    cmp_calls = 0;
    // A null swap leaves the choice of swap routine to sort; the next test drives that choice
    // through element size and alignment.
    sort(&one, 0, sizeof(one), cmp_u32, nullptr);
    sort(&one, 1, sizeof(one), cmp_u32, nullptr);
    KTEST_EXPECT_EQ(t, cmp_calls, 0);
    KTEST_EXPECT_EQ(t, one, 5u);
}

// Runs every kind at every count from one seed, comparing sort with ref_sort and logging size,
// misalignment and count on a mismatch.
static void sort_matches_reference(struct ktest *t)
{
    // Element sizes and base misalignments that select each swap routine:
    // 4-byte words, 8-byte words, 8-byte elements at a 4-aligned base, bytes.
    static const struct {
        size_t size;
        // Offset of the first element from the 8-aligned area; for example 4 puts 8-byte elements
        // on 4-aligned addresses.
        size_t misalign;
        int (*cmp)(const void *, const void *);
    } kinds[] = {
        { 4, 0, cmp_u32 }, { 8, 0, cmp_u64 }, { 8, 4, cmp_u64 }, { 3, 1, cmp_3bytes }, { 4, 2, cmp_4bytes },
    };
    // Room for 300 elements of 8 bytes plus the largest offset, 4; alignas(8) makes misalign the
    // true offset from an 8-byte boundary, and being static the buffers stay off the test's stack.
    alignas(8) static u8 area[8 * 300 + 8], want[8 * 300 + 8];

    // Fixed seed, so a failing combination reproduces on every run.
    rnd_state = 0x12345678;
    for (const auto &k : kinds) {
        // Counts from 2 up to 300, the most the buffers hold.
        static const size_t counts[] = { 2, 3, 7, 16, 31, 100, 300 };
        for (size_t num : counts) {
            u8 *base = area + k.misalign;
            // Fills bytes rather than elements, so each byte of a multi-byte element is drawn from
            // 0..4.
            for (size_t i = 0; i < num * k.size; i++)
                // Few distinct values, so equal elements are common.
                base[i] = (u8)(rnd() % 5);
            // want gets the same input and is sorted by the reference; the two results are then
            // compared as raw bytes.
            memcpy(want, base, num * k.size);
            ref_sort(want, num, k.size, k.cmp);
            sort(base, num, k.size, k.cmp, nullptr);
            // A byte compare is enough even though sort need not be stable: under every comparator
            // here, equal elements have identical bytes, so any correct order gives the same
            // bytes.
            if (memcmp(base, want, num * k.size)) {
                KTEST_FAIL(t, "sort differs from the reference: size, misalignment, count");
                ktest_log_u64(t, k.size);
                ktest_log_str(t, " ");
                ktest_log_u64(t, k.misalign);
                ktest_log_str(t, " ");
                ktest_log_u64(t, num);
            }
        }
    }
}

// Incremented by counting_swap; a non-zero count shows sort routed its exchanges through the
// caller's function.
static int swaps;
// Delegates to generic_swap, so the elements still move while the calls are counted.
static void counting_swap(void *a, void *b, int size)
{
    swaps++;
    generic_swap(a, b, size);
}

// Six values out of order need at least one swap, and the array must still end ascending.
static void sort_uses_the_given_swap(struct ktest *t)
{
    u32 v[] = { 9, 1, 8, 2, 7, 3 };
    swaps = 0;
    sort(v, ARRAY_SIZE(v), sizeof(v[0]), cmp_u32, counting_swap);
    KTEST_EXPECT_GT(t, swaps, 0);
    for (size_t i = 1; i < ARRAY_SIZE(v); i++)
        KTEST_EXPECT_LE(t, v[i - 1], v[i]);
}

// ---------------------------------------------------------------- list_sort

struct item {
    // Sort key; cmp_items returns the difference of two keys, and the keys used here stay between
    // 0 and 2023.
    int key;
    int seq; // input position, to check stability
    // Embedded link; item_of maps a node pointer back to its item.
    struct list_head node;
};

static struct item *item_of(struct list_head *n)
{
    // container_of subtracts the offset of node, so n must be the node of an item, never the list
    // head.
    return container_of(n, struct item, node);
}

static int cmp_items(void *priv, struct list_head *a, struct list_head *b)
{
    // priv must point to an int; every comparison made for one list_sort call adds one to it.
    ++*(int *)priv;
    // Negative, zero or positive as a's key is below, equal to or above b's.
    return item_of(a)->key - item_of(b)->key;
}

// Number of comparisons whose two arguments were the same node.
static int self_calls;

// Counts self-comparisons, then compares as cmp_items does, so the counter in priv still grows.
static int cmp_items_counting_self(void *priv, struct list_head *a, struct list_head *b)
{
    if (a == b)
        self_calls++;
    return cmp_items(priv, a, b);
}

// Builds the ring head -> items[0] -> ... -> items[n-1] -> head by hand, setting both links of
// every node; with n 0 head points to itself both ways.
static void link_ring(struct list_head *head, struct item *items, int n)
{
    struct list_head *prev = head;
    for (int i = 0; i < n; i++) {
        prev->next = &items[i].node;
        items[i].node.prev = prev;
        prev = &items[i].node;
    }
    // Closing the ring: the last node points back at head, and head.prev at the last node.
    prev->next = head;
    head->prev = prev;
}

// Sorts random lists of several sizes, then checks order, stability, links and the comparison
// counts.
static void list_sort_is_stable_and_relinks(struct ktest *t)
{
    // Static and shared by all sizes; each size refills and relinks only the first n items.
    static struct item items[1200];
    rnd_state = 0xabcdef01;
    // 1 checks the no-comparison case; 1200 fills the whole array.
    static const int counts[] = { 1, 2, 3, 10, 64, 257, 1200 };
    for (int n : counts) {
        struct list_head head;
        for (int i = 0; i < n; i++) {
            // Keys 0..12 give many equal keys, so the stability check applies often.
            items[i].key = (int)(rnd() % 13);
            // seq records input order, the tie-break the stability check expects.
            items[i].seq = i;
        }
        link_ring(&head, items, n);
        int calls = 0;
        // priv is &calls, so cmp_items counts every comparison made for this list.
        list_sort(&calls, &head, cmp_items);

        // Every element once, in order, equal keys in input order, and the
        // prev links and the ring through head intact.
        int count = 0;
        // prev starts at head, so the first node's prev link is checked against head.
        struct list_head *prev = &head;
        bool ok = true;
        // count <= n stops the walk if the links form a loop that never returns to head.
        for (struct list_head *p = head.next; p != &head && count <= n; p = p->next) {
            // &= keeps ok false once any check fails, while the walk goes on counting.
            ok &= p->prev == prev;
            // item_of is applied only to real items, never to head.
            if (prev != &head) {
                struct item *a = item_of(prev), *b = item_of(p);
                // Strict order on (key, seq): equal keys must keep ascending input positions.
                ok &= a->key < b->key || (a->key == b->key && a->seq < b->seq);
            }
            prev = p;
            count++;
        }
        // All n nodes seen, and head.prev must be the last node reached.
        ok &= count == n && head.prev == prev;
        if (!ok) {
            KTEST_FAIL(t, "list_sort broke order, stability or links for n =");
            ktest_log_s64(t, n);
        }
        // A single element needs no comparison.
        if (n == 1)
            KTEST_EXPECT_EQ(t, calls, 0);
    }

    // A long run left over by the last merge is relinked without
    // comparisons, except for a call with the same element on both sides
    // every 256 elements, where the caller may reschedule.
    // 1200 elements end as runs of 1024 and 176; all of the short run sorts
    // first, so the long one is the leftover.
    for (int i = 0; i < 1200; i++) {
        // Items 0..1023 get keys 1000..2023 and items 1024..1199 keys 0..175, so the sorted list
        // must start at items[1024] (key 0) and end at items[1023] (key 2023).
        items[i].key = i < 1024 ? 1000 + i : i - 1024;
        items[i].seq = i;
    }
    struct list_head head;
    link_ring(&head, items, 1200);
    self_calls = 0;
    int total = 0;
    list_sort(&total, &head, cmp_items_counting_self);
    // Only a positive count is asserted; the exact number of self-comparisons is not pinned.
    KTEST_EXPECT_GT(t, self_calls, 0);
    // The two ends show the long run was placed after the short one and head's links were updated
    // to match.
    KTEST_EXPECT_TRUE(t, head.next == &items[1024].node && head.prev == &items[1023].node);

    // An empty list is left alone and cmp is never called.
    struct list_head empty = { &empty, &empty };
    int calls = 0;
    list_sort(&calls, &empty, cmp_items);
    KTEST_EXPECT_TRUE(t, empty.next == &empty && empty.prev == &empty);
    KTEST_EXPECT_EQ(t, calls, 0);
}

// ------------------------------------------------------------------ bsearch

static int cmp_key(const void *key, const void *elt)
{
    // Reads the key and an element as int and returns -1, 0 or 1 by their order, the order arr is
    // sorted in.
    int k = *(const int *)key, e = *(const int *)elt;
    return k < e ? -1 : k > e;
}

// Exhaustive over every prefix length 0..50 and every key -1..36, checked against a linear scan.
static void bsearch_finds_present_keys_only(struct ktest *t)
{
    // (i / 3) * 2 gives 0,0,0,2,2,2,... up to 32 at i = 49, so keys -1..36 fall below, between, on
    // and above the stored values.
    int arr[50];
    for (int i = 0; i < 50; i++)
        arr[i] = (i / 3) * 2; // duplicates, and odd keys absent

    // n 0 checks that an empty range finds nothing.
    for (int n = 0; n <= 50; n++) {
        for (int key = -1; key <= 36; key++) {
            int *found = (int *)bsearch(&key, arr, n, sizeof(int), cmp_key);
            bool present = false;
            for (int i = 0; i < n; i++)
                present |= arr[i] == key;
            // With duplicates any copy may be returned; only its value and that it lies within
            // arr[0..n) are checked.
            if (present != (found != nullptr) || (found && *found != key) ||
                (found && (found < arr || found >= arr + n))) {
                KTEST_FAIL(t, "bsearch wrong for count and key:");
                ktest_log_s64(t, n);
                ktest_log_str(t, " ");
                ktest_log_s64(t, key);
                // Stops at the first failing pair so the log names that pair alone.
                return;
            }
        }
    }
}

// ------------------------------------------------------ exception tables

static void extable_sorts_and_searches(struct ktest *t)
{
    alignas(8) static struct exception_table_entry tab[64];
    rnd_state = 99;
    // Worked: i = 0 gives 0x7ffff000 and i = 1 gives 0x8403f404; clearing bit 0 keeps every
    // address even, so insn + 1 is never an entry.
    for (unsigned int i = 0; i < ARRAY_SIZE(tab); i++) {
        // Distinct addresses, even, some above 0x80000000 to catch signed compares.
        tab[i].insn = (i * 0x04040404u + 0x7ffff000u) & ~1u;
        // fixup records the original index and travels with its insn through shuffle and sort.
        tab[i].fixup = i;
    }
    // Fisher-Yates shuffle driven by rnd(), so sort_extable gets a fixed but scrambled order.
    for (unsigned int i = ARRAY_SIZE(tab) - 1; i > 0; i--) {
        unsigned int j = rnd() % (i + 1);
        struct exception_table_entry e = tab[i];
        tab[i] = tab[j];
        tab[j] = e;
    }
    sort_extable(tab, tab + ARRAY_SIZE(tab));
    // Strictly increasing after the sort, which also shows no two addresses collided.
    for (unsigned int i = 1; i < ARRAY_SIZE(tab); i++)
        KTEST_EXPECT_LT(t, tab[i - 1].insn, tab[i].insn);

    // search_extable takes the last entry as its upper bound, not one past the end; the checks
    // below on tab + 1, tab and on tab, tab depend on that.
    const struct exception_table_entry *last = tab + ARRAY_SIZE(tab) - 1;
    for (const auto &e : tab) {
        // Each entry's own address must return that very entry, not merely one with an equal
        // address.
        const struct exception_table_entry *f = search_extable(tab, last, e.insn);
        KTEST_EXPECT_TRUE(t, f == &e);
        // Between two entries: nothing.
        KTEST_EXPECT_NULL(t, search_extable(tab, last, e.insn + 1));
    }
    // Address 0 matches no entry, so the search must miss.
    KTEST_EXPECT_NULL(t, search_extable(tab, last, 0));
    // First above last is an empty range and must return null even for the key held in tab[0].
    KTEST_EXPECT_NULL(t, search_extable(tab + 1, tab, tab[0].insn));
    // A one-entry range, first equal to last, still finds that entry.
    KTEST_EXPECT_TRUE(t, search_extable(tab, tab, tab[0].insn) == tab);
}

// Each case builds a sorted table and a module whose init region lies above or below the core
// addresses, then checks which slice trim_init_extable leaves.
static void init_entries_are_trimmed_from_either_end(struct ktest *t)
{
    // Core at 0x1000.., init region at 0x8000..0x8fff (above) or
    // 0x0100..0x01ff (below).
    static const struct {
        // Start of the init region; 0x8000 selects a 0x1000-byte region, any other base a
        // 0x100-byte one.
        u32 init_base;
        u32 insns[6];
        // Number of entries of insns in use.
        unsigned int n;
        unsigned int first, count; // what is left
    } cases[] = {
        { 0x8000, { 0x1000, 0x1004, 0x8000, 0x8ffc }, 4, 0, 2 },
        { 0x0100, { 0x0100, 0x01fc, 0x1000, 0x1008 }, 4, 2, 2 },
        { 0x8000, { 0x8000, 0x8010 }, 2, 2, 0 },
        { 0x8000, { 0x1000, 0x2000 }, 2, 0, 2 },
        { 0x8000, { 0x1000, 0x9000 }, 2, 0, 2 }, // just past the region
        { 0x8000, {}, 0, 0, 0 },
    };
    // Worked: in the first case 0x8000 and 0x8ffc fall in 0x8000..0x8fff at the end, leaving 2
    // entries from index 0; in the second the init entries lead, so extable moves to index 2.
    for (const auto &c : cases) {
        // Zeroed, so entries past n hold defined values.
        struct exception_table_entry tab[6] = {};
        for (unsigned int i = 0; i < c.n; i++)
            tab[i].insn = c.insns[i];
        struct module m = {};
        m.extable = tab;
        m.num_exentries = c.n;
        m.init_region.base = (void *)(uintptr_t)c.init_base;
        // Region sizes matching the ranges in the comment above: 0x8000..0x8fff or 0x0100..0x01ff.
        m.init_region.size = c.init_base == 0x8000 ? 0x1000 : 0x100;
        trim_init_extable(&m);
        // Trimming at the front moves the extable pointer; trimming at the back only lowers the
        // count.
        KTEST_EXPECT_TRUE(t, m.extable == tab + c.first);
        KTEST_EXPECT_EQ(t, m.num_exentries, c.count);
    }
}

// ---------------------------------------------------------------- find bit

static bool ref_test(const unsigned long *map, unsigned long bit)
{
    // Plain shift-and-mask test of one bit, the reference for the find functions.
    return (map[bit / BITS_PER_LONG] >> (bit % BITS_PER_LONG)) & 1;
}

// 60 rounds of random maps; for each size and each start offset up to size + 1, the find functions
// must agree with a bit-by-bit scan.
static void find_bit_matches_reference(struct ktest *t)
{
    // Four longs cover the largest size, 128 bits, even when long is 32 bits wide.
    unsigned long map[4];
    rnd_state = 4242;
    for (int round = 0; round < 60; round++) {
        for (auto &w : map)
            // Sparse, dense and empty words all show up.
            w = (round % 3 == 0) ? rnd() & rnd() & rnd() : (round % 3 == 1) ? ~(rnd() & rnd()) : 0;
        // Every fifth round also clears one whole word, chosen by the round, so empty words appear
        // in dense maps too.
        if (round % 5 == 0)
            map[round % 4] = 0;
        // Sizes on and around word edges, plus 0 and 1.
        static const unsigned long sizes[] = { 0, 1, 31, 32, 33, 40, 64, 100, 128 };
        for (unsigned long size : sizes) {
            // off runs to size + 1, so offsets at and past the end are checked too; there both
            // searches must return size.
            for (unsigned long off = 0; off <= size + 1; off++) {
                // size is the not-found answer of both searches.
                unsigned long want_set = size, want_zero = size;
                for (unsigned long b = off; b < size; b++)
                    if (ref_test(map, b)) {
                        want_set = b;
                        break;
                    }
                for (unsigned long b = off; b < size; b++)
                    if (!ref_test(map, b)) {
                        want_zero = b;
                        break;
                    }
                if (find_next_bit(map, size, off) != want_set ||
                    find_next_zero_bit(map, size, off) != want_zero) {
                    KTEST_FAIL(t, "find_next_(zero_)bit wrong for size and offset:");
                    ktest_log_u64(t, size);
                    ktest_log_str(t, " ");
                    ktest_log_u64(t, off);
                    return;
                }
            }
            // find_last_bit also returns size when no bit is set, including for size 0.
            unsigned long want_last = size;
            // Counts down from size - 1; the b-- > 0 form ends at 0 without wrapping the unsigned
            // index.
            for (unsigned long b = size; b-- > 0;)
                if (ref_test(map, b)) {
                    want_last = b;
                    break;
                }
            KTEST_EXPECT_EQ(t, find_last_bit(map, size), want_last);
        }
    }
}

static void find_bit_edges(struct ktest *t)
{
    unsigned long map[2] = { 0, 0 };
    // Only bit 39 is set, the last bit of a 40-bit map, so every search has to reach the end of
    // the map.
    __set_bit(39, map);
    for (unsigned long off = 0; off <= 39; off++)
        KTEST_EXPECT_EQ(t, find_next_bit(map, 40, off), 39ul);
    // An offset equal to size finds nothing and returns size.
    KTEST_EXPECT_EQ(t, find_next_bit(map, 40, 40), 40ul);
    // Size 39 excludes bit 39, so the result is the size, which here also equals 39.
    KTEST_EXPECT_EQ(t, find_next_bit(map, 39, 0), 39ul);
    // Size 0 holds no bits, so the result is 0.
    KTEST_EXPECT_EQ(t, find_last_bit(map, 0), 0ul);
    KTEST_EXPECT_EQ(t, find_last_bit(map, 40), 39ul);
    // Size 39 again excludes bit 39; 39 here means not found.
    KTEST_EXPECT_EQ(t, find_last_bit(map, 39), 39ul);

    unsigned long ones[2] = { ~0ul, ~0ul };
    // All 64 bits set: no zero bit, so the result is 64.
    KTEST_EXPECT_EQ(t, find_next_zero_bit(ones, 64, 0), 64ul);
    // An offset past size still returns size, not the offset.
    KTEST_EXPECT_EQ(t, find_next_zero_bit(ones, 64, 70), 64ul);

    unsigned long bit, seen = 0, sum = 0;
    // 0x80000011 has bits 0, 4 and 31 set: three bits summing to 35.
    unsigned long some[1] = { 0x80000011ul };
    for_each_set_bit(bit, some, 32) {
        seen++;
        sum += bit;
    }
    KTEST_EXPECT_EQ(t, seen, 3ul);
    KTEST_EXPECT_EQ(t, sum, 0ul + 4 + 31);
}

// Every start 0..7 in the 8-aligned area and every length that fits, each compared with a per-bit
// count.
static void memweight_counts_every_byte(struct ktest *t)
{
    alignas(8) u8 area[40];
    rnd_state = 7;
    for (auto &b : area)
        b = (u8)rnd();
    // Starts 0..7 give each offset relative to an 8-byte word.
    for (size_t start = 0; start < 8; start++) {
        for (size_t len = 0; len + start <= sizeof(area); len++) {
            size_t want = 0;
            // Counts the one bits of each byte by shifting it right until it is zero.
            for (size_t i = start; i < start + len; i++)
                for (u8 b = area[i]; b; b >>= 1)
                    want += b & 1;
            if (memweight(area + start, len) != want) {
                KTEST_FAIL(t, "memweight wrong for start and length:");
                ktest_log_u64(t, start);
                ktest_log_str(t, " ");
                ktest_log_u64(t, len);
                return;
            }
        }
    }
    u8 ff[8];
    memset(ff, 0xff, sizeof(ff));
    // Seven 0xff bytes from an odd address: 7 * 8 = 56 bits.
    KTEST_EXPECT_EQ(t, memweight(ff + 1, 7), 56u);
}

static void reciprocal_division_is_exact(struct ktest *t)
{
    // Pins the fields reciprocal_value computes for 3, then checks 10 / 3 = 3.
    struct reciprocal_value r = reciprocal_value(3);
    KTEST_EXPECT_EQ(t, r.m, 0x55555556u);
    KTEST_EXPECT_EQ(t, r.pre_shift, 1);
    KTEST_EXPECT_EQ(t, r.post_shift, 1);
    KTEST_EXPECT_EQ(t, reciprocal_divide(10, r), 3u);

    // Divisor 1 gives m 1 and both shifts 0.
    r = reciprocal_value(1);
    KTEST_EXPECT_EQ(t, r.m, 1u);
    KTEST_EXPECT_EQ(t, r.pre_shift, 0);
    KTEST_EXPECT_EQ(t, r.post_shift, 0);

    // Divisors include powers of two, their neighbours, and values at and next to 0x80000000 and
    // the u32 maximum.
    static const u32 divisors[] = { 1, 2, 3, 5, 7, 10, 64, 100, 511, 512, 1365, 4095,
                                    65537, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff };
    // Dividends include 0, small values and the edges of the u32 range.
    static const u32 dividends[] = { 0, 1, 2, 3, 9, 10, 4095, 4096, 65535, 0x7fffffff,
                                     0x80000000, 0xfffffffe, 0xffffffff };
    rnd_state = 31337;
    for (u32 d : divisors) {
        struct reciprocal_value rv = reciprocal_value(d);
        for (u32 a : dividends)
            KTEST_EXPECT_EQ(t, reciprocal_divide(a, rv), a / d);
        // Then 200 random dividends per divisor; the first mismatch ends the test.
        for (int i = 0; i < 200; i++) {
            u32 a = rnd();
            if (reciprocal_divide(a, rv) != a / d) {
                KTEST_FAIL(t, "reciprocal_divide inexact");
                return;
            }
        }
    }
}

// Case table ended by an empty entry and passed to KTEST_SUITE under the name sort_search.
static const struct ktest_case sort_cases[] = {
    KTEST_CASE(sort_small_inputs_make_no_comparison),
    KTEST_CASE(sort_matches_reference),
    KTEST_CASE(sort_uses_the_given_swap),
    KTEST_CASE(list_sort_is_stable_and_relinks),
    KTEST_CASE(bsearch_finds_present_keys_only),
    KTEST_CASE(extable_sorts_and_searches),
    KTEST_CASE(init_entries_are_trimmed_from_either_end),
    KTEST_CASE(find_bit_matches_reference),
    KTEST_CASE(find_bit_edges),
    KTEST_CASE(memweight_counts_every_byte),
    KTEST_CASE(reciprocal_division_is_exact),
    {},
};
KTEST_SUITE(sort_search, sort_cases);
