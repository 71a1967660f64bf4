// The access check of tracing: whether the caller may inspect or control a
// task.  /proc's per-process files and cross-process memory copies ask it
// too, so it stands before tracing itself does.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/mm_types.h>
#include <karvo/printk.h>
#include <karvo/ptrace.h>
#include <karvo/sched.h>

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    // Exactly one of the two credential choices says whose ids are compared.
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -1;
    }
    if (same_thread_group(task, current))
        return 0;
    const struct cred *cred = current_cred();
    uid_t uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
    gid_t gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
    const struct cred *tcred = task->real_cred;
    bool ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
               gid == tcred->sgid && gid == tcred->gid;
    struct user_namespace *tns = tcred->user_ns;
    bool capped = (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, tns, CAP_SYS_PTRACE)
                                               : has_ns_capability(current, tns, CAP_SYS_PTRACE);
    if (!ids && !capped)
        return -1;
    struct mm_struct *mm = task->mm;
    if (mm && (mm->flags & MMF_DUMPABLE_MASK) != SUID_DUMP_USER &&
        !has_ns_capability(current, mm->user_ns ? mm->user_ns : &init_user_ns, CAP_SYS_PTRACE))
        return -1;
    if (cred->user_ns == tns &&
        cap_issubset(tcred->cap_permitted, (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted))
        return 0;
    return ns_capable(tns, CAP_SYS_PTRACE) ? 0 : -1;
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

} // extern "C"
