// Process-id numbers from a namespace's bitmap: the order they come in, the
// wrap past pid_max to the end of the reserved range, exhaustion, and the
// scan for the next number in use; and the task-work stack.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/pid.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <asm/bitops.h>
#include <bare/thread.h>

namespace {

alignas(4096) unsigned long bitmap_page[4096 / sizeof(unsigned long)];

// A namespace of its own with its one bitmap page and number 0 taken, as
// pidmap_init leaves the initial one.
struct pid_fixture {
    struct pid_namespace ns;
    int saved_pid_max;

    explicit pid_fixture(int max)
    {
        memset(&ns, 0, sizeof(ns));
        memset(bitmap_page, 0, sizeof(bitmap_page));
        ns.pidmap[0].page = bitmap_page;
        atomic_set(&ns.pidmap[0].nr_free, BITS_PER_PAGE - 1);
        set_bit(0, bitmap_page);
        saved_pid_max = pid_max;
        pid_max = max;
    }
    ~pid_fixture() { pid_max = saved_pid_max; }

    void release(int nr)
    {
        struct upid upid = {nr, &ns, {nullptr, nullptr}};
        free_pidmap(&upid);
    }
};

void numbers_rise_from_one_and_wrap_to_the_reserved_end(struct ktest *t)
{
    pid_fixture f(1000);
    for (int want = 1; want < 1000; want++) {
        int nr = alloc_pidmap(&f.ns);
        if (nr != want) {
            KTEST_EXPECT_EQ(t, nr, want);
            return;
        }
    }
    KTEST_EXPECT_EQ(t, f.ns.last_pid, 999);
    // Free a low number and one past the reserved range: only the latter
    // comes back after the wrap.
    f.release(5);
    f.release(450);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 450);
    f.release(300);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 300);
}

void every_number_past_the_reserved_range_in_use_gives_eagain(struct ktest *t)
{
    pid_fixture f(400);
    for (int i = 1; i < 400; i++)
        KTEST_ASSERT_EQ(t, alloc_pidmap(&f.ns), i);
    // Numbers below 300 are free, yet never handed out after the wrap.
    for (int nr = 10; nr < 20; nr++)
        f.release(nr);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), -EAGAIN);
    f.release(333);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 333);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), -EAGAIN);
    KTEST_EXPECT_EQ(t, atomic_read(&f.ns.pidmap[0].nr_free), BITS_PER_PAGE - 1 - 399 + 10);
}

void lowering_pid_max_below_last_pid_restarts_at_300(struct ktest *t)
{
    pid_fixture f(2000);
    for (int i = 1; i < 1500; i++)
        KTEST_ASSERT_EQ(t, alloc_pidmap(&f.ns), i);
    pid_max = 1000;
    int nr = alloc_pidmap(&f.ns);
    KTEST_EXPECT_EQ(t, nr, -EAGAIN); // 300 to 999 are all in use
    for (int i = 600; i < 700; i++)
        f.release(i);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 600);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 601);
}

void the_whole_number_space_fills_once_and_wraps(struct ktest *t)
{
    pid_fixture f(PID_MAX_LIMIT);
    int nr = 0;
    for (int want = 1; want < PID_MAX_LIMIT; want++) {
        nr = alloc_pidmap(&f.ns);
        if (nr != want)
            break;
    }
    KTEST_EXPECT_EQ(t, nr, PID_MAX_LIMIT - 1);
    KTEST_EXPECT_EQ(t, atomic_read(&f.ns.pidmap[0].nr_free), 0);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), -EAGAIN);
    f.release(301);
    KTEST_EXPECT_EQ(t, alloc_pidmap(&f.ns), 301);
}

void next_pidmap_finds_the_next_number_in_use(struct ktest *t)
{
    pid_fixture f(PID_MAX_LIMIT);
    for (int i = 1; i <= 20; i++)
        alloc_pidmap(&f.ns);
    f.release(7);
    f.release(8);
    static const struct {
        unsigned last;
        int next;
    } rows[] = {{0, 1}, {6, 9}, {7, 9}, {19, 20}, {20, -1}, {PID_MAX_LIMIT - 1, -1}, {PID_MAX_LIMIT, -1}};
    for (const auto &r : rows)
        KTEST_EXPECT_EQ(t, next_pidmap(&f.ns, r.last), r.next);
}

// ---------------------------------------------------------------- task work

struct task_fixture {
    bare_thread th;
    struct task_struct task;
    task_fixture()
    {
        memset(&task, 0, sizeof(task));
        th.ti()->task = &task;
    }
};

int run_order[8];
int runs;

void work_a(struct callback_head *) { run_order[runs++] = 'A'; }
void work_b(struct callback_head *) { run_order[runs++] = 'B'; }

void works_run_newest_first_and_close_at_exit(struct ktest *t)
{
    task_fixture f;
    struct callback_head a, b, c;
    init_task_work(&a, work_a);
    init_task_work(&b, work_b);
    init_task_work(&c, work_a);
    runs = 0;
    KTEST_EXPECT_EQ(t, task_work_add(&f.task, &a, false), 0);
    KTEST_EXPECT_EQ(t, task_work_add(&f.task, &b, false), 0);
    task_work_run();
    KTEST_ASSERT_EQ(t, runs, 2);
    KTEST_EXPECT_EQ(t, run_order[0], 'B');
    KTEST_EXPECT_EQ(t, run_order[1], 'A');
    KTEST_EXPECT_TRUE(t, f.task.task_works == nullptr);

    // The exit's run leaves the marker: nothing is accepted afterwards.
    f.task.flags |= PF_EXITING;
    task_work_run();
    KTEST_EXPECT_TRUE(t, f.task.task_works == &work_exited);
    KTEST_EXPECT_EQ(t, task_work_add(&f.task, &c, false), -ESRCH);
    KTEST_EXPECT_EQ(t, runs, 2);
}

void cancel_takes_out_the_first_work_of_a_function(struct ktest *t)
{
    task_fixture f;
    struct callback_head a1, b, a2;
    init_task_work(&a1, work_a);
    init_task_work(&b, work_b);
    init_task_work(&a2, work_a);
    task_work_add(&f.task, &a1, false);
    task_work_add(&f.task, &b, false);
    task_work_add(&f.task, &a2, false);
    // Newest first: a2 is the first work of work_a in the list.
    KTEST_EXPECT_TRUE(t, task_work_cancel(&f.task, work_a) == &a2);
    KTEST_EXPECT_TRUE(t, task_work_cancel(&f.task, work_b) == &b);
    runs = 0;
    task_work_run();
    KTEST_EXPECT_EQ(t, runs, 1);
    KTEST_EXPECT_TRUE(t, task_work_cancel(&f.task, work_a) == nullptr);
}

const struct ktest_case pid_cases[] = {
    KTEST_CASE(numbers_rise_from_one_and_wrap_to_the_reserved_end),
    KTEST_CASE(every_number_past_the_reserved_range_in_use_gives_eagain),
    KTEST_CASE(lowering_pid_max_below_last_pid_restarts_at_300),
    KTEST_CASE(the_whole_number_space_fills_once_and_wraps),
    KTEST_CASE(next_pidmap_finds_the_next_number_in_use),
    KTEST_CASE(works_run_newest_first_and_close_at_exit),
    KTEST_CASE(cancel_takes_out_the_first_work_of_a_function),
    {},
};

} // namespace

KTEST_SUITE(pid_numbers, pid_cases);
