// Supplementary group lists: the sort a credential keeps them in and the
// search the membership tests use.
#include <karvo/cred.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

namespace {

// Lists in static room: the bare image carries no allocator.
enum { MAX = 130 };
// One static buffer backs every list, so each call to empty_list or list_of hands back the same
// memory and overwrites the list a caller got before; it holds the header plus room for MAX ids.
alignas(struct group_info) unsigned char room[sizeof(struct group_info) + MAX * sizeof(gid_t)];

// Sets only the count and usage; the id slots keep whatever the previous list left there, so n
// must not exceed MAX.
struct group_info *empty_list(int n)
{
    struct group_info *gi = (struct group_info *)room;
    atomic_set(&gi->usage, 1);
    gi->ngroups = n;
    return gi;
}

struct group_info *list_of(const gid_t *ids, int n)
{
    struct group_info *gi = empty_list(n);
    memcpy(gi->gid, ids, sizeof(gid_t) * (size_t)n);
    return gi;
}

// True when ids never decrease, so lists of zero or one entry count as sorted.
bool sorted(const struct group_info *gi)
{
    for (int i = 1; i < gi->ngroups; i++)
        if (gi->gid[i - 1] > gi->gid[i])
            return false;
    return true;
}

} // namespace

static void sort_orders_unsigned_and_keeps_duplicates(struct ktest *t)
{
    static const gid_t dup[] = {30, 10, 20, 10};
    struct group_info *gi = list_of(dup, 4);
    groups_sort(gi);
    static const gid_t want[] = {10, 10, 20, 30};
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, gi->gid[i], want[i]);

    // Ids with the top bit set sort above every small one.
    static const gid_t big[] = {0x80000000u, 5, 0xfffffffeu, 0, 0x7fffffffu};
    gi = list_of(big, 5);
    groups_sort(gi);
    // The order must be 0, 5, 0x7fffffff, 0x80000000, 0xfffffffe; a signed comparison would move
    // the two large ids to the front.
    KTEST_EXPECT_EQ(t, gi->gid[0], 0u);
    KTEST_EXPECT_EQ(t, gi->gid[2], 0x7fffffffu);
    KTEST_EXPECT_EQ(t, gi->gid[4], 0xfffffffeu);

    // Empty and single lists are left alone.
    gi = empty_list(0);
    groups_sort(gi);
    KTEST_EXPECT_EQ(t, gi->ngroups, 0);
    static const gid_t one[] = {7};
    gi = list_of(one, 1);
    groups_sort(gi);
    KTEST_EXPECT_EQ(t, gi->gid[0], 7u);
}

// Every length through several gap sequences, with descending, sawtooth and
// scrambled inputs; the sorted list holds the same multiset.
static void sort_many_lengths(struct ktest *t)
{
    struct group_info *gi = empty_list(MAX);
    for (int n = 2; n <= MAX; n++) {
        for (int pattern = 0; pattern < 3; pattern++) {
            // The count is reset on every pass because the shared list is refilled at each length.
            gi->ngroups = n;
            // The sum wraps modulo 2^32; it only has to match the sum taken after sorting.
            u32 sum = 0, x = 0x1234567u + (u32)n;
            for (int i = 0; i < n; i++) {
                gid_t v;
                if (pattern == 0)
                    v = (gid_t)(n - i);
                else if (pattern == 1)
                    v = (gid_t)(i % 7);
                else {
                    // A linear congruential step, with the high bits folded into the low ones for
                    // the stored id.
                    x = x * 1103515245u + 12345u;
                    v = x ^ (x >> 7);
                }
                gi->gid[i] = v;
                sum += v;
            }
            groups_sort(gi);
            u32 after = 0;
            for (int i = 0; i < n; i++)
                after += gi->gid[i];
            // Only the first bad length is reported, then the case stops.
            if (!sorted(gi) || after != sum) {
                KTEST_EXPECT_TRUE(t, sorted(gi));
                KTEST_EXPECT_EQ(t, after, sum);
                            return;
            }
        }
    }
}

static void search_finds_members_only(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, groups_search(nullptr, 0), 0);
    struct group_info *gi = empty_list(0);
    KTEST_EXPECT_EQ(t, groups_search(gi, 0), 0);

    static const gid_t ids[] = {1, 3, 3, 5, 100, 0x80000000u, 0xfffffffeu};
    // Each prefix of ids is searched; the array is already in ascending unsigned order, with a
    // duplicate 3.
    for (int n = 1; n <= 7; n++) {
        gi = list_of(ids, n);
            for (int i = 0; i < n; i++)
            KTEST_EXPECT_EQ(t, groups_search(gi, ids[i]), 1);
        // The absent ids sit on both sides of each member and of the signed boundary.
        static const gid_t absent[] = {0, 2, 4, 6, 99, 101, 0x7fffffffu, 0x80000001u, 0xffffffffu};
        for (gid_t a : absent)
            KTEST_EXPECT_EQ(t, groups_search(gi, a), 0);
        }
}

// The empty entry ends the case list.
static const struct ktest_case groups_cases[] = {
    KTEST_CASE(sort_orders_unsigned_and_keeps_duplicates),
    KTEST_CASE(sort_many_lengths),
    KTEST_CASE(search_finds_members_only),
    {},
};
KTEST_SUITE(groups, groups_cases);
