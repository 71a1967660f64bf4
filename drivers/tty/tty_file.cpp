// The tty device nodes as files: open and the final close, the data path
// through the line discipline, poll and SIGIO, the redirection of
// "/dev/console" output, and the fixed nodes (5, 0) and (5, 1).
#include <karvo/capability.h>
#include <karvo/cdev.h>
#include <karvo/console.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/panic.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/missing.h>
#include <karvo/timekeeping.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <karvo/uaccess.h>

#include "tty_internal.h"

extern "C" {
// Asynchronous notification comes with the file-control code.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) __weak;
// These functions are declared weak, so their addresses are null when no definition is linked.
// Each call in this file tests the address first.
void __f_setown(struct file *filp, struct pid *pid, int type, int force) __weak;
struct device *device_create(void *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __weak;
struct device *device_create_with_groups(void *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...) __weak;
}
extern void *tty_class;

// The console redirection target, a counted file reference.
static struct file *redirect;
// It is held only to read or replace redirect and to take a reference on it. vfs_write and fput
// run after it is dropped.
static DEFINE_SPINLOCK(redirect_lock);
// Stays null when the console device could not be created, so console_sysfs_notify skips it.
struct device *consdev;
// The console device's attributes (tty_class.cpp).
extern const struct attribute_group *cons_dev_groups[];

// The extra count keeps the file alive after redirect_lock is released. Each reference taken here
// is dropped with fput.
static struct file *tty_get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}

// ---- the per-file record ----------------------------------------------------

struct tty_struct *file_tty(struct file *file)
{
    // Returns null before tty_alloc_file and after tty_free_file.
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    return priv ? priv->tty : nullptr;
}

// The record starts with no tty and a self-linked list entry. tty_add_file fills it in once the
// open has found its tty.
int tty_alloc_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    priv->tty = nullptr;
    priv->file = file;
    INIT_LIST_HEAD(&priv->list);
    file->private_data = priv;
    return 0;
}

// This list is what check_tty_count counts and what tty_hangup_files walks.
void tty_add_file(struct tty_struct *tty, struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    priv->tty = tty;
    priv->file = file;
    spin_lock(&tty->files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
}

// The record must already be on the tty's list. The file is left with no private data.
static void tty_del_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    struct tty_struct *tty = priv->tty;
    spin_lock(&tty->files_lock);
    list_del(&priv->list);
    spin_unlock(&tty->files_lock);
    tty_free_file(file);
}

// tty->count should equal the open files on the list, plus one for a pty slave whose master is
// open. A slave with one file and an open master matches a count of 2. Returns 0 on a match;
// otherwise it warns and returns the counted number.
static int check_tty_count(struct tty_struct *tty, const char *routine)
{
    int count = 0;
    spin_lock(&tty->files_lock);
    for (struct list_head *p = tty->tty_files.next; p != &tty->tty_files; p = p->next)
        count++;
    spin_unlock(&tty->files_lock);
    if (TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_SLAVE && tty->link && tty->link->count)
        count++;
    if (tty->count != count) {
        pr_warn("%s %s: %s: tty->count(%d) != #fd's(%d)\n", tty_driver_name(tty), tty_name(tty), routine,
                tty->count, count);
        return count;
    }
    return 0;
}

// Access and change times move in steps of 8 seconds: a terminal that is
// busy does not dirty its node at every byte.
static void tty_update_time(struct timespec *time)
{
    time64_t sec = ktime_get_real_seconds();
    // XOR leaves only the bits that differ, and masking off the lowest 3 means the field moves
    // only when the time crosses a multiple of 8. From 16, a time of 23 gives 16^23 = 7 and no
    // change; 24 gives 8, and the field becomes 24.
    if ((sec ^ time->tv_sec) & ~7)
        time->tv_sec = (decltype(time->tv_sec))sec;
}

// ---- the data path ------------------------------------------------------------

ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty(file);

    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (!tty || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0; // hung up
    ssize_t i = ld->ops->read ? ld->ops->read(tty, file, (u8 __user *)buf, count) : -EIO;
    tty_ldisc_deref(ld);
    // The access time moves only when bytes were actually read.
    if (i > 0 && inode)
        tty_update_time(&inode->i_atime);
    return i;
}

static ssize_t do_tty_write(struct tty_struct *tty, struct file *file, struct tty_ldisc *ld,
                            const char __user *buf, size_t count) __no_thread_safety_analysis
{
    ssize_t ret, written = 0;

    // Writers to one tty take turns through its write lock. The O_NONBLOCK state is passed to it,
    // and any negative result is returned unchanged.
    ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;

    // Each pass copies at most one chunk from user space.
    size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : TTY_WRITE_CHUNK;
    if (count < chunk)
        chunk = count;
    // The bounce buffer grows to at least 1024 bytes and never shrinks. The old buffer is freed
    // only once the new one exists, so a failed allocation leaves the tty unchanged. A 10-byte
    // write on a tty with no buffer gets 1024 bytes.
    if ((size_t)tty->write_cnt < chunk) {
        size_t size = chunk < 1024 ? 1024 : chunk;
        u8 *nbuf = (u8 *)kmalloc(size, GFP_KERNEL);
        if (!nbuf) {
            tty_write_unlock(tty);
            return -ENOMEM;
        }
        kfree(tty->write_buf);
        tty->write_cnt = (int)size;
        tty->write_buf = nbuf;
    }

    // The discipline may take fewer bytes than offered. The user pointer moves by what it took,
    // and the remainder is copied again on the next pass.
    for (;;) {
        size_t size = count < chunk ? count : chunk;
        ret = -EFAULT;
        if (copy_from_user(tty->write_buf, buf, size))
            break;
        ret = ld->ops->write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;
        written += ret;
        buf += ret;
        count -= (size_t)ret;
        if (!count)
            break;
        // A pending signal ends a long write between chunks.
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    // Bytes already taken win over the error that ended the loop: if 1000 bytes went through and
    // the next copy faulted, the caller gets 1000.
    if (written) {
        if (file_inode(file))
            tty_update_time(&file_inode(file)->i_mtime);
        ret = written;
    }
    tty_write_unlock(tty);
    return ret;
}

static ssize_t __tty_write(struct file *file, const char __user *buf, size_t count)
{
    struct tty_struct *tty = file_tty(file);

    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty || !tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    // A driver without write_room is still used; the gap is only logged.
    if (!tty->ops->write_room)
        pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    // Unlike a read, a write with no discipline fails with -EIO.
    if (!ld)
        return -EIO;
    ssize_t ret = ld->ops->write ? do_tty_write(tty, file, ld, buf, count) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return __tty_write(file, buf, count);
}

ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    // The reference taken under the lock keeps the target open even if tioccons clears the
    // redirection during the write. The write goes at the target's own position. Without a target,
    // the write goes to the console's own tty.
    struct file *p = nullptr;

    spin_lock(&redirect_lock);
    if (redirect)
        p = tty_get_file(redirect);
    spin_unlock(&redirect_lock);

    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return __tty_write(file, buf, count);
}

unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
        return 0;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    // With no discipline, poll reports every condition, as a hung-up file does.
    if (!ld)
        return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
    unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
    tty_ldisc_deref(ld);
    return ret;
}

int tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    int retval = -ENOTTY;

    // Runs under the tty lock. A file already switched to the hung-up operations gets -ENOTTY.
    tty_lock(tty);
    if (tty_hung_up_p(filp))
        goto out;
    if (!fasync_helper || !__f_setown) {
        call_missing("asynchronous notification (SIGIO on terminals)");
        goto out;
    }
    retval = fasync_helper(fd, filp, on, &tty->fasync);
    // Zero or a negative result from the helper is returned as is. A positive result goes on to
    // set the owner when enabling and is then reported as 0.
    if (retval <= 0)
        goto out;
    if (on) {
        unsigned long flags;
        // SIGIO goes to the foreground process group or, if there is none, to the caller. The pid
        // reference taken under ctrl_lock keeps it valid until after __f_setown.
        int type = PIDTYPE_PGID;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        struct pid *pid = tty->pgrp;
        if (!pid) {
            type = PIDTYPE_PID;
            pid = task_pid(current);
        }
        get_pid(pid);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        __f_setown(filp, pid, type, 0);
        put_pid(pid);
    }
    retval = 0;
out:
    tty_unlock(tty);
    return retval;
}

// ---- hung-up files --------------------------------------------------------------

static ssize_t hung_up_tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return 0;
}

static ssize_t hung_up_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return -EIO;
}

static unsigned int hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    // Setting the foreground group fails as not a terminal; every other request fails with -EIO.
    return cmd == TTY_IOC_SET_FG_GROUP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on)
{
    return -ENOTTY;
}

// ---- open and release -----------------------------------------------------------

static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
    struct tty_driver *p;
    // A driver owns device numbers base through base+num-1. With major 7, minor_start 64 and num
    // 4, device (7, 66) gives index 2. The caller must drop the reference taken here.
    list_for_each_entry(p, &tty_drivers, tty_drivers)
    {
        dev_t base = MKDEV(p->major, p->minor_start);
        if (device < base || device >= base + p->num)
            continue;
        *index = (int)(device - base);
        kref_get(&p->kref);
        return p;
    }
    return nullptr;
}

static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
    // /dev/console resolves to whichever driver backs the console, and console_device also sets
    // the index.
    if (device == MKDEV(TTYAUX_MAJOR, 1)) {
        struct tty_driver *console_driver = console_device(index);
        if (!console_driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        kref_get(&console_driver->kref);
        // The console must not wait for a carrier.
        filp->f_flags |= O_NONBLOCK;
        return console_driver;
    }
    struct tty_driver *driver = get_tty_driver(device, index);
    return driver ? driver : (struct tty_driver *)ERR_PTR(-ENODEV);
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
    // A null result means no tty exists yet for that index.
    if (driver->ops->lookup)
        return driver->ops->lookup(driver, file, idx);
    return driver->ttys[idx];
}

static int tty_reopen(struct tty_struct *tty)
{
    // A pty master can be open only once.
    if (TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_MASTER)
        return -EIO;
    // A count of 0 means the tty is being released. tty_open yields and retries on -EAGAIN.
    if (!tty->count)
        return -EAGAIN;
    if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    tty->count++;
    // A tty left without a discipline gets the one its termios names.
    if (!tty->ldisc)
        return tty_ldisc_reinit(tty, tty->termios.c_line);
    return 0;
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
    // Only /dev/tty is handled here; null tells tty_open to look the device up by driver. On
    // success the controlling tty is returned locked.
    if (device != MKDEV(TTYAUX_MAJOR, 0))
        return nullptr;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENXIO);
    filp->f_flags |= O_NONBLOCK; // do not wait for a carrier on a reopen
    tty_lock(tty);
    tty_kref_put(tty); // the lock holds its own reference
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        tty = (struct tty_struct *)ERR_PTR(retval);
    }
    return tty;
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp) __no_thread_safety_analysis
{
    struct tty_struct *tty;
    struct tty_driver *driver;
    int index = -1;
    int retval;

    // The driver lookup, the tty lookup and the creation of a new tty all happen in one hold of
    // tty_mutex, so two first opens of an index cannot both build it.
    mutex_lock(&tty_mutex);
    driver = tty_lookup_driver(device, filp, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return (struct tty_struct *)driver;
    }
    tty = tty_driver_lookup_tty(driver, filp, index);
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_mutex);
        goto out;
    }
    if (tty) {
        // The extra reference keeps the tty alive between dropping tty_mutex and getting its lock,
        // which may sleep. An interrupted wait becomes -ERESTARTSYS, so the open restarts.
        tty_kref_get(tty);
        mutex_unlock(&tty_mutex);
        retval = tty_lock_interruptible(tty);
        tty_kref_put(tty);
        if (retval) {
            tty = (struct tty_struct *)ERR_PTR(retval == -EINTR ? -ERESTARTSYS : retval);
            goto out;
        }
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = (struct tty_struct *)ERR_PTR(retval);
        }
    } else {
        // A new tty comes back from tty_init_dev already locked, as a reopened one does.
        tty = tty_init_dev(driver, index);
        mutex_unlock(&tty_mutex);
    }
out:
    // The driver reference from the lookup is dropped on every path past it.
    tty_driver_kref_put(driver);
    return tty;
}

static bool tty_is_pty_master(struct tty_struct *tty)
{
    return TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_MASTER;
}

int tty_open(struct inode *inode, struct file *filp) __no_thread_safety_analysis
{
    struct tty_struct *tty;
    dev_t device = inode->i_rdev;
    // The console and /dev/tty paths set O_NONBLOCK only for the driver's open. The caller's flags
    // are restored after it.
    unsigned saved_flags = filp->f_flags;
    int retval;

    nonseekable_open(inode, filp);
retry_open:
    // Each attempt allocates its own file record and frees it on failure before a retry.
    retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    tty = tty_open_current_tty(device, filp);
    if (!tty)
        tty = tty_open_by_driver(device, filp);
    if (IS_ERR(tty)) {
        tty_free_file(filp);
        retval = (int)PTR_ERR(tty);
        // -EAGAIN comes from a tty still being released. It is retried after yielding unless a
        // signal is pending.
        if (retval != -EAGAIN || signal_pending(current))
            return retval;
        schedule();
        goto retry_open;
    }

    // The file goes on the tty's list before the driver open, so that on failure the release below
    // finds it and removes it.
    tty_add_file(tty, filp);
    check_tty_count(tty, __func__);
    retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;

    // A failed driver open is undone by a full release. Only -ERESTARTSYS is retried.
    if (retval) {
        tty_unlock(tty); // the release takes it again
        tty_release(inode, filp);
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        // A hang-up during the open left the hung-up operations.
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTY_HUPPED, &tty->flags);

    // No controlling tty is set for O_NOCTTY, TTY_MAJOR minor 0, /dev/console or a pty master.
    // Otherwise, a session leader without one gets this tty when the tty belongs to no session and
    // the file is open for reading.
    bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) ||
                  device == MKDEV(TTYAUX_MAJOR, 1) || tty_is_pty_master(tty);
    if (!noctty) {
        read_lock(&tasklist_lock);
        spin_lock_irq(&current->sighand->siglock);
        if (current->signal->leader && !current->signal->tty && tty->session == nullptr &&
            (filp->f_mode & FMODE_READ))
            __proc_set_tty(tty);
        spin_unlock_irq(&current->sighand->siglock);
        read_unlock(&tasklist_lock);
    }
    tty_unlock(tty);
    return 0;
}

// Whether the tty is where its driver's tables say it is; a release of one
// that is not would corrupt them.
static int tty_release_checks(struct tty_struct *tty, int idx)
{
    // A tty allocated for devpts is not in the driver's table. Any other tty must sit at its
    // index, and for a paired driver its partner must sit at the same index in the other table and
    // link back.
    if (idx < 0 || (unsigned)idx >= tty->driver->num)
        return -1;
    if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
        return 0;
    if (tty != tty->driver->ttys[idx])
        return -1;
    if (tty->driver->other) {
        struct tty_struct *o_tty = tty->link;
        if (!o_tty || o_tty != tty->driver->other->ttys[idx] || o_tty->link != tty)
            return -1;
    }
    return 0;
}

static void tty_flush_works(struct tty_struct *tty)
{
    // Pending SAK and hang-up work on either side must finish before the tty is freed.
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->SAK_work);
        flush_work(&tty->link->hangup_work);
    }
}

int tty_release(struct inode *inode, struct file *filp) __no_thread_safety_analysis
{
    struct tty_struct *tty = file_tty(filp);
    struct tty_struct *o_tty = nullptr;
    int do_sleep, final;
    int idx;
    long timeout = 0;
    int once = 1;

    if (tty_paranoia_check(tty, inode, __func__))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, __func__);
    // The file leaves the SIGIO list before its count is dropped.
    if (fasync_helper)
        (void)fasync_helper(-1, filp, 0, &tty->fasync);

    idx = tty->index;
    // Only the master of a pty pair handles its slave here; for any other tty, o_tty stays null.
    if (tty_is_pty_master(tty))
        o_tty = tty->link;

    // A tty that fails the table checks is left alone, and the close still reports success.
    if (tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }

    if (tty->ops->close)
        tty->ops->close(tty, filp);

    tty_lock_slave(o_tty);

    // Sleepers on a line that is going away must leave before it does.
    for (;;) {
        do_sleep = 0;
        // Only the last close wakes sleepers, and it loops until no one waits on either side's
        // queues.
        if (tty->count <= 1) {
            if (waitqueue_active(&tty->read_wait)) {
                wake_up_poll(&tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&tty->write_wait)) {
                wake_up_poll(&tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (o_tty && o_tty->count <= 1) {
            if (waitqueue_active(&o_tty->read_wait)) {
                wake_up_poll(&o_tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                wake_up_poll(&o_tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (!do_sleep)
            break;
        if (once) {
            once = 0;
            pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
        }
        __set_current_state(STATE_KILLABLE);
        schedule_timeout(timeout);
        // The sleep grows as 0, 1, 3, 7 jiffies and so on, doubling plus one, until it reaches 120
        // seconds' worth. After that it waits with no limit until woken.
        if (timeout < 120 * HZ)
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    // The slave's count includes one for its open master, as check_tty_count expects, so it drops
    // with the master's close.
    if (o_tty) {
        if (--o_tty->count < 0) {
            pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
            o_tty->count = 0;
        }
    }
    // A count that goes negative is reported and clamped to 0.
    if (--tty->count < 0) {
        pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
        tty->count = 0;
    }

    tty_del_file(filp);

    // The last close removes the tty, and a pty master's slave, as the controlling terminal of
    // their sessions.
    if (!tty->count) {
        read_lock(&tasklist_lock);
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
        read_unlock(&tasklist_lock);
    }

    // For a pty master, the pair is freed only when neither side is still open.
    final = !tty->count && !(o_tty && o_tty->count);

    tty_unlock_slave(o_tty);
    tty_unlock(tty);

    if (!final)
        return 0;

    // The discipline release, the work flush and release_tty all run after the tty locks are
    // dropped.
    tty_ldisc_release(tty);
    tty_flush_works(tty);

    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
    return 0;
}

// ---- the operations tables ---------------------------------------------------------

static long tty_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return tty_ioctl(file, cmd, arg);
}

const struct file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .open = tty_open,
    .release = tty_release,
    .poll = tty_poll,
    .unlocked_ioctl = tty_unlocked_ioctl,
    .fasync = tty_fasync,
    .compat_ioctl = tty_unlocked_ioctl,
};

// Differs from tty_fops only in write, which follows a redirection set by tioccons.
const struct file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .open = tty_open,
    .release = tty_release,
    .poll = tty_poll,
    .unlocked_ioctl = tty_unlocked_ioctl,
    .fasync = tty_fasync,
    .compat_ioctl = tty_unlocked_ioctl,
};

// There is no open. Release is still tty_release, so closing a hung-up file still drops its count.
const struct file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .release = tty_release,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .fasync = hung_up_tty_fasync,
    .compat_ioctl = hung_up_tty_ioctl,
};

void tty_default_fops(struct file_operations *fops)
{
    *fops = tty_fops;
}

// A file counts as hung up exactly when its operations are hung_up_tty_fops.
int tty_hung_up_p(struct file *filp)
{
    return filp && filp->f_op == &hung_up_tty_fops;
}

// ---- console redirection -------------------------------------------------------

int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Called on a /dev/console file, the request clears any redirection. The reference is dropped
    // after the lock is released.
    if (file->f_op->write == redirected_tty_write) {
        spin_lock(&redirect_lock);
        struct file *f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    // Otherwise the file becomes the target only when none is set. It keeps a reference until the
    // redirection is cleared or taken by tty_take_redirect.
    spin_lock(&redirect_lock);
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = tty_get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

// Takes the redirection away from a tty being hung up; the file to drop
// once the hang-up is done, or NULL.
struct file *tty_take_redirect(struct tty_struct *tty)
{
    struct file *f = nullptr;
    spin_lock(&redirect_lock);
    // The caller owns the reference that comes with the returned file and must drop it.
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);
    return f;
}

// Switches every file of the tty to the hung-up operations; how many were
// switched, and in *cons the console file among them, if any.
int tty_hangup_files(struct tty_struct *tty, struct file **cons)
{
    int n = 0;
    *cons = nullptr;
    spin_lock(&tty->files_lock);
    struct tty_file_private *priv;
    list_for_each_entry(priv, &tty->tty_files, list)
    {
        struct file *filp = priv->file;
        // A /dev/console file is reported through *cons but keeps its operations, since its write
        // is redirected_tty_write. Only files writing through tty_write are switched, counted and
        // have their SIGIO owner cleared.
        if (filp->f_op->write == redirected_tty_write)
            *cons = filp;
        if (filp->f_op->write != tty_write)
            continue;
        n++;
        if (__f_setown)
            __f_setown(filp, nullptr, 0, 0);
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty->files_lock);
    return n;
}

// ---- start-up ---------------------------------------------------------------------

static struct cdev tty_cdev, console_cdev;

int tty_init(void)
{
    cdev_init(&tty_cdev, &tty_fops);
    // Both the (5, 0) and (5, 1) nodes are required; failing to register either one panics. Their
    // /dev entries are made only when device creation is linked, and consdev stays null if
    // creation fails.
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    if (device_create)
        device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    if (device_create_with_groups) {
        struct device *d = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
                                                     cons_dev_groups, "console");
        consdev = IS_ERR(d) ? nullptr : d;
    }
    return 0;
}
