// Scalable bitmaps and bitmap queues.  Bits are claimed with atomic
// test-and-set and freed with atomic clear; each CPU searches from its own
// hint, so CPUs rarely meet on one word.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <karvo/errno.h>
#include <karvo/find.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/log2.h>
#include <karvo/percpu.h>
#include <karvo/random.h>
#include <karvo/sbitmap.h>
#include <karvo/slab.h>
#include <karvo/smp.h>

namespace {

// Widest word this map uses; an automatic or requested shift is capped at ilog2 of it, which is 5.
constexpr unsigned int bits_per_long = 32;

// Shares depth out word by word: each word takes up to 1 << shift bits and the last takes the
// rest. For example, depth 70 with shift 5 gives words of 32, 32 and 6 bits.
void sbitmap_set_word_depths(struct sbitmap *map, unsigned int depth)
{
    unsigned int bits_per_word = 1U << map->shift;

    for (unsigned int i = 0; i < map->word_count; i++) {
        map->words[i].depth = min(depth, bits_per_word);
        depth -= (unsigned int)map->words[i].depth;
    }
}

// A clear bit of one word from the hint on, claimed; -1 when none.  The one
// retry from bit 0 catches bits freed below a hint.
int sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
    // orig_hint allows only one wrap. After the reset both values are zero, so a second miss
    // returns -1. A search that began at bit 0 has already seen the whole word and never retries.
    unsigned int orig_hint = hint;
    int nr;

    for (;;) {
        nr = (int)find_next_zero_bit(word, depth, hint);
        if (unlikely(nr >= (int)depth)) {
            if (orig_hint && hint && wrap) {
                hint = orig_hint = 0;
                continue;
            }
            return -1;
        }
        // test_and_set_bit returns the old value, so zero means this call claimed the bit.
        if (!test_and_set_bit((unsigned long)nr, word))
            break;
        // Another CPU took it: on from the next bit.
        hint = (unsigned int)nr + 1;
        // A hint at or past depth - 1 restarts at 0. With depth 8, losing bit 6 gives 7, so the
        // search starts again from bit 0.
        if (hint >= depth - 1)
            hint = 0;
    }
    return nr;
}

// Frees needed before one wait state is woken: SBQ_WAKE_BATCH, or less when depth split over
// SBQ_WAIT_QUEUES is smaller. A depth below SBQ_WAIT_QUEUES divides to 0 and is raised to 1.
unsigned int sbq_calc_wake_batch(unsigned int depth)
{
    unsigned int wake_batch = min((unsigned int)SBQ_WAKE_BATCH, depth / SBQ_WAIT_QUEUES);
    return wake_batch ? wake_batch : 1;
}

unsigned int sbq_hint_read(struct sbitmap_queue *queue)
{
    return *this_cpu_ptr(queue->hints);
}

void sbq_hint_write(struct sbitmap_queue *queue, unsigned int hint)
{
    unsigned long flags;

    local_irq_save(flags);
    *this_cpu_ptr(queue->hints) = hint;
    local_irq_restore(flags);
}

// The first wait state with waiters, from next_queue round.
struct sbq_wait_state *sbq_wake_ptr(struct sbitmap_queue *queue)
{
    // Starts at next_queue and tries every wait state once in round order. The mask step assumes
    // SBQ_WAIT_QUEUES is a power of two.
    int index = atomic_read(&queue->next_queue);
    int wake_index = index;

    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        struct sbq_wait_state *ws = &queue->wait_states[wake_index];

        if (waitqueue_active(&ws->waiters)) {
            // next_queue moves to the state found only if nobody changed it since the read; a
            // failed exchange is ignored.
            if (wake_index != index)
                atomic_cmpxchg(&queue->next_queue, index, wake_index);
            return ws;
        }
        wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
    }
    return nullptr;
}

void sbq_wake_up(struct sbitmap_queue *queue)
{
    // The cleared bit before the look at the wait queues; pairs with the
    // barrier of the waiter's prepare-to-wait.
    smp_mb();

    struct sbq_wait_state *ws = sbq_wake_ptr(queue);
    if (!ws)
        return;

    // Each free takes one from the countdown. A negative result means other frees already drove it
    // past zero before the refill, so this one puts its unit back and wakes nobody.
    int wait_cnt = atomic_dec_return(&ws->countdown);
    if (wait_cnt < 0) {
        atomic_inc(&ws->countdown);
        return;
    }
    // With a batch of 4, the fourth free lands here. It refills the countdown, steps next_queue so
    // the next batch goes to the following state, then wakes every waiter on this one.
    if (wait_cnt == 0) {
        atomic_add((int)queue->wake_batch_size, &ws->countdown);
        int index = atomic_read(&queue->next_queue);
        atomic_cmpxchg(&queue->next_queue, index, (index + 1) & (SBQ_WAIT_QUEUES - 1));
        wake_up(&ws->waiters);
    }
}

} // namespace

extern "C" {

int sbitmap_init_node(struct sbitmap *map, unsigned int depth, int shift, gfp_t flags, int node)
{
    // A negative shift asks for one to be chosen. Starting from 32-bit words, it shrinks until
    // depth fills at least four words: depth 40 tries shift 5 (128 > 40), then 4 (64 > 40), and
    // stops at 3, giving 8-bit words.
    if (shift < 0) {
        shift = ilog2(bits_per_long);
        // Small maps spread over several lines: at least four words.
        if (depth >= 4) {
            while ((4U << shift) > depth)
                shift--;
        }
    }
    // A shift wider than bits_per_long is rejected before anything is set in the map.
    if (shift > ilog2(bits_per_long))
        return -EINVAL;

    map->shift = (unsigned int)shift;
    map->depth = depth;
    // Rounded up, so depth 40 at shift 3 gives 5 words and depth 41 gives 6.
    map->word_count = DIV_ROUND_UP(depth, 1U << shift);

    // An empty map has no words and a word_count of 0, so sbitmap_get returns -1 for it.
    if (depth == 0) {
        map->words = nullptr;
        return 0;
    }

    // kzalloc leaves every bit clear; the per-word depths are filled in just after.
    map->words = (struct sbitmap_word *)kzalloc_node(map->word_count * sizeof(*map->words), flags, node);
    if (!map->words)
        return -ENOMEM;
    sbitmap_set_word_depths(map, depth);
    return 0;
}

// Keeps shift and the current words array, recomputing only the count and per-word depths; set
// bits are left as they are.
void sbitmap_resize(struct sbitmap *map, unsigned int depth)
{
    map->depth = depth;
    map->word_count = DIV_ROUND_UP(depth, 1U << map->shift);
    sbitmap_set_word_depths(map, depth);
}

int sbitmap_get(struct sbitmap *map, unsigned int hint, bool round_robin)
{
    if (!map->word_count)
        return -1;

    // The hint is a bit number split into word and bit: shift 3 and hint 21 give word 2, bit 5.
    unsigned int index = hint >> map->shift;
    unsigned int bit = hint & ((1U << map->shift) - 1);
    int nr = -1;

    if (index >= map->word_count) {
        index = 0;
        bit = 0;
    }
    // Visits each word once, wrapping to word 0. With round_robin, bits below the hint in the
    // starting word are not searched in this call.
    for (unsigned int i = 0; i < map->word_count; i++) {
        nr = sbitmap_get_word(&map->words[index].bits, (unsigned int)map->words[index].depth, bit, !round_robin);
        if (nr != -1) {
            // Turns the in-word bit back into a map bit number: word 2, bit 5 at shift 3 gives 21.
            nr += (int)(index << map->shift);
            break;
        }
        // The next word from its first bit.
        bit = 0;
        if (++index >= map->word_count)
            index = 0;
    }
    return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *map)
{
    for (unsigned int i = 0; i < map->word_count; i++)
        if (map->words[i].bits)
            return true;
    return false;
}

bool sbitmap_any_bit_clear(const struct sbitmap *map)
{
    for (unsigned int i = 0; i < map->word_count; i++) {
        const struct sbitmap_word *word = &map->words[i];

        // find_first_zero_bit returns the word's depth when every counted bit is set.
        if (find_first_zero_bit(&word->bits, word->depth) < word->depth)
            return true;
    }
    return false;
}

unsigned int sbitmap_weight(const struct sbitmap *map)
{
    unsigned int weight = 0;

    for (unsigned int i = 0; i < map->word_count; i++) {
        const struct sbitmap_word *word = &map->words[i];
        // Counts only bits inside the word's depth: depth 6 gives mask 0x3f. A depth of
        // bits_per_long or more takes the whole word, so no shift by the full width happens.
        unsigned long mask = word->depth >= bits_per_long ? ~0UL : (1UL << word->depth) - 1;

        weight += (unsigned int)__builtin_popcountl(word->bits & mask);
    }
    return weight;
}

int sbitmap_queue_init_node(struct sbitmap_queue *queue, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node)
{
    // Setup order is map, per-CPU hints, then wait states; each failure undoes only the steps
    // before it.
    int ret = sbitmap_init_node(&queue->map, depth, shift, flags, node);
    if (ret)
        return ret;

    queue->hints = alloc_percpu_gfp(unsigned int, flags);
    if (!queue->hints) {
        sbitmap_free(&queue->map);
        return -ENOMEM;
    }

    // Without round_robin, each possible CPU starts at a random bit below depth, so CPUs begin in
    // different places. Depth 0 is skipped, which keeps the modulo off zero.
    if (depth && !round_robin) {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            *per_cpu_ptr(queue->hints, cpu) = prandom_u32() % depth;
    }

    queue->wake_batch_size = sbq_calc_wake_batch(depth);
    atomic_set(&queue->next_queue, 0);

    queue->wait_states = (struct sbq_wait_state *)kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*queue->wait_states),
                                                               flags, node);
    if (!queue->wait_states) {
        free_percpu(queue->hints);
        queue->hints = nullptr;
        sbitmap_free(&queue->map);
        return -ENOMEM;
    }

    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        init_waitqueue_head(&queue->wait_states[i].waiters);
        // Each wait state starts with a full countdown of one wake batch.
        atomic_set(&queue->wait_states[i].countdown, (int)queue->wake_batch_size);
    }
    queue->round_robin = round_robin;
    return 0;
}

void sbitmap_queue_resize(struct sbitmap_queue *queue, unsigned int depth)
{
    // Wait-state countdowns are not reset here; each one picks up the new batch size when it is
    // next refilled.
    queue->wake_batch_size = sbq_calc_wake_batch(depth);
    sbitmap_resize(&queue->map, depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *queue)
{
    unsigned int hint = sbq_hint_read(queue);
    // Depth is read once, so a concurrent resize can't change it partway through this call.
    unsigned int depth = READ_ONCE(queue->map.depth);
    int nr;

    // A hint left past a shrunk depth is replaced by a random bit in range, or by 0 when the map
    // is empty.
    if (unlikely(hint >= depth)) {
        hint = depth ? prandom_u32() % depth : 0;
        sbq_hint_write(queue, hint);
    }
    nr = sbitmap_get(&queue->map, hint, queue->round_robin);

    if (nr == -1) {
        // The map is full: start over at the beginning next time.
        sbq_hint_write(queue, 0);
    } else if ((unsigned int)nr == hint || unlikely(queue->round_robin)) {
        hint = (unsigned int)nr + 1;
        if (hint >= depth - 1)
            hint = 0;
        sbq_hint_write(queue, hint);
    }
    return nr;
}

void sbitmap_queue_clear(struct sbitmap_queue *queue, unsigned int tag, unsigned int cpu)
{
    struct sbitmap *map = &queue->map;

    // The tag is split into word and bit the same way as in sbitmap_get. The bit is cleared before
    // sbq_wake_up, whose barrier orders the clear before the waiter check.
    clear_bit(tag & ((1U << map->shift) - 1), &map->words[tag >> map->shift].bits);
    sbq_wake_up(queue);
    // The freeing CPU's slot, chosen by the cpu argument, gets the freed tag, so its next get
    // tries that bit first. Tags at or past a shrunk depth are not stored.
    if (likely(!queue->round_robin && tag < map->depth))
        *per_cpu_ptr(queue->hints, cpu) = tag;
}

// Wakes each wait state that has waiters, starting at next_queue, without touching any countdown
// or next_queue itself.
void sbitmap_queue_wake_all(struct sbitmap_queue *queue)
{
    // Pairs with the waiters' barrier, as for a single free.
    smp_mb();
    int wake_index = atomic_read(&queue->next_queue);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        struct sbq_wait_state *ws = &queue->wait_states[wake_index];

        if (waitqueue_active(&ws->waiters))
            wake_up(&ws->waiters);
        wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
    }
}

} // extern "C"
