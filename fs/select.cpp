// select, pselect6, poll and ppoll: one registration per wait queue a
// file's poll operation names, a sleep until one fires, the end time passes
// or a signal comes, then another pass over every descriptor.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/hrtimer.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/poll.h>
#include <karvo/restart_block.h>
#include <karvo/sched.h>
#include <karvo/sched_clock.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/timekeeping.h>
#include <karvo/uaccess.h>
#include <karvo/vmalloc.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <karvo/printk.h>
#include <karvo/resource.h>

// Personality bit under which select and pselect6 never write the remaining time back.
#define STICKY_TIMEOUTS 0x4000000
// Upper bound for the slack select_estimate_accuracy returns, 100 ms in nanoseconds.
#define MAX_SLACK (100 * NSEC_PER_MSEC)

// Poll bits that make select report a descriptor as readable; POLLERR is also in POLLOUT_SET, so
// an error reports the descriptor as both readable and writable.
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)

extern "C" {
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
extern unsigned int sysctl_net_busy_poll __weak;
int pollwake(wait_queue_entry_t *wait, unsigned mode, int sync, void *key);
long poll_select_copy_remaining(struct timespec64 *end_time, void __user *p, int timeval, long ret);
long SyS_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timeval __user *tvp);
long SyS_pselect6(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec __user *tsp,
                  void __user *sig);
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time);
long do_restart_poll(struct restart_block *restart_block);
long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs);
long SyS_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
               const sigset_t __user *sigmask, size_t sigsetsize);
}

struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(struct pollfd) == 8, "the user's record");

// An entry page: the previous page, the next free entry, then entries.
struct poll_table_page {
    struct poll_table_page *next;
    struct poll_table_entry *entry;
    struct poll_table_entry entries[];
};

namespace {

// Number of poll_table_entry slots that fit in one page after the header.
constexpr unsigned kPageEntries = (PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);

// True when the next free entry is past the last slot, that is, all kPageEntries are used.
bool page_full(const struct poll_table_page *p) { return p->entry + 1 > p->entries + kPageEntries; }

// Hands out the inline entries first, then entries from the newest page, starting a new page
// linked in front of the old one when that page is full. A failed page allocation records -ENOMEM
// in p->error and returns null, so that file is simply not registered.
struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;
    struct poll_table_page *table = p->table;
    if (!table || page_full(table)) {
        struct poll_table_page *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->table = new_table;
        table = new_table;
    }
    return table->entry++;
}

// Undoes one registration made by __pollwait: the entry leaves its wait queue and the file
// reference is dropped.
void free_poll_entry(struct poll_table_entry *entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

// Called by a file's poll operation for each wait queue it may signal. The entry keeps a counted
// reference to the file and the event key in force, so pollwake can ignore wake-ups for events
// this pass did not ask for.
void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
    struct poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    atomic_long_inc(&filp->f_count);
    entry->filp = filp;
    entry->wait_address = wait_address;
    entry->key = p->_key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    entry->wait.private_data = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

// The time still to go, never negative.
struct timespec64 remaining(const struct timespec64 *end_time)
{
    struct timespec64 now;
    ktime_get_ts64(&now);
    struct timespec64 rts = timespec64_sub(*end_time, now);
    // Only the seconds are tested; a negative difference zeroes both fields.
    if (rts.tv_sec < 0)
        rts.tv_sec = rts.tv_nsec = 0;
    return rts;
}

// A non-null zero end time means one pass without sleeping; a null one means no limit.
bool timed_out_at_once(const struct timespec64 *end_time)
{
    return end_time && !end_time->tv_sec && !end_time->tv_nsec;
}

// End times at or past that many seconds saturate to the largest ktime_t instead of being
// converted.
ktime_t expiry_of(const struct timespec64 *end_time)
{
    if (end_time->tv_sec >= 9223372036LL)
        return (ktime_t)0x7fffffffffffffffLL;
    return timespec64_to_ktime(*end_time);
}

// Three requested bitmaps and three result bitmaps, all of the same size, carved out of one buffer
// by core_sys_select.
struct fd_set_bits {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

constexpr int kBitsPerWord = 32;

// Returns one past the highest descriptor set in any of the three bitmaps below n, or 0 if none is
// set. Only the highest word holding a set bit is checked against the open descriptors, giving
// -EBADF if it names a closed one. Example with n = 40: max = 1 and bit = 8 keep fds 32..39 of
// word 1; if fd 35 is the highest, get_max starts at 63 and shifts 28 times until bit 31 is set,
// returning 36.
int max_select_fd(unsigned long n, struct fd_set_bits *fds)
{
    struct fdtable *fdt = files_fdtable(current->files);
    unsigned long *open_fds = fdt->open_fds;
    unsigned long max = n / kBitsPerWord;
    unsigned long set;
    unsigned int bit = (unsigned int)(n % kBitsPerWord);
    if (bit) {
        // Mask of the low bit bits of the partial last word, so descriptors at or above n are
        // ignored.
        set = ~(~0UL << bit);
        set &= fds->in[max] | fds->out[max] | fds->ex[max];
        if (set) {
            if (set & ~open_fds[max])
                return -EBADF;
            goto get_max;
        }
    }
    while (max) {
        max--;
        set = fds->in[max] | fds->out[max] | fds->ex[max];
        if (!set)
            continue;
        if (set & ~open_fds[max])
            return -EBADF;
        goto get_max;
    }
    return 0;
get_max:
    max = max * kBitsPerWord + (kBitsPerWord - 1);
    while (!(set & (1UL << (kBitsPerWord - 1)))) {
        set <<= 1;
        max--;
    }
    return (int)max + 1;
}

// sysctl_net_busy_poll is weak, so its address is tested before it is read; a value of zero turns
// busy polling off.
bool busy_poll_enabled(void) { return &sysctl_net_busy_poll && READ_ONCE(sysctl_net_busy_poll); }

// Busy-poll clock: the scheduler clock shifted right by 10, the unit in which busy_start and the
// sysctl value are added and compared.
unsigned long busy_now(void) { return (unsigned long)(sched_clock() >> 10); }

} // namespace

extern "C" {

// Wake-up callback for every entry __pollwait adds. A key sharing no bit with the entry's key is
// ignored; otherwise triggered is set and the polling task woken, so a wake-up that lands before
// the task sleeps still prevents the sleep.
int pollwake(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
    if (key && !((unsigned long)key & entry->key))
        return 0;
    struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_data;
    struct wait_queue_entry dummy = {};
    dummy.private_data = pwq->polling_task;
    // Orders the stores made before the wake-up ahead of triggered; pairs with the smp_store_mb in
    // poll_schedule_timeout.
    smp_wmb();
    pwq->triggered = 1;
    return default_wake_function(&dummy, mode, sync, key);
}

// Must run before any pass: __pollwait becomes the registration callback, and the table starts
// empty with no error.
void poll_initwait(struct poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

// Releases every registration: the inline ones, then each page from its last used entry back to
// the first. A page is only created when an entry is needed, so each has at least one used entry,
// which the do-while relies on.
void poll_freewait(struct poll_wqueues *pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    struct poll_table_page *p = pwq->table;
    while (p) {
        struct poll_table_entry *entry = p->entry;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        struct poll_table_page *old = p;
        p = p->next;
        free_page((unsigned long)old);
    }
}

// Returns -EINTR when triggered was already set, so the caller does not treat that as a timeout;
// callers read 0 from schedule_hrtimeout_range as the end time having passed.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
    int rc = -EINTR;
    // The state is set before triggered is read, so a pollwake after the check makes the task
    // runnable again and the sleep returns at once.
    set_current_state(state);
    // A wake-up between the pass and here set triggered: do not sleep.
    if (!pwq->triggered)
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(STATE_RUNNING);
    // Clears triggered with a full barrier before the next pass reads the files again.
    smp_store_mb(pwq->triggered, 0);
    return rc;
}

// Turns a relative timeout into an absolute end time. A zero timeout stays zero, the mark for one
// pass without waiting; negative seconds, or nanoseconds outside 0..999999999, give -EINVAL, the
// unsigned cast catching negative nsec too.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
    if (sec < 0 || (unsigned long)nsec >= NSEC_PER_SEC)
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts64(to);
        struct timespec64 add = { sec, (s32)nsec };
        *to = timespec64_add_safe(*to, add);
    }
    return 0;
}

// Slack allowed past the end time. Real-time tasks get none; others get a share of the time left,
// never less than the task's timer_slack_ns. Example: 5 s left at default nice, divfactor 1000: 5
// * 1000000 ns = 5 ms. Time already past leaves slack at 0, so timer_slack_ns is returned.
u64 select_estimate_accuracy(struct timespec64 *tv)
{
    if (current->prio < MAX_RT_PRIO)
        return 0;
    struct timespec64 now;
    ktime_get_ts64(&now);
    struct timespec64 r = timespec64_sub(*tv, now);
    u64 slack = 0;
    if (r.tv_sec >= 0) {
        // 0.1 % of what remains, 0.5 % for a positive nice value, at most 100 ms.
        long divfactor = current->static_prio > 120 ? 200 : 1000;
        // Past 100 s, or 20 s with divfactor 200, the share would exceed MAX_SLACK, so the cap is
        // taken directly.
        if (r.tv_sec > 100000000LL * divfactor / NSEC_PER_SEC) {
            slack = MAX_SLACK;
        } else {
            slack = (u64)(r.tv_nsec / divfactor) + (u64)r.tv_sec * (u64)(NSEC_PER_SEC / divfactor);
            if (slack > MAX_SLACK)
                slack = MAX_SLACK;
        }
    }
    return slack > current->timer_slack_ns ? slack : current->timer_slack_ns;
}

// Writes the time left back to p as two 32-bit values, seconds then microseconds when timeval is
// set or nanoseconds otherwise, and returns ret unchanged. Nothing is written when p is null,
// under STICKY_TIMEOUTS, or for a zero end time.
long poll_select_copy_remaining(struct timespec64 *end_time, void __user *p, int timeval, long ret)
{
    if (!p)
        return ret;
    if (current->personality & STICKY_TIMEOUTS)
        goto sticky;
    if (!end_time->tv_sec && !end_time->tv_nsec)
        return ret;
    {
        struct timespec64 rts = remaining(end_time);
        s32 out[2] = { (s32)rts.tv_sec, timeval ? rts.tv_nsec / 1000 : rts.tv_nsec };
        if (!copy_to_user(p, out, sizeof(out)))
            return ret;
    }
sticky:
    // A call whose remaining time could not be stored is not restarted.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// Each pass reads every requested descriptor; the first pass also registers on wait queues, unless
// a zero end time was given. Any ready result sets _qproc to null so later files are not
// registered, and after the first pass no file is registered again. The loop ends on results,
// timeout, a pending signal or a registration error, and returns the count of descriptor-and-kind
// matches, so a descriptor both readable and writable counts 2.
static int do_select_bits(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
    int retval = max_select_fd((unsigned long)n, fds);
    if (retval < 0)
        return retval;
    n = retval;

    struct poll_wqueues table;
    poll_initwait(&table);
    poll_table *wait = &table.pt;
    bool timed_out = false;
    u64 slack = 0;
    if (timed_out_at_once(end_time)) {
        wait->_qproc = nullptr;
        timed_out = true;
    } else if (end_time) {
        slack = select_estimate_accuracy(end_time);
    }
    unsigned int busy_flag = busy_poll_enabled() ? POLL_BUSY_LOOP : 0;
    unsigned long busy_start = 0;
    bool can_busy_loop = false;
    ktime_t expire, *to = nullptr;

    retval = 0;
    for (;;) {
        unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in = *inp++, out = *outp++, ex = *exp++;
            unsigned long all_bits = in | out | ex;
            unsigned long res_in = 0, res_out = 0, res_ex = 0;
            // A word with no requested bits skips its kBitsPerWord descriptors at once.
            if (all_bits == 0) {
                i += kBitsPerWord;
                continue;
            }
            unsigned long bit = 1;
            for (int j = 0; j < kBitsPerWord; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                struct fd f = fdget((unsigned)i);
                // A descriptor closed since max_select_fd ran is skipped without a result.
                if (!f.file)
                    continue;
                unsigned int mask = DEFAULT_POLLMASK;
                if (f.file->f_op->poll) {
                    // The key tells the file's poll, and later pollwake, which events matter; the
                    // exceptional set is always asked for.
                    wait->_key = POLLEX_SET | busy_flag;
                    if (in & bit)
                        wait->_key |= POLLIN_SET;
                    if (out & bit)
                        wait->_key |= POLLOUT_SET;
                    mask = f.file->f_op->poll(f.file, wait);
                }
                fdput(f);
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                // Once any result is found, busy polling stops for the rest of the call; otherwise
                // a file reporting busy_flag allows it.
                if (retval) {
                    can_busy_loop = false;
                    busy_flag = 0;
                } else if (busy_flag & mask) {
                    can_busy_loop = true;
                }
            }
            // Result words are written only when nonzero, because core_sys_select zeroed them
            // before the first pass.
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        wait->_qproc = nullptr;
        if (retval || timed_out || signal_pending(current))
            break;
        // A registration failure only ends the call when no descriptor was ready.
        if (table.error) {
            retval = table.error;
            break;
        }
        // While the busy-poll window from the sysctl has not passed and no reschedule is due,
        // passes repeat without sleeping; the signed difference keeps the comparison right across
        // clock wrap.
        if (can_busy_loop && !need_resched()) {
            if (!busy_start) {
                busy_start = busy_now() + READ_ONCE(sysctl_net_busy_poll);
                continue;
            }
            if ((long)(busy_start - busy_now()) >= 0)
                continue;
        }
        busy_flag = 0;
        // The absolute expiry is computed once, before the first sleep.
        if (end_time && !to) {
            expire = expiry_of(end_time);
            to = &expire;
        }
        // A timeout sets timed_out, so one final pass runs before the loop ends.
        if (!poll_schedule_timeout(&table, STATE_INTERRUPTIBLE, to, (unsigned long)slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

// fds must point at a fd_set_bits.
int do_select(int n, void *fds, struct timespec64 *end_time)
{
    return do_select_bits(n, (struct fd_set_bits *)fds, end_time);
}

// Copies the user's three bitmaps in, runs do_select_bits and copies the result bitmaps back over
// those the user passed. An n above the table's max_fds is cut down to it. size is the bytes per
// bitmap, rounded up to whole words.
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time)
{
    if (n < 0)
        return -EINVAL;
    struct fdtable *fdt = files_fdtable(current->files);
    unsigned int max_fds = fdt->max_fds;
    if ((unsigned)n > max_fds)
        n = (int)max_fds;

    // Up to 320 descriptors the six bitmaps fit on the stack.
    long stack_fds[256 / sizeof(long)];
    size_t words = ((size_t)n + kBitsPerWord - 1) / kBitsPerWord;
    size_t size = words * sizeof(unsigned long);
    void *bits = stack_fds;
    bool vm = false;
    int ret;
    // Larger sets use one kmalloc for all six; if that fails and the buffer exceeds a page,
    // vmalloc is tried, and vm picks the matching free.
    if (size > sizeof(stack_fds) / 6) {
        bits = kmalloc(6 * size, GFP_KERNEL | __GFP_NOWARN);
        if (!bits && 6 * size > PAGE_SIZE) {
            bits = vmalloc(6 * size);
            vm = true;
        }
        if (!bits)
            return -ENOMEM;
    }
    struct fd_set_bits fds;
    fds.in = (unsigned long *)bits;
    fds.out = (unsigned long *)((char *)bits + size);
    fds.ex = (unsigned long *)((char *)bits + 2 * size);
    fds.res_in = (unsigned long *)((char *)bits + 3 * size);
    fds.res_out = (unsigned long *)((char *)bits + 4 * size);
    fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

    ret = -EFAULT;
    {
        void __user *user_sets[3] = { inp, outp, exp };
        unsigned long *sets[3] = { fds.in, fds.out, fds.ex };
        // A missing user set reads as empty.
        for (int k = 0; k < 3; k++) {
            if (user_sets[k]) {
                if (copy_from_user(sets[k], user_sets[k], size))
                    goto out;
            } else {
                memset(sets[k], 0, size);
            }
        }
    }
    memset(fds.res_in, 0, 3 * size);

    ret = do_select_bits(n, &fds, end_time);
    if (ret < 0)
        goto out;
    // No ready descriptor and a pending signal return -ERESTARTNOHAND, letting the call restart if
    // no handler runs; the result sets are not copied back then.
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    if ((inp && copy_to_user(inp, fds.res_in, size)) || (outp && copy_to_user(outp, fds.res_out, size)) ||
        (exp && copy_to_user(exp, fds.res_ex, size)))
        ret = -EFAULT;
out:
    if (bits != stack_fds) {
        if (vm)
            vfree(bits);
        else
            kfree(bits);
    }
    return ret;
}

// The user time is a pair of 32-bit seconds and microseconds; microseconds beyond a second carry
// into the seconds. Example: {1, 2500000} gives 3 s and 500000 * 1000 = 500000000 ns; a negative
// microsecond field yields negative nanoseconds and -EINVAL.
long SyS_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timeval __user *tvp)
{
    struct timespec64 end_time, *to = nullptr;
    if (tvp) {
        s32 tv[2];
        if (copy_from_user(tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, (time64_t)tv[0] + tv[1] / (long)USEC_PER_SEC,
                                    (tv[1] % (long)USEC_PER_SEC) * (long)NSEC_PER_USEC))
            return -EINVAL;
    }
    long ret = core_sys_select(n, inp, outp, exp, to);
    // end_time is only read when tvp is non-null, the case in which it was set.
    return poll_select_copy_remaining(&end_time, tvp, 1, ret);
}

// Installs the caller's temporary mask, without the two that cannot be blocked.
static int set_user_sigmask(const sigset_t __user *usigmask, size_t sigsetsize, sigset_t *sigsaved)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t ksigmask;
    if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
        return -EFAULT;
    sigdelset(&ksigmask, SIGKILL);
    sigdelset(&ksigmask, SIGSTOP);
    sigprocmask(SIG_SETMASK, &ksigmask, sigsaved);
    return 0;
}

// An interrupted call gets the old mask back only after the handler ran.
static void restore_user_sigmask(sigset_t *sigsaved, long ret)
{
    if (ret == -ERESTARTNOHAND) {
        memcpy(&current->saved_sigmask, sigsaved, sizeof(*sigsaved));
        set_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
        if (!signal_pending(current))
            printk(KERN_WARNING "restore of the signal mask without a pending signal\n");
    } else {
        sigprocmask(SIG_SETMASK, sigsaved, nullptr);
    }
}

// sig points at two 32-bit words, the user address of the signal mask and its size; a null address
// leaves the mask untouched. The temporary mask is in force only while the select runs.
long SyS_pselect6(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec __user *tsp,
                  void __user *sig)
{
    size_t sigsetsize = 0;
    sigset_t __user *up = nullptr;
    if (sig) {
        u32 words[2];
        if (copy_from_user(words, sig, sizeof(words)))
            return -EFAULT;
        up = (sigset_t __user *)(uintptr_t)words[0];
        sigsetsize = words[1];
    }
    struct timespec64 end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t sigsaved;
    if (up) {
        int err = set_user_sigmask(up, sigsetsize, &sigsaved);
        if (err)
            return err;
    }
    long ret = core_sys_select(n, inp, outp, exp, to);
    // The remaining time is stored first, since that can turn -ERESTARTNOHAND into -EINTR, and
    // restore_user_sigmask picks the deferred or immediate restore from the final value.
    ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
    if (up)
        restore_user_sigmask(&sigsaved, ret);
    return ret;
}

} // extern "C"

// ------------------------------------------------------------------- poll

namespace {

// Chunk of pollfd records copied from the user; the first chunk lives on the stack, the rest are
// kmalloc'd and chained by next.
struct poll_list {
    struct poll_list *next;
    int len;
    struct pollfd entries[];
};

// How many records fit in the 256-byte stack chunk and in a page-sized heap chunk, after the
// header.
constexpr int kStackRecords = (256 - (int)sizeof(struct poll_list)) / (int)sizeof(struct pollfd);
constexpr int kChunkRecords = (int)((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd));

// Fills revents for one record and returns it. A negative fd is ignored with revents 0; a
// descriptor with no open file reports POLLNVAL. Otherwise the result is limited to the requested
// events plus POLLERR and POLLHUP, which are always reported.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, unsigned int busy_flag)
{
    int fd = pollfd->fd;
    if (fd < 0) {
        pollfd->revents = 0;
        return 0;
    }
    unsigned int mask = POLLNVAL;
    struct fd f = fdget((unsigned)fd);
    if (f.file) {
        mask = DEFAULT_POLLMASK;
        if (f.file->f_op->poll) {
            pwait->_key = (unsigned long)(long)pollfd->events | POLLERR | POLLHUP | busy_flag;
            mask = f.file->f_op->poll(f.file, pwait);
            // Checked before the mask is narrowed, since busy_flag is not among the user's events.
            if (mask & busy_flag)
                *can_busy_poll = true;
        }
        mask &= (unsigned int)(int)pollfd->events | POLLERR | POLLHUP;
        fdput(f);
    }
    pollfd->revents = (short)mask;
    return mask;
}

// Same pass, sleep, pass loop as do_select_bits, over the chunk list. count is the number of
// records with a nonzero revents; with none, it becomes the registration error if any, and a
// pending signal makes it -EINTR. can_busy_loop is reset each pass.
int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
    poll_table *pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    bool timed_out = false;
    int count = 0;
    u64 slack = 0;
    unsigned int busy_flag = busy_poll_enabled() ? POLL_BUSY_LOOP : 0;
    unsigned long busy_start = 0;

    if (timed_out_at_once(end_time)) {
        pt->_qproc = nullptr;
        timed_out = true;
    } else if (end_time) {
        slack = select_estimate_accuracy(end_time);
    }
    for (;;) {
        bool can_busy_loop = false;
        for (struct poll_list *walk = list; walk; walk = walk->next) {
            for (int k = 0; k < walk->len; k++) {
                if (do_pollfd(walk->entries + k, pt, &can_busy_loop, busy_flag)) {
                    count++;
                    pt->_qproc = nullptr;
                    busy_flag = 0;
                    can_busy_loop = false;
                }
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (can_busy_loop && !need_resched()) {
            if (!busy_start) {
                busy_start = busy_now() + READ_ONCE(sysctl_net_busy_poll);
                continue;
            }
            if ((long)(busy_start - busy_now()) >= 0)
                continue;
        }
        busy_flag = 0;
        if (end_time && !to) {
            expire = expiry_of(end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, STATE_INTERRUPTIBLE, to, (unsigned long)slack))
            timed_out = true;
    }
    return count;
}

} // namespace

extern "C" {

int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
    if (nfds > current->signal->rlim[RLIMIT_NOFILE].rlim_cur)
        return -EINVAL;
    long stack_pps[256 / sizeof(long)];
    struct poll_list *const head = (struct poll_list *)stack_pps;
    struct poll_list *walk = head;
    unsigned long todo = nfds;
    int err = -EFAULT;
    int len = (int)min_t(unsigned int, nfds, (unsigned)kStackRecords);
    walk->next = nullptr;
    walk->len = len;
    if (len) {
        for (;;) {
            if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * (size_t)walk->len))
                goto out_fds;
            todo -= (unsigned long)walk->len;
            if (!todo)
                break;
            // Each further chunk holds at most kChunkRecords, so it fits in a page-sized
            // allocation.
            len = (int)min_t(unsigned long, todo, (unsigned long)kChunkRecords);
            walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * (size_t)len,
                                                     GFP_KERNEL);
            walk = walk->next;
            if (!walk) {
                err = -ENOMEM;
                goto out_fds;
            }
            walk->next = nullptr;
            walk->len = len;
        }
    }
    {
        struct poll_wqueues table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        poll_freewait(&table);
        err = fdcount;
        for (walk = head; walk; walk = walk->next) {
            struct pollfd *fds = walk->entries;
            for (int j = 0; j < walk->len; j++, ufds++)
                if (__put_user(fds[j].revents, &ufds->revents)) {
                    err = -EFAULT;
                    goto out_fds;
                }
        }
    }
// The head chunk is on the stack, so freeing starts at its successor.
out_fds:
    walk = head->next;
    while (walk) {
        struct poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// The restart record keeps the array, the count with the has-time-out flag
// in its top bit, and the absolute end time of the first attempt.
#define RESTART_POLL_TIMEOUT 0x80000000UL

// Runs poll again on the stored array with the first attempt's absolute end time, so the restarted
// call does not wait longer; another interruption re-arms the same restart.
long do_restart_poll(struct restart_block *restart_block)
{
    struct pollfd __user *ufds = (struct pollfd __user *)restart_block->generic.arg0;
    unsigned int nfds = (unsigned int)(restart_block->generic.arg1 & ~RESTART_POLL_TIMEOUT);
    struct timespec64 end_time, *to = nullptr;
    if (restart_block->generic.arg1 & RESTART_POLL_TIMEOUT) {
        end_time.tv_sec = (time64_t)restart_block->generic.arg2;
        end_time.tv_nsec = (s32)restart_block->generic.arg3;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// timeout_msecs below 0 means no end time, and 0 means one pass. Example: 2500 ms gives 2 s and
// 500 * 1000000 = 500000000 ns.
long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs)
{
    struct timespec64 end_time, *to = nullptr;
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / (int)MSEC_PER_SEC,
                                NSEC_PER_MSEC * (long)(timeout_msecs % (int)MSEC_PER_SEC));
    }
    // The top bit of nfds carries the end-time flag in the restart record, so a count with it set
    // is refused.
    if (nfds & RESTART_POLL_TIMEOUT)
        return -EINVAL;
    int ret = do_sys_poll(ufds, nfds, to);
    // An interrupted poll restarts through do_restart_poll with the values saved here instead of
    // starting over with a fresh timeout.
    if (ret == -EINTR) {
        struct restart_block *restart_block = &current->restart_block;
        restart_block->fn = do_restart_poll;
        restart_block->generic.arg0 = (unsigned long)ufds;
        restart_block->generic.arg1 = nfds | (to ? RESTART_POLL_TIMEOUT : 0);
        if (to) {
            restart_block->generic.arg2 = (unsigned long)(u32)to->tv_sec;
            restart_block->generic.arg3 = (unsigned long)to->tv_nsec;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// Unlike poll, an interrupted ppoll returns -ERESTARTNOHAND, restarting only if no handler runs;
// the mask is restored before the remaining time is written.
long SyS_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
               const sigset_t __user *sigmask, size_t sigsetsize)
{
    struct timespec64 end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t sigsaved;
    if (sigmask) {
        int err = set_user_sigmask(sigmask, sigsetsize, &sigsaved);
        if (err)
            return err;
    }
    long ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    if (sigmask)
        restore_user_sigmask(&sigsaved, ret);
    return poll_select_copy_remaining(&end_time, tsp, 0, ret);
}

} // extern "C"
