// The kernel's random numbers: a ChaCha20 generator keyed from the input
// pool, reseeded from it every five minutes, and erasing its own key after
// every use so that earlier output cannot be recomputed from a later state.
// Served to the kernel (get_random_bytes and friends), to the random and
// urandom devices and to getrandom.
#include <karvo/capability.h>
#include <karvo/chacha20.h>
#include <karvo/cryptohash.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/module.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/random.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <karvo/uaccess.h>
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include "random_internal.h"

struct poll_table_struct;

extern "C" {
// These helpers are weak, so each resolves to null when it is not linked in. Every caller below
// tests the pointer before calling it.
bool try_module_get(struct module *mod) __weak;
void module_put(struct module *mod) __weak;
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) __weak;
void poll_wait(struct file *filp, wait_queue_head_t *queue, struct poll_table_struct *p) __weak;
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
}

extern "C" {

// State words 0 to 3 hold the ChaCha20 constant, 4 to 11 the key, 12 and 13 the block counter and
// 14 and 15 the nonce. The lock guards both the state and init_time.
struct chacha_crng primary_crng = {.lock = __SPIN_LOCK_UNLOCKED};
// This is 0 until the fast load has folded in CRNG_INIT_CNT_THRESH bytes, 1 after that, and 2 once
// the primary generator has been reseeded from the input pool. crng_ready() is true from 1 on.
int crng_init;
// Counts the bytes crng_fast_load has folded in so far. urandom_read sets it back to 0.
int crng_init_cnt;
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
// The number of notices left for reads of urandom made before the fast load completes.
int maxwarn = 10;

static LIST_HEAD(random_ready_list);
static DEFINE_SPINLOCK(random_ready_list_lock);

// One MD5 message block of secret. random_int_secret_init fills it, and every get_random_int
// compression uses it as the message.
u32 random_int_secret[MD5_MESSAGE_BYTES / 4];
DEFINE_PER_CPU(u32[4], get_random_int_hash);

static bool crng_ready(void) { return crng_init > 0; }

// The two seeding notices are raised in interrupt context or under the
// generator's lock and printed from a work item: a console write there would
// keep interrupts off for the whole line at the serial port's pace.
enum { NOTICE_FAST_INIT, NOTICE_CRNG_INIT };
static unsigned long crng_notices;

static void crng_notice_work_fn(struct work_struct *work)
{
    // Each bit is cleared as it is printed, so a notice raised twice before the work runs prints
    // only once.
    if (test_and_clear_bit(NOTICE_FAST_INIT, &crng_notices))
        pr_notice("random: fast init done\n");
    if (test_and_clear_bit(NOTICE_CRNG_INIT, &crng_notices))
        pr_notice("random: crng init done\n");
}
static DECLARE_WORK(crng_notice_work, crng_notice_work_fn);

static void crng_notice(unsigned int which)
{
    set_bit(which, &crng_notices);
    // Before the system workqueue exists, the notice is printed at once.
    if (system_wq)
        schedule_work(&crng_notice_work);
    else
        crng_notice_work_fn(nullptr);
}

static bool module_pin(struct module *owner)
{
    if (!owner)
        return true;
    // An owner can be pinned only when try_module_get is linked in. Without it,
    // add_random_ready_callback returns -ENOENT.
    return try_module_get && try_module_get(owner);
}

static void module_unpin(struct module *owner)
{
    if (owner && module_put)
        module_put(owner);
}

static void crng_initialize(struct chacha_crng *crng)
{
    memcpy(&crng->state[0], "expand 32-byte k", 16);
    // Key, counter and nonce straight from the input pool, without debiting
    // its estimate: nothing has been credited yet.
    u8 *p = (u8 *)&crng->state[4];
    // Each extract_buf call gives 10 bytes. done runs 0, 10, 20, 30, 40, and the last pass copies
    // only 8 of its 10 bytes, which fills exactly the 48 bytes of words 4 to 15.
    for (size_t done = 0; done < 48; done += 10) {
        u8 tmp[10];
        extract_buf(&input_pool, tmp);
        memcpy(p + done, tmp, min((size_t)10, 48 - done));
        memzero_explicit(tmp, sizeof(tmp));
    }
    for (int i = 4; i < 16; i++)
        crng->state[i] ^= random_get_entropy();
    // Backdated past the reseed interval, so once crng_init exceeds 1 the next block reseeds,
    // unless a reseed has set init_time since.
    crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

// Called from interrupts: takes the generator's lock only when it is free.
int crng_fast_load(const char *cp, size_t len) __no_thread_safety_analysis
{
    unsigned long flags;
    local_irq_save(flags);
    if (!spin_trylock(&primary_crng.lock)) {
        local_irq_restore(flags);
        return 0;
    }
    // Once the first stage is done, any further input is left to the pool.
    if (crng_init != 0) {
        spin_unlock_irqrestore(&primary_crng.lock, flags);
        return 0;
    }
    u8 *p = (u8 *)&primary_crng.state[4];
    // Input wraps around the 32-byte key. With a threshold of 64, each key byte gets two input
    // bytes XORed in, and input beyond the threshold is not used.
    while (len > 0 && crng_init_cnt < CRNG_INIT_CNT_THRESH) {
        p[crng_init_cnt % CHACHA20_KEY_SIZE] ^= (u8)*cp;
        cp++;
        crng_init_cnt++;
        len--;
    }
    if (crng_init_cnt >= CRNG_INIT_CNT_THRESH) {
        crng_init = 1;
        wake_up_interruptible(&crng_init_wait);
        crng_notice(NOTICE_FAST_INIT);
    }
    spin_unlock_irqrestore(&primary_crng.lock, flags);
    // 1 means the lock was taken while the generator was unseeded, even when len was 0. 0 means
    // the caller's bytes were not used.
    return 1;
}

static void process_random_ready_list(void)
{
    unsigned long flags;
    struct random_ready_entry *rdy, *tmp;
    spin_lock_irqsave(&random_ready_list_lock, flags);
    list_for_each_entry_safe(rdy, tmp, &random_ready_list, list) {
        struct module *owner = rdy->owner;
        // Each entry is unlinked before its callback runs, and its owner's pin, taken by
        // add_random_ready_callback, is dropped afterwards.
        list_del_init(&rdy->list);
        // Callbacks run with this list lock and the generator's lock held and interrupts off, so
        // they must not ask the generator for bytes.
        rdy->func(rdy);
        module_unpin(owner);
    }
    spin_unlock_irqrestore(&random_ready_list_lock, flags);
}

void crng_reseed(struct chacha_crng *crng, struct entropy_pool *r)
{
    union {
        u8 block[CHACHA20_BLOCK_SIZE];
        u32 key[8];
    } buf;
    unsigned long flags;

    // A short extraction leaves the rest of the key material zero.
    memset(&buf, 0, sizeof(buf));
    // Asks for 32 bytes and requires at least 16. If nothing comes back, the generator keeps its
    // current key and init_time.
    if (extract_entropy(r, &buf, 32, 16, 0) == 0)
        return;
    spin_lock_irqsave(&crng->lock, flags);
    // The new material is XORed into the old key rather than replacing it, and each word also
    // takes a cycle-counter read.
    for (int i = 0; i < 8; i++)
        crng->state[i + 4] ^= buf.key[i] ^ random_get_entropy();
    memzero_explicit(&buf, sizeof(buf));
    crng->init_time = jiffies;
    // Only the primary generator moves crng_init to 2, and only once: ready callbacks run, waiters
    // in getrandom wake, and the notice is queued.
    if (crng == &primary_crng && crng_init < 2) {
        crng_init = 2;
        process_random_ready_list();
        wake_up_interruptible(&crng_init_wait);
        crng_notice(NOTICE_CRNG_INIT);
    }
    spin_unlock_irqrestore(&crng->lock, flags);
}

// One 64-byte block of output into `out` (word aligned).
void _extract_crng(struct chacha_crng *crng, u8 *out)
{
    unsigned long flags;
    // Only a fully seeded generator reseeds on its own. This check runs before the lock is taken
    // because crng_reseed takes the same lock.
    if (crng_init > 1 && time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL))
        crng_reseed(crng, &input_pool);
    spin_lock_irqsave(&crng->lock, flags);
    chacha20_block(&crng->state[0], out);
    // When the low counter word has wrapped to zero, the carry goes into state[13], so the counter
    // spans 64 bits.
    if (crng->state[12] == 0)
        crng->state[13]++;
    spin_unlock_irqrestore(&crng->lock, flags);
}

// Overwrites the key with 32 bytes of output nobody has seen: those after
// the `used` bytes of `tmp`, or the start of a fresh block when fewer than
// 32 remain.
void _crng_backtrack_protect(struct chacha_crng *crng, u8 *tmp, int used)
{
    unsigned long flags;
    // Rounded up to a whole word, so the key is read as aligned words. For example, used 5 becomes
    // 8 and the key comes from tmp[8..40).
    used = round_up(used, (int)sizeof(u32));
    // used 40 rounds to 40, and 40 + 32 = 72 exceeds 64, so a fresh block is made and its first 32
    // bytes are taken. A fully used block (64) always takes this path.
    if (used + CHACHA20_KEY_SIZE > CHACHA20_BLOCK_SIZE) {
        _extract_crng(crng, tmp);
        used = 0;
    }
    spin_lock_irqsave(&crng->lock, flags);
    const u32 *s = (const u32 *)&tmp[used];
    // Only output nobody has seen goes into the key, so recovering the new state does not reveal
    // blocks already handed out.
    for (int i = 0; i < 8; i++)
        crng->state[4 + i] ^= s[i];
    spin_unlock_irqrestore(&crng->lock, flags);
}

void get_random_bytes(void *buf, int nbytes)
{
    alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
    u8 *p = (u8 *)buf;

    // For 100 bytes, one block is written here and 36 bytes come from tmp below. Since 36 + 32 >
    // 64, the key update then uses a fresh block.
    while (nbytes >= CHACHA20_BLOCK_SIZE) {
        // Whole blocks go straight to the caller when its buffer takes word
        // stores.
        if (((unsigned long)p & 3) == 0) {
            _extract_crng(&primary_crng, p);
        } else {
            _extract_crng(&primary_crng, tmp);
            memcpy(p, tmp, CHACHA20_BLOCK_SIZE);
        }
        p += CHACHA20_BLOCK_SIZE;
        nbytes -= CHACHA20_BLOCK_SIZE;
    }
    if (nbytes > 0) {
        _extract_crng(&primary_crng, tmp);
        memcpy(p, tmp, (size_t)nbytes);
        _crng_backtrack_protect(&primary_crng, tmp, nbytes);
    } else {
        // When nbytes was a multiple of 64 or zero, none of tmp is unseen, so passing 64 forces a
        // fresh block for the key.
        _crng_backtrack_protect(&primary_crng, tmp, CHACHA20_BLOCK_SIZE);
    }
    memzero_explicit(tmp, sizeof(tmp));
}

// There is no architectural generator.
void get_random_bytes_arch(void *buf, int nbytes)
{
    // Zero bytes skip both the generator and its key update.
    if (nbytes)
        get_random_bytes(buf, nbytes);
}

// Fast, not for secrets: one MD5 compression over a per-CPU hash keyed by a
// boot-time secret.
unsigned int get_random_int(void)
{
    // Not preemptible: the task stays on this CPU until it sleeps.
    u32 *hash = __per_cpu_offset ? *this_cpu_ptr(&get_random_int_hash) : get_random_int_hash;
    // Each call adds the pid, jiffies and the cycle counter to word 0 and compresses the per-CPU
    // hash with the secret. The new word 0 is the result and also carries into the next call. When
    // __per_cpu_offset is null, the base copy is used.
    hash[0] += (u32)current->pid + (u32)jiffies + random_get_entropy();
    md5_transform(hash, random_int_secret);
    unsigned int ret = hash[0];
    return ret;
}

unsigned long get_random_long(void)
{
    // Returns get_random_int's 32 bits widened to unsigned long.
    return get_random_int();
}

void random_int_secret_init(void)
{
    // Must run once the generator can produce bytes, because get_random_int compresses with
    // whatever the secret holds.
    get_random_bytes(random_int_secret, sizeof(random_int_secret));
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
    // An unaligned start moves up to the next page, and range shrinks by the bytes skipped. With 4
    // KiB pages, start 0x1234 and range 0x10000 become start 0x2000 and range 0xf234.
    if (start & ~PAGE_MASK) {
        range -= PAGE_ALIGN(start) - start;
        start = PAGE_ALIGN(start);
    }
    // Clamped so that start + range cannot wrap past ULONG_MAX.
    if (start > ULONG_MAX - range)
        range = ULONG_MAX - start;
    // Converts range to whole pages: 0xf234 gives 15, so the result is 0x2000 plus 0 to 14 pages.
    // Less than one page returns start unchanged.
    range >>= PAGE_SHIFT;
    if (range == 0)
        return start;
    return start + ((get_random_long() % range) << PAGE_SHIFT);
}

int add_random_ready_callback(struct random_ready_entry *rdy)
{
    unsigned long flags;
    int err = -EALREADY;
    // Checked once without the lock to avoid pinning for nothing, then again under the lock, since
    // crng_reseed may run in between.
    if (crng_ready())
        return err;
    struct module *owner = rdy->owner;
    if (!module_pin(owner))
        return -ENOENT;
    spin_lock_irqsave(&random_ready_list_lock, flags);
    if (!crng_ready()) {
        list_add(&rdy->list, &random_ready_list);
        owner = nullptr; // stays pinned while queued
        err = 0;
    }
    spin_unlock_irqrestore(&random_ready_list_lock, flags);
    // If the generator became ready in between, the pin is dropped here and -EALREADY is returned.
    // Otherwise owner is null and this call does nothing.
    module_unpin(owner);
    return err;
}

void del_random_ready_callback(struct random_ready_entry *rdy)
{
    unsigned long flags;
    struct module *owner = nullptr;
    spin_lock_irqsave(&random_ready_list_lock, flags);
    // A zeroed entry that was never added has a null next pointer, and one already run or removed
    // points at itself. Only an entry still queued is unlinked and has its owner's pin released.
    if (rdy->list.next && !list_empty(&rdy->list)) {
        list_del_init(&rdy->list);
        owner = rdy->owner;
    }
    spin_unlock_irqrestore(&random_ready_list_lock, flags);
    module_unpin(owner);
}

int __init rand_initialize(void)
{
    // Both pools must be set up before crng_initialize extracts key material from the input pool.
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    crng_initialize(&primary_crng);
    return 0;
}
early_initcall(rand_initialize);

// ------------------------------------------------------------- user reads

// Large requests give way to others between blocks, and end early on a
// signal.
static bool large_read_must_stop(bool large, ssize_t done, ssize_t *ret)
{
    // Small requests never stop. Large ones yield or stop only when a reschedule is due, and a
    // signal then ends the read with the bytes already copied, or with -ERESTARTSYS if none were.
    if (!large || !need_resched())
        return false;
    if (signal_pending(current)) {
        *ret = done ? done : -ERESTARTSYS;
        return true;
    }
    schedule();
    return false;
}

static ssize_t extract_crng_user(char __user *buf, size_t nbytes)
{
    alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
    bool large = nbytes > 256;
    ssize_t ret = 0;
    // Starting at a full block means an empty read still updates the key from a fresh block.
    int i = CHACHA20_BLOCK_SIZE;

    while (nbytes) {
        if (large_read_must_stop(large, ret, &ret))
            break;
        _extract_crng(&primary_crng, tmp);
        i = (int)min(nbytes, (size_t)CHACHA20_BLOCK_SIZE);
        // ret becomes -EFAULT even when earlier chunks were copied.
        if (copy_to_user(buf, tmp, (unsigned long)i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= (size_t)i;
        buf += i;
        ret += i;
    }
    // i is the size of the last chunk, so the key comes from that chunk's unused tail or from a
    // fresh block. A 100-byte read ends with a 36-byte chunk, and 36 + 32 > 64 gives a fresh
    // block.
    _crng_backtrack_protect(&primary_crng, tmp, i);
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
    unsigned long flags;
    // Before the fast load completes, up to maxwarn reads log the caller and the length.
    if (crng_init == 0 && maxwarn > 0) {
        maxwarn--;
        printk(KERN_NOTICE "random: %s: uninitialized urandom read (%ld bytes read)\n", current->comm,
               (long)nbytes);
        // The fast load starts over: what it folded in so far may be known
        // to the reader of this output.
        spin_lock_irqsave(&primary_crng.lock, flags);
        crng_init_cnt = 0;
        spin_unlock_irqrestore(&primary_crng.lock, flags);
    }
    // INT_MAX >> 6 caps one read at 33554431 bytes.
    nbytes = min(nbytes, (size_t)(INT_MAX >> (ENTROPY_SHIFT + 3)));
    return extract_crng_user(buf, nbytes);
}

static ssize_t extract_entropy_user(struct entropy_pool *r, char __user *buf, size_t nbytes)
{
    u8 tmp[10];
    bool large = nbytes > 256;
    ssize_t ret = 0;

    // First refills the blocking pool from the input pool. account() then trims nbytes to what the
    // blocking pool's estimate allows, and 0 means nothing can be read now.
    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, 0, 0);
    while (nbytes) {
        if (large_read_must_stop(large, ret, &ret))
            break;
        // Output comes 10 bytes per extract_buf call, and the last chunk copies only what remains.
        extract_buf(r, tmp);
        size_t i = min(nbytes, sizeof(tmp));
        if (copy_to_user(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += (ssize_t)i;
    }
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

ssize_t random_read_common(int nonblock, char __user *buf, size_t nbytes)
{
    if (nbytes == 0)
        return 0;
    // One call reads at most 512 bytes.
    nbytes = min(nbytes, (size_t)SEC_XFER_SIZE);
    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        // Any bytes, an error or -ERESTARTSYS end the loop. 0 means the estimate allowed nothing.
        if (n)
            return n;
        if (nonblock)
            return -EAGAIN;
        // Sleeps until the input pool holds random_read_wakeup_bits bits, then tries again.
        wait_event_interruptible(random_read_wait, ENTROPY_BITS(&input_pool) >= random_read_wakeup_bits);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

static ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
    return random_read_common(file->f_flags & O_NONBLOCK, buf, nbytes);
}

static ssize_t random_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
    int ret = write_pool(&input_pool, buffer, count);
    // A nonzero result from write_pool is returned as it is. Otherwise the whole count is reported
    // as written.
    return ret ? ret : (ssize_t)count;
}

static unsigned int random_poll(struct file *file, struct poll_table_struct *wait)
{
    // Without poll_wait linked in, the caller is not queued and only the current mask is reported.
    if (poll_wait) {
        poll_wait(file, &random_read_wait, wait);
        poll_wait(file, &random_write_wait, wait);
    }
    unsigned int mask = 0;
    // Readable when the input pool's estimate reaches random_read_wakeup_bits, writable while it
    // is below random_write_wakeup_bits.
    if (ENTROPY_BITS(&input_pool) >= random_read_wakeup_bits)
        mask |= POLLIN | POLLRDNORM;
    if (ENTROPY_BITS(&input_pool) < random_write_wakeup_bits)
        mask |= POLLOUT;
    return mask;
}

static long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    int __user *p = (int __user *)arg;
    int ent_count, size;

    switch (cmd) {
    case RNDGETENTCNT:
        ent_count = ENTROPY_BITS(&input_pool);
        if (put_user(ent_count, p))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        return credit_entropy_bits_safe(&input_pool, ent_count);
    // The argument points at an int entropy count in bits, then an int byte count, then the bytes
    // themselves. The bytes are mixed in first and credited afterwards.
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p++))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(size, p++))
            return -EFAULT;
        // A negative size would be taken as a huge one and mix in whatever
        // the caller's memory holds up to the first unmapped page.
        if (size < 0)
            return -EINVAL;
        int ret = write_pool(&input_pool, (const char __user *)p, (size_t)size);
        if (ret < 0)
            return ret;
        return credit_entropy_bits_safe(&input_pool, ent_count);
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // Sets both estimates to zero. The pools' contents are left in place.
        input_pool.entropy_count = 0;
        blocking_pool.entropy_count = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

static int random_fasync(int fd, struct file *filp, int on)
{
    // Without fasync_helper linked in, asynchronous notice cannot be set up.
    if (!fasync_helper)
        return -EINVAL;
    return fasync_helper(fd, filp, on, &fasync);
}

const struct file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Like random_fops, but with no poll, and reads that never wait for entropy.
const struct file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

long sys_getrandom(char __user *buf, size_t count, unsigned int flags)
{
    // Any flag other than GRND_NONBLOCK and GRND_RANDOM is refused.
    if (flags & ~(unsigned)(GRND_NONBLOCK | GRND_RANDOM))
        return -EINVAL;
    if (count > INT_MAX)
        count = INT_MAX;
    // GRND_RANDOM reads the blocking pool the way the random device does, capped at 512 bytes.
    if (flags & GRND_RANDOM)
        return random_read_common(flags & GRND_NONBLOCK, buf, count);
    // Otherwise the call waits only for the first stage (crng_init 1), not for a reseed.
    if (!crng_ready()) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        wait_event_interruptible(crng_init_wait, crng_ready());
        // Still not ready after the wait means a signal woke the caller.
        if (!crng_ready())
            return -ERESTARTSYS;
    }
    // urandom_read uses neither the file nor the position, so null is passed for both. The
    // generator is ready here, so its uninitialized-read notice does not fire.
    return urandom_read(nullptr, buf, count, nullptr);
}

} // extern "C"
