// The user and group ids of a task and its place among process groups and
// sessions.  Every id change prepares new credentials, checks them against
// the old, applies the capability fix-up and commits, or aborts and changes
// nothing.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

// The all-ones id. The set calls treat it as "leave this id as it is", setuid and setgid refuse it
// with EINVAL, and the getters report it as the overflow id.
#define INVALID_ID ((u32)-1)
// Values passed to cap_task_fix_setuid to say which call made the change: a single id, the
// real/effective pair, all three ids, or the filesystem id alone.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

extern "C" {
int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags);
// Declared weak, so it is null when no terminal code is linked in, and setsid then skips detaching
// the terminal.
void proc_clear_tty(struct task_struct *p) __weak;
extern int overflowgid;

// What an id that does not map into the caller's namespace reads as.
int overflowuid = 65534;
}

namespace {

bool valid_id(u32 id)
{
    return id != INVALID_ID;
}

// Reports INVALID_ID as overflowuid and passes every other id through unchanged; munge_gid does
// the same with overflowgid.
u32 munge_uid(u32 id)
{
    return valid_id(id) ? id : (u32)overflowuid;
}

u32 munge_gid(u32 id)
{
    return valid_id(id) ? id : (u32)overflowgid;
}

// Moves the new credentials to the record of their real user, and notes
// when that user is already at the process limit: exec refuses to run a
// program for it then.
int set_user(struct cred *nw)
{
    // Looks up the user record for the new real uid. On failure the call returns EAGAIN and
    // nw->user is left as it was.
    struct user_struct *new_user = alloc_uid(nw->uid);
    if (!new_user)
        return -EAGAIN;
    // Compares the new user's process count with the caller's RLIMIT_NPROC soft limit. For
    // example, a limit of 100 and 100 running processes sets the flag. The flag is cleared in
    // every other case so that an earlier mark does not linger, and root_user never gets it.
    if (atomic_read(&new_user->processes) >= (int)current->signal->rlim[RLIMIT_NPROC].rlim_cur &&
        new_user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    // Releases nw's reference on the old user record. nw then holds the reference that alloc_uid
    // returned.
    free_uid(nw->user);
    nw->user = new_user;
    return 0;
}

bool setuid_capable(const struct cred *old)
{
    return ns_capable(old->user_ns, CAP_SETUID);
}

bool setgid_capable(const struct cred *old)
{
    return ns_capable(old->user_ns, CAP_SETGID);
}

// Each set call passes its final status through here. A negative status releases nw without
// publishing it and returns the error. Otherwise nw becomes the task's credentials and the result
// of commit_creds is returned.
long commit_or_abort(struct cred *nw, long retval)
{
    if (retval < 0) {
        abort_creds(nw);
        return retval;
    }
    return commit_creds(nw);
}

} // namespace

extern "C" {

// A caller with CAP_SETUID changes the real, saved, effective and fs uid together. Any other
// caller may only move the effective and fs uid to its real or saved uid. Example: with uid 1000
// and suid 0, setuid(0) is allowed because 0 is the saved uid, giving euid and fsuid 0 while uid
// stays 1000.
long SyS_setuid(uid_t uid)
{
    if (!valid_id(uid))
        return -EINVAL;
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    // The error kept for an unprivileged caller whose target is neither its real nor its saved
    // uid.
    long retval = -EPERM;
    if (setuid_capable(old)) {
        nw->suid = nw->uid = uid;
        // Switches user records only when the real uid really changes, so setting the same uid
        // leaves the process count and PF_NPROC_EXCEEDED alone.
        if (uid != old->uid) {
            retval = set_user(nw);
            if (retval < 0)
                return commit_or_abort(nw, retval);
        }
    } else if (uid != old->uid && uid != old->suid) {
        return commit_or_abort(nw, retval);
    }
    nw->fsuid = nw->euid = uid;
    // The capability fix-up sees old and new ids together. A negative result aborts the whole
    // change, including any user switch made above.
    return commit_or_abort(nw, cap_task_fix_setuid(nw, old, LSM_SETID_ID));
}

// Follows setuid's rules for groups, but makes no user-record switch and no capability fix-up
// before committing.
long sys_setgid(gid_t gid)
{
    if (!valid_id(gid))
        return -EINVAL;
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    if (setgid_capable(old))
        nw->gid = nw->egid = nw->sgid = nw->fsgid = gid;
    else if (gid == old->gid || gid == old->sgid)
        nw->egid = nw->fsgid = gid;
    else
        return commit_or_abort(nw, -EPERM);
    return commit_creds(nw);
}

// Either argument may be INVALID_ID to keep that id. Without CAP_SETUID, the new real uid must be
// the old real or effective uid, and the new effective uid may also be the old saved uid.
long SyS_setreuid(uid_t ruid, uid_t euid)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    if (valid_id(ruid)) {
        nw->uid = ruid;
        // The check runs after nw->uid has been written. A refusal aborts nw, so the write is
        // never published.
        if (old->uid != ruid && old->euid != ruid && !setuid_capable(old))
            return commit_or_abort(nw, -EPERM);
    }
    if (valid_id(euid)) {
        nw->euid = euid;
        if (old->uid != euid && old->euid != euid && old->suid != euid && !setuid_capable(old))
            return commit_or_abort(nw, -EPERM);
    }
    // Compares the final real uid, so a ruid equal to the old one causes no user switch.
    if (nw->uid != old->uid) {
        long retval = set_user(nw);
        if (retval < 0)
            return commit_or_abort(nw, retval);
    }
    // The saved uid follows the new effective uid when a real uid was given, or when the effective
    // uid moves away from the old real uid. Example: with ids 1000/0/0, setreuid(-1, 1000) leaves
    // the saved uid at 0, so the process can regain euid 0 later.
    if (valid_id(ruid) || (valid_id(euid) && euid != old->uid))
        nw->suid = nw->euid;
    nw->fsuid = nw->euid;
    return commit_or_abort(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RE));
}

// Follows setreuid's rules for groups, with the same saved-id rule, and commits without a user
// switch or capability fix-up.
long SyS_setregid(gid_t rgid, gid_t egid)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    if (valid_id(rgid)) {
        if (old->gid == rgid || old->egid == rgid || setgid_capable(old))
            nw->gid = rgid;
        else
            return commit_or_abort(nw, -EPERM);
    }
    if (valid_id(egid)) {
        if (old->gid == egid || old->egid == egid || old->sgid == egid || setgid_capable(old))
            nw->egid = egid;
        else
            return commit_or_abort(nw, -EPERM);
    }
    if (valid_id(rgid) || (valid_id(egid) && egid != old->gid))
        nw->sgid = nw->egid;
    nw->fsgid = nw->egid;
    return commit_creds(nw);
}

// Without CAP_SETUID, all three arguments are checked before any id is written, and each given id
// must be one of the old real, effective or saved uids. Example: with ids 1000/0/0, setresuid(0,
// 1000, -1) passes and the saved uid stays 0.
long SyS_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    if (!setuid_capable(old)) {
        const uid_t ids[] = {ruid, euid, suid};
        for (uid_t id : ids)
            if (valid_id(id) && id != old->uid && id != old->euid && id != old->suid)
                return commit_or_abort(nw, -EPERM);
    }
    if (valid_id(ruid)) {
        nw->uid = ruid;
        if (ruid != old->uid) {
            long retval = set_user(nw);
            if (retval < 0)
                return commit_or_abort(nw, retval);
        }
    }
    if (valid_id(euid))
        nw->euid = euid;
    if (valid_id(suid))
        nw->suid = suid;
    // The fs uid always follows the final effective uid, even when euid was left unchanged, so
    // this resets any earlier setfsuid.
    nw->fsuid = nw->euid;
    return commit_or_abort(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RES));
}

// Follows setresuid's all-or-nothing check for groups and commits without a capability fix-up.
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const struct cred *old = current_cred();
    if (!setgid_capable(old)) {
        const gid_t ids[] = {rgid, egid, sgid};
        for (gid_t id : ids)
            if (valid_id(id) && id != old->gid && id != old->egid && id != old->sgid)
                return commit_or_abort(nw, -EPERM);
    }
    if (valid_id(rgid))
        nw->gid = rgid;
    if (valid_id(egid))
        nw->egid = egid;
    if (valid_id(sgid))
        nw->sgid = sgid;
    nw->fsgid = nw->egid;
    return commit_creds(nw);
}

// Writes the three ids in order and stops at the first put_user that fails, so the ids before it
// may already have reached the caller.
long SyS_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp)
{
    const struct cred *cred = current_cred();
    int retval = put_user(munge_uid(cred->uid), ruidp);
    if (!retval) {
        retval = put_user(munge_uid(cred->euid), euidp);
        if (!retval)
            retval = put_user(munge_uid(cred->suid), suidp);
    }
    return retval;
}

long SyS_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp)
{
    const struct cred *cred = current_cred();
    int retval = put_user(munge_gid(cred->gid), rgidp);
    if (!retval) {
        retval = put_user(munge_gid(cred->egid), egidp);
        if (!retval)
            retval = put_user(munge_gid(cred->sgid), sgidp);
    }
    return retval;
}

// Always the previous filesystem id; a refused or impossible change is
// silent.
long SyS_setfsuid(uid_t uid)
{
    // The old fs uid is read first and returned on every path, so the caller cannot tell a refusal
    // from a success. For example, setfsuid(-1) is a pure query.
    const struct cred *old = current_cred();
    long old_fsuid = munge_uid(old->fsuid);
    if (!valid_id(uid))
        return old_fsuid;
    struct cred *nw = prepare_creds();
    if (!nw)
        return old_fsuid;
    // A uid equal to the current fs uid passes the first test but fails the last, so setting the
    // same value commits nothing.
    if ((uid == old->uid || uid == old->euid || uid == old->suid || uid == old->fsuid ||
         setuid_capable(old)) &&
        uid != old->fsuid) {
        nw->fsuid = uid;
        // If the capability fix-up fails, control falls through to the abort, and the old value is
        // still returned.
        if (cap_task_fix_setuid(nw, old, LSM_SETID_FS) == 0) {
            commit_creds(nw);
            return old_fsuid;
        }
    }
    abort_creds(nw);
    return old_fsuid;
}

// Same rules as setfsuid for the fs gid, with no capability fix-up.
long sys_setfsgid(gid_t gid)
{
    const struct cred *old = current_cred();
    long old_fsgid = munge_gid(old->fsgid);
    if (!valid_id(gid))
        return old_fsgid;
    struct cred *nw = prepare_creds();
    if (!nw)
        return old_fsgid;
    if ((gid == old->gid || gid == old->egid || gid == old->sgid || gid == old->fsgid ||
         setgid_capable(old)) &&
        gid != old->fsgid) {
        nw->fsgid = gid;
        commit_creds(nw);
        return old_fsgid;
    }
    abort_creds(nw);
    return old_fsgid;
}

long sys_getuid(void)
{
    return munge_uid(current_cred()->uid);
}

long sys_geteuid(void)
{
    return munge_uid(current_cred()->euid);
}

long sys_getgid(void)
{
    return munge_gid(current_cred()->gid);
}

long sys_getegid(void)
{
    return munge_gid(current_cred()->egid);
}

// Returns the thread-group id as the caller's pid namespace sees it, while gettid returns the
// thread's own id.
long sys_getpid(void)
{
    return task_tgid_vnr(current);
}

long sys_gettid(void)
{
    return task_pid_vnr(current);
}

long sys_getppid(void)
{
    // The RCU read section keeps the parent task from being freed while its id is read.
    rcu_read_lock();
    long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    return pid;
}

// A pid of 0 names the caller's group leader, and a pgid of 0 means the target's own id, which
// makes it a group leader. The target must be the caller itself, or a child of the caller's group
// in the same session that has not yet run exec.
long SyS_setpgid(int pid, int pgid)
{
    struct task_struct *group_leader = current->group_leader;
    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    long err = -ESRCH;
    rcu_read_lock();
    // The task list is write-locked from the lookup to change_pid, so the session and group checks
    // still hold when the move is made.
    write_lock_irq(&tasklist_lock);
    struct task_struct *p = find_task_by_vpid(pid);
    struct pid *pgrp;
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;
    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    // A session leader keeps its process group, so it is refused with EPERM.
    if (p->signal->leader)
        goto out;
    pgrp = task_pid(p);
    // Joining another group requires that group to exist, found through a task that is in it, and
    // to be in the caller's session. Otherwise the call returns EPERM.
    if (pgid != pid) {
        pgrp = find_vpid(pgid);
        struct task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }
    // Moving a task into the group it is already in is a successful no-op.
    if (task_pgrp(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

// A pid of 0 means the caller. The group id is returned through pid_vnr, that is, as the caller's
// namespace numbers it.
long SyS_getpgid(int pid)
{
    rcu_read_lock();
    struct pid *grp;
    long retval = -ESRCH;
    if (!pid) {
        grp = task_pgrp(current);
    } else {
        struct task_struct *p = find_task_by_vpid(pid);
        if (!p)
            goto out;
        grp = task_pgrp(p);
        if (!grp)
            goto out;
    }
    retval = pid_vnr(grp);
out:
    rcu_read_unlock();
    return retval;
}

long sys_getpgrp(void)
{
    return SyS_getpgid(0);
}

// Has the same shape as getpgid but reports the session id.
long sys_getsid(int pid)
{
    rcu_read_lock();
    struct pid *sid;
    long retval = -ESRCH;
    if (!pid) {
        sid = task_session(current);
    } else {
        struct task_struct *p = find_task_by_vpid(pid);
        if (!p)
            goto out;
        sid = task_session(p);
        if (!sid)
            goto out;
    }
    retval = pid_vnr(sid);
out:
    rcu_read_unlock();
    return retval;
}

// The new session and process group both take the group leader's pid, and that id is the success
// result.
long sys_setsid(void)
{
    struct task_struct *group_leader = current->group_leader;
    struct pid *sid = task_pid(group_leader);
    long err = -EPERM;

    write_lock_irq(&tasklist_lock);
    // Neither a session leader nor anyone's group leader may start one.
    if (group_leader->signal->leader)
        goto out;
    // A task whose process group is numbered by the leader's pid means the leader's pid already
    // names a group, and the call is refused.
    if (pid_task(sid, PIDTYPE_PGID))
        goto out;
    // The leader mark and both moves happen under the same write lock, so no observer sees half a
    // session.
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_PGID, sid);
    if (proc_clear_tty)
        proc_clear_tty(group_leader);
    err = pid_vnr(sid);
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

} // extern "C"
