#pragma once
// Fast non-cryptographic pseudo-random numbers: the combined Tausworthe
// generator known as LFSR113, one state per CPU.  Never for anything an
// attacker must not guess; that is get_random_bytes.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/percpu.h>
#include <karvo/types.h>

// Each word has a lower bound below which its component degenerates:
// s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128.
struct rnd_state {
    __u32 s1, s2, s3, s4;
};

__BEGIN_DECLS
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
void prandom_warmup(struct rnd_state *state);

// The same on the current CPU's state; no lock is needed.
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);

// Stirs entropy into every CPU's state.
void prandom_seed(u32 entropy);
// Reseeds every CPU's copy of `pcpu_state` from the entropy pool.
void prandom_seed_full_state(struct rnd_state __percpu *pcpu_state);
// A full reseed even after an earlier one, for when the pool becomes ready.
void prandom_reseed_late(void);

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

// The kernel's strong generator (the entropy pool), not this one.  Weak,
// like the rest below, so that images without the pools still link.
void get_random_bytes(void *buf, int nbytes) __weak;
void get_random_bytes_arch(void *buf, int nbytes) __weak;
unsigned int get_random_int(void) __weak;
unsigned long get_random_long(void) __weak;
unsigned long randomize_page(unsigned long start, unsigned long range) __weak;
void random_int_secret_init(void) __weak;

// Sources of entropy.  All but the hardware generator's may be called from
// interrupt context.
struct gendisk;
void add_device_randomness(const void *buf, unsigned int size) __weak;
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) __weak;
void add_disk_randomness(struct gendisk *disk) __weak;
void rand_initialize_disk(struct gendisk *disk) __weak;
void add_interrupt_randomness(int irq, int irq_flags) __weak;
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy) __weak;

// Run once, when the generator is first seeded from the input pool.
struct module;
struct random_ready_entry {
    struct list_head list;
    void (*func)(struct random_ready_entry *entry);
    struct module *owner;
};
int add_random_ready_callback(struct random_ready_entry *entry) __weak;
void del_random_ready_callback(struct random_ready_entry *entry) __weak;

struct file_operations;
extern const struct file_operations random_fops, urandom_fops;
__END_DECLS

// getrandom flags.
#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002

// ioctls of the random devices.
#define RNDGETENTCNT 0x40045200
#define RNDADDTOENTCNT 0x80045201
#define RNDADDENTROPY 0x80085203
#define RNDZAPENTCNT 0x20005204
#define RNDCLEARPOOL 0x20005206

// The record of RNDADDENTROPY.
struct rand_pool_info {
    int entropy_count;
    int buf_size;
    __u32 buf[];
};
