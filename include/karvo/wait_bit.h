#pragma once
// Bit waits: sleep until a bit of a word clears, or take the bit as a lock,
// or wait for an atomic counter to reach 0, without a queue head of one's
// own.  Every such wait shares a table of 256 hashed queues; the wake
// functions filter out wake-ups meant for another word or bit.
//
// Callers test first and wait only when they must; a waker makes its change
// of the bit visible with a full barrier before wake_up_bit, which tests the
// queue for sleepers without its lock.
#include <asm/bitops.h>
#include <karvo/compiler.h>
#include <karvo/wait.h>

struct bit_wait_key {
    void *word;          // the word array (bit n in word n / 32), or the counter
    int bit_nr;          // -1 for a counter wait
    unsigned long timeout; // absolute expiry in jiffies for the timed actions, else 0
};

#define WAIT_ATOMIC_T_BIT_NR (-1)

// The bit wake functions reach the key from the entry: keep them together.
struct bit_wait_entry {
    struct bit_wait_key key;
    struct wait_queue_entry wq_entry;
};

// Sleeps once; 0 to go on waiting or a negative error to give up.
typedef int bit_wait_action(struct bit_wait_key *key, int mode);

#define BIT_WAIT_TABLE_BITS 8
#define BIT_WAIT_TABLE_SIZE (1 << BIT_WAIT_TABLE_BITS)

__BEGIN_DECLS
extern struct wait_queue_head bit_wait_table[BIT_WAIT_TABLE_SIZE];
// Initialises the table; called once at scheduler start.
void bit_wait_table_init(void);

struct wait_queue_head *bit_waitqueue(void *word, int bit);
int wake_bit_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);
int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

int __wait_on_bit(struct wait_queue_head *q, struct bit_wait_entry *wbq, bit_wait_action *action,
                  unsigned mode);
int __wait_on_bit_lock(struct wait_queue_head *q, struct bit_wait_entry *wbq,
                       bit_wait_action *action, unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, bit_wait_action *action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, bit_wait_action *action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, bit_wait_action *action, unsigned mode);

void __wake_up_bit(struct wait_queue_head *q, void *word, int bit);
void wake_up_bit(void *word, int bit);

int bit_wait(struct bit_wait_key *key, int mode);
int bit_wait_io(struct bit_wait_key *key, int mode);
int bit_wait_timeout(struct bit_wait_key *key, int mode);
int bit_wait_io_timeout(struct bit_wait_key *key, int mode);
__END_DECLS

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) {(word), (bit), 0}
#define __WAIT_ATOMIC_T_KEY_INITIALIZER(p) {(p), WAIT_ATOMIC_T_BIT_NR, 0}

#define DEFINE_WAIT_BIT(name, word, bit)                                                  \
    struct bit_wait_entry name = {                                                  \
        __WAIT_BIT_KEY_INITIALIZER(word, bit),                                            \
        {0, current, wake_bit_function, {&(name).wq_entry.node, &(name).wq_entry.node}}}

static inline int test_bit_in_word(int nr, const volatile void *word)
{
    const volatile unsigned long *w = (const volatile unsigned long *)word;
    return (int)((w[nr >> 5] >> (nr & 31)) & 1);
}

// The inline forms: they test the bit first and go out of line only when the
// bit is set (wait_on_bit) or could not be taken (wait_on_bit_lock).
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit_in_word(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit_in_word(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode, unsigned long timeout)
{
    if (!test_bit_in_word(bit, word))
        return 0;
    return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

static inline int wait_on_bit_action(unsigned long *word, int bit, bit_wait_action *action, unsigned mode)
{
    if (!test_bit_in_word(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, action, mode);
}

// 0 with the bit owned by the caller, or the action's error.
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
    if (!test_and_set_bit((unsigned long)bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned mode)
{
    if (!test_and_set_bit((unsigned long)bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_lock_action(unsigned long *word, int bit, bit_wait_action *action,
                                          unsigned mode)
{
    if (!test_and_set_bit((unsigned long)bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}

static inline int wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned mode)
{
    if (atomic_read(val) == 0)
        return 0;
    return out_of_line_wait_on_atomic_t(val, action, mode);
}
