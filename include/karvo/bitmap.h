/*
 * Does the whole-word jobs inline and forwards the rest to out-of-line __bitmap_ routines.
 * Zeroing, filling and copying cover BITS_TO_LONGS(nbits) words through memset and memcpy. The
 * empty and full tests ask the bit searches of bitops.h whether any set or clear bit lies below
 * nbits. and and andnot return an int, while or, xor and complement return nothing. Sizes are
 * unsigned bit counts, and a count of 0 touches no word in zero or fill.
 */
#pragma once
// Bitmaps: arrays of 32-bit words, bit n in bit n % 32 of word n / 32.
//
// The caller owns the memory; nothing here allocates.  Bits beyond nbits in
// the last word mean nothing: comparisons and counts mask them off, while
// complement, or and xor write the last word whole.
#include <karvo/bitops.h>
#include <karvo/compiler.h>
#include <karvo/string.h>
#include <karvo/types.h>

// Rounds up to whole words: DECLARE_BITMAP(m, 33) gives two words when BITS_PER_LONG is 32.
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// The bits of the word holding bit `start` from start upwards, and the
// meaningful bits of the last word of an nbits map.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
// With 32-bit words and nbits 40, -40 & 31 is 24, so ~0UL >> 24 is 0xff: bits 32 to 39, the
// meaningful ones of word 1. A multiple of the word size, such as 64, or 0 gives a shift of 0,
// which keeps the whole word.
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

// True only for an nbits known at compile time that is between 1 and one word.
#define small_const_nbits(nbits) (__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

__BEGIN_DECLS

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_weight(const unsigned long *a, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);

void bitmap_set(unsigned long *map, unsigned int start, unsigned int len);
void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len);

unsigned int bitmap_from_u32array(unsigned long *bitmap, unsigned int nbits, const u32 *buf, unsigned int nwords);
unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *bitmap, unsigned int nbits);

// The first index >= start where (index + align_offset) is a multiple of
// align_mask + 1 and nr bits are clear; a value > size when there is none.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);

// Regions of 2^order bits aligned to their size.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);

// Remapping; none of these works in place (dst equal to the source does nothing).
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int nbits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits);
unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits);

__END_DECLS

static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask)
{
    // Uses an offset of 0, so the candidates are the multiples of align_mask + 1 at or above
    // start.
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    // Clears whole words, so the bits past nbits in the last word end up zero too; nbits 0 writes
    // nothing.
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
    unsigned int nlongs = BITS_TO_LONGS(nbits);
    // All words but the last are set to all ones; the last is written below with only its
    // meaningful bits.
    if (nlongs > 1)
        memset(dst, 0xff, (nlongs - 1) * sizeof(unsigned long));
    // With 32-bit words and nbits 40, this writes 0xff into dst[1] after 0xffffffff into dst[0].
    // The test keeps nbits 0 from writing dst[-1].
    if (nlongs)
        dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    // Copies whole words, so the source's bits past nbits come along into dst.
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}

static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}

static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}

static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                                unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}

static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}

static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}

static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}

static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}

static inline int bitmap_empty(const unsigned long *src, unsigned int nbits)
{
    // Empty exactly when the search for a set bit runs off the end, which it reports by returning
    // nbits.
    return find_first_bit(src, nbits) == nbits;
}

static inline int bitmap_full(const unsigned long *src, unsigned int nbits)
{
    // Full exactly when no clear bit is found below nbits.
    return find_first_zero_bit(src, nbits) == nbits;
}

static inline int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
    return __bitmap_weight(src, nbits);
}

static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                      unsigned int nbits)
{
    __bitmap_shift_right(dst, src, shift, nbits);
}

static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                     unsigned int nbits)
{
    __bitmap_shift_left(dst, src, shift, nbits);
}
