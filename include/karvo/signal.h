/*
 * Inline set operations on sigset_t, the masks that sort signals into classes, and the prototypes
 * of the sending, dequeueing, delivery and mask code. Signal numbers start at 1, so each set
 * helper maps signal n to bit (n - 1) % _NSIG_BPW of word (n - 1) / _NSIG_BPW. The word-0 helpers
 * and the class masks use the sigmask form, which only reaches signals in word 0. The class tests
 * pass only signals below SIGRTMIN, so a real-time signal belongs to no class.
 * sas_ss_flags_on_stack tests whether a stack pointer lies on an armed alternate stack.
 */
#pragma once
// Signals: the set operations, the classes of the signal table, and the
// entry points that send, take and deliver them.
#include <karvo/compiler.h>
#include <karvo/signal_types.h>
#include <karvo/types.h>
#include <asm/signal.h>

// Named only, because the prototypes below use only pointers to these records.
struct task_struct;
struct pid;
struct cred;
struct pt_regs;

// ---------------------------------------------------------------- sets

static inline void sigaddset(sigset_t *set, int sig)
{
    // sig must run from 1 to _NSIG. With 32-bit words, signal 33 gives n = 32, which is bit 0 of
    // word 1, and signal 1 is bit 0 of word 0.
    unsigned int n = (unsigned int)sig - 1;
    set->sig[n / _NSIG_BPW] |= 1ul << (n % _NSIG_BPW);
}

static inline void sigdelset(sigset_t *set, int sig)
{
    unsigned int n = (unsigned int)sig - 1;
    set->sig[n / _NSIG_BPW] &= ~(1ul << (n % _NSIG_BPW));
}

static inline int sigismember(const sigset_t *set, int sig)
{
    unsigned int n = (unsigned int)sig - 1;
    return (set->sig[n / _NSIG_BPW] >> (n % _NSIG_BPW)) & 1;
}

static inline bool sigisemptyset(const sigset_t *set)
{
    // The set is 16 bytes, four words, so the words are joined directly instead of looping over
    // _NSIG_WORDS.
    return !(set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]);
}

static inline bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1] && a->sig[2] == b->sig[2] &&
           a->sig[3] == b->sig[3];
}

// r may be the same set as a or b, because each word is read before that same word is written.
#define __SIGSET_BINOP(name, op)                                              \
    static inline void name(sigset_t *r, const sigset_t *a, const sigset_t *b) \
    {                                                                         \
        for (int i = 0; i < _NSIG_WORDS; i++)                                 \
            r->sig[i] = op;                                                   \
    }
// sigandnsets keeps the members of a that are not in b. For example, a = {SIGINT, SIGTERM} and b =
// {SIGINT} gives {SIGTERM}.
__SIGSET_BINOP(sigorsets, a->sig[i] | b->sig[i])
__SIGSET_BINOP(sigandsets, a->sig[i] & b->sig[i])
__SIGSET_BINOP(sigandnsets, a->sig[i] & ~b->sig[i])
#undef __SIGSET_BINOP

static inline void signotset(sigset_t *set)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        set->sig[i] = ~set->sig[i];
}

static inline void sigemptyset(sigset_t *set)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        set->sig[i] = 0;
}

static inline void sigfillset(sigset_t *set)
{
    // This sets all 128 bits, so every signal is a member.
    for (int i = 0; i < _NSIG_WORDS; i++)
        set->sig[i] = ~0ul;
}

// Masks over word 0 only.
static inline void sigaddsetmask(sigset_t *set, unsigned long mask)
{
    // mask is in sigmask form, which covers only the signals held in word 0.
    set->sig[0] |= mask;
}

static inline void sigdelsetmask(sigset_t *set, unsigned long mask)
{
    set->sig[0] &= ~mask;
}

static inline int sigtestsetmask(const sigset_t *set, unsigned long mask)
{
    // This is true if any signal of mask is a member. For example, mask = sigmask(SIGINT) |
    // sigmask(SIGTERM) gives 1 when only SIGTERM is in the set.
    return (set->sig[0] & mask) != 0;
}

static inline void siginitset(sigset_t *set, unsigned long mask)
{
    // Word 0 takes mask as it is and the other three words are cleared, so real-time signals are
    // never members.
    set->sig[0] = mask;
    set->sig[1] = set->sig[2] = set->sig[3] = 0;
}

static inline void siginitsetinv(sigset_t *set, unsigned long mask)
{
    // This is the complement of siginitset. For example, mask = sigmask(SIGKILL) |
    // sigmask(SIGSTOP) yields a set holding every signal except those two.
    set->sig[0] = ~mask;
    set->sig[1] = set->sig[2] = set->sig[3] = ~0ul;
}

static inline void init_sigpending(struct sigpending *p)
{
    sigemptyset(&p->signal);
    // An empty list points to itself, the same rule that struct sigqueue keeps for a record that
    // is not queued.
    p->list.next = p->list.prev = &p->list;
}

// ---------------------------------------------------------------- classes

#define sigmask(sig) (1ul << ((sig) - 1))
// SIGKILL and SIGSTOP, the two signals that POSIX lets no handler or block mask change.
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
#define SIG_KERNEL_COREDUMP_MASK                                                                    \
    (sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGEMT) |   \
     sigmask(SIGFPE) | sigmask(SIGBUS) | sigmask(SIGSEGV) | sigmask(SIGSYS) | sigmask(SIGXCPU) |    \
     sigmask(SIGXFSZ))
// Signals raised by a fault of the instruction being run, as opposed to signals sent by another
// task.
#define SYNCHRONOUS_MASK                                                                            \
    (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) |    \
     sigmask(SIGSYS))

// Class tests apply to the legacy signals only: a real-time one is in none.
#define siginmask(sig, mask) ((sig) < SIGRTMIN && (sigmask(sig) & (mask)))
// The && evaluates the SIGRTMIN test first, so sigmask is never applied to a real-time signal.
#define sig_kernel_only(sig) siginmask(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_coredump(sig) siginmask(sig, SIG_KERNEL_COREDUMP_MASK)
#define sig_kernel_ignore(sig) siginmask(sig, SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_stop(sig) siginmask(sig, SIG_KERNEL_STOP_MASK)
// Signals below SIGRTMIN; the name gives no other meaning for this test.
#define legacy_queue_member(sig) ((sig) < SIGRTMIN)
// The cast turns a negative sig into a very large unsigned value, so -1 fails. Both 0 and _NSIG
// pass the test.
#define valid_signal(sig) ((unsigned long)(sig) <= _NSIG)

// Restart codes of interrupted calls (ERESTARTSYS and the others) are in
// <karvo/errno.h>; the way back to user mode turns them into a restart or EINTR.
#include <karvo/errno.h>

__BEGIN_DECLS

extern int print_fatal_signals;

// Sending and queueing.
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
bool prepare_signal(int sig, struct task_struct *p, bool force);
void complete_signal(int sig, struct task_struct *p, int group);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, int pid);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred);
int do_send_specific(int tgid, int pid, int sig, struct siginfo *info);
// Synchronous signals to a task that it can neither block nor ignore.
void force_sig(int sig, struct task_struct *p);
// This returns int, unlike force_sig, so the caller can check whether sending succeeded.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
int zap_other_threads(struct task_struct *p);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
// True when the signal would kill the task (default or ignored handler, not
// traced); weak for the images that carry the fault code without signals.
int unhandled_signal(struct task_struct *tsk, int sig) __weak;
int __fatal_signal_pending(struct task_struct *p);

// Dequeueing and queue maintenance.
int next_signal(struct sigpending *pending, const sigset_t *mask);
// The chosen signal's record is written into info, which the caller supplies.
int dequeue_signal(struct task_struct *tsk, const sigset_t *mask, siginfo_t *info);
void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s);
void flush_sigqueue(struct sigpending *queue);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
void kernel_sigaction(int sig, __sighandler_t action);

// Delivery, job control and tracing stops.
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void exit_signals(struct task_struct *tsk);
void ptrace_notify(int exit_code);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void ptrace_trap_notify(struct task_struct *t);
bool task_participate_group_stop(struct task_struct *task);
void signals_init(void);

// Masks, actions and the user copies.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
// set_current_blocked takes a set it may change, while __set_current_blocked takes a const set.
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact);
int copy_siginfo_to_user(siginfo_t __user *to, const siginfo_t *from);
int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp);
int restore_altstack(const stack_t __user *uss);
int __save_altstack(stack_t __user *uss, unsigned long sp);
long do_no_restart_syscall(struct restart_block *param);
const char *arch_vma_name(void *vma);
long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize);

__END_DECLS

static inline bool sas_ss_flags_on_stack(unsigned long base, size_t size, unsigned int flags, unsigned long sp)
{
    // If SS_AUTODISARM is set, this is always false. Otherwise sp must be above base and at most
    // size past it. For example, with base 0x1000 and size 0x800, an sp of 0x1800 counts as on the
    // stack, but an sp of exactly 0x1000 does not.
    return !(flags & SS_AUTODISARM) && sp > base && sp - base <= size;
}
