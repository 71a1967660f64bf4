// The life of processes in the booted kernel, run by process 1: children
// made by kernel_thread exit with a status, the wait calls report, consume
// and reap them, orphans go to a subreaper or to process 1, a thread
// group's leader is reported only after its last thread.
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/signal_types.h>
#include <karvo/pid.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/string.h>

extern "C" {
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
long SyS_waitid(int which, int upid, struct siginfo __user *infop, int options, struct rusage __user *ru);
long SyS_getrusage(int who, struct rusage __user *ru);
long sys_getppid(void);
}

namespace {

constexpr int WNOHANG = 1, WEXITED = 4, WNOWAIT = 0x01000000, P_PID = 1, P_ALL = 0;
constexpr int CLD_EXITED_CODE = 1;

using child_info = siginfo_t;

void let_others_run(void)
{
    for (int i = 0; i < 8; i++)
        yield();
}

struct exit_plan {
    struct completion go;   // the child exits once this completes
    int code;
    struct task_struct *task;
};

int exits_when_told(void *data)
{
    struct exit_plan *plan = (struct exit_plan *)data;
    plan->task = current;
    wait_for_completion(&plan->go);
    do_exit((plan->code & 0xff) << 8);
}

long start_child(struct exit_plan *plan, int code)
{
    init_completion(&plan->go);
    plan->code = code;
    plan->task = nullptr;
    return kernel_thread(exits_when_told, plan, SIGCHLD);
}

// Waits, in this kernel thread's address limit, for child pid.
long wait_for(int pid, int *status, int options)
{
    return SyS_wait4(pid, (int __user *)status, options, nullptr);
}

void fork_then_wait_returns_the_childs_status(struct ktest *t)
{
    struct exit_plan plan;
    long pid = start_child(&plan, 3);
    KTEST_ASSERT_TRUE(t, pid > 1);

    int status = -1;
    // Still running: nothing to report yet, and it is ours.
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, WNOHANG), 0L);
    KTEST_EXPECT_EQ(t, status, -1);

    complete(&plan.go);
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, 0), pid);
    KTEST_EXPECT_EQ(t, status, 0x300);
    // Reaped: the number no longer names a task, and there is no child left.
    KTEST_EXPECT_TRUE(t, find_task_by_vpid((int)pid) == nullptr);
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, WNOHANG), (long)-ECHILD);

    // Only the low eight bits of the exit code count.
    long pid2 = start_child(&plan, 256 + 7);
    complete(&plan.go);
    KTEST_EXPECT_EQ(t, wait_for(-1, &status, 0), pid2);
    KTEST_EXPECT_EQ(t, status, 0x700);
}

void wait_option_and_id_validation(struct ktest *t)
{
    int status;
    child_info info;
    static const struct {
        int which, id, options;
        long err;
    } bad_waitid[] = {
        {P_ALL, 0, WNOHANG, -EINVAL},                // none of exited, stopped, continued
        {P_PID, 0, WEXITED, -EINVAL},                // a pid must be positive
        {2, -1, WEXITED, -EINVAL},                   // and so must a group
        {7, 1, WEXITED, -EINVAL},                    // no such id type
        {P_ALL, 0, WEXITED | 0x10, -EINVAL},         // an unknown option
    };
    for (const auto &c : bad_waitid)
        KTEST_EXPECT_EQ(t, SyS_waitid(c.which, c.id, (struct siginfo __user *)&info, c.options, nullptr), c.err);
    // wait4 takes neither WNOWAIT nor WEXITED from the caller.
    KTEST_EXPECT_EQ(t, wait_for(-1, &status, WNOWAIT), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, wait_for(-1, &status, WEXITED), (long)-EINVAL);

    // Nothing to report yet: waitid answers 0 and clears the record.
    struct exit_plan plan;
    long pid = start_child(&plan, 0);
    memset(&info, 0x5a, sizeof(info));
    KTEST_EXPECT_EQ(t, SyS_waitid(P_PID, (int)pid, (struct siginfo __user *)&info, WEXITED | WNOHANG, nullptr),
                    0L);
    KTEST_EXPECT_EQ(t, info.si_signo, 0);
    KTEST_EXPECT_EQ(t, info.si_code, 0);
    KTEST_EXPECT_EQ(t, info.si_pid, 0);
    KTEST_EXPECT_EQ(t, info.si_status, 0);
    complete(&plan.go);
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, 0), pid);
}

void wnowait_reports_twice_then_a_wait_reaps(struct ktest *t)
{
    struct exit_plan plan;
    long pid = start_child(&plan, 42);
    complete(&plan.go);
    child_info info;
    for (int i = 0; i < 2; i++) {
        memset(&info, 0, sizeof(info));
        KTEST_EXPECT_EQ(t, SyS_waitid(P_PID, (int)pid, (struct siginfo __user *)&info, WEXITED | WNOWAIT, nullptr),
                        0L);
        KTEST_EXPECT_EQ(t, info.si_signo, (int)SIGCHLD);
        KTEST_EXPECT_EQ(t, info.si_code, CLD_EXITED_CODE);
        KTEST_EXPECT_EQ(t, info.si_pid, (int)pid);
        KTEST_EXPECT_EQ(t, info.si_status, 42);
        KTEST_EXPECT_TRUE(t, find_task_by_vpid((int)pid) != nullptr);
    }
    struct rusage ru;
    memset(&ru, 0xff, sizeof(ru));
    KTEST_EXPECT_EQ(t, SyS_waitid(P_ALL, 0, (struct siginfo __user *)&info, WEXITED, (struct rusage __user *)&ru),
                    0L);
    KTEST_EXPECT_EQ(t, info.si_pid, (int)pid);
    KTEST_EXPECT_TRUE(t, ru.ru_utime.tv_sec >= 0 && ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000);
    KTEST_EXPECT_EQ(t, ru.ru_nswap, 0);
    KTEST_EXPECT_TRUE(t, find_task_by_vpid((int)pid) == nullptr);
}

// A middle task starts a grandchild and exits; the grandchild's new parent
// is then a subreaper above it, or process 1.
struct family {
    struct completion middle_may_exit;
    struct completion grandchild_go;
    struct exit_plan grandchild;
    long grandchild_pid;
    bool middle_is_subreaper;
    bool top_is_subreaper;
    struct completion top_done;
    struct task_struct *top;
    struct task_struct *new_parent;
    int top_wait_status;
    long top_wait_pid;
};

int middle_of_family(void *data)
{
    struct family *f = (struct family *)data;
    f->grandchild_pid = start_child(&f->grandchild, 9);
    wait_for_completion(&f->middle_may_exit);
    do_exit(0);
}

// With a subreaper, the top sets itself up as one, starts the middle and
// reaps the grandchild it inherits.
int top_of_family(void *data)
{
    struct family *f = (struct family *)data;
    f->top = current;
    current->signal->is_child_subreaper = f->top_is_subreaper;
    long middle = kernel_thread(middle_of_family, f, SIGCHLD);
    for (int tries = 0; !f->grandchild.task && tries < 1000; tries++)
        yield();
    complete(&f->middle_may_exit);
    int status;
    (void)SyS_wait4((int)middle, (int __user *)&status, 0, nullptr);
    // The orphan's parent as it stands once the middle is gone.
    f->new_parent = f->grandchild.task ? f->grandchild.task->real_parent : nullptr;
    if (f->top_is_subreaper) {
        complete(&f->grandchild.go);
        f->top_wait_pid = SyS_wait4((int)f->grandchild_pid, (int __user *)&f->top_wait_status, 0, nullptr);
    }
    complete(&f->top_done);
    do_exit(0);
}

void orphans_go_to_a_subreaper_or_to_process_one(struct ktest *t)
{
    static const bool with_subreaper[] = {true, false};
    for (bool subreaper : with_subreaper) {
        struct family f;
        memset(&f, 0, sizeof(f));
        init_completion(&f.middle_may_exit);
        init_completion(&f.top_done);
        f.top_is_subreaper = subreaper;
        long top = kernel_thread(top_of_family, &f, SIGCHLD);
        KTEST_ASSERT_TRUE(t, top > 0);
        wait_for_completion(&f.top_done);
        if (subreaper) {
            KTEST_EXPECT_TRUE(t, f.new_parent == f.top);
            KTEST_EXPECT_EQ(t, f.top_wait_pid, f.grandchild_pid);
            KTEST_EXPECT_EQ(t, f.top_wait_status, 0x900);
        } else {
            // Process 1 runs this suite: the orphan is now our own child.
            KTEST_EXPECT_TRUE(t, f.new_parent == current);
            complete(&f.grandchild.go);
            int status = 0;
            KTEST_EXPECT_EQ(t, wait_for((int)f.grandchild_pid, &status, 0), f.grandchild_pid);
            KTEST_EXPECT_EQ(t, status, 0x900);
        }
        int status;
        KTEST_EXPECT_EQ(t, wait_for((int)top, &status, 0), top);
    }
    // A child of process 1 has no other parent to name.
    KTEST_EXPECT_EQ(t, sys_getppid(), 0L);
}

// A leader that exits while its threads run stays unreported until the
// last thread is gone; the threads themselves are never waited for.
struct group_plan {
    struct completion threads_go;
    struct completion leader_go;
    int threads_started;
    int threads_done;
    struct task_struct *leader;
};

int group_thread(void *data)
{
    struct group_plan *g = (struct group_plan *)data;
    __atomic_add_fetch(&g->threads_started, 1, __ATOMIC_SEQ_CST);
    wait_for_completion(&g->threads_go);
    __atomic_add_fetch(&g->threads_done, 1, __ATOMIC_SEQ_CST);
    do_exit(0);
}

int group_leader_fn(void *data)
{
    struct group_plan *g = (struct group_plan *)data;
    g->leader = current;
    for (int i = 0; i < 2; i++)
        kernel_thread(group_thread, g, CLONE_THREAD | CLONE_SIGHAND);
    wait_for_completion(&g->leader_go);
    do_exit(5 << 8);
}

void a_leader_is_reported_after_its_last_thread(struct ktest *t)
{
    struct group_plan g;
    memset(&g, 0, sizeof(g));
    init_completion(&g.threads_go);
    init_completion(&g.leader_go);
    long pid = kernel_thread(group_leader_fn, &g, SIGCHLD);
    // Sleep rather than yield: a yield hands over the CPU only when the
    // new tasks' virtual runtimes happen to be close to ours.
    for (int tries = 0; __atomic_load_n(&g.threads_started, __ATOMIC_SEQ_CST) < 2 && tries < 1000; tries++)
        msleep(1);
    KTEST_ASSERT_EQ(t, __atomic_load_n(&g.threads_started, __ATOMIC_SEQ_CST), 2);
    KTEST_EXPECT_EQ(t, g.leader->signal->nr_threads, 3);

    complete(&g.leader_go);
    for (int tries = 0; READ_ONCE(g.leader->exit_state) != EXIT_STATE_ZOMBIE && tries < 1000; tries++)
        msleep(1);
    int status = -1;
    // The leader is a zombie, but its threads still run.
    KTEST_EXPECT_EQ(t, g.leader->exit_state, (int)EXIT_STATE_ZOMBIE);
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, WNOHANG), 0L);

    complete_all(&g.threads_go);
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, 0), pid);
    KTEST_EXPECT_EQ(t, status, 0x500);
    KTEST_EXPECT_EQ(t, __atomic_load_n(&g.threads_done, __ATOMIC_SEQ_CST), 2);
}

void usage_of_children_and_bad_who(struct ktest *t)
{
    struct rusage ru;
    static const int bad[] = {-2, 2, 100};
    for (int who : bad)
        KTEST_EXPECT_EQ(t, SyS_getrusage(who, (struct rusage __user *)&ru), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_getrusage(-1, (struct rusage __user *)&ru), 0L);
    // Every reaped child's switches were added to ours.
    unsigned long before = current->signal->cnvcsw;
    struct exit_plan plan;
    long pid = start_child(&plan, 0);
    let_others_run();
    complete(&plan.go);
    int status;
    KTEST_EXPECT_EQ(t, wait_for((int)pid, &status, 0), pid);
    KTEST_EXPECT_TRUE(t, current->signal->cnvcsw > before);
    KTEST_EXPECT_EQ(t, SyS_getrusage(-1, (struct rusage __user *)&ru), 0L);
    KTEST_EXPECT_EQ(t, (unsigned long)ru.ru_nvcsw, current->signal->cnvcsw);
}

} // namespace

static const struct ktest_case proc_cases[] = {
    KTEST_CASE(fork_then_wait_returns_the_childs_status),
    KTEST_CASE(wait_option_and_id_validation),
    KTEST_CASE(wnowait_reports_twice_then_a_wait_reaps),
    KTEST_CASE(orphans_go_to_a_subreaper_or_to_process_one),
    KTEST_CASE(a_leader_is_reported_after_its_last_thread),
    KTEST_CASE(usage_of_children_and_bad_who),
    {},
};

KTEST_SUITE(proc_life, proc_cases);
