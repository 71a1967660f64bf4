// Ids, limits, priorities, groups and sessions of live tasks, run by
// process 1 in the booted kernel.  Each case puts back the credentials and
// limits it changed.
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/pid.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/string.h>

extern "C" {
long SyS_setuid(uid_t uid);
long SyS_setreuid(uid_t ruid, uid_t euid);
long SyS_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long SyS_setfsuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_getuid(void);
long sys_geteuid(void);
long SyS_setrlimit(unsigned int resource, struct rlimit32 __user *rlim);
long sys_getrlimit(unsigned int resource, struct rlimit32 __user *rlim);
long sys_prlimit64(int pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
                   struct rlimit64 __user *old_rlim);
long SyS_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long SyS_setpgid(int pid, int pgid);
long SyS_getpgid(int pid);
long sys_getsid(int pid);
long sys_setsid(void);
long SyS_personality(unsigned int personality);
long SyS_times(struct tms __user *tbuf);
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);
}

namespace {

// The caller's credentials as they were, to commit again at the end.
struct saved_creds {
    struct cred *root;
    saved_creds() : root(prepare_creds()) {}
    ~saved_creds() { commit_creds(root); }
};

void drop_effective(int cap)
{
    struct cred *nw = prepare_creds();
    cap_lower(&nw->cap_effective, cap);
    commit_creds(nw);
}

void setuid_family_transitions(struct ktest *t)
{
    saved_creds saved;
    KTEST_ASSERT_TRUE(t, saved.root != nullptr);
    KTEST_EXPECT_EQ(t, SyS_setuid(0xffffffffu), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_setgid(0xffffffffu), (long)-EINVAL);
    const struct cred *before = current_cred();
    KTEST_EXPECT_EQ(t, SyS_setresuid(~0u, ~0u, ~0u), 0L);
    KTEST_EXPECT_EQ(t, current_cred()->uid, before->uid);

    // The saved id follows the effective one only when the real id is given
    // or the effective one moves away from the real one.
    KTEST_EXPECT_EQ(t, SyS_setreuid(~0u, 0), 0L);
    KTEST_EXPECT_EQ(t, current_cred()->suid, 0u);
    KTEST_EXPECT_EQ(t, SyS_setreuid(~0u, 5), 0L);
    KTEST_EXPECT_EQ(t, current_cred()->suid, 5u);
    KTEST_EXPECT_EQ(t, current_cred()->fsuid, 5u);
    KTEST_EXPECT_EQ(t, SyS_setresuid(0, 0, 0), 0L);

    // setfsuid answers the previous id, and with -1 only asks.
    KTEST_EXPECT_EQ(t, SyS_setfsuid(77), 0L);
    KTEST_EXPECT_EQ(t, SyS_setfsuid(~0u), 77L);
    KTEST_EXPECT_EQ(t, current_cred()->fsuid, 77u);
    KTEST_EXPECT_EQ(t, SyS_setfsuid(0), 77L);

    // uid 1000 with root effective and saved ids, without capability 7.
    KTEST_EXPECT_EQ(t, SyS_setresuid(1000, 0, 0), 0L);
    drop_effective(CAP_SETUID);
    KTEST_EXPECT_EQ(t, SyS_setuid(1000), 0L);
    const struct cred *c = current_cred();
    KTEST_EXPECT_EQ(t, c->uid, 1000u);
    KTEST_EXPECT_EQ(t, c->euid, 1000u);
    KTEST_EXPECT_EQ(t, c->suid, 0u);    // an unprivileged setuid leaves it
    KTEST_EXPECT_TRUE(t, cap_isclear(c->cap_effective));
    KTEST_EXPECT_FALSE(t, cap_isclear(c->cap_permitted));
    // Giving up the last root id empties the permitted set too.
    KTEST_EXPECT_EQ(t, SyS_setresuid(~0u, ~0u, 1000), 0L);
    KTEST_EXPECT_TRUE(t, cap_isclear(current_cred()->cap_permitted));
    // And nothing brings root back now.
    KTEST_EXPECT_EQ(t, SyS_setuid(0), (long)-EPERM);
    KTEST_EXPECT_EQ(t, SyS_setresuid(0, ~0u, ~0u), (long)-EPERM);
    KTEST_EXPECT_EQ(t, sys_getuid(), 1000L);
    KTEST_EXPECT_EQ(t, sys_geteuid(), 1000L);
}

void a_user_at_its_process_limit_is_marked(struct ktest *t)
{
    saved_creds saved;
    unsigned long old_cur = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
    // Becoming user 1000 succeeds, but marks the task for exec to refuse.
    KTEST_EXPECT_EQ(t, SyS_setresuid(1000, 1000, 0), 0L);
    KTEST_EXPECT_TRUE(t, (current->flags & PF_NPROC_EXCEEDED) != 0);
    KTEST_EXPECT_EQ(t, atomic_read(&current_cred()->user->processes), 1);
    // The root user's record never sets the mark.
    KTEST_EXPECT_EQ(t, SyS_setresuid(0, 0, 0), 0L);
    KTEST_EXPECT_TRUE(t, (current->flags & PF_NPROC_EXCEEDED) == 0);
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = old_cur;
}

// What the first process starts with, inherited by every other.
void initial_limits(struct ktest *t)
{
    static const struct {
        unsigned int resource;
        unsigned long cur, max;
    } rows[] = {
        {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},   {RLIMIT_STACK, 8u << 20, RLIM_INFINITY},
        {RLIMIT_CORE, 0, RLIM_INFINITY},              {RLIMIT_NOFILE, 1024, 4096},
        {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},    {RLIMIT_RSS, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_MEMLOCK, 65536, 65536},               {RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_MSGQUEUE, 819200, 819200},            {RLIMIT_NICE, 0, 0},
        {RLIMIT_RTPRIO, 0, 0},                        {RLIMIT_RTTIME, RLIM_INFINITY, RLIM_INFINITY},
    };
    for (const auto &r : rows) {
        struct rlimit32 l;
        KTEST_EXPECT_EQ(t, sys_getrlimit(r.resource, (struct rlimit32 __user *)&l), 0L);
        KTEST_EXPECT_EQ(t, (unsigned long)l.rlim_cur, r.cur);
        KTEST_EXPECT_EQ(t, (unsigned long)l.rlim_max, r.max);
    }
    // The process and pending-signal limits come from the thread limit.
    KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_NPROC].rlim_cur, (unsigned long)(max_threads / 2));
    KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_SIGPENDING].rlim_max, (unsigned long)(max_threads / 2));
}

void limits_follow_their_rules(struct ktest *t)
{
    saved_creds saved;
    struct rlimit keep[RLIM_NLIMITS];
    memcpy(keep, current->signal->rlim, sizeof(keep));

    struct rlimit32 r = {0, 100};
    KTEST_EXPECT_EQ(t, SyS_setrlimit(RLIMIT_CPU, (struct rlimit32 __user *)&r), 0L);
    KTEST_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, (struct rlimit32 __user *)&r), 0L);
    KTEST_EXPECT_EQ(t, r.rlim_cur, 1u);   // a CPU limit of 0 is one second
    r = {200, 100};
    KTEST_EXPECT_EQ(t, SyS_setrlimit(RLIMIT_CPU, (struct rlimit32 __user *)&r), (long)-EINVAL);
    r = {10, 1048577};
    KTEST_EXPECT_EQ(t, SyS_setrlimit(RLIMIT_NOFILE, (struct rlimit32 __user *)&r), (long)-EPERM);
    KTEST_EXPECT_EQ(t, SyS_setrlimit(16, (struct rlimit32 __user *)&r), (long)-EINVAL);

    struct rlimit64 n64 = {0x100000000ull, 0x100000000ull}, o64;
    KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CORE, (const struct rlimit64 __user *)&n64,
                                     (struct rlimit64 __user *)&o64),
                    0L);
    KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CORE].rlim_cur, RLIM_INFINITY);
    KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CORE, nullptr, (struct rlimit64 __user *)&o64), 0L);
    KTEST_EXPECT_EQ(t, o64.rlim_cur, ~0ull);
    KTEST_EXPECT_EQ(t, sys_prlimit64(0x7ffffff, RLIMIT_CORE, nullptr, (struct rlimit64 __user *)&o64),
                    (long)-ESRCH);

    // Lowering a hard limit always works; raising it needs capability 24.
    drop_effective(CAP_SYS_RESOURCE);
    r = {50, 50};
    KTEST_EXPECT_EQ(t, SyS_setrlimit(RLIMIT_MSGQUEUE, (struct rlimit32 __user *)&r), 0L);
    r = {50, 51};
    KTEST_EXPECT_EQ(t, SyS_setrlimit(RLIMIT_MSGQUEUE, (struct rlimit32 __user *)&r), (long)-EPERM);
    memcpy(current->signal->rlim, keep, sizeof(keep));
}

struct sleeper {
    struct completion go;
    long setsid_result;
    long second_setsid;
    long sid_after;
};

int sleeps_until_told(void *data)
{
    struct sleeper *s = (struct sleeper *)data;
    wait_for_completion(&s->go);
    s->setsid_result = sys_setsid();
    s->second_setsid = sys_setsid();
    s->sid_after = sys_getsid(0);
    do_exit(0);
}

long start_sleeper(struct sleeper *s)
{
    init_completion(&s->go);
    return kernel_thread(sleeps_until_told, s, SIGCHLD);
}

void priorities_groups_and_sessions_of_a_child(struct ktest *t)
{
    struct sleeper a, b;
    long apid = start_sleeper(&a), bpid = start_sleeper(&b);
    KTEST_ASSERT_TRUE(t, apid > 0 && bpid > 0);
    int p = (int)apid;
    // Both asleep on their completions before anything is changed.
    for (int i = 0; i < 8; i++)
        yield();

    KTEST_EXPECT_EQ(t, SyS_setpriority(PRIO_PROCESS, p, -100), 0L);
    KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, p), 40L);
    KTEST_EXPECT_EQ(t, SyS_setpriority(PRIO_PROCESS, p, 100), 0L);
    KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, p), 1L);
    KTEST_EXPECT_EQ(t, SyS_setpriority(PRIO_PROCESS, p, 0), 0L);
    KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, p), 20L);
    KTEST_EXPECT_EQ(t, SyS_setpriority(3, p, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0x7ffffff), (long)-ESRCH);

    // A gets a group of its own; a child that has executed a program can
    // no longer be moved.
    KTEST_EXPECT_EQ(t, SyS_setpgid(p, 0), 0L);
    KTEST_EXPECT_EQ(t, SyS_getpgid(p), apid);
    KTEST_EXPECT_EQ(t, SyS_setpgid(p, -1), (long)-EINVAL);
    struct task_struct *child = find_task_by_vpid(p);
    KTEST_ASSERT_TRUE(t, child != nullptr);
    child->flags &= ~PF_FORKNOEXEC;
    KTEST_EXPECT_EQ(t, SyS_setpgid(p, p), (long)-EACCES);
    child->flags |= PF_FORKNOEXEC;
    // Not our child and not us: no such process for this caller.
    KTEST_EXPECT_EQ(t, SyS_setpgid(2, 2), (long)-ESRCH);
    KTEST_EXPECT_EQ(t, SyS_getpgid(0x7ffffff), (long)-ESRCH);
    KTEST_EXPECT_EQ(t, sys_getsid(0x7ffffff), (long)-ESRCH);

    // A group leader may not start a session; B, in our group, may, once.
    complete(&a.go);
    complete(&b.go);
    int status;
    KTEST_EXPECT_EQ(t, SyS_wait4((int)apid, (int __user *)&status, 0, nullptr), apid);
    KTEST_EXPECT_EQ(t, SyS_wait4((int)bpid, (int __user *)&status, 0, nullptr), bpid);
    KTEST_EXPECT_EQ(t, a.setsid_result, (long)-EPERM);
    KTEST_EXPECT_EQ(t, b.setsid_result, bpid);
    KTEST_EXPECT_EQ(t, b.second_setsid, (long)-EPERM);
    KTEST_EXPECT_EQ(t, b.sid_after, bpid);
}

void personality_times_and_capability_versions(struct ktest *t)
{
    unsigned int was = current->personality;
    KTEST_EXPECT_EQ(t, SyS_personality(0x20000), (long)was);
    KTEST_EXPECT_EQ(t, SyS_personality(0xffffffffu), 0x20000L);
    KTEST_EXPECT_EQ(t, SyS_personality(was), 0x20000L);

    struct tms tm;
    memset(&tm, 0xff, sizeof(tm));
    long ticks = SyS_times((struct tms __user *)&tm);
    KTEST_EXPECT_TRUE(t, ticks == SyS_times(nullptr) || ticks + 1 == SyS_times(nullptr));
    KTEST_EXPECT_TRUE(t, tm.tms_utime >= 0 && tm.tms_stime >= 0 && tm.tms_cutime >= 0 && tm.tms_cstime >= 0);

    // Version 1 carries capabilities 0 to 31 only, so a capset with it
    // clears 32 to 37.
    saved_creds saved;
    struct __user_cap_header_struct hdr = {_KARVO_CAPABILITY_VERSION_1, 0};
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof(data));
    KTEST_EXPECT_EQ(t, SyS_capget(&hdr, data), 0L);
    KTEST_EXPECT_EQ(t, data[0].effective, 0xffffffffu);
    KTEST_EXPECT_EQ(t, data[1].effective, 0u);   // never written
    KTEST_EXPECT_EQ(t, sys_capset(&hdr, data), 0L);
    KTEST_EXPECT_EQ(t, current_cred()->cap_effective.cap[1], 0u);
    KTEST_EXPECT_EQ(t, current_cred()->cap_permitted.cap[1], 0u);
    // Another task's sets never change, even for the fully privileged.
    hdr = {_KARVO_CAPABILITY_VERSION_3, 2};
    KTEST_EXPECT_EQ(t, sys_capset(&hdr, data), (long)-EPERM);
    // An unknown version learns the current one.
    hdr = {0x12345678u, 0};
    KTEST_EXPECT_EQ(t, SyS_capget(&hdr, nullptr), 0L);
    KTEST_EXPECT_EQ(t, hdr.version, _KARVO_CAPABILITY_VERSION_3);
}

} // namespace

static const struct ktest_case ids_live_cases[] = {
    KTEST_CASE(setuid_family_transitions),
    KTEST_CASE(a_user_at_its_process_limit_is_marked),
    KTEST_CASE(initial_limits),
    KTEST_CASE(limits_follow_their_rules),
    KTEST_CASE(priorities_groups_and_sessions_of_a_child),
    KTEST_CASE(personality_times_and_capability_versions),
    {},
};

KTEST_SUITE(ids_live, ids_live_cases);
