// Per-CPU reference counts: the bias, kill with an outstanding reference and
// the release once, counters of any sign summed after the switch, forced
// atomic mode, revival, and a second switch waiting for the first.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/percpu-refcount.h>
#include <karvo/wait.h>

#include "lib_env.h"

namespace {

int releases;
int confirms;
unsigned int sleeps;

void count_release(struct percpu_ref *ref)
{
    releases++;
}

void count_confirm(struct percpu_ref *ref)
{
    confirms++;
}

unsigned long percpu_counter_of(struct percpu_ref *ref, unsigned int cpu)
{
    return *per_cpu_ptr((unsigned long *)(ref->counters_and_mode & ~__PERCPU_REF_ATOMIC_DEAD), cpu);
}

struct ref_boot {
    lib_test_boot boot;
    ref_boot()
    {
        releases = confirms = 0;
        sleeps = 0;
    }
};

} // namespace

#ifdef KARVO_BARE
// A waiter here is the case itself: sleeping lets the grace period end.
extern "C" {
void init_wait_entry(struct wait_queue_entry *entry, int flags)
{
    *entry = {};
}

long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state)
{
    return 0;
}

void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
}

void schedule(void)
{
    sleeps++;
    alloc_rcu_grace_period();
}
}
#endif

namespace {

#ifdef KARVO_BARE
void kill_waits_for_the_last_reference(struct ktest *t)
{
    ref_boot b;
    struct percpu_ref ref;
    KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000001u);
    KTEST_EXPECT_FALSE(t, ref.counters_and_mode & __PERCPU_REF_ATOMIC_DEAD);

    // Gets on CPU 1, puts on CPU 0: counters of either sign.
    b.boot.become_cpu(1);
    percpu_ref_get_many(&ref, 3);
    KTEST_EXPECT_TRUE(t, percpu_ref_tryget_live(&ref));
    b.boot.become_cpu(0);
    percpu_ref_put_many(&ref, 2);
    KTEST_EXPECT_EQ(t, percpu_counter_of(&ref, 1), 4ul);
    KTEST_EXPECT_EQ(t, (long)percpu_counter_of(&ref, 0), -2L);
    KTEST_EXPECT_FALSE(t, percpu_ref_is_zero(&ref));

    percpu_ref_kill_and_confirm(&ref, count_confirm);
    KTEST_EXPECT_TRUE(t, percpu_ref_is_dying(&ref));
    KTEST_EXPECT_FALSE(t, percpu_ref_tryget_live(&ref));
    // Nothing is summed before the grace period; nothing released.
    KTEST_EXPECT_EQ(t, confirms, 0);
    KTEST_EXPECT_NOT_NULL(t, ref.confirm_switch);
    alloc_rcu_grace_period();
    KTEST_EXPECT_EQ(t, confirms, 1);
    KTEST_EXPECT_NULL(t, ref.confirm_switch);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 2);
    KTEST_EXPECT_EQ(t, releases, 0);

    // A dead count still takes tryget while above 0.
    KTEST_EXPECT_TRUE(t, percpu_ref_tryget(&ref));
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    KTEST_EXPECT_EQ(t, releases, 0);
    percpu_ref_put(&ref);
    KTEST_EXPECT_EQ(t, releases, 1);
    KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));
    KTEST_EXPECT_FALSE(t, percpu_ref_tryget(&ref));
    KTEST_EXPECT_EQ(t, releases, 1);

    percpu_ref_exit(&ref);
    KTEST_EXPECT_EQ(t, ref.counters_and_mode, __PERCPU_REF_ATOMIC_DEAD);
    percpu_ref_exit(&ref);
}

#endif

void a_fresh_count_is_released_once_after_kill(struct ktest *t)
{
    ref_boot b;
    struct percpu_ref ref;
    KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_kill(&ref);
#ifdef KARVO_BARE
    // Nothing before the grace period.
    KTEST_EXPECT_EQ(t, releases, 0);
#endif
    lib_grace_period();
    KTEST_EXPECT_EQ(t, releases, 1);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 0);

#ifdef KARVO_BARE
    // Killing twice warns once, naming the function.
    mm_log_clear();
    unsigned int warnings = mm_warnings();
    percpu_ref_kill(&ref);
    percpu_ref_kill(&ref);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_TRUE(t, mm_log_contains("percpu_ref_kill_and_confirm called more than once on "));
#endif
    percpu_ref_exit(&ref);
}

void dead_start_and_revival(struct ktest *t)
{
    ref_boot b;
    struct percpu_ref ref;
    KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, ref.counters_and_mode & __PERCPU_REF_ATOMIC_DEAD, __PERCPU_REF_ATOMIC_DEAD);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 0);
    KTEST_EXPECT_TRUE(t, percpu_ref_is_zero(&ref));

#ifdef KARVO_BARE
    unsigned int warnings = mm_warnings();
#endif
    percpu_ref_reinit(&ref);
#ifdef KARVO_BARE
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings);
#endif
    KTEST_EXPECT_FALSE(t, ref.counters_and_mode & __PERCPU_REF_ATOMIC_DEAD);
    KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000001u);
    KTEST_EXPECT_EQ(t, percpu_counter_of(&ref, 0), 0ul);

#ifdef KARVO_BARE
    // Reinit of a live count warns (and takes its reference all the same).
    percpu_ref_reinit(&ref);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    percpu_ref_put(&ref);
#endif

    // Kill and revive again: the counters start from 0 each time.
    percpu_ref_kill(&ref);
    lib_grace_period();
    KTEST_EXPECT_EQ(t, releases, 1);
    percpu_ref_reinit(&ref);
    percpu_ref_get(&ref);
    KTEST_EXPECT_EQ(t, percpu_counter_of(&ref, 0), 1ul);
    percpu_ref_put(&ref);
    percpu_ref_kill(&ref);
    lib_grace_period();
    KTEST_EXPECT_EQ(t, releases, 2);
    percpu_ref_exit(&ref);
}

void forced_atomic_and_back(struct ktest *t)
{
    ref_boot b;
    struct percpu_ref ref;
    KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, ref.atomic_forced);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 1);
    percpu_ref_get(&ref);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 2);
    // Already atomic: the confirmation comes at once.
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    KTEST_EXPECT_EQ(t, confirms, 1);

    percpu_ref_switch_to_percpu(&ref);
    KTEST_EXPECT_FALSE(t, ref.atomic_forced);
    KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000002u);
    KTEST_EXPECT_EQ(t, percpu_counter_of(&ref, 0), 0ul);
    percpu_ref_get(&ref);
    KTEST_EXPECT_EQ(t, percpu_counter_of(&ref, 0), 1ul);

    // Forced atomic again, then kill: per-CPU mode cannot come back.
    percpu_ref_switch_to_atomic(&ref, nullptr);
    lib_grace_period();
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 3);
    percpu_ref_kill(&ref);
    percpu_ref_switch_to_percpu(&ref);
    KTEST_EXPECT_TRUE(t, ref.counters_and_mode & __PERCPU_REF_ATOMIC);
    KTEST_EXPECT_EQ(t, atomic_read(&ref.count), 2);
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    KTEST_EXPECT_EQ(t, releases, 1);
    percpu_ref_exit(&ref);
}

#ifdef KARVO_BARE
void a_second_switch_waits_for_the_first(struct ktest *t)
{
    ref_boot b;
    struct percpu_ref ref;
    KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    KTEST_EXPECT_EQ(t, sleeps, 0u);
    KTEST_EXPECT_NOT_NULL(t, ref.confirm_switch);
    unsigned int warnings = mm_warnings();

    // Back to per-CPU: it sleeps until the first switch is confirmed.
    percpu_ref_switch_to_percpu(&ref);
    KTEST_EXPECT_EQ(t, sleeps, 1u);
    KTEST_EXPECT_EQ(t, confirms, 1);
    KTEST_EXPECT_FALSE(t, ref.counters_and_mode & __PERCPU_REF_ATOMIC);
    KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.count), 0x80000001u);

    // Exit with a switch in flight warns.  (Its callback is left pending:
    // the counters it would sum are gone, and the board is reloaded after
    // the case.)
    percpu_ref_switch_to_atomic(&ref, nullptr);
    percpu_ref_exit(&ref);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
}

#endif

struct ktest_case percpu_ref_cases[] = {
#ifdef KARVO_BARE
    KTEST_CASE(kill_waits_for_the_last_reference),
#endif
    KTEST_CASE(a_fresh_count_is_released_once_after_kill),
    KTEST_CASE(dead_start_and_revival),
    KTEST_CASE(forced_atomic_and_back),
#ifdef KARVO_BARE
    KTEST_CASE(a_second_switch_waits_for_the_first),
#endif
    {},
};

} // namespace

KTEST_SUITE(percpu_ref, percpu_ref_cases);
