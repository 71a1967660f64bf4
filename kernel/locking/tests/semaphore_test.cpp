// Semaphore counts and hand-over, reader-writer semaphore states and queue
// policy.  The scheduler is stood in for by doubles: a "sleep" runs what the
// case says other tasks do meanwhile, and wake-ups are recorded.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/semaphore.h>
#include <karvo/spinlock.h>
#include <bare/thread.h>

namespace {

// A task record of which the lock code touches only the first word (the state).
struct fake_task {
    long state;
};

struct sched_double {
    void (*while_asleep)(void *);
    void *arg;
    long timeout_left; // what schedule_timeout reports back
    int sleeps;
    int wakes;
    struct task_struct *woken[4];
    int refs;
    int fatal; // what __fatal_signal_pending answers
};
sched_double sd;

void reset_sched(void)
{
    sd = {};
}

} // namespace

extern "C" void schedule(void)
{
    sd.sleeps++;
    if (sd.while_asleep) {
        auto fn = sd.while_asleep;
        sd.while_asleep = nullptr;
        fn(sd.arg);
    }
}

extern "C" long schedule_timeout(long timeout)
{
    schedule();
    return sd.timeout_left;
}

extern "C" int wake_up_process(struct task_struct *p)
{
    if (sd.wakes < 4)
        sd.woken[sd.wakes] = p;
    sd.wakes++;
    return 1;
}

extern "C" void get_task_struct(struct task_struct *) { sd.refs++; }
extern "C" void put_task_struct(struct task_struct *) { sd.refs--; }
extern "C" int __fatal_signal_pending(struct task_struct *) { return sd.fatal; }

static struct task_struct *as_task(fake_task *f)
{
    return reinterpret_cast<struct task_struct *>(f);
}

// The cases drive the lock state by hand, outside the thread-safety analysis.
#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

CASE(semaphore_counts_and_trylock_sense)
{
    bare_thread th;
    reset_sched();
    struct semaphore sem;
    sema_init(&sem, 2);
    down(&sem);
    KTEST_EXPECT_EQ(t, sem.count, 1u);
    KTEST_EXPECT_EQ(t, down_trylock(&sem), 0);
    KTEST_EXPECT_EQ(t, sem.count, 0u);
    // Inverted sense: 1 means nothing was taken.
    KTEST_EXPECT_EQ(t, down_trylock(&sem), 1);
    KTEST_EXPECT_EQ(t, sem.count, 0u);
    up(&sem);
    up(&sem);
    up(&sem);
    KTEST_EXPECT_EQ(t, sem.count, 3u);
    KTEST_EXPECT_EQ(t, down_interruptible(&sem), 0);
    KTEST_EXPECT_EQ(t, down_killable(&sem), 0);
    KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), 0);
    KTEST_EXPECT_EQ(t, sem.count, 0u);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
}

CASE(exhausted_semaphore_failures_leave_no_trace)
{
    bare_thread th;
    fake_task me = {};
    th.ti()->task = as_task(&me);
    reset_sched();
    struct semaphore sem;
    sema_init(&sem, 0);

    // A non-positive time-out fails at once, without sleeping.
    KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
    KTEST_EXPECT_EQ(t, down_timeout(&sem, -5), -ETIME);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);

    // A time-out that runs out while asleep.
    sd.timeout_left = 0;
    KTEST_EXPECT_EQ(t, down_timeout(&sem, 10), -ETIME);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, me.state, (long)STATE_UNINTERRUPTIBLE);

    // A pending signal ends an interruptible wait before it sleeps.
    th.ti()->flags = _TIF_SIGPENDING;
    KTEST_EXPECT_EQ(t, down_interruptible(&sem), -EINTR);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, sem.count, 0u);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
}

struct handover {
    struct semaphore *sem;
    unsigned int count_seen;
};

static void up_by_another_task(void *arg) __no_thread_safety_analysis
{
    auto *h = static_cast<handover *>(arg);
    up(h->sem);
    h->count_seen = h->sem->count;
}

CASE(up_hands_the_unit_to_the_oldest_sleeper)
{
    bare_thread th;
    fake_task me = {};
    th.ti()->task = as_task(&me);
    reset_sched();
    struct semaphore sem;
    sema_init(&sem, 0);

    // An older sleeper is already queued; ours goes behind it.
    struct semaphore_waiter older = {};
    fake_task other = {};
    older.task = as_task(&other);
    list_add_tail(&older.list, &sem.wait_list);

    handover h = {&sem, 99};
    sd.while_asleep = up_by_another_task;
    sd.arg = &h;
    sd.timeout_left = 0;
    KTEST_EXPECT_EQ(t, down_timeout(&sem, 10), -ETIME);
    // The up went to the older sleeper; our time-out then ran out.
    KTEST_EXPECT_TRUE(t, older.up);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_EQ(t, sd.woken[0], as_task(&other));
    KTEST_EXPECT_EQ(t, h.count_seen, 0u);

    // Alone in the queue, the next up is ours and down succeeds.
    reset_sched();
    h.count_seen = 99;
    sd.while_asleep = up_by_another_task;
    sd.arg = &h;
    down(&sem);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, sd.woken[0], as_task(&me));
    KTEST_EXPECT_EQ(t, sem.count, 0u);
    KTEST_EXPECT_EQ(t, h.count_seen, 0u);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
}

CASE(rwsem_uncontended_states)
{
    bare_thread th;
    reset_sched();
    DECLARE_RWSEM(sem);
    KTEST_EXPECT_EQ(t, rwsem_is_locked(&sem), 0);
    down_read(&sem);
    KTEST_ASSERT_EQ(t, down_read_trylock(&sem), 1);
    KTEST_EXPECT_EQ(t, sem.count, 2);
    KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 0);
    KTEST_EXPECT_EQ(t, rwsem_is_locked(&sem), 1);
    up_read(&sem);
    up_read(&sem);
    KTEST_EXPECT_EQ(t, sem.count, 0);

    down_write(&sem);
    KTEST_EXPECT_EQ(t, sem.count, -1);
    KTEST_EXPECT_EQ(t, down_read_trylock(&sem), 0);
    KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 0);
    downgrade_write(&sem);
    KTEST_EXPECT_EQ(t, sem.count, 1);
    up_read(&sem);
    KTEST_EXPECT_EQ(t, down_write_killable(&sem), 0);
    up_write(&sem);
    KTEST_EXPECT_EQ(t, sem.count, 0);
    KTEST_EXPECT_EQ(t, sd.sleeps, 0);

    // Someone working on the semaphore counts as locked.
    _raw_spin_lock(&sem.wait_lock);
    KTEST_EXPECT_EQ(t, rwsem_is_locked(&sem), 1);
    _raw_spin_unlock(&sem.wait_lock);
}

struct queue_fixture {
    struct rw_semaphore sem;
    fake_task tasks[4];
    struct rwsem_waiter w[4];

    // Queues waiters of the given types, oldest first.
    void queue(const enum rwsem_waiter_type *types, int n) __no_thread_safety_analysis
    {
        __init_rwsem(&sem, "sem", nullptr);
        for (int i = 0; i < n; i++) {
            w[i].task = as_task(&tasks[i]);
            w[i].type = types[i];
            list_add_tail(&w[i].list, &sem.wait_list);
        }
    }
    bool queued(int i) { return w[i].list.next != LIST_POISON1; }
};

CASE(rwsem_wake_policy)
{
    bare_thread th;
    reset_sched();
    const enum rwsem_waiter_type r = RWSEM_WAITING_FOR_READ, w = RWSEM_WAITING_FOR_WRITE;

    // up_write with R1 R2 W R3 queued grants R1 and R2 only.
    queue_fixture f;
    const enum rwsem_waiter_type order[] = {r, r, w, r};
    f.queue(order, 4);
    f.sem.count = -1;
    sd.refs = 2; // the two references R1 and R2 took when they queued
    up_write(&f.sem);
    KTEST_EXPECT_EQ(t, f.sem.count, 2);
    KTEST_EXPECT_NULL(t, f.w[0].task);
    KTEST_EXPECT_NULL(t, f.w[1].task);
    KTEST_EXPECT_FALSE(t, f.queued(0));
    KTEST_EXPECT_FALSE(t, f.queued(1));
    KTEST_EXPECT_TRUE(t, f.queued(2));
    KTEST_EXPECT_TRUE(t, f.queued(3));
    KTEST_EXPECT_EQ(t, sd.wakes, 2);
    KTEST_EXPECT_EQ(t, sd.refs, 0);
    // The first reader out wakes nobody; the last one wakes W, which stays queued.
    up_read(&f.sem);
    KTEST_EXPECT_EQ(t, sd.wakes, 2);
    up_read(&f.sem);
    KTEST_EXPECT_EQ(t, sd.wakes, 3);
    KTEST_EXPECT_EQ(t, sd.woken[2], as_task(&f.tasks[2]));
    KTEST_EXPECT_TRUE(t, f.queued(2));
    KTEST_EXPECT_EQ(t, f.sem.count, 0);

    // A reader does not overtake a queued writer, even while readers hold it.
    reset_sched();
    const enum rwsem_waiter_type writer_only[] = {w};
    f.queue(writer_only, 1);
    f.sem.count = 1;
    KTEST_EXPECT_EQ(t, down_read_trylock(&f.sem), 0);
    KTEST_EXPECT_EQ(t, f.sem.count, 1);

    // downgrade_write with a writer at the head wakes nobody.
    reset_sched();
    f.queue(writer_only, 1);
    f.sem.count = -1;
    downgrade_write(&f.sem);
    KTEST_EXPECT_EQ(t, f.sem.count, 1);
    KTEST_EXPECT_EQ(t, sd.wakes, 0);
}

struct grant {
    struct rw_semaphore *sem;
};

static void writer_releases(void *arg) __no_thread_safety_analysis
{
    up_write(static_cast<grant *>(arg)->sem);
}

CASE(rwsem_reader_sleeps_until_granted)
{
    bare_thread th;
    fake_task me = {};
    th.ti()->task = as_task(&me);
    reset_sched();
    DECLARE_RWSEM(sem);
    sem.count = -1; // held by a writer elsewhere
    grant g = {&sem};
    sd.while_asleep = writer_releases;
    sd.arg = &g;
    down_read(&sem);
    KTEST_EXPECT_EQ(t, sd.sleeps, 1);
    KTEST_EXPECT_EQ(t, sem.count, 1);
    KTEST_EXPECT_EQ(t, me.state, (long)STATE_RUNNING);
    KTEST_EXPECT_EQ(t, sd.refs, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
}

struct kill_while_asleep {
    struct thread_info *ti;
    struct rw_semaphore *sem;
    struct rwsem_waiter *late_reader;
};

// While the writer sleeps, a reader queues behind it and SIGKILL arrives.
static void reader_queues_then_kill(void *arg)
{
    auto *k = static_cast<kill_while_asleep *>(arg);
    if (k->late_reader)
        list_add_tail(&k->late_reader->list, &k->sem->wait_list);
    k->ti->flags |= _TIF_SIGPENDING;
    sd.fatal = 1;
}

CASE(killed_writer_leaves_the_semaphore_as_it_was)
{
    bare_thread th;
    fake_task me = {}, reader = {};
    th.ti()->task = as_task(&me);

    // Held by another writer: the killed writer gives up and wakes nobody.
    reset_sched();
    DECLARE_RWSEM(sem);
    sem.count = -1;
    kill_while_asleep k = {th.ti(), &sem, nullptr};
    sd.while_asleep = reader_queues_then_kill;
    sd.arg = &k;
    KTEST_EXPECT_EQ(t, down_write_killable(&sem), -EINTR);
    KTEST_EXPECT_EQ(t, sem.count, -1);
    KTEST_EXPECT_EQ(t, sd.wakes, 0);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));

    // Held by readers with a reader queued behind it: that reader is granted.
    reset_sched();
    th.ti()->flags = 0;
    sem.count = 1;
    struct rwsem_waiter late = {};
    late.task = as_task(&reader);
    late.type = RWSEM_WAITING_FOR_READ;
    k.late_reader = &late;
    sd.while_asleep = reader_queues_then_kill;
    sd.arg = &k;
    KTEST_EXPECT_EQ(t, down_write_killable(&sem), -EINTR);
    KTEST_EXPECT_EQ(t, sem.count, 2);
    KTEST_EXPECT_NULL(t, late.task);
    KTEST_EXPECT_EQ(t, sd.wakes, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));

    // A plain signal does not end an uninterruptible down_write.
    reset_sched();
    th.ti()->flags = _TIF_SIGPENDING;
    sem.count = 0;
    down_write(&sem);
    KTEST_EXPECT_EQ(t, sem.count, -1);
}

static const struct ktest_case semaphore_cases[] = {
    KTEST_CASE(semaphore_counts_and_trylock_sense),
    KTEST_CASE(exhausted_semaphore_failures_leave_no_trace),
    KTEST_CASE(up_hands_the_unit_to_the_oldest_sleeper),
    KTEST_CASE(rwsem_uncontended_states),
    KTEST_CASE(rwsem_wake_policy),
    KTEST_CASE(rwsem_reader_sleeps_until_granted),
    KTEST_CASE(killed_writer_leaves_the_semaphore_as_it_was),
    {},
};
KTEST_SUITE(semaphore, semaphore_cases);
