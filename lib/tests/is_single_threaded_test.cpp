// current_is_single_threaded over hand-built process and thread lists.
#include <karvo/ktest.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/string.h>

// The process list starts at the initial task; until the process code is in
// the image this one stands for it.
__weak struct task_struct init_task;

namespace {

struct proc {
    struct task_struct leader = {};
    struct task_struct thread = {};
    struct signal_struct sig = {};

    void init(struct mm_struct *mm, bool two_threads)
    {
        leader.mm = thread.mm = mm;
        leader.signal = thread.signal = &sig;
        leader.group_leader = thread.group_leader = &leader;
        INIT_LIST_HEAD(&sig.thread_head);
        list_add_tail(&leader.thread_node, &sig.thread_head);
        if (two_threads)
            list_add_tail(&thread.thread_node, &sig.thread_head);
        sig.live.counter = two_threads ? 2 : 1;
        list_add_tail(&leader.tasks, &init_task.tasks);
    }
};

// The caller's process is `me`; the running thread record points at it for
// the scope.
struct as_current {
    struct thread_info ti = {};
    void *saved = nullptr;
    explicit as_current(struct task_struct *task)
    {
        ti.task = task;
        __asm__ __volatile__("move %0, $28" : "=r"(saved));
        __asm__ __volatile__("move $28, %0" : : "r"(&ti) : "memory");
    }
    ~as_current() { __asm__ __volatile__("move $28, %0" : : "r"(saved) : "memory"); }
};

void answers_from_the_lists(struct ktest *t)
{
    struct mm_struct mine = {}, theirs = {};
    struct {
        const char *what;
        bool me_two_threads;
        int users;
        struct mm_struct *other_mm;  // the other process's space, or null: none
        bool other_exiting_first;    // its leader has dropped its space already
        bool other_kthread;
        bool want;
    } cases[] = {
        {"a second thread", true, 2, nullptr, false, false, false},
        {"sole user", false, 1, nullptr, false, false, true},
        {"another process shares the space", false, 2, &mine, false, false, false},
        {"the sharer's first thread is exiting", false, 2, &mine, true, false, false},
        {"the other process has its own space", false, 2, &theirs, false, false, true},
        {"a kernel thread borrowing the space is not a user", false, 2, &mine, false, true, true},
    };
    for (auto &c : cases) {
        INIT_LIST_HEAD(&init_task.tasks);
        // Four task records do not fit on a kernel stack: they live here.
        static proc me, other;
        memset(&me, 0, sizeof(me));
        memset(&other, 0, sizeof(other));
        me.init(&mine, c.me_two_threads);
        mine.mm_users.counter = c.users;
        if (c.other_mm) {
            other.init(c.other_mm, true);
            if (c.other_exiting_first)
                other.leader.mm = nullptr;
            if (c.other_kthread)
                other.leader.flags = other.thread.flags = PF_KTHREAD;
        }
        {
            as_current cur(&me.leader);
            bool got = current_is_single_threaded();
            if (got != c.want) {
                KTEST_FAIL(t, c.what);
            }
        }
        INIT_LIST_HEAD(&init_task.tasks);
    }
}

const struct ktest_case single_cases[] = {
    KTEST_CASE(answers_from_the_lists),
    {},
};

} // namespace

KTEST_SUITE(current_is_single_threaded, single_cases);
