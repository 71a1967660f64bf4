#pragma once
// Sending signals to tasks.  Only what the architecture's trap code uses so
// far is declared here.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/signal.h>

struct task_struct;

// Kernel-internal si_code values carry the signal class in the upper half;
// user space sees only the lower half.
#define __SI_FAULT (3 << 16)

#define ILL_ILLOPC (__SI_FAULT | 1)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_INTOVF (__SI_FAULT | 2)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_HWBKPT (__SI_FAULT | 4)

// The o32 record: the code comes before the error number.
typedef struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        int _pad[29];
        struct {
            void __user *_addr;
        } _sigfault;
    } _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128, "the o32 siginfo is 128 bytes");
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12, "the o32 siginfo layout");

#define si_addr _sifields._sigfault._addr

__BEGIN_DECLS
// Synchronous signals to a task that it can neither block nor ignore.  Until
// the signal code is in the image, kernel/missing.cpp reports them instead.
void force_sig(int sig, struct task_struct *p);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *p);
// True when the signal would kill the task (default or ignored handler, not
// traced); the signal code's, weak until it is linked in.
int unhandled_signal(struct task_struct *tsk, int sig) __weak;
__END_DECLS
