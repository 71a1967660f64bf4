// The assembly copy, fill and checksum routines against byte-at-a-time
// references: every small length at every alignment of source and
// destination, overlapping moves both ways, and the checksum's 32-bit
// results where they are fixed and its folded value everywhere.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/types.h>

extern "C" {
// Declared with C linkage to name the assembly routines under test.
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
u32 csum_partial(const void *buf, int len, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
}

namespace {

// Each test area has kGuard bytes on either side. A write that strays past either end shows up as
// a difference from the reference in the guards. Each buffer is 300 + 2 * 16 = 332 bytes.
constexpr unsigned kGuard = 16;
constexpr unsigned kMax = 300;
u8 src_buf[kMax + 2 * kGuard] __aligned(8);
u8 dst_buf[kMax + 2 * kGuard] __aligned(8);
u8 ref_buf[kMax + 2 * kGuard] __aligned(8);

// The fixed seed gives every run the same data, so a failure repeats.
u32 rng_state = 0x2545f491;
u8 rnd(void)
{
    rng_state = rng_state * 1103515245u + 12345u;
    // Returns bits 16 to 23 of the new state.
    return (u8)(rng_state >> 16);
}

void fill(u8 *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        p[i] = rnd();
}

// The first index where two buffers differ, or -1.
int diff(const u8 *a, const u8 *b, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (a[i] != b[i])
            return (int)i;
    return -1;
}

// The difference index is logged as signed, so -1 shows a failure that came only from a wrong
// return value. The checksum tests pass other values in these slots.
void report(struct ktest *t, const char *what, unsigned n, unsigned da, unsigned sa, int at)
{
    KTEST_FAIL(t, what);
    ktest_log_str(t, " n=");
    ktest_log_u64(t, n);
    ktest_log_str(t, " dst+");
    ktest_log_u64(t, da);
    ktest_log_str(t, " src+");
    ktest_log_u64(t, sa);
    ktest_log_str(t, " first difference at ");
    ktest_log_s64(t, at);
    ktest_log_str(t, "\n");
}

// The lengths lie on and around multiples of 4, 8, 16, 32 and 64, up to 299, which still fits the
// 300-byte area.
const unsigned lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19, 20, 23, 24, 28,
                            31, 32, 33, 35, 36, 40, 47, 48, 49, 52, 55, 56, 57, 63, 64, 65, 67, 71,
                            96, 100, 127, 128, 129, 131, 160, 191, 192, 200, 255, 256, 257, 299};

} // namespace

static void memcpy_every_alignment(struct ktest *t)
{
    for (unsigned n : lengths)
        for (unsigned da = 0; da < 4; da++)
            for (unsigned sa = 0; sa < 4; sa++) {
                if (n + kGuard > kMax + kGuard)
                    continue;
                // Fresh random source and destination for every combination. The reference starts
                // as a copy of the destination, so every byte outside the copied span must come
                // out unchanged, guards included.
                fill(src_buf, sizeof(src_buf));
                fill(dst_buf, sizeof(dst_buf));
                memcpy(ref_buf, dst_buf, sizeof(ref_buf));
                for (unsigned i = 0; i < n; i++)
                    ref_buf[kGuard + da + i] = src_buf[kGuard + sa + i];
                // The returned pointer must be the destination passed in, and it is checked as
                // well as the bytes.
                void *r = memcpy(dst_buf + kGuard + da, src_buf + kGuard + sa, n);
                int at = diff(dst_buf, ref_buf, sizeof(dst_buf));
                if (at >= 0 || r != dst_buf + kGuard + da) {
                    report(t, "memcpy", n, da, sa, at);
                    return;
                }
            }
}

// Moves within one buffer, the source before and after the destination.
static void memmove_overlapping_both_ways(struct ktest *t)
{
    for (unsigned n : lengths) {
        // Longer lengths are skipped: 40 + 9 + 257 would run past the 332-byte buffer.
        if (n > 200)
            continue;
        for (int shift = -9; shift <= 9; shift++) {
            // A negative shift puts the source above the destination. With shift -3, dst = 40 and
            // src = 43, a downward move over its own data. A positive shift puts the destination
            // above the source.
            unsigned dst = 40 + (shift < 0 ? 0 : shift), src = 40 + (shift < 0 ? -shift : 0);
            fill(dst_buf, sizeof(dst_buf));
            memcpy(ref_buf, dst_buf, sizeof(ref_buf));
            // The reference move goes through tmp, so the overlap cannot corrupt the expected
            // bytes.
            u8 tmp[kMax];
            for (unsigned i = 0; i < n; i++)
                tmp[i] = ref_buf[src + i];
            for (unsigned i = 0; i < n; i++)
                ref_buf[dst + i] = tmp[i];
            void *r = memmove(dst_buf + dst, dst_buf + src, n);
            int at = diff(dst_buf, ref_buf, sizeof(dst_buf));
            if (at >= 0 || r != dst_buf + dst) {
                report(t, "memmove", n, dst, src, at);
                return;
            }
        }
    }
}

static void memset_every_alignment(struct ktest *t)
{
    // 0x1ff checks that only the low byte of c is stored, so the expected byte is 0xff.
    const int values[] = {0, 0xa5, 0x1ff};
    for (unsigned n : lengths)
        for (unsigned da = 0; da < 4; da++)
            for (int c : values) {
                fill(dst_buf, sizeof(dst_buf));
                memcpy(ref_buf, dst_buf, sizeof(ref_buf));
                for (unsigned i = 0; i < n; i++)
                    ref_buf[kGuard + da + i] = (u8)c;
                void *r = memset(dst_buf + kGuard + da, c, n);
                int at = diff(dst_buf, ref_buf, sizeof(dst_buf));
                if (at >= 0 || r != dst_buf + kGuard + da) {
                    // The fill value is logged in the source-offset slot.
                    report(t, "memset", n, da, (unsigned)c, at);
                    return;
                }
            }
}

namespace {

// The 16-bit ones'-complement sum of a byte string, byte 0 the low byte of
// its first little-endian halfword; 0xffff and 0 are the same value.
u32 fold(u64 sum)
{
    // Adds the carries back until 16 bits remain. For example, 0x1fffe becomes 0xfffe + 1 =
    // 0xffff, which then returns as 0.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff ? 0 : (u32)sum;
}

u32 reference_fold(const u8 *p, unsigned n, u32 sum)
{
    u64 s = sum;
    // Even-index bytes go in as low bytes and odd-index bytes as high bytes. Bytes 01 02 add
    // 0x0201.
    for (unsigned i = 0; i < n; i++)
        s += (u64)p[i] << (8 * (i & 1));
    return fold(s);
}

} // namespace

static void checksum_fixed_results(struct ktest *t)
{
    static u8 two[8] __aligned(8);
    for (unsigned a = 0; a < 4; a++) {
        two[a] = 0x01;
        two[a + 1] = 0x02;
        // The unfolded 32-bit result of the same two bytes is expected to be 0x02010000 at offsets
        // 0 to 3, so the start alignment must not change it.
        KTEST_EXPECT_EQ(t, csum_partial(two + a, 2, 0), 0x02010000u);
        // Both bytes are cleared before the next offset, so only one pair is ever set.
        two[a] = two[a + 1] = 0;
    }
    // Eight or more bytes at an odd address are summed by aligned words and
    // the result swapped back: the same checksum as at an even address.
    static u8 buf[24] __aligned(8);
    for (unsigned i = 0; i < 16; i++)
        buf[i] = (u8)(i + 1);
    u32 even = csum_partial(buf, 16, 0);
    // Shifts the 16 bytes up by one, so buf + 1 holds the same data 1 to 16 at an odd address.
    for (unsigned i = 16; i > 0; i--)
        buf[i] = buf[i - 1];
    u32 odd = csum_partial(buf + 1, 16, 0);
    KTEST_EXPECT_EQ(t, fold(odd), fold(even));
    KTEST_EXPECT_EQ(t, fold(odd), reference_fold(buf + 1, 16, 0));
    // The byte-swapped form of the even sum folds to a different value, so the equality above
    // would fail for a result left swapped.
    KTEST_EXPECT_NE(t, fold(even), fold(((even & 0x00ff00ffu) << 8) | ((even >> 8) & 0x00ff00ffu)));
    // The caller's sum goes in with end-around carry.
    KTEST_EXPECT_EQ(t, csum_partial(buf, 0, 0xfffffffeu), 0xfffffffeu);
    buf[0] = buf[1] = buf[2] = buf[3] = 0xff;
    // All-ones data plus 2: 0xffffffff + 2 = 0x100000001, and the carry wraps around to give 1 + 1
    // = 2.
    KTEST_EXPECT_EQ(t, csum_partial(buf, 4, 0x00000002u), 0x00000002u);
}

static void checksum_folds_as_the_byte_sum(struct ktest *t)
{
    // The seeds include 0xffffffff and 0xffff, so carries out of the caller's sum are exercised.
    const u32 sums[] = {0, 1, 0xffff, 0x12345678, 0xffffffff};
    for (unsigned n : lengths)
        for (unsigned a = 0; a < 4; a++)
            for (u32 sum : sums) {
                fill(src_buf, sizeof(src_buf));
                const u8 *p = src_buf + kGuard + a;
                u32 got = fold(csum_partial(p, (int)n, sum));
                u32 want = reference_fold(p, n, sum);
                if (got != want) {
                    // The wrong folded value is logged in the difference slot and the seed in the
                    // source-offset slot.
                    report(t, "csum_partial", n, a, sum, (int)got);
                    return;
                }
                // The destination offset changes with both a and n. For example, a = 1 and n = 6
                // give da = 3, so source and destination alignments are mixed.
                unsigned da = (a + n) & 3;
                u32 copied = fold(csum_partial_copy_nocheck(p, dst_buf + kGuard + da, (int)n, sum));
                // The copy must match the source over all n bytes, as well as give the same folded
                // sum.
                int at = diff(dst_buf + kGuard + da, p, n);
                if (copied != want || at >= 0) {
                    report(t, "csum_partial_copy_nocheck", n, da, a, at);
                    return;
                }
            }
}

static const struct ktest_case string_cases[] = {
    KTEST_CASE(memcpy_every_alignment),
    KTEST_CASE(memmove_overlapping_both_ways),
    KTEST_CASE(memset_every_alignment),
    KTEST_CASE(checksum_fixed_results),
    KTEST_CASE(checksum_folds_as_the_byte_sum),
    {},
};
KTEST_SUITE(arch_string, string_cases);
