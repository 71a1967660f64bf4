#pragma once
// What the entropy pools and the generator built on them share, and what
// their suites look at.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

// Entropy counts are kept in eighths of a bit.
#define ENTROPY_SHIFT 3
#define ENTROPY_BITS(r) ((r)->entropy_count >> ENTROPY_SHIFT)

// Once seeded, the generator reseeds itself when a block is made this long
// after its last reseed.
#define CRNG_RESEED_INTERVAL (300 * HZ)
#define CRNG_INIT_CNT_THRESH 64
#define CHACHA20_KEY_SIZE 32

// Reads of the random device are capped at this many bytes per call.
#define SEC_XFER_SIZE 512

struct pool_geometry {
    int bit_shift, words, bytes, bits, fractional_bits;
    int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_pool {
    const struct pool_geometry *geometry;
    u32 *words;
    const char *name;
    struct entropy_pool *pull_from;
    struct work_struct push_work;
    unsigned long last_pulled;
    spinlock_t lock;
    u16 add_index;
    u16 input_rotate;
    int entropy_count; // changed only by compare-and-swap
    int entropy_total;
    unsigned int initialized : 1;
    unsigned int limit : 1;
};

struct timer_entropy_state {
    long last_time, last_delta, last_delta2;
    unsigned int dont_count_entropy : 1;
};

struct irq_fast_pool {
    u32 pool[4];
    unsigned long last;
    u16 reg_idx;
    u8 count;
};

struct chacha_crng {
    u32 state[16];
    unsigned long init_time;
    spinlock_t lock;
};

struct fasync_struct;

__BEGIN_DECLS
extern const struct pool_geometry poolinfo_table[2];
extern const u32 twist_table[8];
extern struct entropy_pool input_pool, blocking_pool;
extern struct timer_entropy_state input_timer_state;
extern int random_read_wakeup_bits, random_write_wakeup_bits, random_min_urandom_seed;
extern wait_queue_head_t random_read_wait, random_write_wait;
extern struct fasync_struct *fasync;

extern struct chacha_crng primary_crng;
extern int crng_init, crng_init_cnt;
extern wait_queue_head_t crng_init_wait;
extern int maxwarn;

// The cycle counter that every sample is taken with.
u32 random_get_entropy(void);

void _mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes);
void mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_pool *r, int nbits);
int credit_entropy_bits_safe(struct entropy_pool *r, int nbits);
size_t account(struct entropy_pool *r, size_t nbytes, int min, int reserved);
void extract_buf(struct entropy_pool *r, u8 *out);
ssize_t extract_entropy(struct entropy_pool *r, void *buf, size_t nbytes, int min, int reserved);
void xfer_secondary_pool(struct entropy_pool *r, size_t nbytes);
void init_std_data(struct entropy_pool *r);
void add_timer_randomness(struct timer_entropy_state *state, unsigned num);
int write_pool(struct entropy_pool *r, const char __user *buffer, size_t count);

int crng_fast_load(const char *cp, size_t len);
void crng_reseed(struct chacha_crng *crng, struct entropy_pool *r);
void _extract_crng(struct chacha_crng *crng, u8 *out);
void _crng_backtrack_protect(struct chacha_crng *crng, u8 *tmp, int used);
ssize_t random_read_common(int nonblock, char __user *buf, size_t nbytes);
ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
__END_DECLS
