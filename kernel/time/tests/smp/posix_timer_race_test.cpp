// Deleting a POSIX timer while its expiry runs on the other CPU: the
// timer's own lock does not cover the first steps of the expiry, so the
// delete must see the callback running, let go and try again, and free the
// timer only once the expiry has delivered its signal.  The timer is armed
// from CPU 1 (so that it expires there) and deleted from CPU 0.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/posix-timers.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/timekeeping.h>
#include <asm/barrier.h>

extern "C" {
long SyS_timer_create(int which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
long SyS_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting, struct itimerspec *old_setting);
long SyS_timer_delete(int timer_id);
long sys_timer_getoverrun(int timer_id);
long SyS_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
long SyS_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize);
}

namespace {

bool both_online(struct ktest *t)
{
    if (!cpu_online(1) && cpu_present(1) && cpu_up(1))
        ktest_log_str(t, "cpu_up(1) failed");
    if (num_online_cpus() == 2)
        return true;
    ktest_skip(t, "CPU 1 is not online");
    return false;
}

struct child_case {
    struct ktest *t;
    void (*body)(struct ktest *t);
};

int child_main(void *data)
{
    struct child_case *c = (struct child_case *)data;
    c->body(c->t);
    do_exit(0);
}

// Runs body in a new process (its own timers and signal queue) and reaps it.
int in_child(struct ktest *t, void (*body)(struct ktest *t))
{
    struct child_case c = {t, body};
    long pid = kernel_thread(child_main, &c, SIGCHLD);
    if (pid <= 0) {
        KTEST_EXPECT_GT(t, pid, 0L);
        return -1;
    }
    int status = -1;
    KTEST_EXPECT_EQ(t, SyS_wait4((int)pid, &status, 0, nullptr), pid);
    return status;
}

// The next SIGUSR1 within ms milliseconds, or 0.
int take_usr1(unsigned int ms, siginfo_t *info)
{
    sigset_t set = {};
    sigaddset(&set, SIGUSR1);
    struct timespec ts = {(s32)(ms / 1000), (s32)((ms % 1000) * NSEC_PER_MSEC)};
    long r = SyS_rt_sigtimedwait(&set, info, &ts, sizeof(set));
    return r > 0 ? (int)r : 0;
}

struct k_itimer *find_timer(int id)
{
    struct k_itimer *timr;
    list_for_each_entry(timr, &current->signal->posix_timers, list) {
        if (timr->it_id == id)
            return timr;
    }
    return nullptr;
}

// A one-shot SIGUSR1 timer due in ms milliseconds, armed on CPU 1; back
// on CPU 0 well before it is due.
int arm_on_cpu1(struct ktest *t, int id, int ms)
{
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(1)), 0);
    KTEST_EXPECT_EQ(t, raw_smp_processor_id(), 1u);
    struct itimerspec s = {{0, 0}, {0, ms * (s32)NSEC_PER_MSEC}};
    long r = SyS_timer_settime(id, 0, &s, nullptr);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    KTEST_EXPECT_EQ(t, raw_smp_processor_id(), 0u);
    return (int)r;
}

// Spins until the timer's callback has started on the other CPU; false
// after a second without it.
bool wait_for_callback(struct k_itimer *timr)
{
    struct hrtimer *timer = &timr->it.real.timer;
    ktime_t give_up = ktime_get() + NSEC_PER_SEC;
    while (READ_ONCE(READ_ONCE(timer->base)->cpu_base->running) != timer) {
        if (ktime_get() > give_up)
            return false;
        barrier();
    }
    return true;
}

int new_usr1_timer(struct ktest *t)
{
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    int id = -1;
    KTEST_EXPECT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, &ev, &id), 0L);
    return id;
}

void block_usr1()
{
    sigset_t set = {};
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void delete_meets_the_running_expiry(struct ktest *t)
{
    if (!both_online(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        block_usr1();
        int id = new_usr1_timer(t);
        KTEST_ASSERT_GE(t, id, 0);
        struct k_itimer *timr = find_timer(id);
        KTEST_ASSERT_TRUE(t, timr != nullptr);
        KTEST_ASSERT_EQ(t, arm_on_cpu1(t, id, 5), 0);

        // Holding the timer's lock as the delete does: the expiry starts on
        // CPU 1 and waits for the lock, and the delete step must give way.
        unsigned long flags;
        spin_lock_irqsave(&timr->it_lock, flags);
        bool running = wait_for_callback(timr);
        int del = running ? common_timer_del(timr) : -1;
        spin_unlock_irqrestore(&timr->it_lock, flags);
        KTEST_ASSERT_TRUE(t, running);
        KTEST_EXPECT_EQ(t, del, TIMER_RETRY);

        // The call itself waits the expiry out; its signal arrives once
        // and the id is gone.
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
        siginfo_t info = {};
        KTEST_EXPECT_EQ(t, take_usr1(100, &info), SIGUSR1);
        KTEST_EXPECT_EQ(t, info.si_code, (int)(short)SI_TIMER);
        KTEST_EXPECT_EQ(t, info.si_tid, id);
        KTEST_EXPECT_EQ(t, take_usr1(5, &info), 0);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, sys_timer_getoverrun(id), (long)-EINVAL);
        KTEST_EXPECT_TRUE(t, list_empty(&current->signal->posix_timers));
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void delete_at_every_point_of_the_expiry_end(struct ktest *t)
{
    if (!both_online(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        block_usr1();
        int pending_before = atomic_read(&current->real_cred->user->sigpending);
        // Each pass holds the expiry at the timer's lock, lets it go and
        // deletes a little later, so that the call meets the end of the
        // expiry at a different point of it: still running after the lock
        // (the call retries) or done.  Every pass sees exactly one signal.
        for (int delay = 0; delay < 64; delay += 4) {
            int id = new_usr1_timer(t);
            KTEST_ASSERT_GE(t, id, 0);
            struct k_itimer *timr = find_timer(id);
            KTEST_ASSERT_TRUE(t, timr != nullptr);
            KTEST_ASSERT_EQ(t, arm_on_cpu1(t, id, 3), 0);
            unsigned long flags;
            spin_lock_irqsave(&timr->it_lock, flags);
            bool running = wait_for_callback(timr);
            spin_unlock_irqrestore(&timr->it_lock, flags);
            KTEST_ASSERT_TRUE(t, running);
            for (int i = 0; i < delay; i++)
                barrier();
            KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
            siginfo_t info = {};
            KTEST_EXPECT_EQ(t, take_usr1(100, &info), SIGUSR1);
            KTEST_EXPECT_EQ(t, info.si_tid, id);
            KTEST_EXPECT_EQ(t, take_usr1(0, &info), 0);
        }
        KTEST_EXPECT_TRUE(t, list_empty(&current->signal->posix_timers));
        KTEST_EXPECT_EQ(t, atomic_read(&current->real_cred->user->sigpending), pending_before);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

const struct ktest_case posix_timer_race_cases[] = {
    KTEST_CASE(delete_meets_the_running_expiry),
    KTEST_CASE(delete_at_every_point_of_the_expiry_end),
    {},
};

} // namespace

KTEST_SUITE(posix_timer_race, posix_timer_race_cases);
