// Signal delivery from user mode, through the exception fixture: the real
// queueing, get_signal and the o32 frames, handlers returning through the
// vDSO's trampolines, restarts, masks and a fault's SIGSEGV.
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/slab_def.h>
#include <karvo/string.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sigcontext.h>
#include <asm/thread_info.h>
#include <asm/ucontext.h>
#include <asm/vdso.h>
#include "tfix.h"

TFIX_PROG(u_sig);
TFIX_PROG(u_sigsuspend);
TFIX_PROG(u_vdso);

extern "C" {
extern const char vdso_image_data[];
extern const u32 vdso_offset_clock_gettime;
void vdso_update_time(u64 xtime_sec, u64 xtime_nsec_shifted, u32 wtm_sec, u32 wtm_nsec, u32 shift, u8 clock_mode,
                      u32 mult, u64 cycle_last, u64 mask);
long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize);
long sys_ssetmask(int newmask);
long sys_sgetmask(void);
long SyS_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
extern const u32 u_sig_handler[];
extern unsigned long sys_call_table[];
// Naming the frame code pulls it into the image, in place of the fixture's
// stand-ins for its calls.
extern const struct mips_abi mips_abi;
const struct mips_abi *signal_user_abi = &mips_abi;

// A fatal signal ends the run: the core dump records what the signal
// carried, the group exit ends the run with it.
static siginfo_t fatal_info;
static bool fatal_seen;

// The call the restart cases interrupt: on its first call it makes a
// signal pending (or only the flag) and returns the restart code; from then
// on it succeeds.
static int rec_sig;
static bool rec_flag_only;
static long rec_ret_after_first;

long SyS_fanotify_mark(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
                       unsigned long a5, unsigned long a6, unsigned long a7)
{
    unsigned long args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(tfix_rec.args, args, sizeof(args));
    if (tfix_rec.calls++)
        return rec_ret_after_first;
    if (rec_sig)
        send_sig(rec_sig, current, 1);
    if (rec_flag_only)
        set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
    return tfix_rec.ret;
}

void do_coredump(const siginfo_t *info)
{
    fatal_info = *info;
    fatal_seen = true;
}

void do_group_exit(int code)
{
    bool had = fatal_seen;
    fatal_seen = false;
    tfix_end_by_signal(code & 0x7f, had ? fatal_info.si_code : 0, had ? (unsigned long)fatal_info.si_addr : 0,
                       had);
    for (;;)
        ;
}

// The sigqueue cache of this image: a fixed pool, so the cases can count
// the records that are alive.
static struct kmem_cache pool_cache;
static struct sigqueue pool[64];
static bool pool_used[64];
static int pool_live;

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, slab_flags_t flags,
                                     void (*ctor)(void *))
{
    return &pool_cache;
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    for (int i = 0; i < 64; i++)
        if (!pool_used[i]) {
            pool_used[i] = true;
            pool_live++;
            return &pool[i];
        }
    return nullptr;
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
    int i = (int)((struct sigqueue *)objp - pool);
    pool_used[i] = false;
    pool_live--;
}
}

namespace {

constexpr unsigned long VDSO_ADDR = 0x7ffe0000ul;
constexpr unsigned long D = TFIX_UDATA;
// The data page's layout, as the user programs use it.
constexpr unsigned long D_CALL = 0x40, D_RES = 0x60, D_H = 0x200, D_MASK = 0x310;

struct sighand_struct sighand;
struct signal_struct sigstruct;
struct mm_struct mm;
struct cred ucred;

unsigned long *uword(unsigned long off)
{
    return (unsigned long *)tfix_kaddr(D + off);
}

// The user task as a single-threaded process with nothing pending, its
// address space holding the vDSO page.
void setup_signals_of(struct task_struct *p)
{
    static bool cache_made;
    if (!cache_made) {
        signals_init();
        cache_made = true;
    }
    memset(&sighand, 0, sizeof(sighand));
    atomic_set(&sighand.count, 1);
    spin_lock_init(&sighand.siglock);
    init_waitqueue_head(&sighand.signalfd_wqh);
    memset(&sigstruct, 0, sizeof(sigstruct));
    INIT_LIST_HEAD(&sigstruct.thread_head);
    list_add_tail(&p->thread_node, &sigstruct.thread_head);
    sigstruct.nr_threads = 1;
    sigstruct.curr_target = p;
    init_sigpending(&sigstruct.shared_pending);
    for (auto &r : sigstruct.rlim)
        r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    ucred = init_cred;
    p->cred = p->real_cred = &ucred;
    p->signal = &sigstruct;
    p->sighand = &sighand;
    p->group_leader = p;
    INIT_LIST_HEAD(&p->thread_group);
    p->pid = p->tgid = 100;
    init_sigpending(&p->pending);
    sigemptyset(&p->blocked);
    sigemptyset(&p->real_blocked);
    p->altstack_flags = SS_DISABLE;
}

struct task_struct *setup_task(void)
{
    struct task_struct *p = tfix_utask();
    setup_signals_of(p);
    memset(&mm, 0, sizeof(mm));
    p->mm = &mm;

    tfix_map(VDSO_ADDR, 0);
    void *page = tfix_kaddr(VDSO_ADDR);
    memcpy(page, vdso_image_data, VDSO_SIZE);
    local_flush_icache_range((unsigned long)page, (unsigned long)page + VDSO_SIZE);
    mm.context.vdso = (void *)VDSO_ADDR;
    return p;
}

struct run {
    int sig;
    unsigned int flags;
    unsigned long mask;
    unsigned long fault_addr;
    unsigned long call[5]; // v0, a0-a3
};

// The user pages, mapped and cleared; the case fills in what the program
// reads before run_prog.
void prepare_pages(void)
{
    if (!tfix_kaddr(D)) {
        tfix_map(TFIX_UCODE, 0);
        tfix_map(TFIX_UDATA, 0);
        tfix_map(TFIX_UDATA + 0x1000, 0);
        tfix_map(TFIX_USTACK, 0);
    }
    memset(uword(0), 0, 0x1000);
}

void run_prog(struct ktest *t, const struct run &r, struct tfix_exit *ex)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, D);
    tfix_ureg(&u, 17, (unsigned long)r.sig);
    tfix_ureg(&u, 18, r.flags);
    tfix_ureg(&u, 19, r.mask);
    tfix_ureg(&u, 20, r.fault_addr);
    for (int i = 0; i < 5; i++)
        *uword(D_CALL + 4 * i) = r.call[i];
    TFIX_USER(u_sig, &u, ex);
    KTEST_EXPECT_EQ(t, ex->kind, (int)TFIX_EXIT_SYSCALL);
}

// What the program stored after its call, and what the handler saw.
struct result {
    unsigned long action_v0, action_a3;
    unsigned long v0, a3;
    unsigned long s5, s6, s7, fp, gp, t8, s1, sp, v1;
    unsigned long count, a0, a1, a2, hsp, ra, signo, code, field12, hblocked, frame_mask, t9;
    unsigned long blocked_after;
};

struct result read_result(void)
{
    struct result o;
    const unsigned long *r = uword(D_RES), *h = uword(D_H);
    o.action_v0 = r[0];
    o.action_a3 = r[1];
    o.v0 = r[2];
    o.a3 = r[3];
    o.s5 = r[4];
    o.s6 = r[5];
    o.s7 = r[6];
    o.fp = r[7];
    o.gp = r[8];
    o.t8 = r[9];
    o.s1 = r[10];
    o.sp = r[11];
    o.v1 = r[12];
    o.count = h[0];
    o.a0 = h[1];
    o.a1 = h[2];
    o.a2 = h[3];
    o.hsp = h[4];
    o.ra = h[5];
    o.signo = h[6];
    o.code = h[7];
    o.field12 = h[8];
    o.hblocked = h[9];
    o.frame_mask = h[10];
    o.t9 = h[11];
    o.blocked_after = *uword(D_MASK);
    return o;
}

constexpr unsigned long NR_RECORDED = 4337; // the fixture's recording call
constexpr unsigned long SET = D + 0x400;     // a signal set for the call

void put_set(unsigned long w0)
{
    unsigned long *set = uword(0x400);
    set[0] = w0;
    set[1] = set[2] = set[3] = 0;
}

// A blocked, pending SIGUSR1 reaches its handler when the program's
// rt_sigprocmask unblocks it: a real-time frame with the record in a1 and
// the context in a2, the mask of the action and the signal itself blocked
// while it runs, the return through the vDSO and every register restored.
TFIX_CASE(handler_runs_with_siginfo_and_returns_through_the_vdso)
{
    struct task_struct *p = setup_task();
    struct tfix_exit ex;
    sigaddset(&p->blocked, SIGUSR1);
    sigaddset(&p->blocked, SIGHUP);
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGUSR1;
    info.si_code = SI_QUEUE;
    info.si_pid = 42;
    info.si_uid = 7;
    KTEST_ASSERT_EQ(t, send_sig_info(SIGUSR1, &info, p), 0);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGUSR1));
    KTEST_EXPECT_EQ(t, pool_live, 1);

    prepare_pages();
    put_set(sigmask(SIGUSR1));
    struct run r = {SIGUSR1, SA_SIGINFO, sigmask(SIGUSR2), 0, {4195, SIG_UNBLOCK, SET, 0, 16}};
    run_prog(t, r, &ex);
    struct result o = read_result();
    KTEST_EXPECT_EQ(t, o.action_v0, 0ul);
    KTEST_EXPECT_EQ(t, o.count, 1ul);
    KTEST_EXPECT_EQ(t, o.a0, (unsigned long)SIGUSR1);
    KTEST_EXPECT_EQ(t, o.a1, o.hsp + 24);
    KTEST_EXPECT_EQ(t, o.a2, o.hsp + 152);
    KTEST_EXPECT_EQ(t, o.ra, VDSO_ADDR + VDSO_OFF_RT_SIGRETURN);
    KTEST_EXPECT_EQ(t, o.t9, TFIX_UCODE + ((const char *)u_sig_handler - (const char *)u_sig_begin));
    KTEST_EXPECT_EQ(t, o.signo, (unsigned long)SIGUSR1);
    KTEST_EXPECT_EQ(t, o.code, (unsigned long)SI_QUEUE);
    KTEST_EXPECT_EQ(t, o.field12, 42ul);
    KTEST_EXPECT_EQ(t, o.hsp & 7, 0ul);
    KTEST_EXPECT_EQ(t, o.hsp, ((TFIX_USP - 32 - sizeof(struct rt_sigframe)) & ~7ul));
    // The frame keeps the mask of the interrupted code (SIGHUP still
    // blocked); the handler adds the action's mask and its own signal.
    KTEST_EXPECT_EQ(t, o.frame_mask, sigmask(SIGHUP));
    KTEST_EXPECT_EQ(t, o.hblocked, sigmask(SIGHUP) | sigmask(SIGUSR1) | sigmask(SIGUSR2));
    // Back in the program: the call's own result and every register.
    KTEST_EXPECT_EQ(t, o.v0, 0ul);
    KTEST_EXPECT_EQ(t, o.a3, 0ul);
    KTEST_EXPECT_EQ(t, o.s5, 0x55555555ul);
    KTEST_EXPECT_EQ(t, o.s6, 0x66666666ul);
    KTEST_EXPECT_EQ(t, o.s7, 0x77777777ul);
    KTEST_EXPECT_EQ(t, o.fp, 0x30303030ul);
    KTEST_EXPECT_EQ(t, o.gp, 0x28282828ul);
    KTEST_EXPECT_EQ(t, o.v1, 0x03030303ul);
    KTEST_EXPECT_EQ(t, o.s1, (unsigned long)SIGUSR1);
    KTEST_EXPECT_EQ(t, o.sp, TFIX_USP);
    KTEST_EXPECT_EQ(t, o.blocked_after, sigmask(SIGHUP));
    KTEST_EXPECT_EQ(t, pool_live, 0);
}

// A plain handler gets a1 0 and the context 24 bytes above sp; the
// trampoline is the sigreturn one.
TFIX_CASE(plain_frame_and_sigreturn)
{
    struct task_struct *p = setup_task();
    struct tfix_exit ex;
    sigaddset(&p->blocked, SIGUSR2);
    KTEST_ASSERT_EQ(t, send_sig(SIGUSR2, p, 1), 0);
    prepare_pages();
    put_set(sigmask(SIGUSR2));
    struct run r = {SIGUSR2, 0, 0, 0, {4195, SIG_UNBLOCK, SET, 0, 16}};
    run_prog(t, r, &ex);
    struct result o = read_result();
    KTEST_EXPECT_EQ(t, o.count, 1ul);
    KTEST_EXPECT_EQ(t, o.a1, 0ul);
    KTEST_EXPECT_EQ(t, o.a2, o.hsp + 24);
    KTEST_EXPECT_EQ(t, o.ra, VDSO_ADDR + VDSO_OFF_SIGRETURN);
    KTEST_EXPECT_EQ(t, o.hsp, ((TFIX_USP - 32 - sizeof(struct sigframe)) & ~7ul));
    KTEST_EXPECT_EQ(t, o.frame_mask, 0ul);
    KTEST_EXPECT_EQ(t, o.s5, 0x55555555ul);
    KTEST_EXPECT_EQ(t, o.sp, TFIX_USP);
    KTEST_EXPECT_EQ(t, o.blocked_after, 0ul);
}

// SA_NODEFER leaves the signal unblocked in its handler; SA_RESETHAND puts
// the default back after one delivery.
TFIX_CASE(nodefer_and_resethand)
{
    static const struct {
        unsigned int flags;
        unsigned long hblocked;
        bool reset;
    } rows[] = {
        {SA_SIGINFO, sigmask(SIGUSR1), false},
        {SA_SIGINFO | SA_NODEFER, 0, false},
        {SA_SIGINFO | SA_RESETHAND, sigmask(SIGUSR1), true},
    };
    for (const auto &row : rows) {
        struct task_struct *p = setup_task();
        struct tfix_exit ex;
        sigaddset(&p->blocked, SIGUSR1);
        send_sig(SIGUSR1, p, 1);
        prepare_pages();
        put_set(sigmask(SIGUSR1));
        struct run r = {SIGUSR1, row.flags, 0, 0, {4195, SIG_UNBLOCK, SET, 0, 16}};
        run_prog(t, r, &ex);
        struct result o = read_result();
        KTEST_EXPECT_EQ(t, o.count, 1ul);
        KTEST_EXPECT_EQ(t, o.hblocked, row.hblocked);
        KTEST_EXPECT_EQ(t, p->sighand->action[SIGUSR1 - 1].sa.sa_handler == SIG_DFL, row.reset);
    }
}

// The restart table: what an interrupted call returns to the code the
// handler interrupted, and whether the call runs again.
TFIX_CASE(restart_codes_with_a_handler)
{
    static const struct {
        long ret;
        unsigned int flags;
        unsigned long v0, a3;
        int calls;
    } rows[] = {
        {-ERESTARTSYS, 0, EINTR, 1, 1},
        {-ERESTARTSYS, SA_RESTART, 0x1234, 0, 2},
        {-ERESTARTNOINTR, 0, 0x1234, 0, 2},
        {-ERESTARTNOHAND, SA_RESTART, EINTR, 1, 1},
        {-ERESTART_RESTARTBLOCK, SA_RESTART, EINTR, 1, 1},
    };
    for (const auto &row : rows) {
        setup_task();
        struct tfix_exit ex;
        prepare_pages();
        // The first call is interrupted by SIGUSR1; a restarted one succeeds.
        memset(&tfix_rec, 0, sizeof(tfix_rec));
        tfix_rec.ret = row.ret;
        rec_sig = SIGUSR1;
        rec_flag_only = false;
        rec_ret_after_first = 0x1234;
        struct run r = {SIGUSR1, SA_SIGINFO | row.flags, 0, 0, {NR_RECORDED, 1, 2, 3, 4}};
        run_prog(t, r, &ex);
        struct result o = read_result();
        KTEST_EXPECT_EQ(t, o.count, 1ul);
        KTEST_EXPECT_EQ(t, o.v0, row.v0);
        KTEST_EXPECT_EQ(t, o.a3, row.a3);
        KTEST_EXPECT_EQ(t, tfix_rec.calls, row.calls);
        // A restart sees the call's own arguments again, a3 included.
        KTEST_EXPECT_EQ(t, tfix_rec.args[3], 4ul);
    }
}

long restart_fn(struct restart_block *)
{
    return 0x4253;
}

// Without a handler: 512, 513 and 514 restart the call itself, 516 goes on
// with restart_syscall and the function the call left.
TFIX_CASE(restart_codes_without_a_handler)
{
    static const struct {
        long ret;
        unsigned long v0;
        int calls;
    } rows[] = {
        {-ERESTARTSYS, 0x1234, 2},
        {-ERESTARTNOINTR, 0x1234, 2},
        {-ERESTARTNOHAND, 0x1234, 2},
        {-ERESTART_RESTARTBLOCK, 0x4253, 1},
    };
    for (const auto &row : rows) {
        struct task_struct *p = setup_task();
        struct tfix_exit ex;
        p->restart_block.fn = restart_fn;
        prepare_pages();
        // The flag with nothing deliverable (as after a signal that was
        // ignored by the time it was looked at).
        memset(&tfix_rec, 0, sizeof(tfix_rec));
        tfix_rec.ret = row.ret;
        rec_sig = 0;
        rec_flag_only = true;
        rec_ret_after_first = 0x1234;
        struct run r = {SIGUSR1, SA_SIGINFO, 0, 0, {NR_RECORDED, 1, 2, 3, 4}};
        run_prog(t, r, &ex);
        struct result o = read_result();
        KTEST_EXPECT_EQ(t, o.count, 0ul);
        KTEST_EXPECT_EQ(t, o.v0, row.v0);
        KTEST_EXPECT_EQ(t, o.a3, 0ul);
        KTEST_EXPECT_EQ(t, tfix_rec.calls, row.calls);
    }
}

// A load from the hole after the data pages: SIGSEGV with the address,
// handled; the handler steps the saved pc over the load and sigreturn
// resumes after it.
TFIX_CASE(fault_delivers_sigsegv_with_the_address)
{
    setup_task();
    struct tfix_exit ex;
    prepare_pages();
    struct run r = {SIGSEGV, SA_SIGINFO, 0, TFIX_UHOLE + 0x10, {0, 0, 0, 0, 0}};
    run_prog(t, r, &ex);
    struct result o = read_result();
    KTEST_EXPECT_EQ(t, o.count, 1ul);
    KTEST_EXPECT_EQ(t, o.signo, (unsigned long)SIGSEGV);
    KTEST_EXPECT_EQ(t, o.code, (unsigned long)(SEGV_MAPERR & 0xffff));
    KTEST_EXPECT_EQ(t, o.field12, TFIX_UHOLE + 0x10);
    KTEST_EXPECT_EQ(t, o.s5, 0x55555555ul);
}

// A fault while SIGSEGV is blocked kills the task although it has a
// handler: the default comes back.
TFIX_CASE(blocked_fault_signal_kills)
{
    struct task_struct *p = setup_task();
    struct tfix_exit ex;
    prepare_pages();
    sigaddset(&p->blocked, SIGSEGV);
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, D);
    tfix_ureg(&u, 17, SIGSEGV);
    tfix_ureg(&u, 18, SA_SIGINFO);
    tfix_ureg(&u, 20, TFIX_UHOLE);
    TFIX_USER(u_sig, &u, &ex);
    KTEST_EXPECT_EQ(t, ex.kind, (int)TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGSEGV);
    KTEST_EXPECT_EQ(t, ex.fault_addr, TFIX_UHOLE);
    KTEST_EXPECT_EQ(t, *uword(D_H), 0ul);
}

// sigsuspend: the mask given lets the pending signal in, the handler's
// frame carries the mask from before the call, and it is back afterwards.
TFIX_CASE(sigsuspend_restores_the_mask)
{
    struct task_struct *p = setup_task();
    struct tfix_exit ex;
    sigaddset(&p->blocked, SIGUSR1);
    sigaddset(&p->blocked, SIGUSR2);
    send_sig(SIGUSR1, p, 1);
    prepare_pages();
    // Suspend with only SIGUSR2 blocked.
    unsigned long *set = uword(0x300);
    set[0] = sigmask(SIGUSR2);
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, D);
    tfix_ureg(&u, 17, SIGUSR1);
    tfix_ureg(&u, 18, SA_SIGINFO);
    TFIX_USER(u_sigsuspend, &u, &ex);
    KTEST_EXPECT_EQ(t, ex.kind, (int)TFIX_EXIT_SYSCALL);
    struct result o = read_result();
    KTEST_EXPECT_EQ(t, o.count, 1ul);
    KTEST_EXPECT_EQ(t, o.v0, (unsigned long)EINTR);
    KTEST_EXPECT_EQ(t, o.a3, 1ul);
    KTEST_EXPECT_EQ(t, o.frame_mask, sigmask(SIGUSR1) | sigmask(SIGUSR2));
    KTEST_EXPECT_EQ(t, o.blocked_after, sigmask(SIGUSR1) | sigmask(SIGUSR2));
    KTEST_EXPECT_FALSE(t, test_ti_thread_flag(task_thread_info(p), TIF_RESTORE_SIGMASK));
}


// ---------------------------------------------------------------- queues

// Caught signals: the cases look at queues, not at the default actions
// (most of which would end the group at once).
void catch_all(struct task_struct *p)
{
    for (int sig = 1; sig <= _NSIG; sig++)
        if (!sig_kernel_only(sig))
            p->sighand->action[sig - 1].sa.sa_handler = (__sighandler_t)0x400100;
}

siginfo_t make_info(int sig, int code, int pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = code;
    info.si_pid = pid;
    return info;
}

// Membership and the set operations across the word boundaries.
TFIX_CASE(sigset_operations)
{
    static const int sigs[] = {1, 31, 32, 33, 64, 65, 96, 97, 128};
    sigset_t a;
    sigemptyset(&a);
    for (int sig : sigs) {
        sigaddset(&a, sig);
        KTEST_EXPECT_TRUE(t, sigismember(&a, sig));
    }
    KTEST_EXPECT_EQ(t, a.sig[0], 0xc0000001ul);
    KTEST_EXPECT_EQ(t, a.sig[1], 0x80000001ul);
    KTEST_EXPECT_EQ(t, a.sig[2], 0x80000001ul);
    KTEST_EXPECT_EQ(t, a.sig[3], 0x80000001ul);
    for (int sig : sigs)
        sigdelset(&a, sig);
    KTEST_EXPECT_TRUE(t, sigisemptyset(&a));

    sigset_t b, c, r;
    siginitset(&b, sigmask(SIGINT) | sigmask(SIGTERM));
    siginitsetinv(&c, sigmask(SIGTERM));
    sigandsets(&r, &b, &c);
    KTEST_EXPECT_EQ(t, r.sig[0], sigmask(SIGINT));
    sigandnsets(&r, &c, &b);
    KTEST_EXPECT_FALSE(t, sigismember(&r, SIGINT));
    KTEST_EXPECT_TRUE(t, sigismember(&r, 128));
    sigorsets(&r, &b, &c);
    sigfillset(&a);
    KTEST_EXPECT_TRUE(t, sigequalsets(&r, &a));
    signotset(&a);
    KTEST_EXPECT_TRUE(t, sigisemptyset(&a));
}

// Delivery order: synchronous faults first, then the lowest number, word 0
// before the real-time words; the mask hides what it names.
TFIX_CASE(next_signal_order)
{
    static const struct {
        int pending[3];
        int masked;
        int want;
    } rows[] = {
        {{SIGHUP, SIGSEGV, 0}, 0, SIGSEGV},
        {{SIGHUP, SIGINT, 0}, 0, SIGHUP},
        {{33, SIGINT, 0}, 0, SIGINT},
        {{33, SIGINT, 0}, SIGINT, 33},
        {{SIGTERM, SIGFPE, SIGTRAP}, 0, SIGTRAP},
        {{SIGSEGV, 0, 0}, SIGSEGV, 0},
        {{128, 65, 0}, 0, 65},
        {{0, 0, 0}, 0, 0},
    };
    for (const auto &row : rows) {
        struct sigpending q;
        init_sigpending(&q);
        for (int sig : row.pending)
            if (sig)
                sigaddset(&q.signal, sig);
        sigset_t mask;
        sigemptyset(&mask);
        if (row.masked)
            sigaddset(&mask, row.masked);
        KTEST_EXPECT_EQ(t, next_signal(&q, &mask), row.want);
    }
}

// A second legacy signal merges with the first (its details kept); two
// real-time ones are both queued and taken in order, the bit staying up
// until the last.
TFIX_CASE(merge_legacy_queue_realtime)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    catch_all(p);
    siginfo_t i1 = make_info(SIGUSR1, SI_QUEUE, 11), i2 = make_info(SIGUSR1, SI_QUEUE, 22);
    KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, &i1, p), 0);
    KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, &i2, p), 0);
    KTEST_EXPECT_EQ(t, pool_live, 1);
    siginfo_t r1 = make_info(40, SI_QUEUE, 1), r2 = make_info(40, SI_QUEUE, 2);
    send_sig_info(40, &r1, p);
    send_sig_info(40, &r2, p);
    KTEST_EXPECT_EQ(t, pool_live, 3);

    sigset_t none;
    sigemptyset(&none);
    siginfo_t got;
    spin_lock_irq(&p->sighand->siglock);
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &none, &got), SIGUSR1);
    KTEST_EXPECT_EQ(t, got.si_pid, 11);
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &none, &got), 40);
    KTEST_EXPECT_EQ(t, got.si_pid, 1);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, 40));
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &none, &got), 40);
    KTEST_EXPECT_EQ(t, got.si_pid, 2);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, 40));
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &none, &got), 0);
    spin_unlock_irq(&p->sighand->siglock);
    KTEST_EXPECT_EQ(t, pool_live, 0);
    KTEST_EXPECT_FALSE(t, test_ti_thread_flag(current_thread_info(), TIF_SIGPENDING));
}

// RLIMIT_SIGPENDING at L with L records pending: a queued real-time signal
// fails, a queued legacy one arrives without details, a kernel-sent legacy
// one still gets its record.
TFIX_CASE(pending_limit)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    catch_all(p);
    const int L = 2;
    p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = L;
    int base = atomic_read(&p->real_cred->user->sigpending);
    siginfo_t r = make_info(50, SI_QUEUE, 5);
    for (int i = 0; i < L - base; i++)
        KTEST_EXPECT_EQ(t, send_sig_info(50, &r, p), 0);
    KTEST_EXPECT_EQ(t, send_sig_info(51, &r, p), -EAGAIN);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, 51));
    siginfo_t q = make_info(SIGUSR2, SI_QUEUE, 9);
    KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR2, &q, p), 0);
    KTEST_EXPECT_EQ(t, send_sig(SIGHUP, p, 1), 0);

    sigset_t mask;
    siginitsetinv(&mask, sigmask(SIGUSR2) | sigmask(SIGHUP));
    siginfo_t got;
    spin_lock_irq(&p->sighand->siglock);
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &mask, &got), SIGHUP);
    KTEST_EXPECT_EQ(t, got.si_code, SI_KERNEL);
    KTEST_EXPECT_EQ(t, dequeue_signal(p, &mask, &got), SIGUSR2);
    KTEST_EXPECT_EQ(t, got.si_code, SI_USER);
    KTEST_EXPECT_EQ(t, got.si_pid, 0);
    KTEST_EXPECT_EQ(t, got.si_uid, 0u);
    spin_unlock_irq(&p->sighand->siglock);
    flush_signals(p);
    KTEST_EXPECT_EQ(t, atomic_read(&p->real_cred->user->sigpending), base);
    KTEST_EXPECT_EQ(t, pool_live, 0);
}

// What is not queued at all: an ignored signal (unless blocked), a signal
// left at the default in the unkillable init process (unless forced), and
// the stop/continue pairs cancel each other.
TFIX_CASE(ignored_stop_and_continue)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    send_sig(SIGCHLD, p, 1);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGCHLD));
    sigaddset(&p->blocked, SIGCHLD);
    send_sig(SIGCHLD, p, 1);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGCHLD));

    p->signal->flags |= SIGF_UNKILLABLE;
    send_sig(SIGUSR1, p, 1);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGUSR1));
    force_sig(SIGUSR1, p);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGUSR1));
    KTEST_EXPECT_EQ(t, p->signal->flags & SIGF_UNKILLABLE, 0u);
    flush_signals(p);

    setup_signals_of(p);
    sigaddset(&p->blocked, SIGCONT);
    sigaddset(&p->blocked, SIGTSTP);
    send_sig(SIGCONT, p, 1);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGCONT));
    send_sig(SIGTSTP, p, 1);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGCONT));
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGTSTP));
    send_sig(SIGCONT, p, 1);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGTSTP));
    flush_signals(p);
    KTEST_EXPECT_EQ(t, pool_live, 0);
}

// SIGTERM at the default kills the whole group at once; SIGSEGV goes the
// core-dump way; a blocked fault signal forced on a task is unblocked with
// its handler reset.
TFIX_CASE(group_exit_and_forced_faults)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    sigaddset(&p->blocked, SIGKILL); // no thread wants it: nothing runs the short cut
    send_sig(SIGSEGV, p, 1);
    KTEST_EXPECT_EQ(t, p->signal->flags & SIGF_GROUP_EXIT, 0u);
    flush_signals(p);
    sigemptyset(&p->blocked);
    send_sig(SIGTERM, p, 1);
    KTEST_EXPECT_EQ(t, p->signal->flags, (unsigned)SIGF_GROUP_EXIT);
    KTEST_EXPECT_EQ(t, p->signal->group_exit_code, SIGTERM);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGKILL));
    // Alone in its group: nobody else to kill.
    spin_lock_irq(&p->sighand->siglock);
    KTEST_EXPECT_EQ(t, zap_other_threads(p), 0);
    spin_unlock_irq(&p->sighand->siglock);
    flush_signals(p);

    setup_signals_of(p);
    p->sighand->action[SIGSEGV - 1].sa.sa_handler = (__sighandler_t)0x400100;
    sigaddset(&p->blocked, SIGSEGV);
    siginfo_t f = make_info(SIGSEGV, SEGV_MAPERR, 0);
    force_sig_info(SIGSEGV, &f, p);
    KTEST_EXPECT_FALSE(t, sigismember(&p->blocked, SIGSEGV));
    KTEST_EXPECT_TRUE(t, p->sighand->action[SIGSEGV - 1].sa.sa_handler == SIG_DFL);
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGSEGV));
    flush_signals(p);
}

// Queue maintenance: a flush by mask frees what it drops; the timer flush
// keeps a number that still has another record; SIG_IGN discards a blocked
// pending signal.
TFIX_CASE(queue_maintenance)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    catch_all(p);
    siginfo_t a = make_info(40, SI_QUEUE, 1), b = make_info(41, SI_QUEUE, 1);
    send_sig_info(40, &a, p);
    send_sig_info(41, &b, p);
    sigset_t m;
    siginitset(&m, 0);
    sigaddset(&m, 40);
    flush_sigqueue_mask(&m, &p->pending);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, 40));
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, 41));
    KTEST_EXPECT_EQ(t, pool_live, 1);

    // Two timer records (preallocated) and one ordinary record of 41.
    static struct sigqueue t42, t41;
    struct sigqueue *timers[] = {&t42, &t41};
    for (struct sigqueue *q : timers) {
        memset(q, 0, sizeof(*q));
        INIT_LIST_HEAD(&q->list);
        q->flags = SIGQUEUE_PREALLOC;
        q->user = p->real_cred->user;
        q->info.si_code = SI_TIMER;
    }
    t42.info.si_signo = 42;
    t41.info.si_signo = 41;
    list_add_tail(&t42.list, &p->pending.list);
    sigaddset(&p->pending.signal, 42);
    list_add_tail(&t41.list, &p->pending.list);
    flush_itimer_signals();
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, 42));
    KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, 41));
    KTEST_EXPECT_TRUE(t, list_empty(&t42.list));
    KTEST_EXPECT_EQ(t, pool_live, 1);

    sigaddset(&p->blocked, SIGUSR1);
    send_sig(SIGUSR1, p, 1);
    struct k_sigaction ign = {};
    ign.sa.sa_handler = SIG_IGN;
    KTEST_EXPECT_EQ(t, do_sigaction(SIGUSR1, &ign, nullptr), 0);
    KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGUSR1));
    KTEST_EXPECT_EQ(t, do_sigaction(SIGKILL, &ign, nullptr), -EINVAL);
    struct k_sigaction old;
    KTEST_EXPECT_EQ(t, do_sigaction(SIGKILL, nullptr, &old), 0);
    flush_signals(p);
    KTEST_EXPECT_EQ(t, pool_live, 0);

    // exec: ignored stays ignored, caught goes back to the default.
    p->sighand->action[SIGUSR2 - 1].sa.sa_handler = (__sighandler_t)0x400100;
    p->sighand->action[SIGUSR2 - 1].sa.sa_flags = SA_RESTART;
    flush_signal_handlers(p, 0);
    KTEST_EXPECT_TRUE(t, p->sighand->action[SIGUSR1 - 1].sa.sa_handler == SIG_IGN);
    KTEST_EXPECT_TRUE(t, p->sighand->action[SIGUSR2 - 1].sa.sa_handler == SIG_DFL);
    KTEST_EXPECT_EQ(t, p->sighand->action[SIGUSR2 - 1].sa.sa_flags, 0u);
}

// The mask and information calls at their edges, on the user pages.
TFIX_CASE(mask_calls_and_user_copies)
{
    struct task_struct *p = current;
    setup_signals_of(p);
    setup_task();
    prepare_pages();
    sigset_t __user *uset = (sigset_t __user *)(D + 0x100);
    KTEST_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, uset, nullptr, 8), (long)-EINVAL);
    // Blocking SIGKILL and SIGSTOP has no effect.
    unsigned long *w = uword(0x100);
    w[0] = sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR1);
    w[1] = 0x10;
    KTEST_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, uset, nullptr, 16), 0l);
    KTEST_EXPECT_EQ(t, p->blocked.sig[0], sigmask(SIGUSR1));
    KTEST_EXPECT_EQ(t, p->blocked.sig[1], 0x10ul);
    // ssetmask clears any blocking of 33 to 128.
    KTEST_EXPECT_EQ(t, sys_ssetmask((int)sigmask(SIGHUP)), (long)sigmask(SIGUSR1));
    KTEST_EXPECT_EQ(t, p->blocked.sig[1], 0ul);
    KTEST_EXPECT_EQ(t, sys_sgetmask(), (long)sigmask(SIGHUP));

    send_sig(SIGHUP, p, 1);
    memset(uword(0x200), 0xee, 16);
    KTEST_EXPECT_EQ(t, SyS_rt_sigpending((sigset_t __user *)(D + 0x200), 8), 0l);
    KTEST_EXPECT_EQ(t, *uword(0x200), sigmask(SIGHUP));
    KTEST_EXPECT_EQ(t, *uword(0x208), 0xeeeeeeeeul);
    KTEST_EXPECT_EQ(t, SyS_rt_sigpending((sigset_t __user *)(D + 0x200), 17), (long)-EINVAL);

    // The information record: the class decides what leaves the kernel.
    siginfo_t f = make_info(SIGSEGV, SEGV_MAPERR, 0);
    f.si_addr = (void __user *)0x1234;
    f._sifields._pad[5] = 0x5555;
    memset(uword(0x300), 0xaa, sizeof(siginfo_t));
    KTEST_EXPECT_EQ(t, copy_siginfo_to_user((siginfo_t __user *)(D + 0x300), &f), 0);
    const siginfo_t *uf = (const siginfo_t *)uword(0x300);
    KTEST_EXPECT_EQ(t, uf->si_code, 1);
    KTEST_EXPECT_EQ(t, (unsigned long)uf->si_addr, 0x1234ul);
    // What the class does not name is left as the user had it.
    KTEST_EXPECT_EQ(t, uf->_sifields._pad[5], (int)0xaaaaaaaa);
    siginfo_t tm = make_info(SIGALRM, SI_TIMER, 0);
    tm.si_tid = 3;
    tm.si_sys_private = 77;
    KTEST_EXPECT_EQ(t, copy_siginfo_to_user((siginfo_t __user *)(D + 0x300), &tm), 0);
    KTEST_EXPECT_EQ(t, uf->si_code, -3);
    KTEST_EXPECT_EQ(t, uf->si_tid, 3);
    KTEST_EXPECT_EQ(t, uf->si_sys_private, (int)0xaaaaaaaa);
    // The whole record must be in user space.
    current_thread_info()->address_limit = USER_DS;
    KTEST_EXPECT_EQ(t, copy_siginfo_to_user((siginfo_t __user *)(0x80000000ul - 64), &tm), -EFAULT);
    current_thread_info()->address_limit = KERNEL_DS;

    // The alternate stack: too small, then in use.
    stack_t *ss = (stack_t *)uword(0x400);
    ss->ss_sp = (void __user *)(D + 0x800);
    ss->ss_size = 2047;
    ss->ss_flags = 0;
    KTEST_EXPECT_EQ(t, do_sigaltstack((stack_t __user *)(D + 0x400), nullptr, TFIX_USP), -ENOMEM);
    ss->ss_size = 2048;
    KTEST_EXPECT_EQ(t, do_sigaltstack((stack_t __user *)(D + 0x400), nullptr, TFIX_USP), 0);
    KTEST_EXPECT_EQ(t, do_sigaltstack((stack_t __user *)(D + 0x400), (stack_t __user *)(D + 0x410), D + 0x900),
                    -EPERM);
    KTEST_EXPECT_EQ(t, do_sigaltstack(nullptr, (stack_t __user *)(D + 0x410), D + 0x900), 0);
    KTEST_EXPECT_EQ(t, ((stack_t *)uword(0x410))->ss_flags, SS_ONSTACK);
    flush_signals(p);
}


// The data page mapped by its own frame below the code page, as the
// program loader maps it.
void map_vvar(void)
{
    unsigned long *pte = tfix_pte(VDSO_ADDR - PAGE_SIZE);
    unsigned long pfn = ((unsigned long)&vdso_data - 0x80000000ul) >> PAGE_SHIFT;
    *pte = (pfn << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID | _CACHE_CACHABLE_NONCOHERENT;
}

// Stands in for clock_gettime in the call table while the vDSO runs, so
// that the case sees the call the vDSO makes and chooses its answer.
int vdso_seen_clock = -1;
unsigned long vdso_seen_tp;
long vdso_fake_clock_gettime(int clock, unsigned long tp)
{
    vdso_seen_clock = clock;
    vdso_seen_tp = tp;
    return clock == 7 ? -EINVAL : 0;
}

// __vdso_clock_gettime from user mode: with clock mode 0 the real-time and
// monotonic clocks are read through the system call, which the vDSO makes
// itself with the caller's arguments; the coarse clocks answer from the
// page (the monotonic one with the offset added and the nanoseconds
// carried); any other clock goes to the system call too.
TFIX_CASE(vdso_clock_gettime_reads_the_data_page)
{
    setup_task();
    map_vvar();
    // 1000 s and 999,999,999 ns (shift 4), wall-to-monotonic -900 s + 2 ns.
    vdso_update_time(1000, 999999999ull << 4, (u32)-900, 2, 4, 0, 0, 0, 0);
    KTEST_EXPECT_EQ(t, vdso_data.seq_count % 2, 0u);
    static const struct {
        int clock;
        long ret;
        long sec, nsec;
    } rows[] = {
        {0, 0, -1, 0},
        {1, 0, -1, 0},
        {5, 0, 1000, 999999999},
        {6, 0, 101, 1},
        {2, 0, -1, 0},
        {7, -EINVAL, -1, 0},
    };
    // sec -1: the answer is the system call's.
    unsigned long saved = sys_call_table[263];
    sys_call_table[263] = (unsigned long)vdso_fake_clock_gettime;
    for (const auto &row : rows) {
        struct tfix_exit ex;
        prepare_pages();
        struct tfix_uregs u = {};
        tfix_ureg(&u, 16, D);
        tfix_ureg(&u, 17, VDSO_ADDR + vdso_offset_clock_gettime);
        tfix_ureg(&u, 18, (unsigned long)row.clock);
        vdso_seen_clock = -1;
        TFIX_USER(u_vdso, &u, &ex);
        KTEST_EXPECT_EQ(t, ex.kind, (int)TFIX_EXIT_SYSCALL);
        KTEST_EXPECT_EQ(t, (long)*uword(0x510), row.ret);
        if (row.sec < 0) {
            KTEST_EXPECT_EQ(t, vdso_seen_clock, row.clock);
            KTEST_EXPECT_EQ(t, vdso_seen_tp, D + 0x500);
            continue;
        }
        KTEST_EXPECT_EQ(t, vdso_seen_clock, -1);
        if (!row.ret) {
            KTEST_EXPECT_EQ(t, (long)*uword(0x500), row.sec);
            KTEST_EXPECT_EQ(t, (long)*uword(0x504), row.nsec);
        }
    }
    sys_call_table[263] = saved;
}

} // namespace

static const struct ktest_case signal_user_cases[] = {
    KTEST_CASE(handler_runs_with_siginfo_and_returns_through_the_vdso),
    KTEST_CASE(plain_frame_and_sigreturn),
    KTEST_CASE(nodefer_and_resethand),
    KTEST_CASE(restart_codes_with_a_handler),
    KTEST_CASE(restart_codes_without_a_handler),
    KTEST_CASE(fault_delivers_sigsegv_with_the_address),
    KTEST_CASE(blocked_fault_signal_kills),
    KTEST_CASE(sigsuspend_restores_the_mask),
    KTEST_CASE(vdso_clock_gettime_reads_the_data_page),
    {},
};

KTEST_SUITE(signal_user, signal_user_cases);

static const struct ktest_case signal_queue_cases[] = {
    KTEST_CASE(sigset_operations),
    KTEST_CASE(next_signal_order),
    KTEST_CASE(merge_legacy_queue_realtime),
    KTEST_CASE(pending_limit),
    KTEST_CASE(ignored_stop_and_continue),
    KTEST_CASE(group_exit_and_forced_faults),
    KTEST_CASE(queue_maintenance),
    KTEST_CASE(mask_calls_and_user_copies),
    {},
};

KTEST_SUITE(signal_queue, signal_queue_cases);
