// 64-bit atomics, lockref, the locked decrement, run-once sections and the
// rate limiter.
#include <karvo/atomic.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/lockref.h>
#include <karvo/once.h>
#include <karvo/ratelimit.h>
#include <karvo/spinlock.h>

#include "lib_env.h"

namespace {

void atomic64_carries_and_compares(struct ktest *t)
{
    atomic64_t v = ATOMIC64_INIT(0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_add_return(1, &v), 0x100000000LL);
    KTEST_EXPECT_EQ(t, atomic64_sub_return(1, &v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_fetch_add(0x100000001LL, &v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x200000000LL);

    atomic64_set(&v, 0x0f0f0f0f0f0f0f0fLL);
    KTEST_EXPECT_EQ(t, atomic64_and_return(0x00ff00ff00ff00ffLL, &v), 0x000f000f000f000fLL);
    KTEST_EXPECT_EQ(t, atomic64_fetch_or(0x1000000000000000LL, &v), 0x000f000f000f000fLL);
    KTEST_EXPECT_EQ(t, atomic64_xor_return(0x100f000f000f000fLL, &v), 0LL);
    atomic64_or(3, &v);
    atomic64_and(~1LL, &v);
    atomic64_xor(0x100000000LL, &v);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x100000002LL);
    KTEST_EXPECT_EQ(t, atomic64_fetch_sub(3, &v), 0x100000002LL);
    KTEST_EXPECT_EQ(t, atomic64_fetch_and(0xffffffffLL, &v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_fetch_xor(1, &v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0xfffffffeLL);

    // Stored only when the result is not negative.
    atomic64_set(&v, 0);
    KTEST_EXPECT_EQ(t, atomic64_dec_if_positive(&v), -1LL);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0LL);
    atomic64_set(&v, 0x100000000LL);
    KTEST_EXPECT_EQ(t, atomic64_dec_if_positive(&v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0xffffffffLL);

    // The comparison covers both words.
    KTEST_EXPECT_EQ(t, atomic64_cmpxchg(&v, 0x1ffffffffLL, 5), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_cmpxchg(&v, 0xffffffffLL, -7), 0xffffffffLL);
    KTEST_EXPECT_EQ(t, atomic64_xchg(&v, 0x123456789LL), -7LL);
    KTEST_EXPECT_EQ(t, atomic64_add_unless(&v, 1, 0x123456789LL), 0);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x123456789LL);
    KTEST_EXPECT_EQ(t, atomic64_add_unless(&v, 1, 0x23456789LL), 1);
    KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x12345678aLL);
}

void lockref_follows_its_count(struct ktest *t) __no_thread_safety_analysis
{
    struct lockref r = {};
    lockref_get(&r);
    KTEST_EXPECT_EQ(t, r.count, 1);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&r.lock));

    // A count of 1 does not drop without the lock: false, lock held, count kept.
    KTEST_EXPECT_FALSE(t, lockref_put_or_lock(&r));
    KTEST_EXPECT_TRUE(t, spin_is_locked(&r.lock));
    KTEST_EXPECT_EQ(t, r.count, 1);
    r.count = 0;
    spin_unlock(&r.lock);

    KTEST_EXPECT_FALSE(t, lockref_get_not_zero(&r));
    KTEST_EXPECT_EQ(t, r.count, 0);
    KTEST_EXPECT_FALSE(t, lockref_get_or_lock(&r));
    KTEST_EXPECT_TRUE(t, spin_is_locked(&r.lock));
    r.count = 2;
    spin_unlock(&r.lock);
    KTEST_EXPECT_TRUE(t, lockref_get_not_zero(&r));
    KTEST_EXPECT_TRUE(t, lockref_get_or_lock(&r));
    KTEST_EXPECT_FALSE(t, spin_is_locked(&r.lock));
    KTEST_EXPECT_EQ(t, r.count, 4);
    KTEST_EXPECT_TRUE(t, lockref_put_or_lock(&r));
    KTEST_EXPECT_EQ(t, r.count, 3);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&r.lock));
    KTEST_EXPECT_EQ(t, lockref_put_return(&r), -1);
    KTEST_EXPECT_EQ(t, r.count, 3);

    // Dead is one-way: the not-dead get refuses, the plain not-zero one too.
    KTEST_EXPECT_TRUE(t, lockref_get_not_dead(&r));
    spin_lock(&r.lock);
    lockref_mark_dead(&r);
    spin_unlock(&r.lock);
    KTEST_EXPECT_EQ(t, r.count, LOCKREF_DEAD);
    KTEST_EXPECT_TRUE(t, __lockref_is_dead(&r));
    KTEST_EXPECT_FALSE(t, lockref_get_not_dead(&r));
    KTEST_EXPECT_FALSE(t, lockref_get_not_zero(&r));
    KTEST_EXPECT_EQ(t, r.count, LOCKREF_DEAD);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&r.lock));
}

void dec_and_lock_takes_the_lock_for_the_last(struct ktest *t) __no_thread_safety_analysis
{
    atomic_t count = ATOMIC_INIT(3);
    DEFINE_SPINLOCK(lock);
    KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
    KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&lock));
    KTEST_EXPECT_EQ(t, atomic_read(&count), 1);
    KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 1);
    KTEST_EXPECT_TRUE(t, spin_is_locked(&lock));
    KTEST_EXPECT_EQ(t, atomic_read(&count), 0);
    spin_unlock(&lock);
    // From 0 the locked path runs and leaves -1, lock released.
    KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&count), -1);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&lock));
}

#ifdef KARVO_BARE
// The work queue and the tick count are the bare environment's here.
int once_runs;

void once_body(int add)
{
    once_runs += add;
}

void once_runs_once_and_queues_the_key(struct ktest *t)
{
    alloc_test_boot boot;
    unsigned int queued = alloc_works_queued();
    bool first = false, later = false;
    for (int i = 0; i < 3; i++) {
        bool ran = DO_ONCE(once_body, 5);
        (i == 0 ? first : later) |= ran;
    }
    KTEST_EXPECT_TRUE(t, first);
    KTEST_EXPECT_FALSE(t, later);
    KTEST_EXPECT_EQ(t, once_runs, 5);
    // One work item to switch the site's key off, not one per call.
    KTEST_EXPECT_EQ(t, alloc_works_queued(), queued + 1);

    // The lock is free again and a second done flag runs its own section.
    unsigned long flags;
    bool done = false;
    KTEST_ASSERT_TRUE(t, __do_once_start(&done, &flags));
    struct static_key key = STATIC_KEY_INIT_TRUE;
    __do_once_done(&done, &key, &flags);
    KTEST_EXPECT_TRUE(t, done);
    KTEST_EXPECT_FALSE(t, __do_once_start(&done, &flags));
}

void ratelimit_interval_and_burst(struct ktest *t)
{
    mm_log_clear();
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += ___ratelimit(&rs, "burst");
    KTEST_EXPECT_EQ(t, allowed, 10);
    KTEST_EXPECT_EQ(t, rs.begin, 1000ul);
    KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "burst"), 0);
    KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "burst"), 0);
    KTEST_EXPECT_EQ(t, rs.missed, 2);

    // The end of the interval itself still belongs to it.
    jiffies = 6000;
    KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "burst"), 0);
    KTEST_EXPECT_FALSE(t, mm_log_contains("suppressed"));

    // The first event after it reports the suppressed count and goes through.
    jiffies = 6001;
    KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "burst"), 1);
    KTEST_EXPECT_STREQ(t, mm_log(), "burst: 3 callbacks suppressed\n");
    KTEST_EXPECT_EQ(t, rs.missed, 0);
    KTEST_EXPECT_EQ(t, rs.printed, 1);
    KTEST_EXPECT_EQ(t, rs.begin, 6001ul);

    // A quiet interval ends without a message.
    mm_log_clear();
    jiffies = 20000;
    KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "burst"), 1);
    KTEST_EXPECT_STREQ(t, mm_log(), "");
}

void ratelimit_edges(struct ktest *t)
{
    mm_log_clear();
    jiffies = 50;

    // Interval 0: no limit at all, nothing counted.
    DEFINE_RATELIMIT_STATE(open, 0, 0);
    for (int i = 0; i < 20; i++)
        KTEST_EXPECT_EQ(t, ___ratelimit(&open, "open"), 1);
    KTEST_EXPECT_EQ(t, open.missed, 0);

    // Burst 0 refuses everything and counts it.
    DEFINE_RATELIMIT_STATE(shut, 100, 0);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, ___ratelimit(&shut, "shut"), 0);
    KTEST_EXPECT_EQ(t, shut.missed, 4);

    // Reporting on release: the count is kept across intervals.
    DEFINE_RATELIMIT_STATE(quiet, 100, 1);
    ratelimit_set_flags(&quiet, RATELIMIT_MSG_ON_RELEASE);
    KTEST_EXPECT_EQ(t, ___ratelimit(&quiet, "quiet"), 1);
    KTEST_EXPECT_EQ(t, ___ratelimit(&quiet, "quiet"), 0);
    jiffies = 500;
    KTEST_EXPECT_EQ(t, ___ratelimit(&quiet, "quiet"), 1);
    KTEST_EXPECT_EQ(t, quiet.missed, 1);
    KTEST_EXPECT_FALSE(t, mm_log_contains("suppressed"));

    // A state another CPU holds refuses at once and counts nothing.
    DEFINE_RATELIMIT_STATE(busy, 100, 10);
    raw_spin_lock(&busy.lock);
    KTEST_EXPECT_EQ(t, ___ratelimit(&busy, "busy"), 0);
    raw_spin_unlock(&busy.lock);
    KTEST_EXPECT_EQ(t, busy.missed, 0);
    KTEST_EXPECT_EQ(t, busy.printed, 0);
    KTEST_EXPECT_EQ(t, ___ratelimit(&busy, "busy"), 1);
}

#endif

struct ktest_case sync_cases[] = {
    KTEST_CASE(atomic64_carries_and_compares),
    KTEST_CASE(lockref_follows_its_count),
    KTEST_CASE(dec_and_lock_takes_the_lock_for_the_last),
#ifdef KARVO_BARE
    KTEST_CASE(once_runs_once_and_queues_the_key),
    KTEST_CASE(ratelimit_interval_and_burst),
    KTEST_CASE(ratelimit_edges),
#endif
    {},
};

} // namespace

KTEST_SUITE(sync, sync_cases);
