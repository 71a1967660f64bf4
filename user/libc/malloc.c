/*
 * A boundary-tag allocator.  The heap grows through the break; when the
 * break cannot move, the next stretch of heap comes from an anonymous
 * mapping instead.  Requests of MMAP_THRESHOLD and more get a mapping of
 * their own, returned on free.
 *
 * Every chunk starts with two words: the size of the chunk before it (valid
 * only while that one is free) and its own size with three flag bits.  Free
 * chunks also carry the links of their size bin.  Two free chunks are never
 * neighbours, and every stretch of heap ends in a fence: a header marked in
 * use, so that nothing coalesces past the end.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define WORD sizeof(size_t)
#define ALIGNMENT (2 * WORD)
#define HEADER (2 * WORD)
#define MIN_CHUNK (4 * WORD)
#define PAGE 4096u
#define MMAP_THRESHOLD (256u * 1024)
#define GROW_MIN (128u * 1024)

#define INUSE 1u
#define PREV_INUSE 2u
#define MAPPED 4u
#define FLAGS (INUSE | PREV_INUSE | MAPPED)

struct chunk {
    size_t prev_size;
    size_t head;
    struct chunk *next; /* bin links, while free */
    struct chunk *prev;
};

/* Bin i holds free chunks of sizes [2^i, 2^(i+1)). */
#define NBINS (8 * sizeof(size_t))
static struct chunk *bins[NBINS];

static char *cur_break;       /* the break as last set by us */
static struct chunk *top_fence; /* fence at the end of the break heap */

static size_t chunk_size(const struct chunk *c)
{
    return c->head & ~(size_t)FLAGS;
}

static struct chunk *at(void *base, size_t offset)
{
    return (struct chunk *)((char *)base + offset);
}

static struct chunk *before(struct chunk *c, size_t n)
{
    return (struct chunk *)((char *)c - n);
}

static struct chunk *next_chunk(struct chunk *c)
{
    return at(c, chunk_size(c));
}

static void *payload(struct chunk *c)
{
    return (char *)c + HEADER;
}

static struct chunk *of_payload(void *p)
{
    return (struct chunk *)((char *)p - HEADER);
}

static size_t round_up(size_t v, size_t to)
{
    return (v + to - 1) & ~(to - 1);
}

static unsigned bin_of(size_t size)
{
    return (unsigned)(8 * sizeof(size_t) - 1) - (unsigned)__builtin_clzl((unsigned long)size);
}

static void bin_insert(struct chunk *c)
{
    struct chunk **bin = &bins[bin_of(chunk_size(c))];

    c->prev = NULL;
    c->next = *bin;
    if (*bin)
        (*bin)->prev = c;
    *bin = c;
}

static void bin_remove(struct chunk *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        bins[bin_of(chunk_size(c))] = c->next;
    if (c->next)
        c->next->prev = c->prev;
}

/* Marks c free, merges it with free neighbours and files the result. */
static void release(struct chunk *c)
{
    size_t size = chunk_size(c);
    struct chunk *next = next_chunk(c);

    if (!(c->head & PREV_INUSE)) {
        struct chunk *prev = before(c, c->prev_size);

        bin_remove(prev);
        size += chunk_size(prev);
        c = prev;
    }
    if (!(next->head & INUSE)) {
        bin_remove(next);
        size += chunk_size(next);
    }
    c->head = size | PREV_INUSE;
    next = at(c, size);
    next->prev_size = size;
    next->head &= ~(size_t)PREV_INUSE;
    bin_insert(c);
}

/* Takes need bytes from the front of the free chunk c, returning the rest. */
static void *carve(struct chunk *c, size_t need)
{
    size_t size = chunk_size(c);

    bin_remove(c);
    if (size - need >= MIN_CHUNK) {
        struct chunk *rest = at(c, need);

        c->head = need | INUSE | PREV_INUSE;
        rest->head = (size - need) | INUSE | PREV_INUSE;
        release(rest);
    } else {
        c->head |= INUSE;
        next_chunk(c)->head |= PREV_INUSE;
    }
    return payload(c);
}

static struct chunk *find(size_t need)
{
    for (unsigned i = bin_of(need); i < NBINS; i++)
        for (struct chunk *c = bins[i]; c; c = c->next)
            if (chunk_size(c) >= need)
                return c;
    return NULL;
}

static char *current_break(void)
{
    if (!cur_break)
        cur_break = __brk(0);
    return cur_break;
}

/* Adds a stretch [base, base + len) to the heap as one free chunk and
 * returns its fence.  A stretch that continues the break heap starts at the
 * old fence, so it merges with a free chunk before it. */
static struct chunk *add_stretch(char *base, size_t len, int continues)
{
    struct chunk *c;
    size_t size;
    size_t prev_flag;

    if (continues) {
        c = top_fence;
        size = len;
        prev_flag = c->head & PREV_INUSE;
    } else {
        c = (struct chunk *)base;
        size = len - HEADER;
        prev_flag = PREV_INUSE;
    }
    c->head = size | INUSE | prev_flag;
    struct chunk *fence = at(c, size);
    fence->head = INUSE | PREV_INUSE;
    release(c);
    return fence;
}

static int grow(size_t need)
{
    size_t len = round_up(need + HEADER, PAGE);
    char *old = current_break();

    if (len < GROW_MIN)
        len = GROW_MIN;
    if (old) {
        char *base = (char *)round_up((uintptr_t)old, ALIGNMENT);

        if ((uintptr_t)base >= (uintptr_t)old && SIZE_MAX - (uintptr_t)base > len) {
            char *end = __brk(base + len);

            cur_break = end;
            if (end == base + len) {
                int continues = top_fence && (char *)top_fence + HEADER == base;

                top_fence = add_stretch(base, len, continues);
                return 0;
            }
        }
    }
    /* The break is stuck (or moved by someone else): map the stretch. */
    void *m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return -1;
    add_stretch(m, len, 0);
    return 0;
}

static size_t chunk_for(size_t n)
{
    size_t need = round_up(n + HEADER, ALIGNMENT);

    return need < MIN_CHUNK ? MIN_CHUNK : need;
}

static void *map_chunk(size_t need)
{
    size_t len = round_up(need, PAGE);
    void *m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (m == MAP_FAILED)
        return NULL;
    struct chunk *c = m;
    c->head = len | INUSE | MAPPED;
    return payload(c);
}

void *malloc(size_t n)
{
    if (n > SIZE_MAX / 2) {
        errno = ENOMEM;
        return NULL;
    }
    size_t need = chunk_for(n);
    void *p;

    if (need >= MMAP_THRESHOLD) {
        p = map_chunk(need);
    } else {
        struct chunk *c = find(need);

        if (!c && grow(need) == 0)
            c = find(need);
        p = c ? carve(c, need) : NULL;
    }
    if (!p)
        errno = ENOMEM;
    return p;
}

void free(void *p)
{
    if (!p)
        return;
    struct chunk *c = of_payload(p);

    if (c->head & MAPPED)
        munmap(c, chunk_size(c));
    else
        release(c);
}

void *calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = malloc(count * size);

    if (p)
        memset(p, 0, count * size);
    return p;
}

void *realloc(void *p, size_t n)
{
    if (!p)
        return malloc(n);
    if (n > SIZE_MAX / 2) {
        errno = ENOMEM;
        return NULL;
    }

    struct chunk *c = of_payload(p);
    size_t size = chunk_size(c);
    size_t need = chunk_for(n);

    if (!(c->head & MAPPED)) {
        struct chunk *next = next_chunk(c);

        /* Grow into a free neighbour; what is left over goes back. */
        if (need > size && !(next->head & INUSE) && size + chunk_size(next) >= need) {
            bin_remove(next);
            size += chunk_size(next);
            c->head = size | (c->head & FLAGS);
            next_chunk(c)->head |= PREV_INUSE;
        }
        if (need <= size) {
            if (size - need >= MIN_CHUNK) {
                struct chunk *rest = at(c, need);

                c->head = need | (c->head & FLAGS);
                rest->head = (size - need) | INUSE | PREV_INUSE;
                release(rest);
            }
            return p;
        }
    } else if (need <= size && need >= MMAP_THRESHOLD) {
        return p;
    }

    void *q = malloc(n);
    if (!q)
        return NULL;
    size_t old = size - HEADER;
    memcpy(q, p, old < n ? old : n);
    free(p);
    return q;
}

int brk(void *end)
{
    char *r = __brk(end);

    cur_break = r;
    if (r != end) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void *sbrk(ptrdiff_t increment)
{
    char *old = current_break();

    if (increment == 0)
        return old;
    if (brk(old + increment) < 0)
        return (void *)-1;
    return old;
}
