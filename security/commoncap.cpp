// The capability rules.  There is no pluggable policy: these functions are
// called directly by the capability test, capset, prctl, the scheduler's
// nice and affinity checks, the clock setters, tracing and the mapping code.
#include <karvo/binfmts.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>

extern "C" {

// dac_mmap_min_addr is the limit that cap_mmap_addr tests and that mmap_min_addr_handler's table
// edits. mmap_min_addr is set equal to it after each permitted access through that handler.
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;

// Returns 0 when cred holds cap in targ_ns and -EPERM otherwise, walking from targ_ns up through
// its parents. Reaching cred's own namespace decides by its effective set. A namespace whose
// parent is cred's namespace and whose owner is cred's euid grants everything. Example: cred in A,
// target C, parent B under A and owned by that euid; C is neither A nor a child of A, so the walk
// moves to B, which matches and returns 0. audit is ignored.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit)
{
    (void)audit;
    for (struct user_namespace *ns = targ_ns;; ns = ns->parent) {
        if (ns == cred->user_ns)
            return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
        // Past the top with no match: the credentials belong elsewhere.
        if (ns == &init_user_ns || !ns->parent)
            return -EPERM;
        // The owner of a namespace holds every capability inside it.
        if (ns->parent == cred->user_ns && ns->owner == cred->euid)
            return 0;
    }
}

// Reads the three sets of target's real credentials inside an RCU read section, which keeps them
// valid while they are copied. Always returns 0.
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = rcu_dereference(target->real_cred);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}

// nw is written only after all four checks pass. Ambient then keeps only the old bits that stay
// both permitted and inheritable. Example: old ambient {A,B}, new permitted {A}, new inheritable
// {A,B} leaves ambient {A}.
int cap_capset(struct cred *nw, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    // Without the right to change sets, nothing can become inheritable that
    // the task did not already hold one way or the other.
    if (!cap_raised(old->cap_effective, CAP_SETPCAP) &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    // Nothing outside the bounding set ever becomes inheritable.
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    // Permitted can only shrink, and effective must lie inside the new permitted set.
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;

    nw->cap_effective = *effective;
    nw->cap_inheritable = *inheritable;
    nw->cap_permitted = *permitted;
    nw->cap_ambient = cap_intersect(old->cap_ambient, cap_intersect(*permitted, *inheritable));
    // This holds by construction of the line above, so WARN_ON reports it only if that line
    // changes.
    if (WARN_ON(!cap_issubset(nw->cap_ambient,
                              cap_intersect(nw->cap_permitted, nw->cap_inheritable))))
        return -EINVAL;
    return 0;
}

// Acting on p needs no CAP_SYS_NICE when every capability p may hold is also permitted to the
// caller. Otherwise the caller needs CAP_SYS_NICE in p's user namespace.
int cap_safe_nice(struct task_struct *p)
{
    int ok;
    rcu_read_lock();
    const struct cred *tcred = rcu_dereference(p->real_cred);
    ok = cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted);
    struct user_namespace *ns = tcred->user_ns;
    rcu_read_unlock();
    if (!ok && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

int cap_task_setscheduler(struct task_struct *p)
{
    // Scheduling policy, I/O priority and nice changes share this one rule, and their extra
    // arguments are ignored.
    return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int ioprio)
{
    (void)ioprio;
    return cap_safe_nice(p);
}

int cap_task_setnice(struct task_struct *p, int nice)
{
    (void)nice;
    return cap_safe_nice(p);
}

int cap_settime(const void *ts, const void *tz)
{
    (void)ts;
    (void)tz;
    // The new time and zone are not inspected; only the caller's CAP_SYS_TIME decides.
    return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

// A request by the current task to be traced by parent is allowed in two cases. Either parent is
// in the same user namespace and already holds all of the caller's permitted capabilities, or
// parent has CAP_SYS_PTRACE in the caller's namespace. ret starts at 0, so both jumps to out
// succeed.
int cap_ptrace_traceme(struct task_struct *parent)
{
    const struct cred *cred = current_cred();
    int ret = 0;
    rcu_read_lock();
    const struct cred *pcred = rcu_dereference(parent->real_cred);
    if (cred->user_ns == pcred->user_ns && cap_issubset(cred->cap_permitted, pcred->cap_permitted))
        goto out;
    if (has_ns_capability(parent, cred->user_ns, CAP_SYS_PTRACE))
        goto out;
    ret = -EPERM;
out:
    rcu_read_unlock();
    return ret;
}

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    (void)mm;
    (void)pages;
    const struct cred *cred = current_cred();
    // Returns 1 only for a caller in the initial user namespace holding CAP_SYS_ADMIN there,
    // because cap_capable returns 0 on success; otherwise it returns 0.
    return cred->user_ns == &init_user_ns && !cap_capable(cred, &init_user_ns, CAP_SYS_ADMIN, 0);
}

// Addresses at or above dac_mmap_min_addr always pass. Lower ones need CAP_SYS_RAWIO in the
// initial user namespace, and a caller in any other namespace is refused. A granted request marks
// the task PF_SUPERPRIV. With the default of 4096, address 0x800 needs the capability.
int cap_mmap_addr(unsigned long addr)
{
    if (addr >= dac_mmap_min_addr)
        return 0;
    const struct cred *cred = current_cred();
    if (cred->user_ns != &init_user_ns || cap_capable(cred, &init_user_ns, CAP_SYS_RAWIO, 1))
        return -EPERM;
    current->flags |= PF_SUPERPRIV;
    return 0;
}

// No file mapping is refused here; low addresses are handled by cap_mmap_addr.
int cap_mmap_file(void *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
    (void)file;
    (void)reqprot;
    (void)prot;
    (void)flags;
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------- transitions

#define XATTR_NAME_CAPS "security.capability"
#define XATTR_SECURITY_PREFIX "security."
// The top byte of magic_etc holds the revision and bit 0 is the effective flag. Revision 1 holds
// one pair of permitted and inheritable words after magic_etc, 12 bytes in all, and revision 2
// holds two pairs, 20 bytes.
#define VFS_CAP_REVISION_MASK 0xFF000000u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define ENODATA 61
#define PER_CLEAR_ON_SETID 0x740000u
#define ADDR_NO_RANDOMIZE 0x0040000u

extern "C" {
// These are weak declarations, so the names are null when nothing defines them. Each use below
// tests the pointer before calling it.
ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
                       size_t size) __weak;
int __vfs_removexattr(struct dentry *dentry, const char *name) __weak;
struct inode *d_backing_inode(const struct dentry *dentry) __weak;
bool mnt_may_suid(struct vfsmount *mnt) __weak;
int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                           loff_t *ppos) __weak;

// Cleared by the no_file_caps boot option. While it is zero, get_file_caps grants nothing from
// file attributes.
int file_caps_enabled = 1;
}

namespace {

// The attribute is little-endian on disk, as is this processor.
u32 le32_to_host(u32 v)
{
    return v;
}

// The option text is ignored; the option's presence alone turns file capabilities off.
int __init file_caps_disable(char *str)
{
    file_caps_enabled = 0;
    return 1;
}

// Ambient must stay within both permitted and inheritable. cap_bprm_set_creds checks this before
// and after it builds new credentials.
bool ambient_invariant_ok(const struct cred *cred)
{
    return cap_issubset(cred->cap_ambient, cap_intersect(cred->cap_permitted, cred->cap_inheritable));
}

// New permitted from the file's sets; the exec fails when the file asks
// for an effective set that the caller's sets cannot give.
int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct binprm *bprm, bool *effective,
                            bool *has_fcap)
{
    // For each of the two words, new permitted is (bounding AND file permitted) OR (new
    // inheritable AND file inheritable). Example: if file permitted bit 3 is outside the bounding
    // set and not inheritable, it is left out and missing is set. If the file's effective flag is
    // also on, the exec is refused. has_fcap is true for any non-zero revision.
    struct cred *nw = bprm->cred;
    *effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    *has_fcap = (caps->magic_etc & VFS_CAP_REVISION_MASK) != 0;
    bool missing = false;
    for (int i = 0; i < 2; i++) {
        u32 permitted = caps->permitted.cap[i];
        u32 inheritable = caps->inheritable.cap[i];
        nw->cap_permitted.cap[i] = (nw->cap_bset.cap[i] & permitted) | (nw->cap_inheritable.cap[i] & inheritable);
        if (permitted & ~nw->cap_permitted.cap[i])
            missing = true;
    }
    if (missing && *effective)
        return -EPERM;
    return 0;
}

int get_file_caps(struct binprm *bprm, bool *effective, bool *has_fcap)
{
    // permitted starts empty, so every early return grants nothing from the file. A missing
    // attribute is not an error. -EINVAL is logged and returned, and any failure clears permitted
    // and cap_elevated.
    cap_clear(bprm->cred->cap_permitted);
    if (!file_caps_enabled || !bprm->file)
        return 0;
    if (mnt_may_suid && !mnt_may_suid(bprm->file->f_path.mnt))
        return 0;
    struct cpu_vfs_cap_data vcaps;
    int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
    if (rc < 0) {
        if (rc == -EINVAL)
            printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
                   bprm->prog_name);
        else if (rc == -ENODATA)
            rc = 0;
        if (rc)
            goto out;
        return 0;
    }
    rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_fcap);
out:
    if (rc) {
        cap_clear(bprm->cred->cap_permitted);
        bprm->cap_elevated = 0;
    }
    return rc;
}

// Leaving a state with any root uid, euid or suid for one with none clears ambient. It also clears
// permitted and effective unless SECBIT_KEEP_CAPS is set. A euid leaving 0 empties effective, and
// a euid becoming 0 copies permitted into effective.
void cap_emulate_setxuid(struct cred *nw, const struct cred *old)
{
    if ((old->uid == 0 || old->euid == 0 || old->suid == 0) && (nw->uid != 0 && nw->euid != 0 && nw->suid != 0)) {
        if (!(old->securebits & SECBIT_KEEP_CAPS)) {
            cap_clear(nw->cap_permitted);
            cap_clear(nw->cap_effective);
        }
        cap_clear(nw->cap_ambient);
    }
    if (old->euid == 0 && nw->euid != 0)
        cap_clear(nw->cap_effective);
    if (old->euid != 0 && nw->euid == 0)
        nw->cap_effective = nw->cap_permitted;
}

int cap_prctl_drop(unsigned long cap)
{
    // The privilege test comes before cap is validated, so a caller without CAP_SETPCAP gets
    // -EPERM even for an invalid number.
    if (!ns_capable(current_cred()->user_ns, CAP_SETPCAP))
        return -EPERM;
    if (!cap_valid((int)cap))
        return -EINVAL;
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    cap_lower(&nw->cap_bset, (int)cap);
    return commit_creds(nw);
}

} // namespace

__setup("no_file_caps", file_caps_disable);

extern "C" {

// Zeroes cpu_caps first so that every failure leaves empty sets. It returns -ENODATA when there is
// no attribute or no way to read one, and -EINVAL for a short value, a wrong size or an unknown
// revision. The read stops at 20 bytes, and a revision-1 value fills only word 0. Bits of word 1
// outside CAP_WORD1_MASK are cleared.
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
    memset(cpu_caps, 0, sizeof(*cpu_caps));
    struct inode *inode = d_backing_inode ? d_backing_inode(dentry) : nullptr;
    if (!inode || !__vfs_getxattr)
        return -ENODATA;
    struct {
        u32 magic_etc;
        struct {
            u32 permitted, inheritable;
        } data[2];
    } caps;
    static_assert(sizeof(caps) == XATTR_CAPS_SZ_2, "the largest attribute");
    ssize_t size = __vfs_getxattr((struct dentry *)dentry, inode, XATTR_NAME_CAPS, &caps, XATTR_CAPS_SZ_2);
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return (int)size;
    if (size < (ssize_t)sizeof(caps.magic_etc))
        return -EINVAL;
    cpu_caps->magic_etc = le32_to_host(caps.magic_etc);
    unsigned words;
    switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size != XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = 2;
        break;
    default:
        return -EINVAL;
    }
    for (unsigned i = 0; i < words; i++) {
        cpu_caps->permitted.cap[i] = le32_to_host(caps.data[i].permitted);
        cpu_caps->inheritable.cap[i] = le32_to_host(caps.data[i].inheritable);
    }
    cpu_caps->permitted.cap[1] &= CAP_WORD1_MASK;
    cpu_caps->inheritable.cap[1] &= CAP_WORD1_MASK;
    return 0;
}

// Builds the exec's credentials in bprm->cred in a fixed order: file capabilities, then root
// rules, then unsafe-exec limits, then ambient. Each step reads what the previous one left.
int cap_bprm_set_creds(struct binprm *bprm)
{
    const struct cred *old = current_cred();
    struct cred *nw = bprm->cred;
    bool effective = false, has_fcap = false;

    if (WARN_ON(!ambient_invariant_ok(old)))
        return -EPERM;
    bprm->cap_elevated = 0;
    int ret = get_file_caps(bprm, &effective, &has_fcap);
    if (ret < 0)
        return ret;

    // Unless SECBIT_NOROOT is set, an exec with real or effective uid 0 gets bounding OR
    // inheritable as permitted, and euid 0 also turns effective on. A setuid-root file that has
    // file capabilities and is run by a non-root uid keeps only its file capabilities.
    if (!(old->securebits & SECBIT_NOROOT)) {
        if (has_fcap && nw->uid != 0 && nw->euid == 0) {
            printk_once(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
                        bprm->prog_name);
        } else {
            if (nw->euid == 0 || nw->uid == 0)
                nw->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
            if (nw->euid == 0)
                effective = true;
        }
    }

    // Gaining any permitted capability adds PER_CLEAR_ON_SETID to per_clear.
    if (!cap_issubset(nw->cap_permitted, old->cap_permitted))
        bprm->per_clear |= PER_CLEAR_ON_SETID;

    // is_setid compares the new effective ids with the caller's real ids.
    bool is_setid = nw->euid != old->uid || nw->egid != old->gid;
    if ((is_setid || !cap_issubset(nw->cap_permitted, old->cap_permitted)) &&
        (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
        // A traced, shared or no-new-privileges exec keeps the caller's ids
        // unless the caller could set them anyway.
        if (!ns_capable(nw->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nw->euid = nw->uid;
            nw->egid = nw->gid;
        }
        // Under any unsafe condition other than LSM_UNSAFE_PTRACE_CAP, the exec gains no
        // capability beyond the caller's permitted set.
        nw->cap_permitted = cap_intersect(nw->cap_permitted, old->cap_permitted);
    }

    nw->suid = nw->fsuid = nw->euid;
    nw->sgid = nw->fsgid = nw->egid;

    // Ambient survives only an exec with no file capabilities and no id change. It is then added
    // to permitted and forms the whole effective set unless effective was raised. Example: ambient
    // {X} with neither gives permitted and effective both containing X.
    if (has_fcap || is_setid)
        cap_clear(nw->cap_ambient);
    nw->cap_permitted = cap_combine(nw->cap_permitted, nw->cap_ambient);
    nw->cap_effective = effective ? nw->cap_permitted : nw->cap_ambient;

    if (WARN_ON(!ambient_invariant_ok(nw)))
        return -EPERM;
    // cap_elevated records whether effective was raised, and cap_bprm_secureexec reads it.
    bprm->cap_elevated = effective;
    nw->securebits &= ~SECBIT_KEEP_CAPS;
    if (WARN_ON(!ambient_invariant_ok(nw)))
        return -EPERM;
    return 0;
}

// Returns 1 for a secure exec: for a non-root uid, when effective was raised or some permitted
// capability is not ambient; for any uid, when the effective and real uid or gid differ.
int cap_bprm_secureexec(struct binprm *bprm)
{
    const struct cred *cred = current_cred();
    if (cred->uid != 0) {
        if (bprm->cap_elevated)
            return 1;
        if (!cap_issubset(cred->cap_permitted, cred->cap_ambient))
            return 1;
    }
    return cred->euid != cred->uid || cred->egid != cred->gid;
}

// flags 1, 2 and 4 apply the setuid rules. Flag 8 only moves the file-system bits of effective
// when fsuid leaves or becomes 0. SECBIT_NO_SETUID_FIXUP turns all of this off, and any other
// value gives -EINVAL.
int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags)
{
    switch (flags) {
    case 1: // one id
    case 2: // real and effective
    case 4: // real, effective and saved
        if (!(old->securebits & SECBIT_NO_SETUID_FIXUP))
            cap_emulate_setxuid(nw, old);
        break;
    case 8: // the filesystem id
        if (!(old->securebits & SECBIT_NO_SETUID_FIXUP)) {
            if (old->fsuid == 0 && nw->fsuid != 0)
                nw->cap_effective = cap_drop_fs_set(nw->cap_effective);
            if (old->fsuid != 0 && nw->fsuid == 0)
                nw->cap_effective = cap_raise_fs_set(nw->cap_effective, nw->cap_permitted);
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// Each change builds credentials with prepare_creds and installs them with commit_creds, so a
// refused or failed request leaves the current ones untouched.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const struct cred *old = current_cred();
    struct cred *nw;
    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid((int)arg2) || arg2 > CAP_LAST_CAP)
            return -EINVAL;
        return !!cap_raised(old->cap_bset, (int)arg2);
    case PR_CAPBSET_DROP:
        return cap_prctl_drop(arg2);
    case PR_SET_SECUREBITS:
        // A set lock bit guards the bit one position below it, which the shift by one lines up
        // with the changed bits. The request is refused when a locked bit would change, when a
        // lock would be cleared, when unknown bits are given, or without CAP_SETPCAP in the
        // initial namespace.
        if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
            ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(old, &init_user_ns, CAP_SETPCAP, 1) != 0)
            return -EPERM;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        nw->securebits = (unsigned)arg2;
        return commit_creds(nw);
    case PR_GET_SECUREBITS:
        return (int)old->securebits;
    case PR_GET_KEEPCAPS:
        return !!(old->securebits & SECBIT_KEEP_CAPS);
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        // This is the lock bit for keep-caps; while it is set, keep-caps cannot change either way.
        if (old->securebits & (SECBIT_KEEP_CAPS << 1))
            return -EPERM;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        if (arg2)
            nw->securebits |= SECBIT_KEEP_CAPS;
        else
            nw->securebits &= ~SECBIT_KEEP_CAPS;
        return commit_creds(nw);
    case PR_CAP_AMBIENT:
        if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
            if (arg3 | arg4 | arg5)
                return -EINVAL;
            nw = prepare_creds();
            if (!nw)
                return -ENOMEM;
            cap_clear(nw->cap_ambient);
            return commit_creds(nw);
        }
        // For raise, lower and is-set, numbers above CAP_LAST_CAP and non-zero extra arguments are
        // refused.
        if (arg3 > CAP_LAST_CAP || arg4 || arg5)
            return -EINVAL;
        if (arg2 == PR_CAP_AMBIENT_IS_SET)
            return !!cap_raised(old->cap_ambient, (int)arg3);
        if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
            return -EINVAL;
        // Raising needs the capability in both permitted and inheritable, which keeps the ambient
        // rule, and SECBIT_NO_CAP_AMBIENT_RAISE forbids it. Lowering has no such condition.
        if (arg2 == PR_CAP_AMBIENT_RAISE &&
            (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
             (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
            return -EPERM;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        if (arg2 == PR_CAP_AMBIENT_RAISE)
            cap_raise(&nw->cap_ambient, (int)arg3);
        else
            cap_lower(&nw->cap_ambient, (int)arg3);
        return commit_creds(nw);
    default:
        return -ENOSYS;
    }
}

// security.capability is tested before the prefix, because it also starts with security. It needs
// CAP_SETFCAP, other security. names need CAP_SYS_ADMIN, and all other names pass. The value and
// flags are not inspected.
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    return 0;
}

int cap_inode_removexattr(struct dentry *dentry, const char *name)
{
    // Removing an attribute follows the same rules as setting it.
    return cap_inode_setxattr(dentry, name, nullptr, 0, 0);
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
    struct inode *inode = d_backing_inode ? d_backing_inode(dentry) : nullptr;
    if (!inode || !__vfs_getxattr)
        return 0;
    // Queries with a null buffer and zero size; any positive result counts as having the
    // attribute.
    return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
    if (!__vfs_removexattr)
        return 0;
    int error = __vfs_removexattr(dentry, XATTR_NAME_CAPS);
    // A file system without attribute support counts as success.
    return error == -EOPNOTSUPP ? 0 : error;
}

// "mmap_min_addr": only the raw-I/O capability may change it, and the
// enforced value follows every access.
int mmap_min_addr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Reading is open to all; writing needs CAP_SYS_RAWIO. Once past that check, mmap_min_addr is
    // copied from dac_mmap_min_addr even if the table handler failed.
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax ? proc_doulongvec_minmax(table, write, buffer, lenp, ppos) : -ENOSYS;
    mmap_min_addr = dac_mmap_min_addr;
    return ret;
}

} // extern "C"
