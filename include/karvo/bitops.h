/*
 * Builds word-index and mask helpers on BITS_PER_LONG, so bit nr of an array lives in word
 * BIT_WORD(nr) under BIT_MASK(nr). Bit scans, rotations, sign extension and popcounts wrap
 * compiler builtins. The non-atomic helpers read a word, change it and store it back as separate
 * steps. The loop macros at the end walk set or clear bits with find_first_* and find_next_* from
 * find.h, which return size when nothing is left.
 */
#pragma once
// Bit numbering, bit searches within a word, population counts and the
// non-atomic single-bit operations on arrays of 32-bit words.
//
// The atomic set_bit()/clear_bit()/test_and_set_bit() family is the
// architecture's: it picks LL/SC or interrupts-off per processor.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
// With 32-bit longs, BIT_MASK(37) is 1 << 5 and BIT_WORD(37) is 1: bit 5 of word 1.
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr) (1ULL << ((nr) % BITS_PER_LONG_LONG))
#define BIT_ULL_WORD(nr) ((nr) / BITS_PER_LONG_LONG)
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
// Rounds up: BITS_TO_LONGS(33) is 2 words of 32 bits.
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr) (((nr) + BITS_PER_BYTE - 1) / BITS_PER_BYTE)

// Bits h down to l set, h >= l.
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
// As with GENMASK, GENMASK_ULL(7, 4) is 0xf0: ~0 << 4 keeps bits 4 and up, and ~0 >> (64 - 1 - 7)
// keeps bits 0 to 7.
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

__BEGIN_DECLS
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
__END_DECLS

// Constants fold at compile time; everything else counts in software.
#define hweight8(w) (__builtin_constant_p(w) ? (unsigned int)__builtin_popcount((u8)(w)) : __sw_hweight8(w))
#define hweight16(w) (__builtin_constant_p(w) ? (unsigned int)__builtin_popcount((u16)(w)) : __sw_hweight16(w))
#define hweight32(w) (__builtin_constant_p(w) ? (unsigned int)__builtin_popcount((u32)(w)) : __sw_hweight32(w))
#define hweight64(w) (__builtin_constant_p(w) ? (unsigned long)__builtin_popcountll((u64)(w)) : __sw_hweight64(w))
#define hweight_long(w) (sizeof(w) > 4 ? hweight64((u64)(w)) : hweight32(w))

// fls: 1-based index of the highest set bit, 0 for none.  ffs: the lowest, 1-based.
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int ffs(int x) { return __builtin_ffs(x); }
// Uses the high half whenever it has a set bit, adding 32: fls64(1ULL << 40) is fls(0x100) + 32 =
// 41.
static inline int fls64(u64 x)
{
    u32 h = (u32)(x >> 32);
    return h ? fls(h) + 32 : fls((u32)x);
}
// The double-underscore forms are 0-based and undefined for 0.
static inline unsigned long __fls(unsigned long word) { return BITS_PER_LONG - 1 - __builtin_clzl(word); }
static inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Scans the low half first and turns to the high half, plus 32, only when the low half is zero.
static inline unsigned long __ffs64(u64 word)
{
    u32 l = (u32)word;
    return l ? __ffs(l) : __ffs((u32)(word >> 32)) + 32;
}
// The lowest clear bit, 0-based; undefined when all bits are set.
static inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// Same as fls on a long; the zero test is needed because __builtin_clzl(0) is undefined.
static inline unsigned int fls_long(unsigned long l) { return l ? BITS_PER_LONG - __builtin_clzl(l) : 0; }

// The bits needed to hold count: get_bitmask_order(5) is fls(5) = 3.
static inline int get_bitmask_order(unsigned int count) { return fls(count); }
static inline int get_count_order(unsigned int count)
{
    // Rounds log2 up: count 5 gives 3 - 1 = 2, and since 5 is not a power of two order becomes 3;
    // count 4 stays 2, and count 0 gives -1.
    int order = fls(count) - 1;
    if (count & (count - 1))
        order++;
    return order;
}

// Masking both shift counts keeps them below the width, so a shift of 0 or 32 returns word
// unchanged instead of shifting by the full width.
static inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
static inline u16 rol16(u16 word, unsigned int shift) { return (u16)((word << (shift & 15)) | (word >> ((-shift) & 15))); }
static inline u16 ror16(u16 word, unsigned int shift) { return (u16)((word >> (shift & 15)) | (word << ((-shift) & 15))); }
static inline u8 rol8(u8 word, unsigned int shift) { return (u8)((word << (shift & 7)) | (word >> ((-shift) & 7))); }
static inline u8 ror8(u8 word, unsigned int shift) { return (u8)((word >> (shift & 7)) | (word << ((-shift) & 7))); }
static inline u64 rol64(u64 word, unsigned int shift) { return (word << (shift & 63)) | (word >> ((-shift) & 63)); }
static inline u64 ror64(u64 word, unsigned int shift) { return (word >> (shift & 63)) | (word << ((-shift) & 63)); }

// value's bit `index` is its sign bit.
static inline s32 sign_extend32(u32 value, int index)
{
    // Moves bit index to the top, then shifts back arithmetically: sign_extend32(0x80, 7) shifts
    // by 24 to 0x80000000 and back to -128.
    u8 shift = 31 - index;
    return (s32)(value << shift) >> shift;
}
static inline s64 sign_extend64(u64 value, int index)
{
    u8 shift = 63 - index;
    return (s64)(value << shift) >> shift;
}

// Non-atomic single-bit operations: the caller serialises access to the word.
static inline void __set_bit(unsigned int nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}
static inline void __clear_bit(unsigned int nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}
static inline void __change_bit(unsigned int nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}
static inline bool __test_and_set_bit(unsigned int nr, volatile unsigned long *addr)
{
    // Returns the bit as it was before the store, so a caller can tell whether it was the one that
    // set it.
    unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | mask;
    return old & mask;
}
static inline bool __test_and_clear_bit(unsigned int nr, volatile unsigned long *addr)
{
    unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~mask;
    return old & mask;
}
static inline bool __test_and_change_bit(unsigned int nr, volatile unsigned long *addr)
{
    unsigned long mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old ^ mask;
    return old & mask;
}
static inline bool test_bit(unsigned int nr, const volatile unsigned long *addr)
{
    // Shifts the word down rather than masking it, so the result is exactly 0 or 1.
    return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

#include <karvo/find.h>

// Each step searches again from one past the last hit; the loop stops when the search returns
// size.
#define for_each_set_bit(bit, addr, size)                       \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
// Starts at bit's current value, including it, rather than at 0.
#define for_each_set_bit_from(bit, addr, size)                        \
    for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size); \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                            \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);   \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit_from(bit, addr, size)                            \
    for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size);  \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
