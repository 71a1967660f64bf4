// Operations on whole bitmaps, region allocation and the remappings used by
// CPU and node masks.
#include <karvo/bitmap.h>
#include <karvo/bitops.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/string.h>

// Full words compare directly; in a partial last word only the bits below nbits count, so whatever
// lies above the end never makes two maps differ. Example with 64-bit longs: nbits 70 compares
// a[0] whole and only the low 6 bits of a[1].
extern "C" int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;

    for (k = 0; k < lim; k++)
        if (a[k] != b[k])
            return 0;
    // k equals lim here, the index of the partial last word.
    if (nbits % BITS_PER_LONG)
        if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 0;
    return 1;
}

// Whole words are inverted, so the bits past nbits in dst's last word come from whatever src held
// there.
extern "C" void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = ~src[k];
}

// Returns 1 when any bit of the result below nbits is set; dst's partial last word is masked, so
// its bits past nbits end up zero.
extern "C" int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                            unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;
    unsigned long result = 0;

    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (nbits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

// Whole words, so bits past nbits in the last word are combined too.
extern "C" void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                            unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = a[k] | b[k];
}

extern "C" void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = a[k] ^ b[k];
}

// Keeps the bits of a that are clear in b, and reports a nonzero result as __bitmap_and does.
extern "C" int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                               unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;
    unsigned long result = 0;

    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (nbits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

extern "C" int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;

    for (k = 0; k < lim; k++)
        if (a[k] & b[k])
            return 1;
    if (nbits % BITS_PER_LONG)
        if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 1;
    return 0;
}

// Every bit of a below nbits must also be set in b; the first stray bit ends the scan.
extern "C" int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;

    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k])
            return 0;
    if (nbits % BITS_PER_LONG)
        if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 0;
    return 1;
}

extern "C" int __bitmap_weight(const unsigned long *a, unsigned int nbits)
{
    unsigned int k, lim = nbits / BITS_PER_LONG;
    int w = 0;

    for (k = 0; k < lim; k++)
        w += hweight_long(a[k]);
    // Bits past nbits are masked off before counting.
    if (nbits % BITS_PER_LONG)
        w += hweight_long(a[k] & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}

// Shifting by a whole map or more leaves it empty: the zero fill is bounded
// by the map's own length, never by the shift.
extern "C" void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                     unsigned int nbits)
{
    unsigned int lim = BITS_TO_LONGS(nbits);
    // Example with 64-bit longs: shift 70 gives off 1 and rem 6, so dst word k takes bits 6..63 of
    // src word k + 1 and bits 0..5 of src word k + 2.
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

    if (off >= lim) {
        memset(dst, 0, lim * sizeof(unsigned long));
        return;
    }
    // Ascending, reading at or above the word written: safe with dst == src.
    for (unsigned int k = 0; off + k < lim; k++) {
        unsigned long upper, lower;

        // With rem 0 the upper part would need a shift by the full word width, which is undefined,
        // so none is taken; past the last word there is nothing to take.
        if (!rem || off + k + 1 >= lim) {
            upper = 0;
        } else {
            upper = src[off + k + 1];
            // The last source word is masked so bits past nbits never shift down into range.
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= BITS_PER_LONG - rem;
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    // The top off words have no source left and are cleared.
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

extern "C" void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                    unsigned int nbits)
{
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

    if (off >= lim) {
        memset(dst, 0, lim * sizeof(unsigned long));
        return;
    }
    // Descending, reading at or below the word written: safe with dst == src.
    for (unsigned int k = lim - off; k-- > 0;) {
        // rem 0 is left out for the same shift-width reason, and word 0 has no lower neighbour to
        // borrow from.
        unsigned long lower = (rem && k > 0) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
        unsigned long upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    // The low off words take no source bits and are cleared.
    if (off)
        memset(dst, 0, off * sizeof(unsigned long));
}

// Example with 64-bit longs: start 60, len 10 sets bits 60..63 of word 0 through the first-word
// mask, leaves len 6, then sets bits 0..5 of word 1 through the last-word mask of size 70.
extern "C" void bitmap_set(unsigned long *map, unsigned int start, unsigned int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    unsigned int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

    // Each pass fills the rest of one word; after the first pass the words are whole.
    while (len >= bits_to_set) {
        *p++ |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
    }
    if (len) {
        // The final partial word is limited to the bits below start + len.
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

// Mirrors bitmap_set, clearing through the inverted masks.
extern "C" void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    unsigned int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

    while (len >= bits_to_clear) {
        *p++ &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
    }
    if (len) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

// Packs per_long 32-bit words into each long, the lower index into the lower half; entries past
// nwords read as zero. Returns how many bits buf could supply, never more than nbits.
extern "C" unsigned int bitmap_from_u32array(unsigned long *bitmap, unsigned int nbits, const u32 *buf,
                                             unsigned int nwords)
{
    unsigned int nlongs = BITS_TO_LONGS(nbits);
    constexpr unsigned int per_long = BITS_PER_LONG / 32;

    for (unsigned int i = 0; i < nlongs; i++) {
        unsigned long part = 0;
        for (unsigned int j = 0; j < per_long; j++) {
            unsigned int src = i * per_long + j;
            if (src < nwords)
                part |= (unsigned long)buf[src] << (32 * j);
        }
        if (i == nlongs - 1 && nbits % BITS_PER_LONG) {
            // The meaningless bits of a partial last word are left as they were.
            unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
            bitmap[i] = (bitmap[i] & ~mask) | (part & mask);
        } else {
            bitmap[i] = part;
        }
    }
    return min_t(unsigned int, nbits, 32 * nwords);
}

// Entries of buf past the bitmap's end become zero, and the last long is masked so bits past nbits
// are not copied out.
extern "C" unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *bitmap,
                                           unsigned int nbits)
{
    unsigned int nlongs = BITS_TO_LONGS(nbits);
    constexpr unsigned int per_long = BITS_PER_LONG / 32;

    for (unsigned int i = 0; i < nwords; i++) {
        unsigned int src = i / per_long;
        unsigned long part = 0;
        if (src < nlongs) {
            part = bitmap[src];
            if (src == nlongs - 1)
                part &= BITMAP_LAST_WORD_MASK(nbits);
        }
        // i % per_long picks the 32-bit half of the long, the low half first.
        buf[i] = (u32)(part >> (32 * (i % per_long)));
    }
    return min_t(unsigned int, nbits, 32 * nwords);
}

// Returns the start of nr clear bits at or after start whose index plus align_offset is a multiple
// of align_mask + 1; a result with index + nr past size means no area was found. The rounding
// works only for an align_mask one less than a power of two.
extern "C" unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                                        unsigned long start, unsigned int nr,
                                                        unsigned long align_mask,
                                                        unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);

        // Round up so that index + align_offset is aligned.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        // A set bit inside [index, end) spoils the candidate, and the search resumes just past it.
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        start = i + 1;
    }
}

// ------------------------------------------------------------------ regions

enum class region_op { is_free, alloc, release };

// A region is 2^order bits at a multiple of its size: part of one word, or
// whole consecutive words.
static bool region_apply(unsigned long *bitmap, unsigned int pos, int order, region_op op)
{
    // Example with 64-bit longs: order 7 is 128 bits, two whole words under an all-ones mask;
    // order 3 at pos 72 is word 1, offset 8, mask 0xff << 8.
    unsigned int nbits_reg = 1U << order;
    unsigned int index = pos / BITS_PER_LONG;
    unsigned int offset = pos % BITS_PER_LONG;
    unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    unsigned int nbitsinlong = min(nbits_reg, (unsigned int)BITS_PER_LONG);
    // nbitsinlong ones, built without shifting by the full word width.
    unsigned long mask = 1UL << (nbitsinlong - 1);
    // For 8 bits: 0x80 + 0x7f gives 0xff.
    mask += mask - 1;
    mask <<= offset;

    // is_free stops at the first busy word; alloc and release change every word of the region.
    for (unsigned int i = 0; i < nlongs_reg; i++) {
        switch (op) {
        case region_op::is_free:
            if (bitmap[index + i] & mask)
                return false;
            break;
        case region_op::alloc:
            bitmap[index + i] |= mask;
            break;
        case region_op::release:
            bitmap[index + i] &= ~mask;
            break;
        }
    }
    return true;
}

extern "C" int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
    // Candidates are the aligned positions 0, 2^order, 2 * 2^order and so on; the first wholly
    // clear one that fits within bits is marked and returned, else -ENOMEM.
    for (unsigned int pos = 0, end; (end = pos + (1U << order)) <= bits; pos = end) {
        if (!region_apply(bitmap, pos, order, region_op::is_free))
            continue;
        region_apply(bitmap, pos, order, region_op::alloc);
        return (int)pos;
    }
    return -ENOMEM;
}

// Clears the region whether or not it was marked.
extern "C" void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
    region_apply(bitmap, pos, order, region_op::release);
}

extern "C" int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
    // Any set bit in the region refuses the whole request with -EBUSY, leaving the map unchanged.
    if (!region_apply(bitmap, pos, order, region_op::is_free))
        return -EBUSY;
    region_apply(bitmap, pos, order, region_op::alloc);
    return 0;
}

// ---------------------------------------------------------------- remapping

// The number of set bits below pos, or -1 when pos itself is not set.
static int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
    // Example: buf with bits 0, 1 and 3 set, pos 3: the bit is set and two set bits lie below it,
    // so the ordinal is 2.
    if (pos >= nbits || !test_bit(pos, buf))
        return -1;
    return __bitmap_weight(buf, pos);
}

// Returns the position of the ord-th set bit, counting from 0, or a value of nbits or more when
// buf has too few set bits. Example: bits 0, 1 and 3 set, ord 2: the loop steps 0, 1, 3 and
// returns 3.
extern "C" unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
    unsigned int pos;

    for (pos = find_first_bit(buf, nbits); pos < nbits && ord; pos = find_next_bit(buf, nbits, pos + 1))
        ord--;
    return pos;
}

// A set bit of src that is the n-th set bit of old moves to the (n mod w)-th set bit of new_, w
// being new_'s weight; bits outside old, or all bits when new_ is empty, stay where they are.
extern "C" void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                             const unsigned long *new_, unsigned int nbits)
{
    unsigned int oldbit;

    // dst is cleared before src is read, so working in place would lose the source; dst == src
    // returns with dst untouched.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);

    unsigned int w = bitmap_weight(new_, nbits);
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, oldbit, nbits);
        if (n < 0 || w == 0)
            __set_bit(oldbit, dst);
        else
            __set_bit(bitmap_ord_to_pos(new_, n % w, nbits), dst);
    }
}

// Single-bit form of bitmap_remap: old {4,5}, new_ {0}, oldbit 5 gives n 1, w 1, ordinal 0,
// position 0.
extern "C" int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
    int w = bitmap_weight(new_, bits);
    int n = bitmap_pos_to_ord(old, oldbit, bits);

    if (n < 0 || w == 0)
        return oldbit;
    return (int)bitmap_ord_to_pos(new_, n % w, bits);
}

// Example: orig {0,2}, relmap {3,5,8}: relmap's set bits 3, 5 and 8 stand for orig bits 0, 1 and
// 2, so dst becomes {3,8}.
extern "C" void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                            unsigned int nbits)
{
    unsigned int n, m = 0;

    // The same in-place restriction as bitmap_remap: dst is zeroed before orig is read.
    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);

    // The m-th set bit of relmap receives bit m of orig.
    for_each_set_bit(n, relmap, nbits) {
        if (test_bit(m, orig))
            __set_bit(n, dst);
        m++;
    }
}

// With sz 4, bits 1 and 5 of orig both land on bit 1 of dst; sz must not be 0, as it divides.
extern "C" void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
                            unsigned int nbits)
{
    unsigned int oldbit;

    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);

    for_each_set_bit(oldbit, orig, nbits)
        __set_bit(oldbit % sz, dst);
}
