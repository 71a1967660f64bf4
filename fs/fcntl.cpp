// fcntl, the SIGIO owner of an open file and the asynchronous-notification
// lists that drivers keep for the files that asked for SIGIO.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/signal_types.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/uaccess.h>
#include "file_internal.h"

extern "C" {

// Each weak hook below resolves to a null address when nothing defines it, so every caller tests
// the pointer and returns -EINVAL instead of calling through null.
int fcntl_getlk(struct file *filp, unsigned int cmd, void __user *flock) __weak;
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, void __user *flock) __weak;
int fcntl_getlk64(struct file *filp, unsigned int cmd, void __user *flock) __weak;
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, void __user *flock) __weak;
int fcntl_setlease(unsigned int fd, struct file *filp, long arg) __weak;
int fcntl_getlease(struct file *filp) __weak;
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg) __weak;
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg) __weak;
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg) __weak;

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWN 23
#define F_SETOWN 24
#define F_GETLK64 33
#define F_SETLK64 34
#define F_SETLKW64 35
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2
// Only the F_SETOWN_EX and F_GETOWN_EX paths use this type, and send_sigio turns it into a signal
// for one thread rather than the thread group.
#define PIDTYPE_THREAD 3 // one thread: only it gets the signal
#define FASYNC_MAGIC 0x4601
// F_SETFL can change only these bits; setfl keeps every other bit of f_flags as it was.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

// One entry in a driver's notification list, one per open file that asked for SIGIO.
struct fasync_struct {
    // Taken with interrupts off; it guards fa_file and fa_fd against kill_fasync while an entry is
    // removed or given a new fd.
    spinlock_t fa_lock;
    // Set to FASYNC_MAGIC on insert; kill_fasync stops walking the list when it finds any other
    // value.
    int magic;
    int fa_fd;
    struct fasync_struct *fa_next;
    struct file *fa_file;
    // Lets the entry be freed only after current RCU readers in kill_fasync have finished with it.
    struct callback_head fa_rcu;
};

static struct kmem_cache *fasync_cache;
// One lock for every fasync list; it is taken after filp->f_lock and before an entry's fa_lock.
static DEFINE_SPINLOCK(fasync_lock);

static bool inode_owner_or_capable(const struct inode *inode)
{
    return current_cred()->fsuid == inode->i_uid || capable(FILE_CAP_FOWNER);
}

// Every check runs before f_flags is touched, so any error leaves the flags unchanged. For
// example, a call that would turn O_APPEND off on an append-only inode sees that bit differ and
// returns -EPERM; turning it on fails the same way.
static int setfl(int fd, struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int error;
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(inode))
            return -EPERM;
    if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode)) {
        if (!filp->f_mapping || !filp->f_mapping->m_ops || !filp->f_mapping->m_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op->check_flags) {
        error = filp->f_op->check_flags((int)arg);
        if (error)
            return error;
    }
    // The driver's fasync hook runs only when FASYNC would change. The store below never changes
    // FASYNC because it is outside SETFL_MASK, so the bit only moves through the fasync list code.
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
    }
    spin_lock(&filp->f_lock);
    filp->f_flags = (unsigned)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
    spin_unlock(&filp->f_lock);
    return 0;
}

// Without force, an owner that is already set is kept. The previous pid's reference is dropped and
// a new one is taken. The caller's uid and euid are saved so that sigio_perm can later check them
// against the target.
static void f_modown(struct file *filp, struct pid *pid, int type, int force)
{
    unsigned long flags;
    write_lock_irqsave(&filp->f_owner.lock, flags);
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        if (pid) {
            const struct cred *cred = current_cred();
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
    write_unlock_irqrestore(&filp->f_owner.lock, flags);
}

void __f_setown(struct file *filp, struct pid *pid, int type, int force) { f_modown(filp, pid, type, force); }

// A negative argument names a process group. For example, -42 stores pgid 42 with type
// PIDTYPE_PGID. A pid that is not found gives a null pid, which clears the owner when force is
// set.
void f_setown(struct file *filp, unsigned long arg, int force)
{
    int type = PIDTYPE_PID;
    int who = (int)arg;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    // find_vpid is called under the RCU read lock, and f_modown takes its own reference before the
    // lock is released.
    rcu_read_lock();
    struct pid *pid = find_vpid(who);
    __f_setown(filp, pid, type, force);
    rcu_read_unlock();
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 1); }

// Mirrors f_setown: a process-group owner is reported as a negative number, so pgid 42 comes back
// as -42.
pid_t f_getown(struct file *filp)
{
    read_lock(&filp->f_owner.lock);
    pid_t pid = pid_vnr(filp->f_owner.pid);
    if (filp->f_owner.pid_type == PIDTYPE_PGID)
        pid = -pid;
    read_unlock(&filp->f_owner.lock);
    return pid;
}

struct f_owner_ex {
    int type;
    int pid;
};

static int f_setown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner;
    // The record is copied from the user address in arg before anything is checked.
    if (copy_from_user(&owner, (void __user *)arg, sizeof(owner)))
        return -EFAULT;
    int type;
    switch (owner.type) {
    case F_OWNER_TID:
        type = PIDTYPE_THREAD;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }
    int ret = 0;
    rcu_read_lock();
    struct pid *pid = find_vpid(owner.pid);
    // A zero pid skips the ESRCH check, so the lookup result is stored as the owner. A nonzero pid
    // that is not found fails and leaves the owner alone.
    if (owner.pid && !pid)
        ret = -ESRCH;
    else
        __f_setown(filp, pid, type, 1);
    rcu_read_unlock();
    return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner;
    int ret = 0;
    read_lock(&filp->f_owner.lock);
    owner.pid = pid_vnr(filp->f_owner.pid);
    switch (filp->f_owner.pid_type) {
    case PIDTYPE_THREAD:
        owner.type = F_OWNER_TID;
        break;
    case PIDTYPE_PID:
        owner.type = F_OWNER_PID;
        break;
    case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
    default:
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    read_unlock(&filp->f_owner.lock);
    // The copy to user space happens after the read lock is released. Nothing is copied when the
    // stored type is not known.
    if (!ret && copy_to_user((void __user *)arg, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    long err = -EINVAL;
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd((unsigned)arg, filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd((unsigned)arg, filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec((unsigned)fd) ? 1 : 0;
    case F_SETFD:
        // Only the low bit of arg counts.
        set_close_on_exec((unsigned)fd, arg & 1);
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fd, filp, arg);
    case F_GETLK:
        return fcntl_getlk ? fcntl_getlk(filp, cmd, (void __user *)arg) : -EINVAL;
    case F_SETLK:
    case F_SETLKW:
        return fcntl_setlk ? fcntl_setlk((unsigned)fd, filp, cmd, (void __user *)arg) : -EINVAL;
    case F_GETOWN:
        return f_getown(filp);
    case F_SETOWN:
        f_setown(filp, arg, 1);
        return 0;
    case F_GETOWN_EX:
        return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
        return f_setown_ex(filp, arg);
    case F_GETSIG:
        return filp->f_owner.signum;
    case F_SETSIG:
        // Accepts 0 through 128. Zero makes send_sigio_to_task send a plain SIGIO with no siginfo.
        if (arg > 128)
            return -EINVAL;
        filp->f_owner.signum = (int)arg;
        return 0;
    case F_GETLEASE:
        return fcntl_getlease ? fcntl_getlease(filp) : -EINVAL;
    case F_SETLEASE:
        return fcntl_setlease ? fcntl_setlease((unsigned)fd, filp, (long)arg) : -EINVAL;
    case F_NOTIFY:
        return fcntl_dirnotify ? fcntl_dirnotify(fd, filp, arg) : -EINVAL;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl ? pipe_fcntl(filp, cmd, arg) : -EINVAL;
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return shmem_fcntl ? shmem_fcntl(filp, cmd, arg) : -EINVAL;
    default:
        return err;
    }
}

// Lists the only commands allowed on a file opened with FM_PATH.
static bool check_fcntl_cmd(unsigned cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    long err = -EBADF;
    if (!f.file)
        goto out;
    if (unlikely(f.file->f_mode & FM_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out1;
    }
    err = do_fcntl((int)fd, cmd, arg, f.file);
out1:
    fdput(f);
out:
    return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    long err = -EBADF;
    if (!f.file)
        goto out;
    if (unlikely(f.file->f_mode & FM_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out1;
    }
    // The 64-bit and open-file lock commands go to their own hooks here; every other command gets
    // the same handling as in sys_fcntl.
    switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK:
        err = fcntl_getlk64 ? fcntl_getlk64(f.file, cmd, (void __user *)arg) : -EINVAL;
        break;
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        err = fcntl_setlk64 ? fcntl_setlk64(fd, f.file, cmd, (void __user *)arg) : -EINVAL;
        break;
    default:
        err = do_fcntl((int)fd, cmd, arg, f.file);
        break;
    }
out1:
    fdput(f);
out:
    return err;
}

// si_band by reason, from POLL_IN on.
static const long band_table[6] = { 0x41, 0x104, 0x441, 0x8, 0x82, 0x18 };

long sigio_band(int reason)
{
    // The subtraction is done as unsigned, so a reason below the first code wraps to a large
    // index. Both that case and one past the end give -1.
    unsigned idx = (unsigned)(reason - 0x20001);
    return idx < 6 ? band_table[idx] : -1;
}

// The owner's saved uid and euid are compared with the target's real credentials. A saved euid of
// 0 matches any target.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
    const struct cred *cred = p->real_cred;
    return (fown->euid == 0) || (fown->euid == cred->suid) || (fown->euid == cred->uid) ||
           (fown->uid == cred->suid) || (fown->uid == cred->uid);
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group)
{
    int signum = READ_ONCE(fown->signum);
    if (!sigio_perm(p, fown))
        return;
    // If a signal was chosen with F_SETSIG, a siginfo carrying the reason, band and fd is sent.
    // Only when that send fails does it fall back to a plain SIGIO; with no chosen signal, plain
    // SIGIO is the only signal sent.
    if (signum) {
        struct siginfo si = {};
        // The reason must carry the fixed high half that sigio_band's table is keyed on.
        BUG_ON((reason & 0xffff0000) != 0x20000);
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        si.si_band = sigio_band(reason);
        si.si_fd = fd;
        if (!do_send_sig_info(signum, &si, p, group))
            return;
    }
    do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// Returns 1 whenever an owner is set, even if no task matches or passes the permission check.
// fown->lock is held for the whole walk, so the owner cannot change while signals are sent.
int send_sigio(struct fown_struct *fown, int fd, int band)
{
    read_lock(&fown->lock);
    int type = fown->pid_type;
    struct pid *pid = fown->pid;
    int ret = 0;
    if (pid) {
        // Only a thread owner limits delivery to one thread; process and group owners signal the
        // whole thread group.
        bool group = type != PIDTYPE_THREAD;
        ret = 1;
        read_lock(&tasklist_lock);
        // A group owner signals each task linked to that pgid. Any other type signals just the
        // task the pid names, if it still exists.
        if (type == PIDTYPE_PGID) {
            struct task_struct *p;
            hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node)
                send_sigio_to_task(p, fown, fd, band, group);
        } else {
            struct task_struct *p = pid_task(pid, PIDTYPE_PID);
            if (p)
                send_sigio_to_task(p, fown, fd, band, group);
        }
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
    return ret;
}

// Follows send_sigio's owner lookup and permission check, but always sends SIGURG with no siginfo
// and ignores signum.
int send_sigurg(struct fown_struct *fown)
{
    read_lock(&fown->lock);
    int type = fown->pid_type;
    struct pid *pid = fown->pid;
    int ret = 0;
    if (pid) {
        bool group = type != PIDTYPE_THREAD;
        ret = 1;
        read_lock(&tasklist_lock);
        if (type == PIDTYPE_PGID) {
            struct task_struct *p;
            hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node)
                if (sigio_perm(p, fown))
                    do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
        } else {
            struct task_struct *p = pid_task(pid, PIDTYPE_PID);
            if (p && sigio_perm(p, fown))
                do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
        }
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
    return ret;
}

static void fasync_free_rcu(struct callback_head *head)
{
    kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

// Unlinks the entry for filp and clears FASYNC. It returns 1 when an entry was removed and 0 when
// filp was not on the list.
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    int result = 0;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (struct fasync_struct *fa, **fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // fa_file is cleared under fa_lock, so a kill_fasync already on this entry either finishes
        // its send first or sees null and skips it.
        spin_lock_irq(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock_irq(&fa->fa_lock);
        *fp = fa->fa_next;
        // The memory is freed only after a grace period when call_rcu_sched exists, because
        // kill_fasync may still be reading the unlinked entry. Without it, the entry is freed at
        // once.
        if (call_rcu_sched)
            call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
        else
            fasync_free_rcu(&fa->fa_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

struct fasync_struct *fasync_alloc(void)
{
    return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

void fasync_free(struct fasync_struct *new_entry) { kmem_cache_free(fasync_cache, new_entry); }

// Returns the existing entry when filp is already listed, after updating its fd; the caller then
// still owns new_entry. Returns null when new_entry was linked at the head of the list.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry)
{
    struct fasync_struct *fa;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        spin_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock_irq(&fa->fa_lock);
        goto out;
    }
    spin_lock_init(&new_entry->fa_lock);
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    // The entry is filled in completely before it is published, so a reader that finds it never
    // sees half-set fields.
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= FASYNC;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return fa;
}

// Drivers call this from their fasync hook. Turning it off returns remove's 0 or 1. Turning it on
// returns 1 for a new entry and 0 when filp was already listed; in that case the spare allocation
// is freed. It fails with -ENOMEM if allocation fails.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    struct fasync_struct *new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

// Walks the list under the RCU read lock. Each live entry's owner gets send_sigio with that
// entry's fd. sig itself matters only for the SIGURG test.
void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    // An empty list returns before the RCU read lock is taken.
    if (!*fp)
        return;
    rcu_read_lock();
    for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        unsigned long flags;
        // fa_lock is held around the send so that fasync_remove_entry cannot clear fa_file in the
        // middle of it.
        spin_lock_irqsave(&fa->fa_lock, flags);
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // SIGURG without a chosen signal goes through send_sigurg.
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        spin_unlock_irqrestore(&fa->fa_lock, flags);
    }
    rcu_read_unlock();
}

// Every fasync allocation and free uses this cache, so it has to exist before any file enables
// FASYNC.
static int __init fcntl_init(void)
{
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, CF_PANIC, nullptr);
    return 0;
}
device_initcall(fcntl_init);

} // extern "C"
