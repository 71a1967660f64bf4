// The wake-up timer reader fed register sequences: the reload transient and
// a second that ends between the register reads.
#include <asm/orvnstb.h>
#include <karvo/ktest.h>
#include <karvo/time64.h>

namespace {

// One reading of the two registers per step; a step's seconds value is
// returned on both reads of the seconds counter unless it names a second
// value for the read after the prescaler.
struct step {
    u32 sec, pre, sec_after;
};
const step *steps;
unsigned pos, nsteps, reads;

u32 fake_reg(u32 offset)
{
    const step &s = steps[pos < nsteps ? pos : nsteps - 1];
    reads++;
    if (offset == ORVN_WKTMR_PRESCALER_VAL)
        return s.pre;
    // Seconds: first the step's own, then the value after the prescaler.
    if (reads % 3 == 1)
        return s.sec;
    pos++;
    return s.sec_after;
}

void run(const step *seq, unsigned n, struct wktmr_time *t)
{
    steps = seq;
    nsteps = n;
    pos = 0;
    reads = 0;
    wktmr_read_regs(fake_reg, t);
}

void reader_retries_transients_and_rollovers(struct ktest *t)
{
    struct {
        step seq[3];
        unsigned n;
        u32 sec, ticks, reads;
    } rows[] = {
        {{{5, 1, 5}}, 1, 5, 26999999, 3},
        {{{6, 27000000, 6}, {6, 27000000 - 5, 6}}, 2, 6, 5, 6},
        // The second ends between the prescaler and the second seconds
        // read: the prescaler belongs to the old second's end or the new
        // one's start, unknown, so both are read again.
        {{{5, 26999999, 6}, {6, 26999999, 6}}, 2, 6, 1, 6},
        {{{5, 1, 6}, {6, 27000000, 6}, {6, 27000000 - 100, 6}}, 3, 6, 100, 9},
    };
    for (auto &r : rows) {
        struct wktmr_time tm;
        run(r.seq, r.n, &tm);
        KTEST_EXPECT_EQ(t, tm.sec, r.sec);
        KTEST_EXPECT_EQ(t, tm.pre, r.ticks);
        KTEST_EXPECT_EQ(t, reads, r.reads);
    }
}

// Readings on either side of a second boundary are consecutive cycle
// values, and a rollover between the reads never steps back.
void readings_across_a_second_are_consecutive(struct ktest *t)
{
    step before[] = {{5, 1, 5}};
    step across[] = {{5, 26999999, 6}, {6, 26999998, 6}};
    struct wktmr_time ta, tb;
    run(before, 1, &ta);
    run(across, 2, &tb);
    u64 ca = (u64)ta.sec * WKTMR_FREQ + ta.pre, cb = (u64)tb.sec * WKTMR_FREQ + tb.pre;
    KTEST_EXPECT_EQ(t, ca, 161999999ull);
    KTEST_EXPECT_EQ(t, cb, 162000002ull);
}

void persistent_clock_at_37_ns_a_tick(struct ktest *t)
{
    struct wktmr_time w = {100, 27000};
    struct timespec64 ts;
    wktmr_to_timespec64(&w, &ts);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 100ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 999000);
}

const struct ktest_case wktmr_cases[] = {
    KTEST_CASE(reader_retries_transients_and_rollovers),
    KTEST_CASE(readings_across_a_second_are_consecutive),
    KTEST_CASE(persistent_clock_at_37_ns_a_tick),
    {},
};

} // namespace

KTEST_SUITE(wktmr_reader, wktmr_cases);
