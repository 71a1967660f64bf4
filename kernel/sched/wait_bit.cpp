// Bit waits and counter waits on the shared table of hashed queues.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <asm/current.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/sched.h>
#include <karvo/wait.h>
#include <karvo/wait_bit.h>

extern "C" {

// One head per slot, shared by every (word, bit) pair that hashes there, so a waiter is told apart
// by the key in its entry and not by the head it sleeps on.
struct wait_queue_head bit_wait_table[BIT_WAIT_TABLE_SIZE];

void bit_wait_table_init(void)
{
    for (auto &q : bit_wait_table)
        init_waitqueue_head(&q);
}

// Unrelated words share queues; the wake functions keep them apart.
struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
    // The address moves up five bits and the bit number fills the low five, so bits 0 to 31 of one
    // word give different values; address bits from 27 up do not take part.
    u32 val = ((u32)(uintptr_t)word << 5) | (u32)bit;
    // The slot is the top BIT_WAIT_TABLE_BITS bits of the 32-bit product: with 8 table bits the
    // shift is 24 and the index falls in 0..255.
    return &bit_wait_table[(u32)(val * 0x61C88647u) >> (32 - BIT_WAIT_TABLE_BITS)];
}

static bool same_key(const struct bit_wait_key *a, const struct bit_wait_key *b)
{
    return a->word == b->word && a->bit_nr == b->bit_nr;
}

// A wake-up for another key, or one whose bit has been set again by the time it runs, leaves this
// waiter queued and asleep by returning 0; only a matching, still-clear bit goes on to
// autoremove_wake_function.
int wake_bit_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *arg)
{
    auto *key = static_cast<struct bit_wait_key *>(arg);
    struct bit_wait_entry *wbq = container_of(entry, struct bit_wait_entry, wq_entry);
    if (!same_key(&wbq->key, key) || test_bit_in_word(key->bit_nr, key->word))
        return 0;
    return autoremove_wake_function(entry, mode, sync, key);
}

// Counter variant: the key's word is an atomic_t, and the waiter goes on only when the key matches
// and the counter reads zero.
int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *arg)
{
    auto *key = static_cast<struct bit_wait_key *>(arg);
    struct bit_wait_entry *wbq = container_of(entry, struct bit_wait_entry, wq_entry);
    if (!same_key(&wbq->key, key) || atomic_read(static_cast<atomic_t *>(key->word)) != 0)
        return 0;
    return autoremove_wake_function(entry, mode, sync, key);
}

// Returns 0 once the bit is seen clear, or the first nonzero result of action, such as -EINTR from
// bit_wait on a signal.
int __wait_on_bit(struct wait_queue_head *q, struct bit_wait_entry *wbq, bit_wait_action *action,
                  unsigned mode)
{
    int ret = 0;
    do {
        // Queueing before each test means a wake-up that lands between the test and the sleep
        // inside action is still seen by this entry.
        prepare_to_wait(q, &wbq->wq_entry, (int)mode);
        if (test_bit_in_word(wbq->key.bit_nr, wbq->key.word))
            ret = action(&wbq->key, (int)mode);
    } while (test_bit_in_word(wbq->key.bit_nr, wbq->key.word) && !ret);
    finish_wait(q, &wbq->wq_entry);
    return ret;
}

// Of several woken contenders the atomic test-and-set picks exactly one.  A
// contender that finds the bit free takes it even when its action failed in
// the same pass: it owns the bit and must not report a failure.
int __wait_on_bit_lock(struct wait_queue_head *q, struct bit_wait_entry *wbq,
                       bit_wait_action *action, unsigned mode)
{
    for (;;) {
        int ret = 0;
        bool finished = false;
        prepare_to_wait_exclusive(q, &wbq->wq_entry, (int)mode);
        if (test_bit_in_word(wbq->key.bit_nr, wbq->key.word)) {
            ret = action(&wbq->key, (int)mode);
            if (ret) {
                // finished records that the entry is already off the queue, so the success path
                // below does not finish_wait it a second time.
                finish_wait(q, &wbq->wq_entry);
                finished = true;
            }
        }
        if (!test_and_set_bit((unsigned long)wbq->key.bit_nr, static_cast<unsigned long *>(wbq->key.word))) {
            if (!finished)
                finish_wait(q, &wbq->wq_entry);
            return 0;
        }
        if (ret)
            return ret;
    }
}

int out_of_line_wait_on_bit(void *word, int bit, bit_wait_action *action, unsigned mode)
{
    struct wait_queue_head *q = bit_waitqueue(word, bit);
    DEFINE_WAIT_BIT(wbq, word, bit);
    return __wait_on_bit(q, &wbq, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, bit_wait_action *action, unsigned mode,
                                    unsigned long timeout)
{
    struct wait_queue_head *q = bit_waitqueue(word, bit);
    DEFINE_WAIT_BIT(wbq, word, bit);
    // The deadline is absolute: at jiffies 1000 with timeout 50 the key holds 1050, which the
    // timeout actions compare against.
    wbq.key.timeout = jiffies_or_zero() + timeout;
    return __wait_on_bit(q, &wbq, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, bit_wait_action *action, unsigned mode)
{
    struct wait_queue_head *q = bit_waitqueue(word, bit);
    DEFINE_WAIT_BIT(wbq, word, bit);
    return __wait_on_bit_lock(q, &wbq, action, mode);
}

// The key says -1, the hash uses bit 0.
int out_of_line_wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned mode)
{
    struct wait_queue_head *q = bit_waitqueue(val, 0);
    struct bit_wait_entry wbq = {
        __WAIT_ATOMIC_T_KEY_INITIALIZER(val),
        {0, current, wake_atomic_t_function, {&wbq.wq_entry.node, &wbq.wq_entry.node}}};
    int ret = 0;
    // Ends when the counter reads zero, checked both before the action and right after it sleeps,
    // or when the action fails; that error is returned.
    for (;;) {
        prepare_to_wait(q, &wbq.wq_entry, (int)mode);
        if (atomic_read(val) == 0)
            break;
        ret = action(val);
        if (ret || atomic_read(val) == 0)
            break;
    }
    finish_wait(q, &wbq.wq_entry);
    return ret;
}

// The emptiness test takes no lock: the caller's change of the bit must be
// visible (full barrier) before it calls here.
void __wake_up_bit(struct wait_queue_head *q, void *word, int bit)
{
    struct bit_wait_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
    // The key passed to __wake_up is the arg each entry's wake function receives, which is how
    // waiters on other words sharing this head are skipped.
    if (waitqueue_active(q))
        __wake_up(q, WAKE_MODE_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit)
{
    __wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_atomic_t(atomic_t *val)
{
    __wake_up_bit(bit_waitqueue(val, 0), val, WAIT_ATOMIC_T_BIT_NR);
}

// -EINTR when a signal is pending for a sleep of this mode, else 0; a nonzero result is what ends
// the wait loops above.
static int signal_result(int mode)
{
    return wait_signal_pending(mode) ? -EINTR : 0;
}

// Action for the wait functions: sleeps once and leaves rechecking the bit to the caller's loop;
// key is unused.
int bit_wait(struct bit_wait_key *key, int mode)
{
    wait_schedule();
    return signal_result(mode);
}

int bit_wait_io(struct bit_wait_key *key, int mode)
{
    (void)wait_io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    return signal_result(mode);
}

int bit_wait_timeout(struct bit_wait_key *key, int mode)
{
    unsigned long now = jiffies_or_zero();
    // At or past the deadline the action fails with -EAGAIN without sleeping; otherwise it sleeps
    // at most the rest, e.g. 30 jiffies at 1020 for a deadline of 1050. time_after_eq keeps the
    // test right across jiffies wrap-around.
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    (void)wait_schedule_timeout((long)(key->timeout - now));
    return signal_result(mode);
}

int bit_wait_io_timeout(struct bit_wait_key *key, int mode)
{
    unsigned long now = jiffies_or_zero();
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    (void)wait_io_schedule_timeout((long)(key->timeout - now));
    return signal_result(mode);
}

} // extern "C"
