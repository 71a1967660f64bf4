// prctl: the per-process and per-thread settings a program reads and changes
// about itself.  The capability options belong to the capability rules and
// are asked first; everything they do not take is decided here.
#include <karvo/binfmts.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/bitops.h>
#include <asm/cmpxchg.h>
#include <asm/uaccess.h>

namespace {

// Only these option numbers are handled here. Anything else that cap_task_prctl passes on ends in
// EINVAL.
enum : int {
    PR_SET_PDEATHSIG = 1,
    PR_GET_PDEATHSIG = 2,
    PR_GET_DUMPABLE = 3,
    PR_SET_DUMPABLE = 4,
    PR_GET_TIMING = 13,
    PR_SET_TIMING = 14,
    PR_SET_NAME = 15,
    PR_GET_NAME = 16,
    PR_GET_SECCOMP = 21,
    PR_SET_SECCOMP = 22,
    PR_SET_TIMERSLACK = 29,
    PR_GET_TIMERSLACK = 30,
    PR_MCE_KILL = 33,
    PR_MCE_KILL_GET = 34,
    PR_SET_MM = 35,
    PR_SET_CHILD_SUBREAPER = 36,
    PR_GET_CHILD_SUBREAPER = 37,
    PR_SET_NO_NEW_PRIVS = 38,
    PR_GET_NO_NEW_PRIVS = 39,
    PR_SET_THP_DISABLE = 41,
    PR_GET_THP_DISABLE = 42,
    PR_SET_FP_MODE = 45,
    PR_GET_FP_MODE = 46,
};

// Sub-options of PR_SET_MM.
enum : unsigned long {
    PR_SET_MM_START_CODE = 1,
    PR_SET_MM_END_CODE = 2,
    PR_SET_MM_START_DATA = 3,
    PR_SET_MM_END_DATA = 4,
    PR_SET_MM_START_STACK = 5,
    PR_SET_MM_START_BRK = 6,
    PR_SET_MM_BRK = 7,
    PR_SET_MM_ARG_START = 8,
    PR_SET_MM_ARG_END = 9,
    PR_SET_MM_ENV_START = 10,
    PR_SET_MM_ENV_END = 11,
    PR_SET_MM_AUXV = 12,
    PR_SET_MM_EXE_FILE = 13,
    PR_SET_MM_MAP = 14,
    PR_SET_MM_MAP_SIZE = 15,
};

// PR_SET_PDEATHSIG accepts 0 up to this value inclusive.
constexpr unsigned long kMaxSignal = 128;
constexpr unsigned long kMceProcess = 0x80;       // task flag: the process chose its policy
constexpr unsigned long kMceEarly = 0x8000000;    // task flag: killed early on a machine check
// Layout addresses must lie below this value and at or above mmap_min_addr.
constexpr unsigned long kUserLimit = 0x80000000ul;
constexpr int kCapSysResource = 24;
// The size of saved_auxv in bytes, taken from the struct itself. The static_assert ties it to the
// 44-word buffer in prctl_set_auxv.
constexpr unsigned long kAuxvBytes = sizeof(((struct mm_struct *)nullptr)->saved_auxv);
static_assert(kAuxvBytes == 176, "the saved auxiliary vector is 44 words");

// The eleven layout values PR_SET_MM changes one of, in sub-option order.
struct mm_layout {
    // A working copy of the mm's layout, so a single changed field can be checked against all the
    // others before anything is written back.
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_stack, start_brk, brk;
    unsigned long arg_start, arg_end, env_start, env_end;
};

bool layout_addr_ok(unsigned long a)
{
    return a < kUserLimit && a >= mmap_min_addr;
}

// Every value in the user range, each pair ordered, the heap above the
// data, and data plus heap within the data-size limit.
bool layout_valid(const mm_layout &l)
{
    const unsigned long all[] = { l.start_code, l.end_code, l.start_data, l.end_data, l.start_stack, l.start_brk,
                                  l.brk,        l.arg_start, l.arg_end,   l.env_start, l.env_end };
    for (unsigned long a : all)
        if (!layout_addr_ok(a))
            return false;
    // The code and data ranges must be non-empty, while the heap, argument and environment ranges
    // may be empty.
    if (l.end_code <= l.start_code || l.end_data <= l.start_data)
        return false;
    if (l.brk < l.start_brk || l.arg_end < l.arg_start || l.env_end < l.env_start)
        return false;
    // For example, with end_data at 0x500000, a start_brk of 0x500000 is refused, because the heap
    // must begin above the data.
    if (l.start_brk <= l.end_data || l.brk <= l.end_data)
        return false;
    unsigned long limit = current->signal->rlim[RLIMIT_DATA].rlim_cur;
    // For example, with a 1 MiB data limit, 0.5 MiB of data plus 0.6 MiB of heap is refused.
    if (limit != RLIM_INFINITY && (l.brk - l.start_brk) + (l.end_data - l.start_data) > limit)
        return false;
    return true;
}

// Accepts up to kAuxvBytes from the caller into a zeroed local buffer, then stores len bytes into
// saved_auxv under the task lock.
int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long user_auxv[44];
    if (len > kAuxvBytes)
        return -EINVAL;
    memset(user_auxv, 0, sizeof(user_auxv));
    if (copy_from_user(user_auxv, (const void __user *)addr, len))
        return -EFAULT;
    // The vector must stay terminated whatever the caller sent.
    user_auxv[42] = user_auxv[43] = 0;
    task_lock(current);
    memcpy(mm->saved_auxv, user_auxv, len);
    task_unlock(current);
    return 0;
}

bool same_path(const struct file *a, const struct file *b)
{
    return a->f_path.mnt == b->f_path.mnt && a->f_path.dentry == b->f_path.dentry;
}

// The fd must refer to a regular file on a mount that allows exec, and must pass the exec
// permission check when inode_permission is linked in.
int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
    struct fd exe = fdget(fd);
    if (!exe.file)
        return -EBADF;
    int err = 0;
    struct inode *inode = file_inode(exe.file);
    if (!S_ISREG(inode->i_mode) || path_noexec(&exe.file->f_path)) {
        err = -EACCES;
        goto out;
    }
    if (inode_permission) {
        err = inode_permission(inode, PERM_EXEC);
        if (err)
            goto out;
    }
    // The old program's file may not be swapped out while it is still mapped:
    // the link would no longer say what runs.
    if (mm->exe_file) {
        down_read(&mm->mmap_sem);
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            // Any mapping of the same mount and dentry as the current exe_file blocks the swap
            // with EBUSY.
            if (vma->file && same_path(vma->file, mm->exe_file)) {
                err = -EBUSY;
                break;
            }
        }
        up_read(&mm->mmap_sem);
        if (err)
            goto out;
    }
    {
        // The new file gets its own reference before it is published. xchg swaps it in atomically,
        // and the displaced file's reference is dropped. fdput at the end releases only the
        // lookup.
        atomic_long_inc(&exe.file->f_count);
        struct file *old = xchg(&mm->exe_file, exe.file);
        if (old)
            fput(old);
    }
out:
    fdput(exe);
    return err;
}

// arg5 must be 0, and arg4 is allowed only for AUXV, MAP and MAP_SIZE. The exe-file and auxv
// options are dispatched before the address check, because there addr is an fd or a user pointer.
int prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    struct mm_struct *mm = current->mm;
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    if (!capable(kCapSysResource))
        return -EPERM;
    if (!mm)
        return -EINVAL;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);
    if (!layout_addr_ok(addr))
        return -EINVAL;

    int err = -EINVAL;
    // The mmap write lock keeps the layout steady from the read through the check to the
    // write-back.
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    mm_layout l = { mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_stack, mm->start_brk,
                    mm->brk,        mm->arg_start, mm->arg_end,   mm->env_start, mm->env_end };
    switch (opt) {
    case PR_SET_MM_START_CODE: l.start_code = addr; break;
    case PR_SET_MM_END_CODE: l.end_code = addr; break;
    case PR_SET_MM_START_DATA: l.start_data = addr; break;
    case PR_SET_MM_END_DATA: l.end_data = addr; break;
    case PR_SET_MM_START_STACK: l.start_stack = addr; break;
    case PR_SET_MM_START_BRK: l.start_brk = addr; break;
    case PR_SET_MM_BRK: l.brk = addr; break;
    case PR_SET_MM_ARG_START: l.arg_start = addr; break;
    case PR_SET_MM_ARG_END: l.arg_end = addr; break;
    case PR_SET_MM_ENV_START: l.env_start = addr; break;
    case PR_SET_MM_ENV_END: l.env_end = addr; break;
    // PR_SET_MM_MAP and PR_SET_MM_MAP_SIZE pass the argument checks but end here with EINVAL.
    default: goto out;
    }
    if (!layout_valid(l))
        goto out;
    // The stack and the argument and environment strings must lie in a mapping.
    if (!vma && (opt == PR_SET_MM_START_STACK || (opt >= PR_SET_MM_ARG_START && opt <= PR_SET_MM_ENV_END))) {
        err = -EFAULT;
        goto out;
    }
    // The whole layout is written back; only the requested field differs from what was there.
    mm->start_code = l.start_code;
    mm->end_code = l.end_code;
    mm->start_data = l.start_data;
    mm->end_data = l.end_data;
    mm->start_stack = l.start_stack;
    mm->start_brk = l.start_brk;
    mm->brk = l.brk;
    mm->arg_start = l.arg_start;
    mm->arg_end = l.arg_end;
    mm->env_start = l.env_start;
    mm->env_end = l.env_end;
    err = 0;
out:
    up_write(&mm->mmap_sem);
    return err;
}

// A group that starts adopting orphans tells its existing descendants, so
// that their exits look for it; those forked later inherit the mark.
void propagate_has_child_subreaper(struct task_struct *me)
{
    struct task_struct *p;
    read_lock(&tasklist_lock);
    for_each_process(p) {
        for (struct task_struct *a = p->real_parent; a && a != &init_task; a = a->real_parent) {
            if (a->signal == me->signal) {
                p->signal->has_child_subreaper = 1;
                break;
            }
            // A task that is its own parent would repeat forever, so the climb stops there.
            if (a == a->real_parent)
                break;
        }
    }
    read_unlock(&tasklist_lock);
}

} // namespace

extern "C" {

// Secure computing is its own subsystem; an image without it refuses both options.
long prctl_get_seccomp(void) __weak;
// Declared weak, so each is null when its subsystem is not linked in and the option is refused.
long prctl_set_seccomp(unsigned long mode, char __user *filter) __weak;
// The floating-point register modes are the architecture's.
int mips_get_process_fp_mode(struct task_struct *task) __weak;
int mips_set_process_fp_mode(struct task_struct *task, unsigned int value) __weak;

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    struct task_struct *me = current;
    // The capability rules see every option first. Any answer other than ENOSYS, success included,
    // is final.
    long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        // Example: 129 is refused, and 0 clears the parent-death signal.
        if (arg2 > kMaxSignal)
            return -EINVAL;
        me->parent_death_signal = (int)arg2;
        break;
    case PR_GET_PDEATHSIG:
        error = put_user(me->parent_death_signal, (int __user *)arg2);
        break;
    case PR_GET_DUMPABLE:
        if (!me->mm)
            return -EINVAL;
        // The dumpable mode is returned as the call's value.
        error = get_dumpable(me->mm);
        break;
    case PR_SET_DUMPABLE:
        // 2 is the kernel's own mode for set-id programs; a program cannot ask for it.
        if (arg2 != 0 && arg2 != 1)
            return -EINVAL;
        if (!me->mm)
            return -EINVAL;
        set_dumpable(me->mm, (int)arg2);
        break;
    case PR_GET_TIMING:
        error = 0;
        break;
    case PR_SET_TIMING:
        // Timing accepts only 0, the one mode this code supports.
        error = arg2 ? -EINVAL : 0;
        break;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN];
        // At most TASK_COMM_LEN - 1 bytes are copied, and the last byte is preset to 0. For
        // example, with a 16-byte buffer a 20-character name keeps its first 15 characters and
        // stays terminated.
        comm[sizeof(comm) - 1] = 0;
        if (strncpy_from_user(comm, (const char __user *)arg2, sizeof(comm) - 1) < 0)
            return -EFAULT;
        __set_task_comm(me, comm, false);
        break;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, me);
        // The whole buffer is copied out, including any bytes after the terminator.
        if (copy_to_user((void __user *)arg2, comm, sizeof(comm)))
            return -EFAULT;
        break;
    }
    case PR_GET_SECCOMP:
        if (!prctl_get_seccomp) {
            call_missing("secure computing");
            return -EINVAL;
        }
        error = prctl_get_seccomp();
        break;
    case PR_SET_SECCOMP:
        // Only modes 1 and 2 are passed to the secure-computing code; arg3 is its filter pointer.
        if (arg2 != 1 && arg2 != 2)
            return -EINVAL;
        if (!prctl_set_seccomp) {
            call_missing("secure computing");
            return -EINVAL;
        }
        error = prctl_set_seccomp(arg2, (char __user *)arg3);
        break;
    case PR_SET_TIMERSLACK:
        // An argument of 0 restores the task's default slack.
        me->timer_slack_ns = arg2 ? (u64)arg2 : me->default_timer_slack_ns;
        break;
    case PR_GET_TIMERSLACK:
        // The result is a register: a slack wider than it reads as all ones.
        error = me->timer_slack_ns > 0xFFFFFFFFull ? (long)0xFFFFFFFFul : (long)(unsigned long)me->timer_slack_ns;
        break;
    case PR_MCE_KILL:
        if (arg4 | arg5)
            return -EINVAL;
        if (arg2 == 0) {
            if (arg3)
                return -EINVAL;
            // Clearing the per-process choice requires arg3 to be 0.
            me->flags &= ~kMceProcess;
        } else if (arg2 == 1) {
            // The policy is marked chosen before its value is checked; a bad
            // value leaves it chosen with the earlier setting.
            me->flags |= kMceProcess;
            if (arg3 == 1)
                me->flags |= kMceEarly;
            else if (arg3 == 0)
                me->flags &= ~kMceEarly;
            else if (arg3 == 2)
                me->flags &= ~(kMceEarly | kMceProcess);
            else
                return -EINVAL;
        } else {
            return -EINVAL;
        }
        break;
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        // The reply is 1 for early kill, 0 for late kill, and 2 when the process made no choice.
        if (me->flags & kMceProcess)
            error = (me->flags & kMceEarly) ? 1 : 0;
        else
            error = 2;
        break;
    case PR_SET_MM:
        error = prctl_set_mm(arg2, arg3, arg4, arg5);
        break;
    case PR_SET_CHILD_SUBREAPER:
        // Clearing the mark here leaves has_child_subreaper set on descendants that were already
        // marked.
        me->signal->is_child_subreaper = !!arg2;
        if (arg2)
            propagate_has_child_subreaper(me);
        break;
    case PR_GET_CHILD_SUBREAPER:
        error = put_user((int)me->signal->is_child_subreaper, (int __user *)arg2);
        break;
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        // The bit is set atomically, and no option in this switch clears it.
        set_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags);
        break;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        error = task_no_new_privs(me) ? 1 : 0;
        break;
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        if (!me->mm)
            return -EINVAL;
        // The wait can be killed; a fatal signal returns EINTR with def_flags unchanged.
        if (down_write_killable(&me->mm->mmap_sem))
            return -EINTR;
        // The choice is kept as VM_NOHUGEPAGE in the mm's def_flags, which PR_GET_THP_DISABLE
        // reads back.
        if (arg2)
            me->mm->def_flags |= VM_NOHUGEPAGE;
        else
            me->mm->def_flags &= ~VM_NOHUGEPAGE;
        up_write(&me->mm->mmap_sem);
        break;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        if (!me->mm)
            return -EINVAL;
        error = (me->mm->def_flags & VM_NOHUGEPAGE) ? 1 : 0;
        break;
    case PR_SET_FP_MODE:
        if (!mips_set_process_fp_mode) {
            call_missing("the floating-point mode switch");
            return -EINVAL;
        }
        error = mips_set_process_fp_mode(me, (unsigned int)arg2);
        break;
    case PR_GET_FP_MODE:
        if (!mips_get_process_fp_mode) {
            call_missing("the floating-point mode switch");
            return -EINVAL;
        }
        error = mips_get_process_fp_mode(me);
        break;
    default:
        error = -EINVAL;
        break;
    }
    return error;
}

} // extern "C"
