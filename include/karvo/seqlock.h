#pragma once
// Sequence counts: a writer makes the count odd for the length of its
// update, and a reader retries when the count was odd or moved under it.
// Writers are serialised by the caller.
#include <karvo/compiler.h>
#include <asm/barrier.h>

typedef struct seqcount {
    unsigned sequence;
} seqcount_t;

#define SEQCNT_ZERO(name) { 0 }

static inline void seqcount_init(seqcount_t *s)
{
    s->sequence = 0;
}

static inline unsigned read_seqcount_begin(const seqcount_t *s)
{
    unsigned ret;
    while ((ret = READ_ONCE(s->sequence)) & 1)
        barrier();
    smp_rmb();
    return ret;
}

static inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    smp_rmb();
    return unlikely(READ_ONCE(s->sequence) != start);
}

static inline void write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}

static inline void write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}

#include <karvo/spinlock.h>

// A sequence count with the spinlock that serialises its writers.
typedef struct {
    seqcount_t seqcount;
    spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) { SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED }
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

static inline void seqlock_init(seqlock_t *sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}

static inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static inline int read_seqretry(const seqlock_t *sl, unsigned start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t *sl) __acquires(&sl->lock)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock(seqlock_t *sl) __releases(&sl->lock)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

static inline void read_seqlock_excl(seqlock_t *sl) __acquires(&sl->lock) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) __releases(&sl->lock) { spin_unlock(&sl->lock); }
