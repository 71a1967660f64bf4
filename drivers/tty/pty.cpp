// Pseudo-terminals: "/dev/ptmx" makes a master and a slave line linked to
// each other, what one side writes is the other side's input, and the
// slave is a devpts node named by the pair's index.
#include <karvo/bug.h>
#include <karvo/cdev.h>
#include <karvo/devpts_fs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/panic.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <karvo/uaccess.h>
#include <asm/barrier.h>
#include <asm/uaccess.h>

#include "tty_internal.h"

extern "C" {
struct device *device_create(void *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __weak;
}
extern void *tty_class;

// Master and slave drivers of every pair, each pointing at the other through its "other" field,
// both set once by pty_init.
static struct tty_driver *ptm_driver;
static struct tty_driver *pts_driver;
// Guards devpts index allocation and a slave's dentry link, so a lookup never reads a dentry's
// private data while the master's close is killing it.
static DEFINE_MUTEX(devpts_mutex);

static void pty_close(struct tty_struct *tty, struct file *filp)
{
    // A master is expected to have one opener, because a master is only made by opening
    // "/dev/ptmx".
    if (tty->driver->subtype == PTY_TYPE_MASTER) {
        WARN_ON(tty->count > 1);
    } else {
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        // The slave tears the pair down only when at most two references remain; extra openers
        // closing earlier return here and leave the pair working.
        if (tty->count > 2)
            return;
    }
    // Marks this side dead and wakes its own sleepers so blocked reads and writes see the error.
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    spin_lock_irq(&tty->ctrl_lock);
    tty->packet = 0;
    spin_unlock_irq(&tty->ctrl_lock);
    if (!tty->link)
        return;
    // The peer learns of the close through TTY_OTHER_CLOSED and is woken so its readers return.
    set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    wake_up_interruptible(&tty->link->read_wait);
    wake_up_interruptible(&tty->link->write_wait);
    if (tty->driver->subtype == PTY_TYPE_MASTER) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        // Only the master kills the slave's devpts node, under devpts_mutex so pts_unix98_lookup
        // cannot hand out the slave mid-teardown; clearing driver_data stops a second kill.
        if (tty->link->driver_data) {
            mutex_lock(&devpts_mutex);
            devpts_pty_kill((struct dentry *)tty->link->driver_data);
            tty->link->driver_data = nullptr;
            mutex_unlock(&devpts_mutex);
        }
        // Hanging up the slave cuts off every process that still holds it open.
        tty_vhangup(tty->link);
    }
}

static void pty_unthrottle(struct tty_struct *tty)
{
    // Wakes writers on the peer, since this side's reader draining is what frees room for the
    // peer's writes.
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

static int pty_write(struct tty_struct *tty, const u8 *buf, int c)
{
    struct tty_struct *to = tty->link;
    // A stopped side or an unlinked one takes nothing and reports zero bytes.
    if (tty->stopped || !to)
        return 0;
    if (c > 0) {
        // Writing straight into the peer's flip buffer makes these bytes the peer's input; the
        // result is the count stored, which can be less than c once the peer's buffer nears the
        // 8192-byte limit set at install.
        c = tty_insert_flip_string(to->port, buf, (size_t)c);
        if (c)
            tty_flip_buffer_push(to->port);
    }
    return c;
}

static int pty_write_room(struct tty_struct *tty)
{
    // Room is measured in the peer's buffer because that is where pty_write puts the data.
    if (tty->stopped || !tty->link)
        return 0;
    return tty_buffer_space_avail(tty->link->port);
}

static int pty_chars_in_buffer(struct tty_struct *tty)
{
    // Nothing is ever held on this side, since pty_write hands bytes to the peer at once.
    return 0;
}

static void pty_flush_buffer(struct tty_struct *tty)
{
    struct tty_struct *to = tty->link;
    if (!to)
        return;
    // The peer's line discipline reference may be null; the flush is done either way and the
    // reference is dropped only if taken.
    struct tty_ldisc *ld = tty_ldisc_ref(to);
    tty_buffer_flush(to, ld);
    if (ld)
        tty_ldisc_deref(ld);
    // In packet mode the peer's reader gets a FLUSHWRITE status bit, set under this side's
    // ctrl_lock.
    if (to->packet) {
        spin_lock_irq(&tty->ctrl_lock);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        wake_up_interruptible(&to->read_wait);
        spin_unlock_irq(&tty->ctrl_lock);
    }
}

static int pty_open(struct tty_struct *tty, struct file *filp)
{
    if (!tty || !tty->link)
        return -ENODEV;
    // Opening fails with -EIO and marks the line in error if the peer has closed, if the peer is
    // locked, or if a slave is opened while its master's count is not exactly one.
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        goto out;
    // The master's lock bit, set in ptmx_open, keeps the slave closed until the owner clears it
    // through TTY_IOC_SET_PTY_LOCK.
    if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
        goto out;
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
        goto out;
    clear_bit(TTY_IO_ERROR, &tty->flags);
    // Reopening makes this side alive to the peer again.
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    // N_TTY then always calls the unthrottle that wakes the writer.
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
out:
    set_bit(TTY_IO_ERROR, &tty->flags);
    return -EIO;
}

// Extra packet-mode status bit raised when termios changes involve EXTPROC.
#define TIOCPKT_IOCTL 0x40

static void pty_set_termios(struct tty_struct *tty, struct termios *old)
{
    struct tty_struct *m = tty->link;
    if (m && m->packet) {
        // EXTPROC counts if it was set before or is set now, so turning it off is reported too.
        int extproc = (old->c_lflag & EXTPROC) | L_FLAG(tty, EXTPROC);
        // Flow control is counted as on only when IXON is set and the stop and start characters
        // equal the fixed pair of values compared here; a change of that state is reported as
        // DOSTOP or NOSTOP.
        int old_flow = (old->c_iflag & IXON) && old->c_cc[VSTOP] == 0x13 && old->c_cc[VSTART] == 0x11;
        int new_flow = I_FLAG(tty, IXON) && STOP_CHAR(tty) == 0x13 && START_CHAR(tty) == 0x11;
        if (old_flow != new_flow || extproc) {
            spin_lock_irq(&tty->ctrl_lock);
            if (old_flow != new_flow) {
                tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl_status |= TIOCPKT_IOCTL;
            spin_unlock_irq(&tty->ctrl_lock);
            // Status lands in this side's ctrl_status but the master's readers are the ones woken,
            // since packet mode belongs to the master.
            wake_up_interruptible(&m->read_wait);
        }
    }
    // Whatever the caller asked, the line stays 8-bit, parity off, receiver on.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

static void pty_stop_start(struct tty_struct *tty, bool stop)
{
    struct tty_struct *m = tty->link;
    if (!m || !m->packet)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // Stop and start clear each other's bit first, so the master's reader sees only the latest of
    // the two.
    tty->ctrl_status &= stop ? ~TIOCPKT_START : ~TIOCPKT_STOP;
    tty->ctrl_status |= stop ? TIOCPKT_STOP : TIOCPKT_START;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    wake_up_interruptible_poll(&m->read_wait, POLLIN);
}

static void pty_stop(struct tty_struct *tty)
{
    pty_stop_start(tty, true);
}

static void pty_start(struct tty_struct *tty)
{
    pty_stop_start(tty, false);
}

static int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct tty_struct *pty = tty->link;
    mutex_lock(&tty->winsize_mutex);
    // An unchanged size returns early and sends no SIGWINCH.
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;
    {
        struct pid *pgrp = tty_get_pgrp(tty);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        struct pid *rpgrp = tty_get_pgrp(pty);
        // Both sides' foreground groups are signalled, but one group holding both is signalled
        // once.
        if (rpgrp && rpgrp != pgrp)
            kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
    }
    tty->winsize = *ws;
    // Both ends keep the same size, so a query on either side agrees.
    pty->winsize = *ws;
done:
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

static void pty_cleanup(struct tty_struct *tty)
{
    // Drops this side's port, allocated in pty_common_install.
    tty_port_put(tty->port);
}

// ---- the master's requests ------------------------------------------------------

static int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    // Any nonzero value locks the slave; zero unlocks it.
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

static int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
    return put_user(locked, arg);
}

static int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_lock_irq(&tty->ctrl_lock);
    if (pktmode) {
        if (!tty->packet) {
            // Stale status is cleared before packet mode turns on; the barrier orders that clear
            // before packet is set, so a reader that sees packet set never sees old bits.
            tty->link->ctrl_status = 0;
            smp_mb();
            tty->packet = 1;
        }
    } else {
        tty->packet = 0;
    }
    spin_unlock_irq(&tty->ctrl_lock);
    return 0;
}

static int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
    int pktmode = tty->packet;
    return put_user(pktmode, arg);
}

static int pty_signal(struct tty_struct *tty, int sig)
{
    // Only these three signals may be sent, and they go to the slave's foreground group, not to
    // the master's.
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->link) {
        struct pid *pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TTY_IOC_SET_PTY_LOCK:
        return pty_set_lock(tty, (int __user *)arg);
    case TTY_IOC_GET_PTY_LOCK:
        return pty_get_lock(tty, (int __user *)arg);
    case TTY_IOC_PACKET_MODE:
        return pty_set_pktmode(tty, (int __user *)arg);
    case TTY_IOC_GET_PACKET_MODE:
        return pty_get_pktmode(tty, (int __user *)arg);
    case TTY_IOC_GET_PTY_NUMBER:
        // The index is the number that names the slave's devpts node.
        return put_user(tty->index, (unsigned __user *)arg);
    case TTY_IOC_SIGNAL_SLAVE:
        return pty_signal(tty, (int)arg);
    }
    return -ENOIOCTLCMD;
}

// ---- pairs ------------------------------------------------------------------------

static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
    // A master is only ever made by opening "/dev/ptmx".
    return (struct tty_struct *)ERR_PTR(-EIO);
}

static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
    mutex_lock(&devpts_mutex);
    // The slave is found only through the devpts dentry that ptmx_open created; a killed or
    // unknown node gives -EIO.
    struct tty_struct *tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
    mutex_unlock(&devpts_mutex);
    return tty ? tty : (struct tty_struct *)ERR_PTR(-EIO);
}

static int pty_common_install(struct tty_driver *driver, struct tty_struct *tty)
{
    int idx = tty->index;
    struct tty_struct *o_tty;
    struct tty_port *ports[2];

    ports[0] = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
    ports[1] = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
    // Either allocation failing frees both and returns -ENOMEM before the tty pair is touched.
    if (!ports[0] || !ports[1])
        goto err;
    o_tty = alloc_tty_struct(driver->other, idx);
    if (!o_tty)
        goto err;

    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    // Each side starts from its own driver's termios, so the master gets the raw flags set in
    // pty_init and the slave the standard ones.
    tty->termios = driver->init_termios;
    o_tty->termios = driver->other->init_termios;

    // The slave tty belongs to the other driver, so that driver gets a reference as well.
    kref_get(&driver->other->kref);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports[0]);
    tty_port_init(ports[1]);
    tty_buffer_set_limit(ports[0], 8192);
    tty_buffer_set_limit(ports[1], 8192);
    // Ports cross over: the slave takes ports[0] and the master ports[1].
    o_tty->port = ports[0];
    tty->port = ports[1];
    o_tty->port->itty = o_tty;

    kref_get(&driver->kref);
    // Both sides start with one reference from this install.
    tty->count++;
    o_tty->count++;
    return 0;
err:
    kfree(ports[0]);
    kfree(ports[1]);
    return -ENOMEM;
}

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
    return pty_common_install(driver, tty);
}

static int pts_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
    // A slave is never installed on its own; it is made with its master.
    return -EIO;
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
    struct pts_fs_info *fsi;
    // The devpts info sits in the master's driver_data, so a slave reaches it through its link.
    if (tty->driver->subtype == PTY_TYPE_MASTER)
        fsi = (struct pts_fs_info *)tty->driver_data;
    else
        fsi = tty->link ? (struct pts_fs_info *)tty->link->driver_data : nullptr;
    if (fsi) {
        devpts_kill_index(fsi, tty->index);
        // Gives back the index and the devpts reference taken in ptmx_open.
        devpts_release(fsi);
    }
}

// Master operations carry the ioctls and resize, the slave's carry termios and stop and start;
// both share the data path.
static const struct tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

static const struct tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pts_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// ---- "/dev/ptmx" ------------------------------------------------------------------

static int ptmx_open(struct inode *inode, struct file *filp) __no_thread_safety_analysis
{
    struct pts_fs_info *fsi;
    struct tty_struct *tty;
    struct dentry *dentry;
    int retval, index;

    nonseekable_open(inode, filp);
    retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    // Failures before a tty exists unwind by hand through the labels below, in reverse order of
    // the steps.
    fsi = devpts_acquire(filp);
    if (IS_ERR(fsi)) {
        retval = (int)PTR_ERR(fsi);
        goto out_free_file;
    }

    mutex_lock(&devpts_mutex);
    index = devpts_new_index(fsi);
    mutex_unlock(&devpts_mutex);
    retval = index;
    if (index < 0)
        goto out_put_fsi;

    mutex_lock(&tty_mutex);
    // tty_init_dev runs the master install, building the pair; the tty comes back locked and is
    // unlocked on both exits below.
    tty = tty_init_dev(ptm_driver, index);
    mutex_unlock(&tty_mutex);
    retval = (int)PTR_ERR(tty);
    if (IS_ERR(tty))
        goto out;

    // The owner unlocks the slave once it has set it up.
    set_bit(TTY_PTY_LOCK, &tty->flags);
    // driver_data must be set before any jump to err_release, because pty_unix98_remove needs it
    // to free the index and the devpts reference.
    tty->driver_data = fsi;
    tty_add_file(tty, filp);

    // The devpts node is made for the slave, and its dentry is kept in the slave's driver_data for
    // pty_close to kill later.
    dentry = devpts_pty_new(fsi, index, tty->link);
    if (IS_ERR(dentry)) {
        retval = (int)PTR_ERR(dentry);
        goto err_release;
    }
    tty->link->driver_data = dentry;

    // Runs pty_open on the master, which fails if the slave is locked or has closed.
    retval = ptm_driver->ops->open(tty, filp);
    if (retval)
        goto err_release;
    tty_unlock(tty);
    return 0;

err_release:
    tty_unlock(tty);
    // The release gives back the index and the instance through remove.
    tty_release(inode, filp);
    return retval;
out:
    devpts_kill_index(fsi, index);
out_put_fsi:
    devpts_release(fsi);
out_free_file:
    tty_free_file(filp);
    return retval;
}

static struct file_operations ptmx_fops;
static struct cdev ptmx_cdev;

static struct tty_driver *pty_alloc_one(short subtype, const char *what)
{
    // Both drivers share these limits and flags; a failure here panics, since the system has no
    // pseudo-terminals without them.
    struct tty_driver *d = tty_alloc_driver(NR_UNIX98_PTY_MAX,
                                            TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                                TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(d))
        panic("Couldn't allocate Unix98 %s driver", what);
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = subtype;
    d->minor_start = 0;
    d->init_termios = tty_std_termios;
    // Lines start at 8-bit, receiver on, at a nominal 38400 in both directions.
    d->init_termios.c_cflag = B38400 | CS8 | CREAD;
    d->init_termios.c_ispeed = 38400;
    d->init_termios.c_ospeed = 38400;
    return d;
}

static int __init pty_init(void)
{
    ptm_driver = pty_alloc_one(PTY_TYPE_MASTER, "ptm");
    pts_driver = pty_alloc_one(PTY_TYPE_SLAVE, "pts");

    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    // Clearing input, output and local flags makes the master raw, so bytes pass through
    // unchanged.
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_lflag = 0;
    // Each driver names the other, which pty_common_install uses to make the peer tty.
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    // "/dev/ptmx" uses the default tty file operations except for open.
    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;

    cdev_init(&ptmx_cdev, &ptmx_fops);
    // "/dev/ptmx" is major TTYAUX_MAJOR, minor 2; failing to register it panics.
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    // device_create is weak, so the device node is made only when it is linked in.
    if (device_create)
        device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
    return 0;
}
device_initcall(pty_init);
