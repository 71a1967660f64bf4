// select, pselect6, poll and ppoll over pipes: readiness, registration and
// wake-ups, time-outs and what is written back, restarts and signal masks,
// and the slack given to a sleep.
#include <karvo/delay.h>
#include <karvo/kthread.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/poll.h>
#include <karvo/restart_block.h>
#include <karvo/signal.h>
#include <karvo/timekeeping.h>
#include <asm/thread_info.h>
#include <karvo/resource.h>
#include "files_fixture.h"

using namespace files_fixture;

struct pollfd {
    int fd;
    short events;
    short revents;
};

extern "C" {
long sys_pipe2(int __user *fildes, int flags);
long SyS_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timeval __user *tvp);
long SyS_pselect6(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec __user *tsp,
                  void __user *sig);
long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs);
long SyS_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
               const sigset_t __user *sigmask, size_t sigsetsize);
long do_restart_poll(struct restart_block *restart_block);
}

namespace {

struct file *file_of(long fd) { return files_fdtable(current->files)->fd[fd]; }

unsigned long bit(int fd) { return 1UL << fd; }

void poll_masks_of_pipe_ends(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    struct pollfd fds[4] = { { p[0], POLLIN, 0x7777 }, { p[1], POLLOUT, 0 }, { -1, POLLIN, 0x55 }, { 60, POLLIN, 0 } };
    // Nothing to read; room to write; a negative descriptor is skipped; a
    // closed one is reported and counted.
    KTEST_EXPECT_EQ(t, sys_poll(fds, 4, 0), 2L);
    KTEST_EXPECT_EQ(t, fds[0].revents, 0);
    KTEST_EXPECT_EQ(t, fds[1].revents, POLLOUT);
    KTEST_EXPECT_EQ(t, fds[2].revents, 0);
    KTEST_EXPECT_EQ(t, fds[3].revents, POLLNVAL);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)p[1], "hi", 2), 2L);
    KTEST_EXPECT_EQ(t, sys_poll(fds, 2, 0), 2L);
    KTEST_EXPECT_EQ(t, fds[0].revents, POLLIN);
    // Error and hang-up come whether asked for or not.
    SyS_close((unsigned)p[1]);
    flush_delayed_fput();
    fds[0].events = POLLPRI;
    KTEST_EXPECT_EQ(t, sys_poll(fds, 1, 0), 1L);
    KTEST_EXPECT_EQ(t, fds[0].revents, POLLHUP);
    int q[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(q, 0), 0L);
    SyS_close((unsigned)q[0]);
    flush_delayed_fput();
    struct pollfd w = { q[1], 0, 0 };
    KTEST_EXPECT_EQ(t, sys_poll(&w, 1, 0), 1L);
    KTEST_EXPECT_EQ(t, w.revents, POLLERR);
    // More records than the open-file limit.
    struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 3;
    KTEST_EXPECT_EQ(t, sys_poll(fds, 4, 0), (long)-EINVAL);
    current->signal->rlim[RLIMIT_NOFILE] = saved;
}

// 40 records: one on the stack, the rest in an allocated chunk; every
// returned event comes back to its own record.
void many_records_keep_their_order(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    static struct pollfd fds[40];
    for (int i = 0; i < 40; i++)
        fds[i] = { p[i % 2], (short)(i % 2 ? POLLOUT : POLLIN), 0 };
    KTEST_EXPECT_EQ(t, sys_poll(fds, 40, 0), 20L);
    for (int i = 0; i < 40; i++)
        KTEST_EXPECT_EQ(t, fds[i].revents, (short)(i % 2 ? POLLOUT : 0));
}

void select_sets(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    KTEST_ASSERT_EQ(t, SyS_mknod("fifo", S_IFIFO | 0666, 0), 0L);
    long rw = SyS_open("fifo", O_RDWR, 0);
    KTEST_ASSERT_GE(t, rw, 0L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)rw, "x", 1), 1L);
    unsigned long in = bit(p[0]) | bit((int)rw), out = bit(p[1]) | bit((int)rw), ex = 0;
    struct timeval zero = { 0, 0 };
    // The read end is not ready; the FIFO counts twice.
    KTEST_EXPECT_EQ(t, SyS_select(32, &in, &out, &ex, &zero), 3L);
    KTEST_EXPECT_EQ(t, in, bit((int)rw));
    KTEST_EXPECT_EQ(t, out, bit(p[1]) | bit((int)rw));
    KTEST_EXPECT_EQ(t, SyS_select(-1, nullptr, nullptr, nullptr, &zero), (long)-EINVAL);
    in = bit(20);
    KTEST_EXPECT_EQ(t, SyS_select(32, &in, nullptr, nullptr, &zero), (long)-EBADF);
    // Beyond the table's size n is clipped.
    in = bit((int)rw);
    KTEST_EXPECT_EQ(t, SyS_select(100000, &in, nullptr, nullptr, &zero), 1L);
    struct timeval bad = { 0, -1 };
    KTEST_EXPECT_EQ(t, SyS_select(32, nullptr, nullptr, nullptr, &bad), (long)-EINVAL);
}

// A zero time-out registers nothing and writes nothing back; a real one
// sleeps its time and leaves {0, 0}.
void time_outs(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)file_of(p[0])->private_data;
    unsigned long in = bit(p[0]);
    struct timeval zero = { 0, 0 };
    KTEST_EXPECT_EQ(t, SyS_select(32, &in, nullptr, nullptr, &zero), 0L);
    KTEST_EXPECT_TRUE(t, list_empty(&pipe->wait.waiters));
    struct timespec ts = { 0, 0 };
    struct pollfd fd = { p[0], POLLIN, 0 };
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, nullptr, 0), 0L);
    // Microseconds past a second carry into the seconds.
    struct timeval tv = { 0, 1030000 };
    in = bit(p[0]);
    struct timespec64 before, after;
    ktime_get_ts64(&before);
    KTEST_EXPECT_EQ(t, SyS_select(32, &in, nullptr, nullptr, &tv), 0L);
    ktime_get_ts64(&after);
    s64 slept = (after.tv_sec - before.tv_sec) * NSEC_PER_SEC + (after.tv_nsec - before.tv_nsec);
    KTEST_EXPECT_GE(t, slept, 1030000000LL);
    KTEST_EXPECT_EQ(t, tv.tv_sec, 0);
    KTEST_EXPECT_EQ(t, tv.tv_usec, 0);
    KTEST_EXPECT_EQ(t, in, 0ul);
    // Registrations are gone once the call returned.
    KTEST_EXPECT_TRUE(t, list_empty(&pipe->wait.waiters));
    // The sticky personality keeps the caller's value.
    unsigned int saved = current->personality;
    current->personality |= 0x4000000;
    ts = { 0, 20000000 };
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, nullptr, 0), 0L);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 20000000);
    current->personality = saved;
}

struct writer_ctx {
    struct file *w;
};

int delayed_write(void *data)
{
    msleep(30);
    loff_t pos = 0;
    __kernel_write(((writer_ctx *)data)->w, "!", 1, &pos);
    return 0;
}

// A sleeping poll wakes for data and reports what remains of its time.
void wake_up_by_data(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    writer_ctx c = { file_of(p[1]) };
    struct task_struct *k = kthread_run(delayed_write, &c, "poll-writer");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    struct pollfd fd = { p[0], POLLIN, 0 };
    struct timespec ts = { 10, 0 };
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, nullptr, 0), 1L);
    KTEST_EXPECT_EQ(t, fd.revents, POLLIN);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 9);
    KTEST_EXPECT_GT(t, ts.tv_nsec, 0);
}

// With a signal pending: poll arms its restart with the first attempt's
// end; ppoll and pselect6 ask for the old mask after the handler.
void signals_restart_and_masks(struct ktest *t)
{
    int p[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(p, 0), 0L);
    struct pollfd fd = { p[0], POLLIN, 0 };
    set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
    struct timespec64 now;
    ktime_get_ts64(&now);
    KTEST_EXPECT_EQ(t, sys_poll(&fd, 1, 5000), (long)-ERESTART_RESTARTBLOCK);
    struct restart_block *rb = &current->restart_block;
    KTEST_EXPECT_TRUE(t, rb->fn == do_restart_poll);
    s64 end = (s64)rb->generic.arg2;
    KTEST_EXPECT_GE(t, end, now.tv_sec + 5);
    KTEST_EXPECT_LE(t, end, now.tv_sec + 6);
    // The restart keeps that end and re-arms itself.
    unsigned long arg2 = rb->generic.arg2, arg3 = rb->generic.arg3;
    KTEST_EXPECT_EQ(t, do_restart_poll(rb), (long)-ERESTART_RESTARTBLOCK);
    KTEST_EXPECT_EQ(t, rb->generic.arg2, arg2);
    KTEST_EXPECT_EQ(t, rb->generic.arg3, arg3);

    clear_bit(TIF_SIGPENDING, &current_thread_info()->flags);

    // A signal the caller blocks, which the temporary mask lets through.
    sigset_t saved = current->blocked, temp = {};
    sigaddset(&current->blocked, SIGUSR2);
    sigaddset(&temp, SIGUSR1);
    sigaddset(&temp, SIGKILL);
    sigset_t with_usr2 = current->blocked;
    struct timespec ts = { 1, 0 };
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, &temp, 8), (long)-EINVAL);
    send_sig(SIGUSR2, current, 0);
    KTEST_EXPECT_FALSE(t, signal_pending(current));
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, &temp, sizeof(sigset_t)), (long)-ERESTARTNOHAND);
    KTEST_EXPECT_TRUE(t, test_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags));
    KTEST_EXPECT_TRUE(t, sigequalsets(&current->saved_sigmask, &with_usr2));
    // The temporary mask, without what cannot be blocked, is in force.
    KTEST_EXPECT_TRUE(t, sigismember(&current->blocked, SIGUSR1));
    KTEST_EXPECT_FALSE(t, sigismember(&current->blocked, SIGKILL));
    KTEST_EXPECT_FALSE(t, sigismember(&current->blocked, SIGUSR2));
    clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
    current->blocked = with_usr2;
    recalc_sigpending();

    struct {
        sigset_t *set;
        size_t size;
    } six = { &temp, sizeof(sigset_t) };
    unsigned long in = bit(p[0]);
    struct timespec limit = { 1, 0 };
    KTEST_EXPECT_EQ(t, SyS_pselect6(32, &in, nullptr, nullptr, &limit, &six), (long)-ERESTARTNOHAND);
    KTEST_EXPECT_TRUE(t, test_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags));
    KTEST_EXPECT_TRUE(t, sigequalsets(&current->saved_sigmask, &with_usr2));
    clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
    flush_signals(current);
    current->blocked = saved;
    recalc_sigpending();

    // Nothing interrupted: the mask comes back at once.
    ts = { 0, 0 };
    KTEST_EXPECT_EQ(t, SyS_ppoll(&fd, 1, &ts, &temp, sizeof(sigset_t)), 0L);
    KTEST_EXPECT_TRUE(t, sigequalsets(&current->blocked, &saved));
    six.size = 12;
    KTEST_EXPECT_EQ(t, SyS_pselect6(32, &in, nullptr, nullptr, nullptr, &six), (long)-EINVAL);
    KTEST_EXPECT_TRUE(t, sigequalsets(&current->blocked, &saved));
}

void slack_rules(struct ktest *t)
{
    int saved_prio = current->prio, saved_static = current->static_prio;
    u64 saved_slack = current->timer_slack_ns;
    current->timer_slack_ns = 50000;
    static const struct {
        int prio, static_prio;
        s64 seconds_left;
        u64 slack;
    } rows[] = {
        { 50, 120, 10, 0 },              // real time: none at all
        { 120, 120, 10, 10000000 },      // 0.1 % of 10 s
        { 125, 125, 10, 50000000 },      // 0.5 % with a positive nice value
        { 120, 120, 200, 100000000 },    // at most 100 ms
        { 120, 120, 0, 50000 },          // never below the task's own slack
    };
    for (const auto &r : rows) {
        current->prio = r.prio;
        current->static_prio = r.static_prio;
        struct timespec64 end;
        ktime_get_ts64(&end);
        end.tv_sec += r.seconds_left;
        u64 got = select_estimate_accuracy(&end);
        // The clock moves between the two reads: allow a little less.
        KTEST_EXPECT_LE(t, got, r.slack);
        KTEST_EXPECT_GE(t, got + 1000, r.slack);
    }
    current->prio = saved_prio;
    current->static_prio = saved_static;
    current->timer_slack_ns = saved_slack;
}

// Twenty quiet pipes: eighteen registrations inline, two on an entry page;
// each holds its file until the call ends, and none is left behind.
void registrations_beyond_the_inline_entries(struct ktest *t)
{
    static int p[20][2];
    static struct pollfd fds[20];
    for (int i = 0; i < 20; i++) {
        KTEST_ASSERT_EQ(t, sys_pipe2(p[i], 0), 0L);
        fds[i] = { p[i][0], POLLIN, 0 };
    }
    long before = atomic_long_read(&file_of(p[19][0])->f_count);
    KTEST_EXPECT_EQ(t, sys_poll(fds, 20, 20), 0L);
    for (int i = 0; i < 20; i++) {
        struct pipe_inode_info *pipe = (struct pipe_inode_info *)file_of(p[i][0])->private_data;
        KTEST_EXPECT_TRUE(t, list_empty(&pipe->wait.waiters));
    }
    KTEST_EXPECT_EQ(t, atomic_long_read(&file_of(p[19][0])->f_count), before);
    // With the last one ready the first pass finds it, past the inline entries.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)p[19][1], "r", 1), 1L);
    KTEST_EXPECT_EQ(t, sys_poll(fds, 20, 20), 1L);
    KTEST_EXPECT_EQ(t, fds[19].revents, POLLIN);
}

const struct ktest_case select_cases[] = {
    KTEST_CASE(registrations_beyond_the_inline_entries),
    KTEST_CASE(poll_masks_of_pipe_ends),
    KTEST_CASE(many_records_keep_their_order),
    KTEST_CASE(select_sets),
    KTEST_CASE(time_outs),
    KTEST_CASE(wake_up_by_data),
    KTEST_CASE(signals_restart_and_masks),
    KTEST_CASE(slack_rules),
    {},
};

} // namespace

KTEST_SUITE_FULL(select_poll, select_cases, fixture_init, fixture_exit);
