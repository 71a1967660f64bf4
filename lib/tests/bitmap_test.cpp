// Bitmaps: whole-map operations against a bit-by-bit reference (including the
// meaningless tail of the last word), shifts, ranges, regions and remapping.
#include <karvo/bitmap.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>

// MAXBITS spans three 32-bit words or one and a half 64-bit words, so with either word size a
// full-size map ends in a partly used word.
#define MAXBITS 96
#define MAXWORDS BITS_TO_LONGS(MAXBITS)

// Shared xorshift state. Each case sets a fixed seed before drawing, so every run draws the same
// maps.
static u32 rnd_state;
static unsigned long rnd_word(void)
{
    unsigned long w = 0;
    for (unsigned int i = 0; i < sizeof(w) / 4; i++) {
        rnd_state ^= rnd_state << 13;
        rnd_state ^= rnd_state >> 17;
        rnd_state ^= rnd_state << 5;
        // Shifting by 16 twice avoids a single shift by 32, which is undefined for a 32-bit
        // unsigned long. With 32-bit longs the loop runs once. With 64-bit longs it runs twice and
        // joins two 32-bit draws.
        w = (w << 16 << 16) | rnd_state;
    }
    return w;
}

static void random_map(unsigned long *map)
{
    for (unsigned int i = 0; i < MAXWORDS; i++)
        map[i] = rnd_word();
}

static bool bit(const unsigned long *map, unsigned int n)
{
    return test_bit(n, map);
}

// The sizes straddle word boundaries: a single bit, sizes inside a 32-bit word, exactly 32 and 64,
// one past each of those, and the full MAXBITS.
static const unsigned int sizes[] = { 1, 5, 31, 32, 33, 40, 63, 64, 65, 96 };

static void whole_map_operations_match_bitwise_reference(struct ktest *t)
{
    rnd_state = 2024;
    for (int round = 0; round < 40; round++) {
        unsigned long a[MAXWORDS], b[MAXWORDS], d[MAXWORDS];
        random_map(a);
        random_map(b);
        // Rounds cycle through four relations between a and b: equal, complementary, a inside b,
        // and, when round % 4 is 3, two independent random maps.
        if (round % 4 == 0)
            bitmap_copy(b, a, MAXBITS);     // equal maps
        if (round % 4 == 1)
            for (unsigned int i = 0; i < MAXWORDS; i++)
                b[i] = ~a[i];               // disjoint maps
        if (round % 4 == 2)
            for (unsigned int i = 0; i < MAXWORDS; i++)
                b[i] |= a[i];               // a subset of b

        for (unsigned int n : sizes) {
            bool eq = true, inter = false, sub = true, any_and = false, any_andnot = false;
            int weight = 0;
            // The reference looks only at the first n bits, one at a time, so the tail of the last
            // word never affects the expected predicates or the weight.
            for (unsigned int i = 0; i < n; i++) {
                eq &= bit(a, i) == bit(b, i);
                inter |= bit(a, i) && bit(b, i);
                sub &= !bit(a, i) || bit(b, i);
                any_and |= bit(a, i) && bit(b, i);
                any_andnot |= bit(a, i) && !bit(b, i);
                weight += bit(a, i);
            }
            // !! turns whatever nonzero value a helper returns into a bool before it is compared
            // with the reference.
            KTEST_EXPECT_EQ(t, !!bitmap_equal(a, b, n), eq);
            KTEST_EXPECT_EQ(t, !!bitmap_intersects(a, b, n), inter);
            KTEST_EXPECT_EQ(t, !!bitmap_subset(a, b, n), sub);
            KTEST_EXPECT_EQ(t, bitmap_weight(a, n), weight);

            // The return of bitmap_and must say whether any of the first n result bits is set.
            KTEST_EXPECT_EQ(t, !!bitmap_and(d, a, b, n), any_and);
            for (unsigned int i = 0; i < n; i++)
                KTEST_EXPECT_EQ(t, bit(d, i), bit(a, i) && bit(b, i));
            // and/andnot mask the last word; beyond nbits dst is zero.
            for (unsigned int i = n; i < BITS_TO_LONGS(n) * BITS_PER_LONG; i++)
                KTEST_EXPECT_FALSE(t, bit(d, i));

            KTEST_EXPECT_EQ(t, !!bitmap_andnot(d, a, b, n), any_andnot);
            // For n = 40 this range is bits 0..63 with either word size. Bits 40..63 must read
            // clear even where a has them set and b does not.
            for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BITS_PER_LONG; i++)
                KTEST_EXPECT_EQ(t, bit(d, i), i < n && bit(a, i) && !bit(b, i));

            // or, xor and complement write the last word whole.
            bitmap_or(d, a, b, n);
            for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BITS_PER_LONG; i++)
                KTEST_EXPECT_EQ(t, bit(d, i), bit(a, i) || bit(b, i));
            bitmap_xor(d, a, b, n);
            for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BITS_PER_LONG; i++)
                KTEST_EXPECT_EQ(t, bit(d, i), bit(a, i) != bit(b, i));
            bitmap_complement(d, a, n);
            for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BITS_PER_LONG; i++)
                KTEST_EXPECT_EQ(t, bit(d, i), !bit(a, i));
        }
    }

    // Bits beyond nbits never make maps unequal.
    unsigned long x[1] = { 0x0000000f }, y[1] = { 0xf000000f };
    // x and y differ only in bits 28..31. They compare equal over 8 bits but not over 32.
    // Likewise, y's low 8 bits (0x0f) lie within x's.
    KTEST_EXPECT_TRUE(t, bitmap_equal(x, y, 8));
    KTEST_EXPECT_FALSE(t, bitmap_equal(x, y, 32));
    KTEST_EXPECT_TRUE(t, bitmap_subset(y, x, 8));
}

static void shifts_drop_bits_beyond_nbits(struct ktest *t)
{
    rnd_state = 77;
    for (unsigned int n : sizes) {
        // Shifts below 70 are tried one by one, then in steps of 17 up to n + 40, so shifts of n
        // and beyond are covered. For n = 96 the large steps are 70, 87, 104 and 121.
        for (unsigned int shift = 0; shift <= n + 40; shift += (shift < 70 ? 1 : 17)) {
            unsigned long src[MAXWORDS], d[MAXWORDS + 1];
            random_map(src);
            // Guard word one past the map. random_map fills only MAXWORDS words, so this value
            // survives unless a shift writes beyond the map.
            d[MAXWORDS] = 0x5a5a5a5a;

            // d is refilled with random bits before each shift, so a bit the shift forgets to
            // write or clear shows up as a mismatch.
            random_map(d);
            bitmap_shift_right(d, src, shift, n);
            for (unsigned int i = 0; i < n; i++)
                if (bit(d, i) != (i + shift < n && bit(src, i + shift))) {
                    KTEST_FAIL(t, "shift right wrong");
                    return;
                }

            random_map(d);
            bitmap_shift_left(d, src, shift, n);
            for (unsigned int i = 0; i < n; i++)
                if (bit(d, i) != (i >= shift && bit(src, i - shift))) {
                    KTEST_FAIL(t, "shift left wrong");
                    return;
                }
            // A shift past the whole map writes nothing beyond its words.
            KTEST_EXPECT_EQ(t, d[MAXWORDS], 0x5a5a5a5aul);
        }
        // In place.
        unsigned long m[MAXWORDS], ref[MAXWORDS];
        random_map(m);
        bitmap_copy(ref, m, MAXBITS);
        // The shifts run in place, with dst equal to src. A shift of 3 keeps most bits within
        // their word; a shift of 35 carries bits across a word boundary with either word size.
        bitmap_shift_left(m, m, 3, n);
        for (unsigned int i = 0; i < n; i++)
            KTEST_EXPECT_EQ(t, bit(m, i), i >= 3 && bit(ref, i - 3));
        bitmap_copy(m, ref, MAXBITS);
        bitmap_shift_right(m, m, 35, n);
        for (unsigned int i = 0; i < n; i++)
            KTEST_EXPECT_EQ(t, bit(m, i), i + 35 < n && bit(ref, i + 35));
    }
}

static void set_and_clear_ranges(struct ktest *t)
{
    // Starts step by 3 and lengths by 5, including length 0, while the range stays within MAXBITS,
    // so ranges begin and end at assorted offsets within and across words.
    for (unsigned int start = 0; start < 70; start += 3) {
        for (unsigned int len = 0; start + len <= MAXBITS; len += 5) {
            unsigned long m[MAXWORDS];
            bitmap_zero(m, MAXBITS);
            bitmap_set(m, start, len);
            // The set check runs to the end of the last word. Every bit outside [start, start +
            // len), the tail included, must still be clear after bitmap_zero.
            for (unsigned int i = 0; i < BITS_TO_LONGS(MAXBITS) * BITS_PER_LONG; i++)
                if (bit(m, i) != (i >= start && i < start + len)) {
                    KTEST_FAIL(t, "bitmap_set wrong");
                    return;
                }
            bitmap_fill(m, MAXBITS);
            bitmap_clear(m, start, len);
            // The clear check stops at MAXBITS, so whatever bitmap_fill put into the tail is not
            // judged.
            for (unsigned int i = 0; i < MAXBITS; i++)
                if (bit(m, i) != !(i >= start && i < start + len)) {
                    KTEST_FAIL(t, "bitmap_clear wrong");
                    return;
                }
        }
    }
    unsigned long m[2];
    bitmap_fill(m, 40);
    KTEST_EXPECT_TRUE(t, bitmap_full(m, 40));
    // A weight of 40 over the first 64 bits shows that bitmap_fill(m, 40) set no bit from 40 to
    // 63.
    KTEST_EXPECT_EQ(t, bitmap_weight(m, 64), 40);
    bitmap_zero(m, 40);
    KTEST_EXPECT_TRUE(t, bitmap_empty(m, 40));
}

static void u32_array_conversion(struct ktest *t)
{
    unsigned long m[2] = { ~0ul, ~0ul };
    const u32 one[1] = { 0x12345678 };

    // nbits 40 from one word: bits 32-39 become zeros, 40-63 keep their value.
    KTEST_EXPECT_EQ(t, bitmap_from_u32array(m, 40, one, 1), 32u);
    for (unsigned int i = 0; i < 32; i++)
        KTEST_EXPECT_EQ(t, bit(m, i), (bool)((0x12345678u >> i) & 1));
    for (unsigned int i = 32; i < 40; i++)
        KTEST_EXPECT_FALSE(t, bit(m, i));
    for (unsigned int i = 40; i < 64; i++)
        KTEST_EXPECT_TRUE(t, bit(m, i));

    const u32 two[2] = { 0xdeadbeef, 0xffffffff };
    // The return is 40 here and 32 with one source word. It is bounded by both nbits and the 32
    // bits supplied per array word.
    KTEST_EXPECT_EQ(t, bitmap_from_u32array(m, 40, two, 2), 40u);
    u32 out[3] = { 1, 2, 3 };
    // out has three words but only 40 bits exist. out[1] receives bits 32..39 as 0xff, and out[2]
    // is zeroed, overwriting its 3.
    KTEST_EXPECT_EQ(t, bitmap_to_u32array(out, 3, m, 40), 40u);
    KTEST_EXPECT_EQ(t, out[0], 0xdeadbeefu);
    KTEST_EXPECT_EQ(t, out[1], 0xffu);
    KTEST_EXPECT_EQ(t, out[2], 0u);
    // With room for a single u32, only 32 bits are copied, so the return is 32.
    KTEST_EXPECT_EQ(t, bitmap_to_u32array(out, 1, m, 40), 32u);
}

static void free_regions_are_aligned_to_their_size(struct ktest *t)
{
    unsigned long m[1] = { 0 };
    __set_bit(5, m);
    // Order 2 means four-bit regions that start at multiples of 4. Region 0..3 is free and 4..7
    // holds bit 5, so the next two calls return 8 and 12, and the fourth finds nothing within 16
    // bits.
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 2), 0);
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 2), 8);
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 2), 12);
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 2), -ENOMEM);
    // The taken bits are 0..3, 5 and 8..15, which gives 0xff2f in the low 16.
    KTEST_EXPECT_EQ(t, m[0] & 0xffff, 0xff2ful);

    bitmap_release_region(m, 8, 2);
    // Releasing order 2 at 8 clears only bits 8..11.
    KTEST_EXPECT_EQ(t, m[0] & 0xffff, 0xf02ful);
    // allocate_region refuses any region containing a set bit. Region 4..7 holds bit 5, and order
    // 3 at 8 spans 8..15, where 12..15 are still set. Bits 8..11 were just released, so order 2 at
    // 8 succeeds.
    KTEST_EXPECT_EQ(t, bitmap_allocate_region(m, 4, 2), -EBUSY);
    KTEST_EXPECT_EQ(t, bitmap_allocate_region(m, 8, 3), -EBUSY);
    KTEST_EXPECT_EQ(t, bitmap_allocate_region(m, 8, 2), 0);

    // Regions of a word or more cover whole words.
    unsigned long big[3] = { 0, 1, 0 };
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(big, 96, 5), 0);
    KTEST_EXPECT_EQ(t, big[0], ~0ul);
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(big, 96, 5), 64);
    KTEST_EXPECT_EQ(t, bitmap_find_free_region(big, 96, 5), -ENOMEM);
    unsigned long pair[2] = { 0, 0 };
    // Order 6 spans 64 bits from bit 0, and the release below clears the same span.
    KTEST_EXPECT_EQ(t, bitmap_allocate_region(pair, 0, 6), 0);
    KTEST_EXPECT_TRUE(t, pair[0] == ~0ul && pair[1] == ~0ul);
    bitmap_release_region(pair, 0, 6);
    KTEST_EXPECT_TRUE(t, pair[0] == 0 && pair[1] == 0);
}

static void zero_area_search(struct ktest *t)
{
    unsigned long m[2] = { 0, 0 };
    bitmap_set(m, 0, 3);
    bitmap_set(m, 10, 1);
    // Three clear bits from 3: 3, 4, 5.
    KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area(m, 64, 0, 3, 0), 3ul);
    // Aligned to 4: 4..9 are clear, so 4.
    KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area(m, 64, 0, 6, 3), 4ul);
    // Seven clear bits aligned to 4 cannot start at 4 (bit 10): 12.
    KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area(m, 64, 0, 7, 3), 12ul);
    // The offset moves the alignment: index + 1 must be a multiple of 4.
    KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(m, 64, 0, 3, 3, 1), 3ul);
    // From 4, the first index whose successor is a multiple of 4 is 7. Bits 7..9 are clear before
    // bit 10, so 7 is returned.
    KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(m, 64, 4, 3, 3, 1), 7ul);
    // No room: the result exceeds size.
    KTEST_EXPECT_GT(t, bitmap_find_next_zero_area(m, 64, 60, 8, 0), 64ul);
}

static void remapping(struct ktest *t)
{
    unsigned long src[1] = { 0 }, old[1] = { 0 }, new_[1] = { 0 }, dst[1];
    __set_bit(0, src);
    __set_bit(1, src);
    __set_bit(7, src);
    __set_bit(0, old);
    __set_bit(1, old);
    __set_bit(4, new_);
    // old's bits 0 and 1 both map to new's only set bit, 4, since k mod 1 is 0 for every k. Bit 7
    // is not in old and keeps its place, so dst holds bits 4 and 7.
    bitmap_remap(dst, src, old, new_, 32);
    KTEST_EXPECT_EQ(t, dst[0], (1ul << 4) | (1ul << 7));
    KTEST_EXPECT_EQ(t, bitmap_bitremap(1, old, new_, 32), 4);
    KTEST_EXPECT_EQ(t, bitmap_bitremap(7, old, new_, 32), 7);

    // k-th bit of old to the (k mod w)-th bit of new.
    old[0] = 0xf0;  // 4,5,6,7
    new_[0] = 0x11; // 0,4
    src[0] = 0xf0;
    // old's bits 4, 5, 6 and 7 are its 0th to 3rd set bits, and each goes to bit k mod 2 of new.
    // Bits 4 and 6 map to 0, and bits 5 and 7 map to 4, which gives 0x11.
    bitmap_remap(dst, src, old, new_, 32);
    KTEST_EXPECT_EQ(t, dst[0], 0x11ul);
    // An empty new maps every bit to itself.
    new_[0] = 0;
    bitmap_remap(dst, src, old, new_, 32);
    KTEST_EXPECT_EQ(t, dst[0], 0xf0ul);
    // dst equal to src does nothing.
    bitmap_remap(src, src, old, new_, 32);
    KTEST_EXPECT_EQ(t, src[0], 0xf0ul);

    unsigned long rel[1] = { 0x0a }, orig[1] = { 0x2 }; // relmap bits 1, 3
    bitmap_onto(dst, orig, rel, 32);
    KTEST_EXPECT_EQ(t, dst[0], 0x8ul); // orig bit 1 -> relmap's second bit, 3
    unsigned long wide[2] = { 0, 0 };
    __set_bit(3, wide);
    __set_bit(35, wide);
    __set_bit(41, wide);
    unsigned long folded[2];
    // Folding 64 bits into 32 takes each position mod 32: bit 3 stays, bit 35 lands on 3 and bit
    // 41 lands on 9.
    bitmap_fold(folded, wide, 32, 64);
    KTEST_EXPECT_EQ(t, folded[0], (1ul << 3) | (1ul << 9));

    KTEST_EXPECT_EQ(t, bitmap_ord_to_pos(wide, 0, 64), 3u);
    KTEST_EXPECT_EQ(t, bitmap_ord_to_pos(wide, 2, 64), 41u);
    // wide has only three set bits, so ordinal 3 has no position and the result is at least the
    // size, 64.
    KTEST_EXPECT_GE(t, bitmap_ord_to_pos(wide, 3, 64), 64u);
}

static const struct ktest_case bitmap_cases[] = {
    KTEST_CASE(whole_map_operations_match_bitwise_reference),
    KTEST_CASE(shifts_drop_bits_beyond_nbits),
    KTEST_CASE(set_and_clear_ranges),
    KTEST_CASE(u32_array_conversion),
    KTEST_CASE(free_regions_are_aligned_to_their_size),
    KTEST_CASE(zero_area_search),
    KTEST_CASE(remapping),
    {},
};
KTEST_SUITE(bitmap, bitmap_cases);
