// The boot thread: its task record, its thread group and its 8 KiB kernel
// stack, with the per-CPU kernel stack pointers.  The boot thread later
// becomes CPU 0's idle task.
#include <karvo/compiler.h>
#include <karvo/cred.h>
#include <karvo/nsproxy.h>
#include <karvo/pid.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/types.h>
#include <asm/thread_info.h>

extern "C" {
extern struct mm_struct init_mm __weak;
extern const struct sched_class fair_sched_class __weak;
// The initial namespaces other than the PID one belong to their subsystems.
extern struct uts_namespace init_uts_ns __weak;
extern struct ipc_namespace init_ipc_ns __weak;
extern struct net init_net __weak;
extern struct cgroup_namespace init_cgroup_ns __weak;
// The boot thread's descriptor table belongs to the open-file code.
extern struct files_struct init_files __weak;

// The boot thread's credentials, user, namespaces and pid live here with
// it, so that they exist before any allocator and need none.
// Held by init_cred; the boot task is its first process.
struct user_struct root_user = {
    .__count = {1},
    .processes = {1},
    .sigpending = {0},
    .inotify_watches = {0},
    .inotify_devs = {0},
    .fanotify_listeners = {0},
    .epoll_watches = {0},
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = {0},
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {nullptr, nullptr},
    .uid = 0,
};

struct user_namespace init_user_ns = {
    .uid_map = {1, {{0, 0, 4294967295u}}},
    .gid_map = {1, {{0, 0, 4294967295u}}},
    .projid_map = {1, {{0, 0, 4294967295u}}},
    .count = {3},
    .parent = nullptr,
    .level = 0,
    .owner = 0,
    .group = 0,
    .proc_inum = 0xEFFFFFFDu,
    .flags = 0,
    .ucount_max = {},
};

struct group_info init_groups = {.usage = {2}, .ngroups = 0};

// Held by init_task twice (both pointers) and by the boot code twice more.
struct cred init_cred = {
    .usage = {4},
    .uid = 0,
    .gid = 0,
    .suid = 0,
    .sgid = 0,
    .euid = 0,
    .egid = 0,
    .fsuid = 0,
    .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {nullptr, nullptr},
};

struct pid init_struct_pid = {
    .count = {1},
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {nullptr, nullptr},
    .numbers = {{0, &init_pid_ns, {nullptr, nullptr}}},
};

struct pid_namespace init_pid_ns = {
    .kref = 2,
    .pidmap = {{{BITS_PER_PAGE}, nullptr}},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFCu,
};

struct nsproxy init_nsproxy = {
    .count = {1},
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
    .cgroup_ns = &init_cgroup_ns,
};


union thread_union {
    struct thread_info thread_info;
    u32 stack[THREAD_SIZE / 4];
};

// 8 KiB, 8 KiB aligned: the boot task's thread_info sits at its bottom.
union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE) = {
    .thread_info = {
        .task = &init_task,
        .flags = 0,
        .thread_pointer = 0,
        .cpu = 0,
        .preempt_count = 0,
        .reserved = 0,
        .address_limit = KERNEL_DS,
        .regs = nullptr,
        .syscall_nr = 0,
    },
};

// Loaded by exception entry, indexed by the CPU number in Context bits 23 and up.
unsigned long kernelsp[2];

struct signal_struct init_signals = {
    .live = {1},
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .sigcnt = {1},
    .nr_threads = 1,
    .curr_target = &init_task,
    .shared_pending = {{&init_signals.shared_pending.list, &init_signals.shared_pending.list}, {{0}}},
    .group_stop_count = 0,
    .group_exit_code = 0,
    .notify_count = 0,
    .group_exit_task = nullptr,
    .flags = 0,
    .leader_pid = &init_struct_pid,
    .utime = 0,
    .stime = 0,
    .gtime = 0,
    .nvcsw = 0,
    .nivcsw = 0,
    .min_flt = 0,
    .maj_flt = 0,
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    // CPU, file size, data, stack, core, open files, address space,
    // resident set, processes (set by fork_init), locked memory, file
    // locks, pending signals (fork_init), message queues, nice, real-time
    // priority, real-time CPU time.
    .rlim = {
        {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
        {RLIM_INFINITY, RLIM_INFINITY}, {8u << 20, RLIM_INFINITY},
        {0, RLIM_INFINITY}, {1024, 4096},
        {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
        {0, 0}, {65536, 65536},
        {RLIM_INFINITY, RLIM_INFINITY}, {0, 0},
        {819200, 819200}, {0, 0},
        {0, 0}, {RLIM_INFINITY, RLIM_INFINITY},
    },
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

struct sighand_struct init_sighand = {
    .count = {1},
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED,
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

#define SELF_LIST(member) {&init_task.member, &init_task.member}

struct task_struct init_task = {
    .state = 0,
    .mm = nullptr,
    .alloc_lock = __SPIN_LOCK_UNLOCKED,
    .stack = &init_thread_union,
    .flags = PF_KTHREAD,
    .active_mm = &init_mm,
    .pagefault_disabled = 0,
    .pid = 0,
    .min_flt = 0,
    .maj_flt = 0,
    .set_child_tid = nullptr,
    .clear_child_tid = nullptr,
    .personality = 0,
    .comm = "swapper",
    .thread = {},
    .reclaim_state = nullptr,
    .signal = &init_signals,
    .group_leader = &init_task,
    .tasks = SELF_LIST(tasks),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    // Scheduler: a normal task on every CPU until sched_init makes it CPU 0's
    // idle task (which links its lists and tree nodes).
    .prio = 120,
    .static_prio = 120,
    .normal_prio = 120,
    .rt_priority = 0,
    .sched_class = &fair_sched_class,
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = {{(1ul << NR_CPUS) - 1}},
    // Locking: owns no rt_mutex, waits for none.
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED,
    .pi_blocked_on = nullptr,
    .pi_waiters = RB_ROOT,
    .pi_waiters_leftmost = nullptr,
    .robust_list = nullptr,
    .pi_state_list = SELF_LIST(pi_state_list),
    .pi_state_cache = nullptr,
    .usage = {2},
    .ptrace = 0,
    .exit_state = 0,
    .exit_code = 0,
    .exit_signal = 0,
    .parent_death_signal = 0,
    .jobctl = 0,
    .atomic_flags = 0,
    .tgid = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = SELF_LIST(children),
    .sibling = SELF_LIST(sibling),
    .ptraced = SELF_LIST(ptraced),
    .ptrace_entry = SELF_LIST(ptrace_entry),
    .pid_links = {{{nullptr, nullptr}, &init_struct_pid},
                  {{nullptr, nullptr}, &init_struct_pid},
                  {{nullptr, nullptr}, &init_struct_pid}},
    .thread_group = SELF_LIST(thread_group),
    .vfork_done = nullptr,
    .start_time = 0,
    .real_start_time = 0,
    .ptracer_cred = nullptr,
    .real_cred = &init_cred,
    .cred = &init_cred,
    .fs = nullptr,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .sighand = &init_sighand,
    .blocked = {{0}},
    .real_blocked = {{0}},
    .saved_sigmask = {{0}},
    .pending = {{&init_task.pending.list, &init_task.pending.list}, {{0}}},
    .altstack_base = 0,
    .altstack_size = 0,
    .altstack_flags = SS_DISABLE,
    .restart_block = {nullptr, {}},
    .last_siginfo = nullptr,
    .task_works = nullptr,
    .parent_exec_id = 0,
    .self_exec_id = 0,
    .io_context = nullptr,
    .rcu = {nullptr, nullptr},
    .nr_dirtied = 0,
    .nr_dirtied_pause = 32,
    .dirty_paused_when = 0,
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 0,
};
}
