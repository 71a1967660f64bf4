#pragma once
// The exception fixture of the bare test images.  It plays the board and
// the subsystems that are not in the image: it fills the processor record
// as the probe does on this board, installs the vectors through trap_init,
// keeps a hand-made address space, and drops to user mode through the real
// exception-return path.  A user run ends at the exit system call, at the
// first signal sent to the task or at a kernel oops, each recorded.
#include <karvo/ktest.h>
#include <karvo/types.h>
#include <asm/ptrace.h>

// The user address space of a run.
#define TFIX_UCODE 0x00400000ul
#define TFIX_UDATA 0x00401000ul     // two pages; the page after them is never mapped
#define TFIX_UHOLE 0x00403000ul
#define TFIX_USTACK 0x7ffef000ul    // one page; sp starts 64 bytes below its end
#define TFIX_USP (TFIX_USTACK + 0x1000ul - 64)

enum tfix_exit_kind {
    TFIX_EXIT_NONE,
    TFIX_EXIT_SYSCALL,   // the exit call, its first argument in code
    TFIX_EXIT_SIGNAL,    // force_sig or force_sig_info
    TFIX_EXIT_DIE,       // die or panic
};

struct tfix_exit {
    int kind;
    long code;
    int sig;
    int si_code;
    unsigned long fault_addr;
    bool had_info;
    char msg[96];
    struct pt_regs regs;   // the user frame as it was at the exit
};

// Initial user registers: everything zero unless set, sp at TFIX_USP.
struct tfix_uregs {
    unsigned long r[32];
    bool set[32];
};

static inline void tfix_ureg(struct tfix_uregs *u, unsigned int n, unsigned long v)
{
    u->r[n] = v;
    u->set[n] = true;
}

__BEGIN_DECLS

// Runs body on the fixture's kernel thread after a fresh boot of the
// exception code; every case that takes exceptions goes through it.
void tfix_run(struct ktest *t, void (*body)(struct ktest *t));

// User code: the words of [begin, end) at TFIX_UCODE; the run starts there.
void tfix_user_run(const void *begin, const void *end, const struct tfix_uregs *init, struct tfix_exit *out);
// The kernel address of a mapped user page's byte.
void *tfix_kaddr(unsigned long uva);
// Maps or unmaps one user page (with the given extra entry bits cleared).
void tfix_map(unsigned long uva, unsigned long clear_bits);
void tfix_unmap(unsigned long uva);
// The entry of a user page, for tests that look at what the handlers did.
unsigned long *tfix_pte(unsigned long uva);
extern unsigned long tfix_pgd[1024];

// Runs fn(arg) expecting die or panic: true (with the message) when it came.
bool tfix_expect_die(void (*fn)(void *), void *arg, char *msg, unsigned int len);

// The user thread's task.
struct task_struct *tfix_utask(void);
// The thread pointer and flags of the user thread for the next run.
void tfix_set_tp(unsigned long tp);
void tfix_set_uflags(unsigned long flags);
unsigned long tfix_uflags(void);

// What the kernel printed since the last clear.
void tfix_log_clear(void);
bool tfix_log_contains(const char *s);
const char *tfix_log(void);
unsigned int tfix_warnings(void);

// The recorded system call (SyS_fanotify_mark, 4337), which returns ret.
struct tfix_call {
    int calls;
    unsigned long args[8];
    long ret;
};
extern struct tfix_call tfix_rec;
// Ends the user run as taken by a signal (for images with the signal code,
// whose fatal path ends here instead of in an exit).
void tfix_end_by_signal(int sig, int si_code, unsigned long addr, bool had_info);
// The frame as do_notify_resume saw it (armed by the recorded call).
extern struct pt_regs tfix_notify_regs;
extern int tfix_notify_calls;
extern bool tfix_rec_notify;

// Tracing hooks: the entry hook runs nr_override as the call when it is not
// 0, or skips the call when it answers trace_skip.
extern int tfix_trace_enter_calls, tfix_trace_leave_calls;
extern long tfix_trace_nr_seen, tfix_trace_nr_override;
extern bool tfix_trace_skip;

// Runs fn(arg) on the kernel thread as CPU cpu, without booting the
// exception code: for host-driven helpers that need a thread record.
void tfix_on_kernel_thread(void (*fn)(void *), void *arg, unsigned int cpu);

// Entry points of the fixture's assembly.
void tfix_call_on(void (*fn)(void *), void *arg, unsigned long sp, void *ti);

__END_DECLS

// A case that runs on the kernel thread with the exception code booted.
#define TFIX_CASE(name)                                     \
    static void name##_body(struct ktest *t);               \
    static void name(struct ktest *t)                       \
    {                                                       \
        tfix_run(t, name##_body);                           \
    }                                                       \
    static void name##_body(struct ktest *t)

// A user program assembled into the test image: [name_begin, name_end).
#define TFIX_PROG(name) extern "C" const u32 name##_begin[], name##_end[]
#define TFIX_USER(name, init, out) tfix_user_run(name##_begin, name##_end, init, out)

__BEGIN_DECLS
// The FP emulator stand-in: counts its calls, steps over the instruction,
// puts fpemu_fcr31 into the thread's FCSR and answers fpemu_sig.
extern int tfix_fpemu_calls;
extern int tfix_fpemu_sig;
extern unsigned int tfix_fpemu_fcr31;
// Boot options applied from the image's option table before the boot.
void tfix_run_opts(struct ktest *t, void (*body)(struct ktest *t), const char *const *opts);
__END_DECLS
