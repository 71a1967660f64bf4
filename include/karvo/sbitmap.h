#pragma once
// Scalable bitmaps: a tag space spread over words on cache lines of their
// own, searched from per-CPU hints, and the bitmap queue with eight rotating
// wait queues woken in batches as tags are freed.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/percpu.h>
#include <karvo/slab.h>
#include <karvo/types.h>
#include <karvo/wait.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8
// Words and wait states each keep a cache line to themselves.
#define SB_CACHE_LINE 64

struct alignas(SB_CACHE_LINE) sbitmap_word {
    unsigned long bits;  // 32 bits
    unsigned long depth; // bits of this word in use
};

struct sbitmap {
    unsigned int depth;      // bits in use
    unsigned int shift;      // log2 of bits per word, at most 5
    unsigned int word_count; // ceil(depth / 2^shift)
    struct sbitmap_word *words;
};

struct alignas(SB_CACHE_LINE) sbq_wait_state {
    atomic_t countdown; // frees left before the next wake-up
    struct wait_queue_head waiters;
};

struct sbitmap_queue {
    struct sbitmap map;
    unsigned int __percpu *hints; // where each CPU's next search starts
    unsigned int wake_batch_size;
    atomic_t next_queue;          // the wait state to wake next, 0 to 7
    struct sbq_wait_state *wait_states;
    bool round_robin;
};

__BEGIN_DECLS
[[nodiscard]] int sbitmap_init_node(struct sbitmap *map, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_resize(struct sbitmap *map, unsigned int depth);
int sbitmap_get(struct sbitmap *map, unsigned int hint, bool round_robin);
bool sbitmap_any_bit_set(const struct sbitmap *map);
bool sbitmap_any_bit_clear(const struct sbitmap *map);
unsigned int sbitmap_weight(const struct sbitmap *map);

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *queue, unsigned int depth, int shift,
                                          bool round_robin, gfp_t flags, int node);
void sbitmap_queue_resize(struct sbitmap_queue *queue, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *queue);
void sbitmap_queue_clear(struct sbitmap_queue *queue, unsigned int tag, unsigned int cpu);
void sbitmap_queue_wake_all(struct sbitmap_queue *queue);
__END_DECLS

static inline void sbitmap_free(struct sbitmap *map)
{
    kfree(map->words);
    map->words = nullptr;
}

static inline void sbitmap_queue_free(struct sbitmap_queue *queue)
{
    kfree(queue->wait_states);
    free_percpu(queue->hints);
    sbitmap_free(&queue->map);
}

// The wait state a waiter should sleep on, rotating with the caller's index.
static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *queue, atomic_t *wait_index)
{
    int index = atomic_read(wait_index);
    struct sbq_wait_state *ws = &queue->wait_states[index];

    atomic_cmpxchg(wait_index, index, (index + 1) & (SBQ_WAIT_QUEUES - 1));
    return ws;
}
