// "stat", "statm" and "status" of the process and thread directories:
// fixed formats that process tools parse field by field, so every blank
// and tab below is part of the interface.
#include <karvo/capability.h>
#include <karvo/cpumask.h>
#include <karvo/cred.h>
#include <karvo/fdtable.h>
#include <karvo/fs_struct.h>
#include <karvo/jiffies.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/sched_core.h>
#include <karvo/seq_file.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <asm/thread_info.h>
#include "internal.h"
#include "pid_internal.h"

extern "C" {

// Each non-null result is released with mmput once the figures are read.
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);
// These weak hooks may be absent; each call site tests the function's address first and falls back
// or prints a default.
u32 tty_devnum(struct tty_struct *tty) __weak;
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st) __weak;
unsigned long get_wchan(struct task_struct *task) __weak;
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task) __weak;

// Index 0 is chosen for a zero state and index k when bit k-1 is the highest set bit.
static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

#define TASK_PARKED_STATE 0x200

// A parked task reads as sleeping; otherwise state and exit_state are combined, cut to six bits,
// and the highest set bit picks the entry. Example: combined 4 gives 32 - clz(4) = 32 - 29 = 3, "T
// (stopped)"; 0 gives "R (running)".
static const char *get_task_state(struct task_struct *tsk)
{
    if (READ_ONCE(tsk->state) == TASK_PARKED_STATE)
        return task_state_array[1];
    unsigned int state = ((unsigned int)READ_ONCE(tsk->state) | (unsigned int)tsk->exit_state) & 0x3f;
    unsigned int index = state ? 32 - (unsigned int)__builtin_clz(state) : 0;
    return task_state_array[index];
}

// ------------------------------------------------------- memory figures

static unsigned long mm_rss(struct mm_struct *mm)
{
    // Resident pages are the file, anonymous and shared-memory counters added.
    return (unsigned long)atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
           (unsigned long)atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
           (unsigned long)atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
}

// Start rounds down and end rounds up to a page, so partly used pages count whole. Example with
// 4096-byte pages: start 0x1010, end 0x3020 give (0x4000 - 0x1000) >> 12 = 3 pages.
static unsigned long code_pages(struct mm_struct *mm)
{
    return (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
}

// In bytes, unlike the page counts elsewhere.
unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

// Every figure is in pages: shared is file plus shared memory, resident adds anonymous to it, data
// adds stack to the data mapping count, and the total mapped size is returned.
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident)
{
    *shared = (unsigned long)atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
              (unsigned long)atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
    *text = code_pages(mm);
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + (unsigned long)atomic_read(&mm->rss_stat[MM_ANONPAGES]);
    return mm->total_vm;
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
    unsigned long anon = (unsigned long)atomic_read(&mm->rss_stat[MM_ANONPAGES]);
    unsigned long file = (unsigned long)atomic_read(&mm->rss_stat[MM_FILEPAGES]);
    unsigned long shmem = (unsigned long)atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
    // Peaks are raised to the current value, so a stale high-water mark never prints below the
    // current size.
    unsigned long hiwater_vm = max(mm->hiwater_vm, mm->total_vm);
    unsigned long total_rss = anon + file + shmem;
    unsigned long hiwater_rss = max(mm->hiwater_rss, total_rss);
    // Shifting by PAGE_SHIFT - 10 turns pages into kB: with 4096-byte pages the shift is 2, so 100
    // pages print as 400 kB.
    unsigned long text = code_pages(mm) << (PAGE_SHIFT - 10);
    unsigned long exec_kb = mm->exec_vm << (PAGE_SHIFT - 10);
    // VmLib is executable mappings less the program text, held at 0 when text is larger.
    unsigned long lib = exec_kb > text ? exec_kb - text : 0;
    // Page tables are counted in bytes here and shifted by 10 when printed; VmPMD is always 0.
    unsigned long ptes = (unsigned long)atomic_read(&mm->nr_ptes) * PAGE_SIZE;
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\nRssAnon:\t%8lu kB\nRssFile:\t%8lu kB\nRssShmem:\t%8lu kB\nVmData:\t%8lu kB\n"
               "VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\n"
               "VmSwap:\t%8lu kB\n",
               hiwater_vm << (PAGE_SHIFT - 10), mm->total_vm << (PAGE_SHIFT - 10), mm->locked_vm << (PAGE_SHIFT - 10),
               mm->pinned_vm << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
               anon << (PAGE_SHIFT - 10), file << (PAGE_SHIFT - 10), shmem << (PAGE_SHIFT - 10),
               mm->data_vm << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text, lib, ptes >> 10, 0ul,
               (unsigned long)atomic_read(&mm->rss_stat[MM_SWAPENTS]) << (PAGE_SHIFT - 10));
}

// ---------------------------------------------------------------- signals

void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
    // One hex digit per four signals, highest signals first. Example: i = 4 covers signals 1 to 4
    // in bits 0 to 3, so a set holding only signal 2 ends the line with digit 2.
    static constexpr char hex[] = "0123456789abcdef";
    seq_puts(m, header);
    for (int i = _NSIG; i > 0; i -= 4) {
        unsigned int x = 0;
        for (int b = 0; b < 4; b++) {
            int sig = i - 3 + b;
            if (sigismember(set, sig))
                x |= 1u << b;
        }
        seq_putc(m, hex[x]);
    }
    seq_putc(m, '\n');
}

// The action array starts at signal 1; the sets are only added to, so callers pass them zeroed.
void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catcher)
{
    const struct k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        __sighandler_t h = k->sa.sa_handler;
        if (h == SIG_IGN)
            sigaddset(ign, i);
        else if (h != SIG_DFL)
            sigaddset(catcher, i);
    }
}

// ------------------------------------------------------------------ "stat"

static unsigned long ticks(unsigned long j) { return jiffies_to_clock_t(j); }

static void group_times(struct task_struct *task, unsigned long *ut, unsigned long *st)
{
    if (thread_group_cputime_adjusted) {
        thread_group_cputime_adjusted(task, ut, st);
        return;
    }
    // Without the adjusted form, the dead threads' share and the live ones'.
    struct signal_struct *sig = task->signal;
    *ut = sig->utime;
    *st = sig->stime;
    struct task_struct *t = task;
    do {
        *ut += t->utime;
        *st += t->stime;
    } while_each_thread(task, t);
}

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
                        int whole)
{
    // A private copy of the name, terminated at its last byte in case comm fills the array.
    char tcomm[TASK_COMM_LEN];
    char state = *get_task_state(task);
    // Without this access, addresses print as 0 or 1, wchan stays 0 and exit_code prints 0.
    int permitted = proc_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    // mm may be null; then vsize, rss and the address fields print 0.
    struct mm_struct *mm = get_task_mm(task);
    unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
    unsigned long min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0;
    unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    unsigned long rsslim = 0;
    int tty_pgrp = -1, tty_nr = 0, num_threads = 0, ppid = 0, pgid = -1, sid = -1;
    sigset_t sigign = {}, sigcatch = {};
    unsigned long flags;

    memcpy(tcomm, task->comm, sizeof(tcomm));
    tcomm[TASK_COMM_LEN - 1] = 0;

    // All signal_struct figures are read under the sighand lock; when it cannot be taken, the -1
    // and 0 defaults above are printed.
    if (__lock_task_sighand(task, &flags)) {
        struct signal_struct *sig = task->signal;
        if (sig->tty) {
            struct pid *pgrp = sig->tty->pgrp;
            tty_pgrp = pgrp ? pid_nr_ns(pgrp, ns) : -1;
            if (tty_devnum) {
                u32 dev = tty_devnum(sig->tty);
                // Minor low byte, major from bit 8, higher minor bits from bit 20. Example: major
                // 4, minor 300 gives 44 | 1024 | (256 << 12) = 1049644.
                tty_nr = (int)((MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12));
            }
        }
        num_threads = sig->nr_threads;
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = READ_ONCE(sig->rlim[7].rlim_cur);
        // The whole-process view adds every live thread's faults and guest time to the totals kept
        // in signal_struct.
        if (whole) {
            struct task_struct *t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            } while_each_thread(task, t);
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            gtime += sig->gtime;
            group_times(task, &utime, &stime);
        }
        sid = pid_nr_ns(task_session(task), ns);
        ppid = task->real_parent ? task_tgid_nr_ns(task->real_parent, ns) : 0;
        pgid = pid_nr_ns(task_pgrp(task), ns);
        unlock_task_sighand(task, &flags);
    }

    // wchan is looked up only for a single-threaded process or a per-thread read, and appears only
    // as 0 or 1 in its field.
    if (permitted && (!whole || num_threads < 2) && get_wchan)
        wchan = get_wchan(task);
    // The per-thread view uses the task's own counters.
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        if (task_cputime_adjusted)
            task_cputime_adjusted(task, &utime, &stime);
        else {
            utime = task->utime;
            stime = task->stime;
        }
        gtime = task->gtime;
    }
    if (mm)
        vsize = task_vsize(mm);

    // Example: prio 120 prints priority 20 through the fallback, and static_prio 125 prints nice
    // 5.
    int priority = task_prio ? task_prio(task) : task->prio - 100;
    int nice = task->static_prio - 120;
    // Start time is turned from nanoseconds into clock ticks, the unit the other times use.
    unsigned long long start_time = nsec_to_clock_t(task->real_start_time);

    seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", ticks(utime));
    seq_put_decimal_ull(m, " ", ticks(stime));
    seq_put_decimal_ll(m, " ", (long)ticks(cutime));
    seq_put_decimal_ll(m, " ", (long)ticks(cstime));
    seq_put_decimal_ll(m, " ", priority);
    seq_put_decimal_ll(m, " ", nice);
    seq_put_decimal_ll(m, " ", num_threads);
    // Fixed zeros keep the later fields at their positions.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", start_time);
    seq_put_decimal_ull(m, " ", vsize);
    seq_put_decimal_ull(m, " ", mm ? mm_rss(mm) : 0);
    seq_put_decimal_ull(m, " ", rsslim);
    // An unpermitted reader gets 1 instead of the address, telling it apart from the 0 printed
    // without mm.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    // Only the first 31 signals fit the old fields; status has the rest.
    seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
    seq_puts(m, wchan ? " 1" : " 0");
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", (long long)task_thread_info(task)->cpu);
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", ticks(gtime));
    seq_put_decimal_ll(m, " ", (long)ticks(cgtime));
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        // Seven zeros keep the seven address fields in place.
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", task->exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    // Drops the reference from get_task_mm.
    if (mm)
        mmput(mm);
    return 0;
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    // Whole-process figures, summed over the thread group.
    return do_task_stat(m, ns, pid, task, 1);
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    // Figures for this thread only.
    return do_task_stat(m, ns, pid, task, 0);
}

// Seven page counts on one line; the fifth and seventh are always 0, and all are 0 without mm.
int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        size = task_statm(mm, &shared, &text, &data, &resident);
        mmput(mm);
    }
    seq_put_decimal_ull(m, "", size);
    seq_put_decimal_ull(m, " ", resident);
    seq_put_decimal_ull(m, " ", shared);
    seq_put_decimal_ull(m, " ", text);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", data);
    seq_put_decimal_ull(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}

// ---------------------------------------------------------------- "status"

// The command name with newlines and backslashes escaped; a name that
// does not fit marks the record full so that it is redone in a larger one.
static void task_name(struct seq_file *m, struct task_struct *p)
{
    char tcomm[TASK_COMM_LEN];
    memcpy(tcomm, p->comm, sizeof(tcomm));
    tcomm[TASK_COMM_LEN - 1] = 0;
    seq_puts(m, "Name:\t");
    for (const char *s = tcomm; *s; s++) {
        // Two bytes are kept free so an escape pair always fits; once that fails, count is set to
        // size. Example: "a\nb" is written as a, backslash, n, b.
        if (m->count + 2 >= m->size) {
            m->count = m->size;
            return;
        }
        if (*s == '\n') {
            m->buf[m->count++] = '\\';
            m->buf[m->count++] = 'n';
        } else if (*s == '\\') {
            m->buf[m->count++] = '\\';
            m->buf[m->count++] = '\\';
        } else {
            m->buf[m->count++] = *s;
        }
    }
    seq_putc(m, '\n');
}

static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
    // The credentials and parent ids are read under RCU, the fd table size and umask under
    // task_lock as well.
    rcu_read_lock();
    const struct cred *cred = get_task_cred(p);
    task_lock(p);
    unsigned int max_fds = 0;
    if (p->files)
        max_fds = files_fdtable(p->files)->max_fds;
    // Without fs the umask is -1 and the Umask line is left out.
    int umask = p->fs ? p->fs->umask : -1;
    task_unlock(p);
    int tgid = task_tgid_nr_ns(p, ns);
    // pid_alive is checked before following parent pointers; otherwise the parent ids print as 0.
    int ppid = pid_alive(p) && p->real_parent ? task_tgid_nr_ns(p->real_parent, ns) : 0;
    int tpid = 0;
    if (pid_alive(p) && p->ptrace && p->parent)
        tpid = __task_pid_nr_ns(p->parent, PIDTYPE_PID, ns);
    rcu_read_unlock();

    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", umask);
    seq_puts(m, "State:\t");
    seq_puts(m, get_task_state(p));
    seq_put_decimal_ull(m, "\nTgid:\t", (unsigned)tgid);
    // Ngid is always 0.
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", (unsigned)pid_nr_ns(pid, ns));
    seq_put_decimal_ull(m, "\nPPid:\t", (unsigned)ppid);
    seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned)tpid);
    seq_put_decimal_ull(m, "\nUid:\t", cred->uid);
    seq_put_decimal_ull(m, "\t", cred->euid);
    seq_put_decimal_ull(m, "\t", cred->suid);
    seq_put_decimal_ull(m, "\t", cred->fsuid);
    seq_put_decimal_ull(m, "\nGid:\t", cred->gid);
    seq_put_decimal_ull(m, "\t", cred->egid);
    seq_put_decimal_ull(m, "\t", cred->sgid);
    seq_put_decimal_ull(m, "\t", cred->fsgid);
    seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
    seq_puts(m, "\nGroups:\t");
    // Supplementary groups are blank-separated, the first with no leading blank.
    const struct group_info *group_info = cred->group_info;
    for (int g = 0; group_info && g < group_info->ngroups; g++)
        seq_put_decimal_ull(m, g ? " " : "", group_info->gid[g]);
    // The reference from get_task_cred is dropped only after group_info's last use.
    put_cred(cred);
    // The line ends in a blank even without supplementary groups.
    seq_putc(m, ' ');
    seq_putc(m, '\n');
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
    // All sets and counts stay zero when the sighand lock cannot be taken.
    sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
    int num_threads = 0;
    unsigned int qsize = 0;
    unsigned long qlim = 0;
    unsigned long flags;
    if (__lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = p->signal->nr_threads;
        rcu_read_lock();
        const struct cred *cred = get_task_cred(p);
        // The queued-signal count belongs to the credentials' user; without a user it prints 0.
        if (cred->user)
            qsize = (unsigned int)atomic_read(&cred->user->sigpending);
        put_cred(cred);
        rcu_read_unlock();
        qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        unlock_task_sighand(p, &flags);
    }
    seq_put_decimal_ull(m, "Threads:\t", (unsigned)num_threads);
    seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
    // Printed as queued/limit, for example 3/15000.
    seq_put_decimal_ull(m, "/", qlim);
    render_sigset_t(m, "\nSigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
    seq_puts(m, header);
    // The upper word comes first, so the 16 hex digits read as one 64-bit value.
    seq_printf(m, "%08x", a->cap[1]);
    seq_printf(m, "%08x", a->cap[0]);
    seq_putc(m, '\n');
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
    // The five sets are copied before the credential reference is dropped, and printed from the
    // copies.
    const struct cred *cred = get_task_cred(p);
    kernel_cap_t inheritable = cred->cap_inheritable, permitted = cred->cap_permitted;
    kernel_cap_t effective = cred->cap_effective, bset = cred->cap_bset, ambient = cred->cap_ambient;
    put_cred(cred);
    render_cap_t(m, "CapInh:\t", &inheritable);
    render_cap_t(m, "CapPrm:\t", &permitted);
    render_cap_t(m, "CapEff:\t", &effective);
    render_cap_t(m, "CapBnd:\t", &bset);
    render_cap_t(m, "CapAmb:\t", &ambient);
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    // The sections appear in a fixed order, with the memory lines only when the task has an mm.
    task_name(m, task);
    task_state(m, ns, pid, task);
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        task_mem(m, mm);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    // Neither the no-new-privileges flag nor secure computing exists here,
    // so both read as never set.
    seq_put_decimal_ull(m, "NoNewPrivs:\t", 0);
    seq_put_decimal_ull(m, "\nSeccomp:\t", 0);
    seq_putc(m, '\n');
    // The same allowed-CPU mask in two formats, each sized to nr_cpu_ids.
    seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
    if (cpuset_task_status_allowed)
        cpuset_task_status_allowed(m, task);
    // Switch counts end the record, each on its own line.
    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
    seq_putc(m, '\n');
    return 0;
}

} // extern "C"
