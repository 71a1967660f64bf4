// RCU under load on both CPUs: readers on each CPU follow a published
// element and check, across a read-side critical section that spins for a
// while, that nothing they hold is retired under them; writers replace the
// element and retire the old one through call_rcu or after
// synchronize_rcu, for a bounded number of replacements.  Elements come
// from a fixed pool, so an element retired too early is seen being reused.
#include <karvo/atomic.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/string.h>
#include <karvo/cpumask.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>

extern "C" long schedule_timeout_uninterruptible(long timeout);

namespace {

constexpr u32 kAlive = 0x4c495645, kRetired = 0x44454144;
constexpr int kPool = 32, kReplacements = 300, kReaders = 4;

struct elem {
    volatile u32 magic;
    volatile u32 generation;
    struct callback_head rcu;
    struct elem *next_free;
};

struct stress {
    struct elem pool[kPool];
    struct elem *free_list;
    spinlock_t lock;     // guards free_list
    struct elem *published;
    atomic_t faults, reads, retired, reads_on[2];
    u32 generation;     // under lock
    struct completion written[2];
} st;

struct elem *take(void)
{
    spin_lock(&st.lock);
    struct elem *e = st.free_list;
    if (e) {
        st.free_list = e->next_free;
        e->generation = ++st.generation;
        e->magic = kAlive;
    }
    spin_unlock(&st.lock);
    return e;
}

void give_back(struct elem *e)
{
    e->magic = kRetired;
    spin_lock(&st.lock);
    e->next_free = st.free_list;
    st.free_list = e;
    spin_unlock(&st.lock);
    atomic_inc(&st.retired);
}

void retire_cb(struct callback_head *head)
{
    give_back(container_of(head, struct elem, rcu));
}

int reader(void *)
{
    unsigned int spins = 0;
    while (!kthread_should_stop()) {
        rcu_read_lock();
        struct elem *e = rcu_dereference(st.published);
        if (e) {
            u32 gen = e->generation;
            if (e->magic != kAlive)
                atomic_inc(&st.faults);
            // Hold it a while: a grace period that ended now would let the
            // writer reuse it.
            for (unsigned int i = 0; i < 200 + (spins++ % 300); i++)
                barrier();
            if (e->magic != kAlive || e->generation != gen)
                atomic_inc(&st.faults);
        }
        rcu_read_unlock();
        atomic_inc(&st.reads);
        atomic_inc(&st.reads_on[smp_processor_id() & 1]);
        cond_resched();
    }
    return 0;
}

// Replacements alternate between the two ways of retiring.  With the pool
// exhausted by callbacks still queued, the writer waits for them.
int writer(void *arg)
{
    int me = (int)(long)arg, n = kReplacements / 2;
    for (int i = 0; i < n; i++) {
        struct elem *e;
        while (!(e = take()))
            rcu_barrier();
        struct elem *old = __atomic_exchange_n(&st.published, e, __ATOMIC_ACQ_REL);
        if (!old)
            continue;
        if (i & 1) {
            call_rcu(&old->rcu, retire_cb);
        } else {
            synchronize_rcu();
            give_back(old);
        }
        cond_resched();
    }
    complete(&st.written[me]);
    while (!kthread_should_stop())
        schedule_timeout_uninterruptible(1);
    return 0;
}

void readers_never_see_a_retired_element(struct ktest *t)
{
    if (cpumask_weight(cpu_online_mask) < 2) {
        ktest_skip(t, "the second CPU is not online");
        return;
    }
    memset(&st, 0, sizeof(st));
    spin_lock_init(&st.lock);
    for (int i = kPool - 1; i >= 0; i--)
        give_back(&st.pool[i]);
    atomic_set(&st.retired, 0);

    struct task_struct *readers[kReaders], *writers[2];
    for (int i = 0; i < kReaders; i++) {
        readers[i] = kthread_create_on_cpu(reader, nullptr, (unsigned int)(i & 1), "rcu_stress_r/%u");
        KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(readers[i]));
        wake_up_process(readers[i]);
    }
    // One writer per CPU; their replacements race each other.
    for (int i = 0; i < 2; i++) {
        init_completion(&st.written[i]);
        writers[i] = kthread_create_on_cpu(writer, (void *)(long)i, (unsigned int)i, "rcu_stress_w/%u");
        KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(writers[i]));
        wake_up_process(writers[i]);
    }
    for (int i = 0; i < 2; i++) {
        wait_for_completion(&st.written[i]);
        kthread_stop(writers[i]);
    }
    for (int i = 0; i < kReaders; i++)
        kthread_stop(readers[i]);
    struct elem *last = st.published;
    st.published = nullptr;
    synchronize_rcu();
    if (last)
        give_back(last);
    rcu_barrier();

    KTEST_EXPECT_EQ(t, atomic_read(&st.faults), 0);
    // Every element published was retired once: the pool is whole again.
    KTEST_EXPECT_EQ(t, atomic_read(&st.retired), kReplacements);
    int free = 0;
    for (struct elem *e = st.free_list; e; e = e->next_free)
        free++;
    KTEST_EXPECT_EQ(t, free, kPool);
    // The readers ran on both CPUs while grace periods passed.
    KTEST_EXPECT_GT(t, atomic_read(&st.reads_on[0]), 0);
    KTEST_EXPECT_GT(t, atomic_read(&st.reads_on[1]), 0);
}

const struct ktest_case rcu_stress_cases[] = {
    KTEST_CASE(readers_never_see_a_retired_element),
    {},
};

} // namespace

KTEST_SUITE(rcu_stress, rcu_stress_cases);
