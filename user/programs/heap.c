/*
 * Checks malloc and its friends over the kernel's break and anonymous
 * mappings: placement, reuse, growth, and a random mix of calls whose
 * blocks must keep their contents.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ktap.h"

/* The seed is fixed, so every run draws the same sequence of calls and a failing round of
   random_mix happens again at the same point. */
static uint32_t seed = 12345;

/* One linear congruential step in 32-bit unsigned arithmetic, which wraps modulo 2^32; the low 8
   bits are dropped because the low bits of such a generator repeat with short periods. */
static uint32_t next_random(void)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

/* Byte i gets tag + 7*i cut to 8 bits; for tag 3 that is 3, 10, 17, and so on. A block that moved,
   shifted, or took another block's bytes therefore shows a mismatch. */
static void fill(unsigned char *p, size_t n, unsigned tag)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(tag + i * 7);
}

/* Returns 1 only if all n bytes match fill's pattern for this tag; with n of 0 it returns 1, so an
   empty or never-filled block passes. */
static int holds(const unsigned char *p, size_t n, unsigned tag)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != (unsigned char)(tag + i * 7))
            return 0;
    return 1;
}

static int aligned_and_apart(void)
{
    enum { N = 200 };
    static unsigned char *blocks[N];
    int ok = 1;

    for (unsigned i = 0; i < N; i++) {
        /* The multiplication happens before the modulo, so sizes run from 1 to 3000 and swing
           between large and small: i=81 gives 2997%3000+1 = 2998 bytes, and i=82 gives 3034%3000+1
           = 35. */
        size_t n = 1 + i * 37 % 3000;

        blocks[i] = malloc(n);
        if (!blocks[i] || (uintptr_t)blocks[i] % 8) {
            ktap_diag("block %u of %zu bytes at %p", i, n, (void *)blocks[i]);
            return 0;
        }
        /* Every block is filled before any is checked, so if a later malloc handed out memory that
           overlaps an earlier block, that block's pattern is overwritten and caught below. */
        fill(blocks[i], n, i);
    }
    for (unsigned i = 0; i < N; i++) {
        /* The size is worked out again by the same formula the allocation loop used. */
        if (!holds(blocks[i], 1 + i * 37 % 3000, i)) {
            ktap_diag("block %u overwritten", i);
            ok = 0;
        }
        free(blocks[i]);
    }
    return ok;
}

static int free_gives_back(void)
{
    /* sbrk(0) reads the current break without moving it. */
    char *before = sbrk(0);

    /* Each round frees both of its blocks, so the next round's requests, which are the same or
       nearly so, can be served from that memory. */
    for (int i = 0; i < 5000; i++) {
        void *a = malloc(1000 + i % 64);
        void *b = malloc(3000);

        if (!a || !b)
            return 0;
        free(a);
        free(b);
    }
    /* Without reuse 5000 rounds would take some 20 MB of break. */
    long grown = (char *)sbrk(0) - before;
    /* With reuse the break barely moves; 256 KiB leaves room for the heap's own growth. */
    if (grown > 256 * 1024) {
        ktap_diag("break grew by %ld bytes", grown);
        return 0;
    }
    return 1;
}

static int realloc_keeps_contents(void)
{
    unsigned char *p = NULL;
    size_t n = 0;

    /* The size grows by about half each time: 1, 2, 4, 7, 11, 17, 26, and so on, up to 512 KiB, so
       realloc is tried at many sizes. */
    for (size_t want = 1; want <= 512 * 1024; want = want * 3 / 2 + 1) {
        unsigned char *q = realloc(p, want);

        /* The first n bytes were filled in the last round and must survive the move; on the first
           pass n is 0. On failure q is freed if realloc returned it, otherwise the old p, which is
           still valid. */
        if (!q || !holds(q, n, 99)) {
            ktap_diag("growing %zu -> %zu bytes", n, want);
            free(q ? q : p);
            return 0;
        }
        p = q;
        n = want;
        /* The whole new size is filled, so the next round checks the bytes just gained as well. */
        fill(p, n, 99);
    }
    /* Each step shrinks the block to a third of its size, and the bytes that remain must still
       hold the pattern written during growth. */
    for (; n > 1; n /= 3) {
        p = realloc(p, n);
        if (!p || !holds(p, n, 99)) {
            ktap_diag("shrinking to %zu bytes", n);
            return 0;
        }
    }
    free(p);
    return 1;
}

static int large_blocks_are_mapped(void)
{
    char *before = sbrk(0);
    size_t n = 4 * 1024 * 1024;
    unsigned char *p = malloc(n);

    if (!p)
        return 0;
    /* Writing the first and last bytes makes both ends of the 4 MiB block really usable. */
    p[0] = 1;
    p[n - 1] = 2;
    /* The test passes only if the break is unchanged, that is, the block did not come from the
       break. */
    int ok = (char *)sbrk(0) == before;
    free(p);
    return ok;
}

static int calloc_zeroes(void)
{
    unsigned char *p = malloc(512);
    int ok = 1;

    if (!p)
        return 0;
    /* The block is left full of 0xff bytes, so if calloc reuses it without clearing, nonzero bytes
       show up. */
    memset(p, 0xff, 512);
    free(p);
    p = calloc(2, 256);
    if (!p)
        return 0;
    for (int i = 0; i < 512; i++)
        ok &= p[i] == 0;
    free(p);
    return ok;
}

static int calloc_overflow(void)
{
    errno = 0;
    /* (SIZE_MAX/2)*4 does not fit in size_t, so calloc must fail with ENOMEM rather than allocate
       the wrapped product; errno is cleared first so that an older ENOMEM cannot pass. */
    return calloc(SIZE_MAX / 2, 4) == NULL && errno == ENOMEM;
}

/* Someone else moving the break must not confuse the heap. */
static int break_moved_under_the_heap(void)
{
    void *a = malloc(100 * 1024);
    /* The break moves by one page outside malloc, between two allocations. */
    char *gap = sbrk(4096);
    void *b = malloc(200 * 1024);

    /* sbrk reports failure as (void *)-1, not NULL. */
    if (!a || gap == (void *)-1 || !b)
        return 0;
    gap[0] = 1;
    fill(a, 100 * 1024, 3);
    fill(b, 200 * 1024, 4);
    /* a and the gap byte are checked after b has been filled, so b overlapping either one changes
       them. */
    int ok = holds(a, 100 * 1024, 3) && gap[0] == 1;
    free(a);
    free(b);
    return ok;
}

static int random_mix(void)
{
    enum { SLOTS = 64, ROUNDS = 20000 };
    static unsigned char *slot[SLOTS];
    static size_t size[SLOTS];

    for (unsigned round = 0; round < ROUNDS; round++) {
        unsigned i = next_random() % SLOTS;
        /* One draw in four asks for up to 300000 bytes and the rest stay under 2000. The order of
           the next_random calls fixes the sequence, so changing it changes every round. */
        size_t n = next_random() % 4 == 0 ? next_random() % 300000 : next_random() % 2000;

        /* Before the slot is touched, it must still hold the pattern from its last fill. */
        if (slot[i] && !holds(slot[i], size[i], i)) {
            ktap_diag("round %u: slot %u of %zu bytes changed", round, i, size[i]);
            return 0;
        }
        switch (next_random() % 3) {
        case 0:
            free(slot[i]);
            slot[i] = NULL;
            size[i] = 0;
            break;
        case 1:
            free(slot[i]);
            slot[i] = malloc(n);
            /* A failed malloc is recorded as size 0, so holds has nothing to check for that slot. */
            size[i] = slot[i] ? n : 0;
            break;
        default: {
            unsigned char *q = realloc(slot[i], n);

            /* When realloc fails for a nonzero n the old block stays, so the slot keeps its
               pointer and size; a NULL result for n of 0 is stored as an empty slot. */
            if (!q && n)
                break;
            slot[i] = q;
            size[i] = n;
        }
        }
        /* Each slot is refilled with its index as the tag after every change. */
        if (slot[i])
            fill(slot[i], size[i], i);
    }
    /* Empty slots hold NULL, and free ignores NULL. */
    for (unsigned i = 0; i < SLOTS; i++)
        free(slot[i]);
    return 1;
}

static const struct {
    const char *name;
    int (*run)(void);
} cases[] = {
    { "blocks are aligned and do not overlap", aligned_and_apart },
    { "freed blocks are reused", free_gives_back },
    { "realloc keeps the contents", realloc_keeps_contents },
    { "large blocks leave the break alone", large_blocks_are_mapped },
    { "calloc zeroes reused memory", calloc_zeroes },
    { "calloc refuses an overflowing size", calloc_overflow },
    { "the break moved under the heap", break_moved_under_the_heap },
    { "random mix keeps every block intact", random_mix },
};

int main(void)
{
    /* The count comes from the table, so adding a row also updates the plan. */
    int n = (int)(sizeof(cases) / sizeof(cases[0]));

    ktap_plan(n);
    for (int i = 0; i < n; i++)
        ktap_result(cases[i].run(), cases[i].name);
    return ktap_status();
}
