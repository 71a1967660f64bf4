// Lock word states of the ticket lock and the reader-writer lock on one CPU:
// uncontended paths, trylocks, the softirq count of the _bh forms and the
// interrupt state of the _irq forms.
#include <karvo/ktest.h>
#include <karvo/spinlock.h>
#include <bare/thread.h>

// Stands in for the softirq code: records the release and drops the count
// the way the real one does when nothing is pending.
static unsigned long bh_enable_calls;
static unsigned int bh_enable_cnt;
extern "C" void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    bh_enable_calls++;
    bh_enable_cnt = cnt;
    __preempt_count_sub((int)cnt);
}

// The cases take and drop locks in whatever order they probe, so they run
// outside the thread-safety analysis.
static u32 word(raw_spinlock_t *l)
{
    return l->raw_lock.slock;
}

static void ticket_halves_advance_together_and_wrap(struct ktest *t) __no_thread_safety_analysis
{
    raw_spinlock_t lock = {};
    KTEST_EXPECT_EQ(t, word(&lock), 0u);

    _raw_spin_lock(&lock);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010000u);
    KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock));
    _raw_spin_unlock(&lock);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010001u);
    KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&lock));

    // Both halves wrap from 0xffff to 0 together; the lock stays usable.
    lock.raw_lock.slock = 0xfffefffe;
    for (int i = 0; i < 3; i++) {
        _raw_spin_lock(&lock);
        _raw_spin_unlock(&lock);
    }
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010001u);
    KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&lock));
}

static void trylock_takes_no_ticket_when_held(struct ktest *t) __no_thread_safety_analysis
{
    raw_spinlock_t lock = {};
    lock.raw_lock.slock = 0x00050005;
    KTEST_ASSERT_EQ(t, _raw_spin_trylock(&lock), 1);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00060005u);

    KTEST_EXPECT_EQ(t, _raw_spin_trylock(&lock), 0);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00060005u);

    _raw_spin_unlock(&lock);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00060006u);
}

static void bh_forms_count_softirq_disables(struct ktest *t) __no_thread_safety_analysis
{
    bare_thread th;
    raw_spinlock_t lock = {};
    th.ti()->preempt_count = 0x10000; // inside a hard interrupt, to see the field is added to
    bh_enable_calls = 0;

    _raw_spin_lock_bh(&lock);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10200);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010000u);
    _raw_spin_unlock_bh(&lock);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010001u);
    KTEST_EXPECT_EQ(t, bh_enable_calls, 1ul);
    KTEST_EXPECT_EQ(t, bh_enable_cnt, 0x200u);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10000);

    // A failed trylock gives the disable back through the softirq code.
    lock.raw_lock.slock = 0x00020001;
    KTEST_EXPECT_EQ(t, _raw_spin_trylock_bh(&lock), 0);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10000);
    KTEST_EXPECT_EQ(t, bh_enable_calls, 2ul);
    KTEST_EXPECT_EQ(t, word(&lock), 0x00020001u);

    // A successful one keeps it until the unlock.
    lock.raw_lock.slock = 0x00020002;
    KTEST_ASSERT_EQ(t, _raw_spin_trylock_bh(&lock), 1);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10200);
    _raw_spin_unlock_bh(&lock);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10000);

    rwlock_t rw = {};
    _raw_read_lock_bh(&rw);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10200);
    _raw_read_unlock_bh(&rw);
    _raw_write_lock_bh(&rw);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10200);
    _raw_write_unlock_bh(&rw);
    KTEST_EXPECT_EQ(t, th.ti()->preempt_count, 0x10000);
    KTEST_EXPECT_EQ(t, bh_enable_calls, 5ul);
}

static void rwlock_word_states(struct ktest *t) __no_thread_safety_analysis
{
    rwlock_t rw = {};
    _raw_read_lock(&rw);
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 1);
    // Readers get in together; a writer does not.
    KTEST_ASSERT_EQ(t, _raw_read_trylock(&rw), 1);
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 2);
    KTEST_EXPECT_EQ(t, _raw_write_trylock(&rw), 0);
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 2);
    _raw_read_unlock(&rw);
    _raw_read_unlock(&rw);
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 0);

    _raw_write_lock(&rw);
    KTEST_EXPECT_EQ(t, (u32)rw.raw_lock.lock, 0x80000000u);
    KTEST_EXPECT_EQ(t, _raw_read_trylock(&rw), 0);
    KTEST_EXPECT_EQ(t, _raw_write_trylock(&rw), 0);
    KTEST_EXPECT_EQ(t, (u32)rw.raw_lock.lock, 0x80000000u);
    _raw_write_unlock(&rw);
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 0);

    KTEST_ASSERT_EQ(t, _raw_write_trylock(&rw), 1);
    KTEST_EXPECT_EQ(t, (u32)rw.raw_lock.lock, 0x80000000u);
    _raw_write_unlock(&rw);
}

// Interrupts are enabled here only with every interrupt line masked, so
// nothing can be delivered to an image that has no exception handlers.
static bool all_lines_masked(void)
{
    return (read_c0_status() & 0xff00) == 0;
}

static void irq_forms_save_and_restore_ie(struct ktest *t) __no_thread_safety_analysis
{
    if (!all_lines_masked()) {
        ktest_skip(t, "interrupt lines unmasked");
        return;
    }
    unsigned long start = arch_local_irq_save();

    arch_local_irq_restore(1);
    KTEST_EXPECT_FALSE(t, irqs_disabled());
    raw_spinlock_t lock = {};
    unsigned long flags = _raw_spin_lock_irqsave(&lock);
    KTEST_EXPECT_TRUE(t, irqs_disabled());
    KTEST_EXPECT_EQ(t, flags & ST0_IE, 1ul);
    _raw_spin_unlock_irqrestore(&lock, flags);
    KTEST_EXPECT_FALSE(t, irqs_disabled());
    KTEST_EXPECT_EQ(t, word(&lock), 0x00010001u);

    // Restoring 0 leaves interrupts off even when they were on at the call.
    _raw_spin_lock_irq(&lock);
    KTEST_EXPECT_TRUE(t, irqs_disabled());
    _raw_spin_unlock_irqrestore(&lock, 0);
    KTEST_EXPECT_TRUE(t, irqs_disabled());

    // Only IE comes back from a saved value: the other bits stay as they are.
    unsigned int status = read_c0_status();
    arch_local_irq_restore(0xffffff00ul);
    KTEST_EXPECT_EQ(t, read_c0_status(), status);
    arch_local_irq_restore(0xffffff01ul);
    KTEST_EXPECT_EQ(t, read_c0_status(), status | 1u);

    rwlock_t rw = {};
    flags = _raw_write_lock_irqsave(&rw);
    KTEST_EXPECT_TRUE(t, irqs_disabled());
    _raw_write_unlock_irqrestore(&rw, flags);
    KTEST_EXPECT_FALSE(t, irqs_disabled());
    flags = _raw_read_lock_irqsave(&rw);
    KTEST_EXPECT_TRUE(t, irqs_disabled());
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 1);
    _raw_read_unlock_irqrestore(&rw, flags);
    KTEST_EXPECT_FALSE(t, irqs_disabled());

    arch_local_irq_restore(start);
}

static void guards_release_on_scope_exit(struct ktest *t)
{
    spinlock_t lock = {};
    {
        spin_lock_irqsave_guard g(&lock);
        KTEST_EXPECT_TRUE(t, spin_is_locked(&lock));
        KTEST_EXPECT_TRUE(t, irqs_disabled());
    }
    KTEST_EXPECT_FALSE(t, spin_is_locked(&lock));
    rwlock_t rw = {};
    {
        read_lock_guard g(&rw);
        KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 1);
    }
    KTEST_EXPECT_EQ(t, rw.raw_lock.lock, 0);
}

static void lock_text_bounds(struct ktest *t)
{
    unsigned long start = (unsigned long)__lock_text_start;
    unsigned long end = (unsigned long)__lock_text_end;
    KTEST_ASSERT_LT(t, start, end);
    KTEST_EXPECT_EQ(t, in_lock_functions(start), 1);
    KTEST_EXPECT_EQ(t, in_lock_functions(end - 1), 1);
    KTEST_EXPECT_EQ(t, in_lock_functions(end), 0);
    KTEST_EXPECT_EQ(t, in_lock_functions(start - 1), 0);
    KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&_raw_spin_lock_irqsave), 1);
    KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&in_lock_functions), 0);
}

static const struct ktest_case spinlock_cases[] = {
    KTEST_CASE(ticket_halves_advance_together_and_wrap),
    KTEST_CASE(trylock_takes_no_ticket_when_held),
    KTEST_CASE(bh_forms_count_softirq_disables),
    KTEST_CASE(rwlock_word_states),
    KTEST_CASE(irq_forms_save_and_restore_ie),
    KTEST_CASE(guards_release_on_scope_exit),
    KTEST_CASE(lock_text_bounds),
    {},
};
KTEST_SUITE(spinlock, spinlock_cases);
