// The readahead window sizes: a first window from the request and the
// maximum, and the growth of a window while reads stay sequential.
#include <karvo/ktest.h>

#include "../readahead_window.h"

namespace {

struct size_case {
    unsigned long in;  // request (first window) or old window (growth)
    unsigned long max;
    unsigned long want;
};

void first_window_from_the_request(struct ktest *t)
{
    static const size_case cases[] = {
        {1, 32, 4},     // 1 <= 32/32: times 4
        {2, 32, 4},     // above max/32, within max/4: times 2
        {3, 32, 8},     // rounded up to 4, times 2
        {8, 32, 16},
        {9, 32, 32},    // 16 is above max/4: the maximum
        {16, 32, 32},
        {64, 64, 64},   // a request as large as the maximum
        {4, 128, 16},   // 4 <= 128/32
        {5, 128, 16},   // 8 is above 4, within 32: times 2
        {1, 0, 0},      // readahead off
    };
    for (const size_case &c : cases)
        KTEST_EXPECT_EQ(t, readahead::init_size(c.in, c.max), c.want);
}

void window_growth_while_sequential(struct ktest *t)
{
    static const size_case cases[] = {
        {4, 32, 8},     // max/16 is 2: doubling only
        {8, 32, 16},
        {16, 32, 32},
        {32, 32, 32},   // never past the maximum
        {4, 128, 16},   // 4 < 8: times 4
        {8, 128, 16},   // 8 is not below 8: times 2
        {16, 128, 32},
        {96, 128, 128},
    };
    for (const size_case &c : cases)
        KTEST_EXPECT_EQ(t, readahead::next_size(c.in, c.max), c.want);
}

const struct ktest_case readahead_cases[] = {
    KTEST_CASE(first_window_from_the_request),
    KTEST_CASE(window_growth_while_sequential),
    {},
};

} // namespace

KTEST_SUITE(readahead_windows, readahead_cases);
