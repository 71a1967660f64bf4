#pragma once
// The records of the signal code that other records embed: the 128-bit set,
// the information record, a queue, an action.  The operations are in
// <karvo/signal.h>.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>
#include <asm/signal.h>

struct user_struct;

// Signal n is bit (n - 1) % 32 of word (n - 1) / 32; the user form is the
// same 16 bytes.
typedef struct {
    unsigned long sig[_NSIG_WORDS];
} sigset_t;
static_assert(sizeof(sigset_t) == 16, "the user signal set is 16 bytes");

typedef void __signalfn_t(int);
typedef __signalfn_t __user *__sighandler_t;

#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)

typedef union sigval {
    int sival_int;
    void __user *sival_ptr;
} sigval_t;

// Kernel-internal si_code values carry the class of the union in the upper
// half; user space sees only the lower half.
#define __SI_MASK 0xffff0000
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_SYS (7 << 16)
#define __SI_CODE(T, N) ((T) | ((N) & 0xffff))

#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER __SI_CODE(__SI_TIMER, -3)
#define SI_MESGQ __SI_CODE(__SI_MESGQ, -4)
#define SI_ASYNCIO -5
#define SI_TKILL -6
#define SI_FROMUSER(siptr) ((siptr)->si_code <= 0)

#define ILL_ILLOPC (__SI_FAULT | 1)
#define ILL_ILLOPN (__SI_FAULT | 2)
#define ILL_PRVOPC (__SI_FAULT | 5)
#define ILL_BADSTK (__SI_FAULT | 8)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_INTOVF (__SI_FAULT | 2)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define SEGV_BNDERR (__SI_FAULT | 3)
#define SEGV_PKUERR (__SI_FAULT | 4)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define BUS_MCEERR_AR (__SI_FAULT | 4)
#define BUS_MCEERR_AO (__SI_FAULT | 5)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)
#define TRAP_HWBKPT (__SI_FAULT | 4)
#define CLD_EXITED (__SI_CHLD | 1)
#define CLD_KILLED (__SI_CHLD | 2)
#define CLD_DUMPED (__SI_CHLD | 3)
#define CLD_TRAPPED (__SI_CHLD | 4)
#define CLD_STOPPED (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)

// The o32 record: the code comes before the error number.
typedef struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        int _pad[29];
        struct {
            int _pid;
            unsigned int _uid;
        } _kill;
        struct {
            int _tid;
            int _overrun;
            sigval_t _sigval;
            int _sys_private; // the timer's re-arm generation; never copied out
        } _timer;
        struct {
            int _pid;
            unsigned int _uid;
            sigval_t _sigval;
        } _rt;
        struct {
            int _pid;
            unsigned int _uid;
            int _status;
            int _utime;
            int _stime;
        } _sigchld;
        struct {
            void __user *_addr;
            short _addr_lsb;
            short _pad0;
            union {
                struct {
                    void __user *_lower;
                    void __user *_upper;
                } _addr_bnd;
                unsigned int _pkey;
            };
        } _sigfault;
        struct {
            long _band;
            int _fd;
        } _sigpoll;
        struct {
            void __user *_call_addr;
            int _syscall;
            unsigned int _arch;
        } _sigsys;
    } _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128, "the o32 siginfo is 128 bytes");
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12, "the o32 siginfo layout");
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._sigval) == 20, "the timer value is at 20");
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._sys_private) == 24, "the timer private word");
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigfault._addr_lsb) == 16, "the low-bit count");
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigfault._addr_bnd._upper) == 24, "the bounds");

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_lower _sifields._sigfault._addr_bnd._lower
#define si_upper _sifields._sigfault._addr_bnd._upper
#define si_pkey _sifields._sigfault._pkey
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch

// The reserved info arguments of the sending functions: never dereferenced.
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)
#define is_si_special(info) ((unsigned long)(info) <= 2ul)

// One queued signal.
struct sigqueue {
    struct list_head list; // points to itself when not queued
    int flags;             // SIGQUEUE_PREALLOC
    siginfo_t info;
    struct user_struct *user;
};
#define SIGQUEUE_PREALLOC 1

// A pending queue: records oldest first, and the numbers pending.
struct sigpending {
    struct list_head list;
    sigset_t signal;
};

// The action record, also the user form of rt_sigaction on this ABI.
struct sigaction {
    unsigned int sa_flags;
    __sighandler_t sa_handler;
    sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 24, "the o32 sigaction record is 24 bytes");

struct k_sigaction {
    struct sigaction sa;
};

// What get_signal hands the frame builder.
struct ksignal {
    struct k_sigaction ka;
    siginfo_t info;
    int sig;
};

// The user description of an alternate signal stack (12 bytes).
typedef struct sigaltstack {
    void __user *ss_sp;
    size_t ss_size;
    int ss_flags;
} stack_t;
static_assert(sizeof(stack_t) == 12, "the o32 stack description is 12 bytes");

// What restart_syscall continues.
#include <karvo/restart_block.h>
