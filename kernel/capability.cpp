// The capability test and the capget/capset system calls with their three
// user formats.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/panic.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

namespace {

// Tests the current task's credentials for cap in ns. An out-of-range cap stops the system. On
// success PF_SUPERPRIV marks the task as having used privilege; audit is passed on to cap_capable.
bool ns_capable_common(struct user_namespace *ns, int cap, int audit)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    // An image without the credential code or the rules holds no
    // capability at all.
    if (!current_cred || !cap_capable)
        return false;
    if (cap_capable(current_cred(), ns, cap, audit) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

// Tests another task's real credentials, read under RCU, instead of the caller's. No task flag is
// set, and without cap_capable every test fails.
bool has_ns_capability_common(struct task_struct *t, struct user_namespace *ns, int cap, int audit)
{
    if (!cap_capable)
        return false;
    rcu_read_lock();
    int ret = cap_capable(rcu_dereference(t->real_cred), ns, cap, audit);
    rcu_read_unlock();
    return ret == 0;
}

// Reads the header's version and answers the records it carries, or stores
// the preferred version back and refuses it.
int cap_validate_magic(cap_user_header_t header, unsigned *records)
{
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    // Versions 1 and 2 are accepted with a notice, printed once per boot, naming the calling
    // program.
    switch (version) {
    case _KARVO_CAPABILITY_VERSION_1:
        pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                     current->comm);
        break;
    case _KARVO_CAPABILITY_VERSION_2:
        pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                     current->comm);
        break;
    case _KARVO_CAPABILITY_VERSION_3:
        break;
    default:
        // For an unknown version the preferred one is written into the header, so the caller can
        // read it and retry; the call still fails with -EINVAL.
        if (put_user(_KARVO_CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    *records = (unsigned)cap_version_records(version);
    return 0;
}

} // namespace

extern "C" {

// Number of 32-bit words per capability set in each header version; 0 for any unknown version.
int cap_version_records(u32 version)
{
    switch (version) {
    case _KARVO_CAPABILITY_VERSION_1:
        return _KARVO_CAPABILITY_U32S_1;
    case _KARVO_CAPABILITY_VERSION_2:
        return _KARVO_CAPABILITY_U32S_2;
    case _KARVO_CAPABILITY_VERSION_3:
        return _KARVO_CAPABILITY_U32S_3;
    default:
        return 0;
    }
}

// ns_capable audits and ns_capable_noaudit does not; both go through ns_capable_common.
bool ns_capable(struct user_namespace *ns, int cap)
{
    return ns_capable_common(ns, cap, 1);
}

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
    return ns_capable_common(ns, cap, 0);
}

// Tests the capability in the initial user namespace.
bool capable(int cap)
{
    return ns_capable(&init_user_ns, cap);
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    return has_ns_capability_common(t, ns, cap, 1);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
    return has_ns_capability_common(t, ns, cap, 0);
}

bool has_capability(struct task_struct *t, int cap)
{
    return has_ns_capability(t, &init_user_ns, cap);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
    return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

// A task with no recorded tracer credentials passes. Otherwise the tracer must hold CAP_SYS_PTRACE
// in ns, tested without audit; without cap_capable that test fails.
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
    rcu_read_lock();
    const struct cred *cred = rcu_dereference(tsk->ptracer_cred);
    bool ret = !cred || (cap_capable && cap_capable(cred, ns, CAP_SYS_PTRACE, 0) == 0);
    rcu_read_unlock();
    return ret;
}

long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
    unsigned records = 0;
    // A probe without data returns 0 even for an unknown version, because cap_validate_magic has
    // then written the preferred version into the header.
    int ret = cap_validate_magic(header, &records);
    // With no data a caller learns the preferred version.
    if (!dataptr)
        return ret == 0 || ret == -EINVAL ? 0 : ret;
    if (ret)
        return ret;

    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t eff, inh, perm;
    // pid 0 or the caller's own pid reads the caller's sets; negative pids were refused above.
    if (pid && pid != current->pid) {
        // The lookup and the read share one RCU read section, so the target cannot be freed in
        // between.
        rcu_read_lock();
        struct task_struct *target = find_task_by_vpid(pid);
        if (!target) {
            rcu_read_unlock();
            return -ESRCH;
        }
        cap_capget(target, &eff, &inh, &perm);
        rcu_read_unlock();
    } else {
        cap_capget(current, &eff, &inh, &perm);
    }

    // Sized for the largest record count; only the first records entries are filled and copied
    // out.
    struct __user_cap_data_struct kdata[_KARVO_CAPABILITY_U32S_3];
    for (unsigned i = 0; i < records; i++) {
        kdata[i].effective = eff.cap[i];
        kdata[i].permitted = perm.cap[i];
        kdata[i].inheritable = inh.cap[i];
    }
    // Version 1 carries one record: capabilities 32 to 37 are left out.
    if (copy_to_user(dataptr, kdata, records * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
    unsigned records = 0;
    int ret = cap_validate_magic(header, &records);
    if (ret)
        return ret;

    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Only the caller's own sets can change.
    if (pid != 0 && pid != current->pid)
        return -EPERM;

    // Zero-filled, so with a single record (version 1) the second words stay zero and a version-1
    // caller always asks for capabilities 32 and up to be cleared.
    struct __user_cap_data_struct kdata[_KARVO_CAPABILITY_U32S_3] = {};
    if (copy_from_user(kdata, data, records * sizeof(kdata[0])))
        return -EFAULT;
    // cap_from_words joins a low and a high 32-bit word into one kernel set.
    kernel_cap_t effective = cap_from_words(kdata[0].effective, kdata[1].effective);
    kernel_cap_t permitted = cap_from_words(kdata[0].permitted, kdata[1].permitted);
    kernel_cap_t inheritable = cap_from_words(kdata[0].inheritable, kdata[1].inheritable);

    // The change is made on a copy of the caller's credentials. cap_capset checks the requested
    // sets against the current ones, a refusal drops the copy, and commit_creds installs it.
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    // The argument order is effective, inheritable, permitted.
    ret = cap_capset(nw, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

} // extern "C"
