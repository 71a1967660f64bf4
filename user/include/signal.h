/*
 * Signal numbers, action flags and the kernel's signal records for this processor's o32 interface,
 * with compile-time checks that pin each record's size and offsets. sigset_t is the 128-bit set
 * passed to the rt_sig* calls, and the inline helpers edit it one bit per signal. siginfo_t,
 * struct sigaction and ucontext_t mirror what the kernel writes into a handler's frame, so their
 * layout must not drift.
 */
#ifndef _SIGNAL_H
#define _SIGNAL_H

#include <sys/types.h>

/* This processor's numbering, which departs from others above 15. */
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGPWR 19
#define SIGWINCH 20
#define SIGURG 21
#define SIGIO 22
#define SIGSTOP 23
#define SIGTSTP 24
#define SIGCONT 25
#define SIGTTIN 26
#define SIGTTOU 27
#define SIGVTALRM 28
#define SIGPROF 29
#define SIGXCPU 30
#define SIGXFSZ 31

/* 128 signals: 31 classic ones, then the real-time range. */
#define SIGRTMIN 32
/* SIGRTMAX equals _NSIG: signals run from 1 to 128, and there is no signal 0. */
#define SIGRTMAX 128
#define _NSIG 128

/* This processor's action flags. */
#define SA_NOCLDSTOP 0x00000001u
/* With this flag the kernel calls sa_sigaction with the siginfo_t and context; without it,
   sa_handler gets the signal number alone. */
#define SA_SIGINFO 0x00000008u
#define SA_NOCLDWAIT 0x00010000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

/* These are sentinel handler values, not callable addresses; an action's handler is compared
   against them. */
#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-3)
#define SI_TKILL (-6)
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1u << 31)
#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192

/* The kernel's 128-bit set, as rt_sigprocmask and friends take it. */
typedef struct {
    /* Four 32-bit words make 128 bits; signal n lives in word (n-1)/32 at bit (n-1)%32. */
    unsigned long sig[4];
} sigset_t;

union sigval {
    int sival_int;
    void *sival_ptr;
};

/* The 128-byte record; this processor puts the code before the error. */
typedef struct {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        /* The padding fixes the union at 29 ints, so with the three leading ints the record is 32
           ints, or 128 bytes. */
        int _pad[29];
        struct {
            int pid;
            unsigned int uid;
            union sigval value;
        } rt;
        struct {
            int tid;
            int overrun;
            union sigval value;
        } timer;
        struct {
            int pid;
            unsigned int uid;
            int status;
            int utime;
            int stime;
        } chld;
        struct {
            void *addr;
        } fault;
    } _u;
} siginfo_t;

/* These aliases name union members, so a field is only meaningful for the kind of signal that
   filled it. si_pid reads rt.pid, which shares its offset with chld.pid. */
#define si_pid _u.rt.pid
#define si_uid _u.rt.uid
#define si_value _u.rt.value
#define si_status _u.chld.status
#define si_timerid _u.timer.tid
#define si_overrun _u.timer.overrun
#define si_addr _u.fault.addr

/* The kernel's o32 action record: flags first, then the handler. */
struct sigaction {
    unsigned int sa_flags;
    /* The union is anonymous, so sa_handler and sa_sigaction are set directly on the action and
       overlay each other. */
    union {
        void (*sa_handler)(int);
        void (*sa_sigaction)(int, siginfo_t *, void *);
    };
    sigset_t sa_mask;
};

typedef struct {
    void *ss_sp;
    size_t ss_size;
    int ss_flags;
} stack_t;

/* The saved context of a signal frame, as the handler's third argument
 * (uc_mcontext) shows it. */
struct sigcontext {
    unsigned int sc_regmask;
    unsigned int sc_status;
    unsigned long long sc_pc;
    unsigned long long sc_regs[32];
    unsigned long long sc_fpregs[32];
    unsigned int sc_acx;
    unsigned int sc_fpc_csr;
    unsigned int sc_fpc_eir;
    unsigned int sc_used_math;
    unsigned int sc_dsp;
    unsigned int sc_pad;
    unsigned long long sc_mdhi;
    unsigned long long sc_mdlo;
    unsigned int sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};

typedef struct ucontext {
    unsigned long uc_flags;
    struct ucontext *uc_link;
    stack_t uc_stack;
    unsigned int uc_pad;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
} ucontext_t;

/* These assertions fail the build if any field change shifts a record away from the kernel's
   layout. */
_Static_assert(sizeof(siginfo_t) == 128, "the o32 signal information record");
_Static_assert(sizeof(struct sigaction) == 24, "the o32 action record");
_Static_assert(sizeof(struct sigcontext) == 592, "the o32 saved context");
/* The offset adds up as uc_flags 4 + uc_link 4 + stack_t 12 + uc_pad 4 = 24, and uc_sigmask then
   follows at 24 + 592 = 616. */
_Static_assert(__builtin_offsetof(ucontext_t, uc_mcontext) == 24, "the context within the user context");
_Static_assert(__builtin_offsetof(ucontext_t, uc_sigmask) == 616, "the mask within the user context");

struct timespec;

int rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t size);
int rt_sigprocmask(int how, const sigset_t *set, sigset_t *oset, size_t size);
int rt_sigpending(sigset_t *set, size_t size);
int rt_sigsuspend(const sigset_t *set, size_t size);
int rt_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout, size_t size);
int rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *info);
int rt_tgsigqueueinfo(pid_t tgid, pid_t tid, int sig, siginfo_t *info);
int sigaltstack(const stack_t *ss, stack_t *old);

static inline void sigemptyset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
/* sig must be from 1 to 128, since nothing here checks it. For example, signal 33 sets bit 0 of
   word 1. */
static inline void sigaddset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1ul << ((sig - 1) % 32); }
static inline int sigismember(const sigset_t *s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }

int kill(pid_t pid, int sig);
int tkill(int tid, int sig);
int tgkill(int tgid, int tid, int sig);

#endif
