/*
 * CPU masks keep one bit per CPU in storage of NR_CPUS bits, while every helper below reads and
 * writes only the first nr_cpu_ids bits, so that count may not exceed NR_CPUS. The four global
 * masks are read through const pointer macros, so writers use the __-prefixed objects or the
 * set_cpu_* and init_cpu_* calls; the counts, membership tests and for_each_* walks are all built
 * on the bitmap and bit primitives.
 */
#pragma once
// CPU masks: bitmaps of nr_cpu_ids bits, one per possible CPU.
#include <karvo/bitmap.h>
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/bitops.h>

// Sizes the storage of every mask; two bits fit in a single word, and cpumask_of has two entries.
#define NR_CPUS 2

struct cpumask {
    DECLARE_BITMAP(bits, NR_CPUS);
};
typedef struct cpumask cpumask_t;

#define cpumask_bits(maskp) ((maskp)->bits)

__BEGIN_DECLS
// Set by the architecture once the possible CPUs are known.
extern unsigned int nr_cpu_ids;
// Kept by CPU hot-plug.
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);
// The boot CPU becomes online, active, present and possible.
void boot_cpu_init(void);

unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b);
unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
unsigned int cpumask_local_spread(unsigned int i, int node);
__END_DECLS

#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
    return find_first_bit(cpumask_bits(srcp), nr_cpu_ids);
}

// The next CPU after n (n = -1 starts the walk); nr_cpu_ids when none.
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
    // The search starts at n + 1. With nr_cpu_ids 2 and only CPU 1 set, n = -1 searches from bit 0
    // and returns 1; n = 1 then searches from bit 2 and returns 2, which ends the walk.
    return find_next_bit(cpumask_bits(srcp), nr_cpu_ids, n + 1);
}

static inline bool cpumask_test_cpu(int cpu, const struct cpumask *cpumask)
{
    // There is no check against nr_cpu_ids, so cpu must index inside the NR_CPUS bits of storage.
    return test_bit(cpu, cpumask_bits(cpumask));
}

static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
    // This is a non-atomic read-modify-write of the word, so use it only on masks that no other
    // CPU changes at the same time.
    __set_bit(cpu, cpumask_bits(dstp));
}

static inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
    __clear_bit(cpu, cpumask_bits(dstp));
}

// Atomic forms, for masks that other CPUs read without a lock.
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
    set_bit(cpu, cpumask_bits(dstp));
}

static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
    clear_bit(cpu, cpumask_bits(dstp));
}

static inline void cpumask_clear(struct cpumask *dstp)
{
    bitmap_zero(cpumask_bits(dstp), nr_cpu_ids);
}

static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
    return bitmap_weight(cpumask_bits(srcp), nr_cpu_ids);
}

static inline bool cpumask_empty(const struct cpumask *srcp)
{
    return bitmap_empty(cpumask_bits(srcp), nr_cpu_ids);
}

static inline int cpumask_and(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
    bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
    bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpu_ids);
}

static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
    // Only the first nr_cpu_ids bits are compared, so differences in the bits beyond them do not
    // count.
    return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpu_ids);
}

// The loop advances first and tests second, so the body sees each set CPU in rising order and
// never the starting -1.
#define for_each_cpu(cpu, mask) \
    for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (cpu) < nr_cpu_ids;)
// Visits the CPUs set in both masks; the loop ends only when cpumask_next_and returns at least
// nr_cpu_ids.
#define for_each_cpu_and(cpu, mask, and) \
    for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), (and)), (cpu) < nr_cpu_ids;)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

static inline unsigned int num_present_cpus(void)
{
    return cpumask_weight(cpu_present_mask);
}

// The mask of one CPU, and of every CPU there can be.
__BEGIN_DECLS
extern const struct cpumask cpu_single_masks[NR_CPUS];
// cpumask_of indexes the single-mask table without a bound check, so cpu must be below NR_CPUS.
extern const struct cpumask cpu_all_bits;
__END_DECLS
#define cpumask_of(cpu) (&cpu_single_masks[(cpu)])
#define cpu_all_mask (&cpu_all_bits)

static inline unsigned int num_active_cpus(void)
{
    return cpumask_weight(cpu_active_mask);
}

static inline unsigned int num_possible_cpus(void)
{
    return cpumask_weight(cpu_possible_mask);
}

static inline unsigned int num_online_cpus(void)
{
    return cpumask_weight(cpu_online_mask);
}

// Membership tests on the global masks; like cpumask_test_cpu, they do not check the CPU number.
#define cpu_online(cpu) cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_possible(cpu) cpumask_test_cpu((cpu), cpu_possible_mask)
#define cpu_present(cpu) cpumask_test_cpu((cpu), cpu_present_mask)
#define cpu_active(cpu) cpumask_test_cpu((cpu), cpu_active_mask)
