// The entropy pools: the input pool collects timings of interrupts, input
// events and disk completions, device identifiers and user writes, and
// keeps an estimate of what it holds; the blocking pool refills from it and
// serves the random device.  Output is the SHA-1 of a whole pool, folded in
// half, with the hash mixed back so that the same state is never hashed twice.
#include <karvo/bug.h>
#include <karvo/cryptohash.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/genhd.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/kthread.h>
#include <karvo/missing.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/random.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/timekeeping.h>
#include <karvo/uaccess.h>
#include <karvo/utsname.h>
#include <karvo/uuid.h>
#include <asm/cmpxchg.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include "random_internal.h"

extern "C" {
void kill_fasync(struct fasync_struct **fp, int sig, int band) __weak;
dev_t disk_devt(struct gendisk *disk) __weak;
}

#define POLL_IN 1
#define POLL_OUT 2

extern "C" {

const struct pool_geometry poolinfo_table[2] = {
    {12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},
    {10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},
};

// Entry i is the XOR, over the set bits j of i, of the reflected CRC-32
// polynomial shifted right by 2 - j: the twist of a generalised feedback
// shift register over the pool words.
const u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                            0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * 32; // 896
int random_min_urandom_seed = 60;
int sysctl_poolsize = 4096;
static int min_read_thresh = 8, max_read_thresh = 1024;
static int min_write_thresh = 0, max_write_thresh = 4096;

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
struct fasync_struct *fasync;

static u32 input_pool_data[128];
static u32 blocking_pool_data[32];

void push_to_pool(struct work_struct *work);

struct entropy_pool input_pool = {
    .geometry = &poolinfo_table[0],
    .words = input_pool_data,
    .name = "input",
    .lock = __SPIN_LOCK_UNLOCKED,
    .limit = 1,
};

struct entropy_pool blocking_pool = {
    .geometry = &poolinfo_table[1],
    .words = blocking_pool_data,
    .name = "blocking",
    .pull_from = &input_pool,
    .push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
    .lock = __SPIN_LOCK_UNLOCKED,
    .limit = 1,
};

struct timer_entropy_state input_timer_state = {.last_time = (long)INITIAL_JIFFIES};

DEFINE_PER_CPU(struct irq_fast_pool, irq_randomness);

// CP0 Count where the processor has one that runs; the Random register on
// the oldest parts, and nothing on the two whose Random is not usable.
u32 random_get_entropy(void)
{
    u32 prid = current_cpu_data.processor_id;
    bool counter = current_cpu_data.options & MIPS_CPU_COUNTER;
    if ((prid & PRID_COMP_MASK) || (counter && (prid & 0xffff) >= 0x450))
        return read_c0_count();
    u32 imp = (prid & PRID_IMP_MASK) >> 8;
    if (imp == 3 || imp == 6)
        return 0;
    return read_c0_random();
}

// The caller holds the pool's lock or owns the pool.
void _mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes)
{
    const struct pool_geometry *g = r->geometry;
    const u8 *bytes = (const u8 *)in;
    unsigned mask = (unsigned)g->words - 1;
    unsigned i = r->add_index;
    unsigned rot = r->input_rotate;
    u32 *pool = r->words;

    while (nbytes--) {
        u32 w = __builtin_rotateleft32((u32)(s32)(s8)*bytes++, rot);
        i = (i - 1) & mask;
        w ^= pool[i];
        w ^= pool[(i + (unsigned)g->tap1) & mask];
        w ^= pool[(i + (unsigned)g->tap2) & mask];
        w ^= pool[(i + (unsigned)g->tap3) & mask];
        w ^= pool[(i + (unsigned)g->tap4) & mask];
        w ^= pool[(i + (unsigned)g->tap5) & mask];
        pool[i] = (w >> 3) ^ twist_table[w & 7];
        // A full turn of the index rotates a little further, so that a byte
        // pattern repeating with the pool's period does not cancel out.
        rot = (rot + (i ? 7 : 14)) & 31;
    }
    r->add_index = (u16)i;
    r->input_rotate = (u16)rot;
}

void mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes)
{
    unsigned long flags;
    spin_lock_irqsave(&r->lock, flags);
    _mix_pool_bytes(r, in, nbytes);
    spin_unlock_irqrestore(&r->lock, flags);
}

void credit_entropy_bits(struct entropy_pool *r, int nbits)
{
    const int pool_size = r->geometry->fractional_bits;
    int nfrac = nbits << ENTROPY_SHIFT;
    int entropy_count, orig;

    if (!nbits)
        return;
retry:
    entropy_count = orig = READ_ONCE(r->entropy_count);
    if (nfrac < 0) {
        entropy_count += nfrac;
    } else {
        // Each added eighth fills 3/4 of its share of the free space, so the
        // estimate only approaches the pool's size: credit is never taken
        // for more than the mixing can have kept.
        int pnfrac = nfrac;
        const int s = r->geometry->bit_shift + ENTROPY_SHIFT + 2;
        do {
            unsigned anfrac = (unsigned)min(pnfrac, pool_size / 2);
            unsigned add = ((unsigned)(pool_size - entropy_count) * anfrac * 3) >> s;
            entropy_count += (int)add;
            pnfrac -= (int)anfrac;
        } while (entropy_count < pool_size - 2 && pnfrac);
    }
    if (entropy_count < 0) {
        pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    } else if (entropy_count > pool_size) {
        entropy_count = pool_size;
    }
    if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
        goto retry;

    r->entropy_total += nbits;
    if (!r->initialized && r->entropy_total > 128) {
        r->initialized = 1;
        r->entropy_total = 0;
    }

    if (r != &input_pool)
        return;
    int entropy_bits = entropy_count >> ENTROPY_SHIFT;
    if (crng_init < 2 && entropy_bits >= 128) {
        crng_reseed(&primary_crng, r);
        entropy_bits = r->entropy_count >> ENTROPY_SHIFT;
    }
    if (entropy_bits >= random_read_wakeup_bits) {
        wake_up_interruptible(&random_read_wait);
        if (kill_fasync)
            kill_fasync(&fasync, SIGIO, POLL_IN);
    }
    // Plenty in the input pool: top up the blocking pool ahead of demand.
    if (entropy_bits > random_write_wakeup_bits && r->initialized &&
        r->entropy_total >= 2 * random_read_wakeup_bits) {
        struct entropy_pool *other = &blocking_pool;
        if (other->entropy_count <= 3 * other->geometry->fractional_bits / 4 && system_wq) {
            schedule_work(&other->push_work);
            r->entropy_total = 0;
        }
    }
}

int credit_entropy_bits_safe(struct entropy_pool *r, int nbits)
{
    if (nbits < 0)
        return -EINVAL;
    // Capped so that the count in eighths cannot overflow.
    credit_entropy_bits(r, min(nbits, 0x0fffffff));
    return 0;
}

// Debits what is to be extracted: at most what the estimate holds beyond
// `reserved`, and nothing at all below `min_bytes`.
size_t account(struct entropy_pool *r, size_t nbytes, int min_bytes, int reserved)
{
    int entropy_count, orig;
    size_t ibytes;

retry:
    entropy_count = orig = READ_ONCE(r->entropy_count);
    ibytes = nbytes;
    if (r->limit) {
        int have_bytes = (entropy_count >> (ENTROPY_SHIFT + 3)) - reserved;
        if (have_bytes < 0)
            have_bytes = 0;
        ibytes = min(nbytes, (size_t)have_bytes);
    }
    if (ibytes < (size_t)min_bytes)
        ibytes = 0;
    if (entropy_count < 0) {
        pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    }
    size_t nfrac = ibytes << (ENTROPY_SHIFT + 3);
    if ((size_t)entropy_count > nfrac)
        entropy_count -= (int)nfrac;
    else
        entropy_count = 0;
    if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
        goto retry;

    if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
        wake_up_interruptible(&random_write_wait);
        if (kill_fasync)
            kill_fasync(&fasync, SIGIO, POLL_OUT);
    }
    return ibytes;
}

void extract_buf(struct entropy_pool *r, u8 *out)
{
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    unsigned long flags;

    sha_init(hash);
    spin_lock_irqsave(&r->lock, flags);
    for (int i = 0; i < r->geometry->words; i += 16)
        sha_transform(hash, (const char *)(r->words + i), workspace);
    // The digest goes back in before anyone else sees the pool: the next
    // extraction hashes a different state even with no new input.
    _mix_pool_bytes(r, hash, sizeof(hash));
    spin_unlock_irqrestore(&r->lock, flags);
    memzero_explicit(workspace, sizeof(workspace));

    // Folding hides the digest itself, which was just mixed back.
    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= __builtin_rotateleft32(hash[2], 16);
    memcpy(out, hash, 10);
    memzero_explicit(hash, sizeof(hash));
}

ssize_t extract_entropy(struct entropy_pool *r, void *buf, size_t nbytes, int min_bytes, int reserved)
{
    u8 tmp[10];
    u8 *p = (u8 *)buf;
    ssize_t ret = 0;

    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min_bytes, reserved);
    while (nbytes) {
        extract_buf(r, tmp);
        size_t i = min(nbytes, sizeof(tmp));
        memcpy(p, tmp, i);
        nbytes -= i;
        p += i;
        ret += (ssize_t)i;
    }
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

static void _xfer_secondary_pool(struct entropy_pool *r, size_t nbytes)
{
    u32 tmp[128 / sizeof(u32)];
    int reserve = r->limit ? 0 : random_read_wakeup_bits / 4;
    int bytes = max((int)nbytes, random_read_wakeup_bits / 8);
    bytes = min(bytes, (int)sizeof(tmp));
    bytes = (int)extract_entropy(r->pull_from, tmp, (size_t)bytes, random_read_wakeup_bits / 8, reserve);
    mix_pool_bytes(r, tmp, bytes);
    credit_entropy_bits(r, bytes * 8);
    memzero_explicit(tmp, sizeof(tmp));
}

void xfer_secondary_pool(struct entropy_pool *r, size_t nbytes)
{
    if (!r->pull_from || r->entropy_count >= (int)(nbytes << (ENTROPY_SHIFT + 3)) ||
        r->entropy_count > r->geometry->fractional_bits)
        return;
    if (!r->limit && time_before(jiffies, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ))
        return;
    _xfer_secondary_pool(r, nbytes);
}

void push_to_pool(struct work_struct *work)
{
    struct entropy_pool *r = container_of(work, struct entropy_pool, push_work);
    _xfer_secondary_pool(r, (size_t)random_read_wakeup_bits / 8);
}

void init_std_data(struct entropy_pool *r)
{
    s64 now = (s64)ktime_get_real();
    r->last_pulled = jiffies;
    mix_pool_bytes(r, &now, sizeof(now));
    for (int i = r->geometry->bytes; i > 0; i -= (int)sizeof(u32)) {
        u32 rv = random_get_entropy();
        mix_pool_bytes(r, &rv, sizeof(rv));
    }
    mix_pool_bytes(r, init_utsname(), sizeof(*init_utsname()));
}

void add_device_randomness(const void *buf, unsigned int size)
{
    unsigned long time = random_get_entropy() ^ jiffies;
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(&input_pool, buf, (int)size);
    _mix_pool_bytes(&input_pool, &time, sizeof(time));
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

// The timing of an event: its jiffies and cycle count go in; the credit
// is judged by how far the first, second and third differences of its
// jiffies from the previous events' are from zero, whichever is smallest.
void add_timer_randomness(struct timer_entropy_state *state, unsigned num)
{
    struct {
        long jiffies;
        u32 cycles;
        u32 num;
    } sample;
    static_assert(sizeof(sample) == 12, "the sample is three words");

    sample.jiffies = (long)jiffies;
    sample.cycles = random_get_entropy();
    sample.num = num;
    mix_pool_bytes(&input_pool, &sample, sizeof(sample));

    if (!state->dont_count_entropy) {
        long delta = sample.jiffies - state->last_time;
        state->last_time = sample.jiffies;
        long delta2 = delta - state->last_delta;
        state->last_delta = delta;
        long delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;
        if (delta < 0)
            delta = -delta;
        if (delta2 < 0)
            delta2 = -delta2;
        if (delta3 < 0)
            delta3 = -delta3;
        if (delta > delta2)
            delta = delta2;
        if (delta > delta3)
            delta = delta3;
        credit_entropy_bits(&input_pool, min(fls((int)(delta >> 1)), 11));
    }
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    static unsigned char last_value;
    // Autorepeat and the like say nothing new.
    if ((unsigned char)value == last_value)
        return;
    last_value = (unsigned char)value;
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
    if (!disk || !disk->random)
        return;
    unsigned devt = 0;
    if (disk_devt)
        devt = disk_devt(disk);
    else
        call_missing("disk_devt: disk timings are sampled without the disk's number");
    add_timer_randomness(disk->random, 0x100 + devt);
}

void rand_initialize_disk(struct gendisk *disk)
{
    struct timer_entropy_state *state = (struct timer_entropy_state *)kzalloc(sizeof(*state), GFP_KERNEL);
    if (state) {
        state->last_time = (long)INITIAL_JIFFIES;
        disk->random = state;
    }
}

// The frame of the interrupt being handled, when there is one.
static struct pt_regs *interrupted_regs(void)
{
    return in_irq() ? current_thread_info()->regs : nullptr;
}

static u32 get_reg(struct irq_fast_pool *f, struct pt_regs *regs)
{
    if (!regs)
        return 0;
    u16 idx = f->reg_idx;
    if (idx >= sizeof(struct pt_regs) / sizeof(u32))
        idx = 0;
    u32 v = ((u32 *)regs)[idx++];
    f->reg_idx = idx;
    return v;
}

static void fast_mix(struct irq_fast_pool *f)
{
    u32 a = f->pool[0], b = f->pool[1];
    u32 c = f->pool[2], d = f->pool[3];
    for (int round = 0; round < 2; round++) {
        a += b; c += d;
        b = __builtin_rotateleft32(b, 6); d = __builtin_rotateleft32(d, 27);
        d ^= a; b ^= c;
        a += b; c += d;
        b = __builtin_rotateleft32(b, 16); d = __builtin_rotateleft32(d, 14);
        d ^= a; b ^= c;
    }
    f->pool[0] = a;
    f->pool[1] = b;
    f->pool[2] = c;
    f->pool[3] = d;
    f->count++;
}

// Every interrupt stirs the CPU's own four words; only every 64th (or the
// first after a second) spills them into the input pool, and only when its
// lock is free, so the interrupt path never waits.
void add_interrupt_randomness(int irq, int irq_flags) __no_thread_safety_analysis
{
    if (!__per_cpu_offset)
        return;
    struct irq_fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
    struct pt_regs *regs = interrupted_regs();
    unsigned long now = jiffies;
    u32 cycles = random_get_entropy();
    if (!cycles)
        cycles = get_reg(fast_pool, regs);

    fast_pool->pool[0] ^= cycles ^ (u32)irq;
    fast_pool->pool[1] ^= (u32)now;
    fast_pool->pool[2] ^= regs ? (u32)instruction_pointer(regs) : (u32)(unsigned long)__builtin_return_address(0);
    fast_mix(fast_pool);

    if (crng_init == 0) {
        if (fast_pool->count >= 64 && crng_fast_load((const char *)fast_pool->pool, sizeof(fast_pool->pool))) {
            fast_pool->count = 0;
            fast_pool->last = now;
        }
        return;
    }
    if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ))
        return;
    struct entropy_pool *r = &input_pool;
    if (!spin_trylock(&r->lock))
        return;
    fast_pool->last = now;
    _mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool));
    spin_unlock(&r->lock);
    fast_pool->count = 0;
    credit_entropy_bits(r, 1);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
    if (crng_init == 0) {
        crng_fast_load(buffer, count);
        return;
    }
    wait_event_interruptible(random_write_wait,
                             kthread_should_stop() || ENTROPY_BITS(&input_pool) <= random_write_wakeup_bits);
    mix_pool_bytes(&input_pool, buffer, (int)count);
    credit_entropy_bits(&input_pool, (int)entropy);
}

int write_pool(struct entropy_pool *r, const char __user *buffer, size_t count)
{
    u32 buf[16];
    const char __user *p = buffer;

    while (count > 0) {
        size_t bytes = min(count, sizeof(buf));
        if (copy_from_user(buf, p, bytes))
            return -EFAULT;
        count -= bytes;
        p += bytes;
        mix_pool_bytes(r, buf, (int)bytes);
        cond_resched();
    }
    memzero_explicit(buf, sizeof(buf));
    return 0;
}

// ------------------------------------------------------------ sysctl files

static unsigned char sysctl_bootid[16];

static int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned char tmp_uuid[16], *uuid = (unsigned char *)table->data;
    char buf[64];
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        static DEFINE_SPINLOCK(bootid_spinlock);
        spin_lock(&bootid_spinlock);
        // Byte 8 carries the variant bits once the UUID is made.
        if (!uuid[8])
            generate_random_uuid(uuid);
        spin_unlock(&bootid_spinlock);
    }
    snprintf(buf, sizeof(buf), "%pU", uuid);
    struct ctl_table fake = *table;
    fake.data = buf;
    fake.max_len = sizeof(buf);
    return proc_dostring(&fake, write, buffer, lenp, ppos);
}

static int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int entropy_count = ENTROPY_BITS(&input_pool);
    struct ctl_table fake = *table;
    fake.data = &entropy_count;
    fake.max_len = sizeof(entropy_count);
    return proc_dointvec(&fake, write, buffer, lenp, ppos);
}

static struct ctl_table random_table[] = {
    {.name = "poolsize", .data = &sysctl_poolsize, .max_len = sizeof(int), .mode = 0444,
     .handler = proc_dointvec},
    {.name = "entropy_avail", .max_len = sizeof(int), .mode = 0444, .handler = proc_do_entropy},
    {.name = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .lower_bound = &min_read_thresh, .upper_bound = &max_read_thresh},
    {.name = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .lower_bound = &min_write_thresh, .upper_bound = &max_write_thresh},
    {.name = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "boot_id", .data = sysctl_bootid, .max_len = 16, .mode = 0444, .handler = proc_do_uuid},
    {.name = "uuid", .max_len = 16, .mode = 0444, .handler = proc_do_uuid},
    {},
};

static int __init random_sysctl_init(void)
{
    if (!register_sysctl || !proc_dointvec || !proc_dostring) {
        call_missing("register_sysctl: the random tunables have no files");
        return 0;
    }
    if (!register_sysctl("kernel/random", random_table))
        pr_err("random: the kernel/random tunables did not register\n");
    return 0;
}
device_initcall(random_sysctl_init);

} // extern "C"
