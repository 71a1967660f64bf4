// tty ports: the state of one line that outlives any one open (flip
// buffers, bound tty, open counts, carrier wait, close timing), and the tty
// lock that serialises open, close, hang-up and discipline changes.
#include <karvo/delay.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/tty.h>

#include "tty_internal.h"

void tty_port_init(struct tty_port *port)
{
    // The whole port is zeroed first. close_delay is (50 * HZ) / 100 jiffies, which is 50 jiffies
    // at HZ=100. closing_wait is 3000 jiffies at HZ=100. The kref starts at one, and tty_port_put
    // drops it.
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
    // An index past driver->num only warns and leaves driver->ports untouched.
    if (WARN_ON(index >= driver->num))
        return;
    driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device)
{
    tty_port_link_device(port, driver, index);
    // The port is linked before registration and stays linked even if tty_register_device fails.
    return tty_register_device(driver, index, device);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                             struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    // The page is allocated only when none exists, so repeated calls keep the first buffer.
    // buf_mutex orders this against tty_port_free_xmit_buf.
    if (port->xmit_buf == nullptr)
        port->xmit_buf = (u8 *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    mutex_unlock(&port->buf_mutex);
    return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    kfree(port->xmit_buf);
    port->xmit_buf = nullptr;
    mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
    // Pending buffer work is cancelled before the flip buffers are freed.
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

static void tty_port_destructor(struct kref *kref)
{
    struct tty_port *port = container_of(kref, struct tty_port, kref);
    // A tty still bound for input would read freed memory.
    if (WARN_ON(port->itty))
        return;
    kfree(port->xmit_buf);
    port->xmit_buf = nullptr;
    tty_port_destroy(port);
    // When ops->destruct is set, that callback takes over freeing the port. Otherwise the port is
    // passed to kfree, so such a port must come from the slab allocator.
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

void tty_port_put(struct tty_port *port)
{
    // A null port is accepted and ignored.
    if (port)
        kref_put(&port->kref, tty_port_destructor);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The reference is taken under port->lock, so port->tty cannot be replaced and released
    // between the read and the get. The caller owns the returned reference, which is null if no
    // tty is bound.
    struct tty_struct *tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The old tty's reference is dropped and a new one taken. Passing null only unbinds.
    tty_kref_put(port->tty);
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
}

static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
    mutex_lock(&port->mutex);
    // Console ports are never shut down here.
    if (port->console)
        goto out;
    if (tty_port_initialized(port)) {
        // Clearing TTY_PORT_INITIALIZED first means a later hangup or close on an already
        // shut-down port skips the shutdown callback. DTR/RTS are lowered only when HUPCL is set.
        clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
        if (tty && C_FLAG(tty, HUPCL))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
out:
    mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The open count is zeroed and the tty unbound under port->lock. The reference that port->tty
    // held is dropped only after shutdown. Waking open_wait lets blocked openers see the hang-up
    // and fail.
    port->count = 0;
    struct tty_struct *tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    clear_bit(TTY_PORT_ACTIVE, &port->iflags);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    // With check_clocal set, a tty in CLOCAL mode is not hung up.
    if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL)))
        tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

int tty_port_carrier_raised(struct tty_port *port)
{
    // A port without a carrier_raised callback is treated as always having carrier.
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    int do_clocal = 0, retval;
    unsigned long flags;

    // A tty already flagged with TTY_IO_ERROR opens at once and the port is marked active.
    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        set_bit(TTY_PORT_ACTIVE, &port->iflags);
        return 0;
    }
    // Opens without a file, or with O_NONBLOCK, never wait. They raise DTR/RTS only when the CBAUD
    // bits are non-zero.
    if (filp == nullptr || (filp->f_flags & O_NONBLOCK)) {
        if (C_FLAG(tty, CBAUD))
            tty_port_raise_dtr_rts(port);
        set_bit(TTY_PORT_ACTIVE, &port->iflags);
        return 0;
    }
    if (C_FLAG(tty, CLOCAL))
        do_clocal = 1;

    retval = 0;
    spin_lock_irqsave(&port->lock, flags);
    // The open is uncounted while it sleeps. Afterwards it is counted again only if the file was
    // not hung up, since a hang-up has already zeroed port->count.
    port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);

    DEFINE_WAIT(wait);
    while (1) {
        if (C_FLAG(tty, CBAUD) && tty_port_initialized(port))
            tty_port_raise_dtr_rts(port);
        prepare_to_wait(&port->open_wait, &wait, STATE_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
            // ASYNCB_HUP_NOTIFY chooses -EAGAIN over -ERESTARTSYS when the line was hung up or
            // shut down during the wait.
            retval = test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // The tty lock is released across schedule so that close and hang-up can run while this
        // open waits.
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);

    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    spin_unlock_irqrestore(&port->lock, flags);
    if (retval == 0)
        set_bit(TTY_PORT_ACTIVE, &port->iflags);
    return retval;
}

// Sleep long enough for a FIFO of drain_delay characters to empty.
static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
    unsigned int bps = tty_get_baud_rate(tty);
    long timeout;
    if (bps > 1200) {
        // The wait allows ten bit times per character. For example, 16 characters at 9600 bps
        // gives HZ*160/9600 = HZ/60, which is raised to the HZ/10 floor. Rates of 1200 and below,
        // including 0, wait two seconds.
        timeout = (HZ * 10 * port->drain_delay) / (long)bps;
        timeout = max_t(long, timeout, HZ / 10);
    } else {
        timeout = 2 * HZ;
    }
    tty_sleep_interruptible(timeout);
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    // A hung-up file returns 0, so the caller skips shutdown.
    if (tty_hung_up_p(filp))
        return 0;

    spin_lock_irqsave(&port->lock, flags);
    // When the last tty user closes, the port count is forced to 1 so that it reaches zero below.
    if (tty->count == 1 && port->count != 1) {
        pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
                __func__, port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty), __func__,
                port->count);
        port->count = 0;
    }
    // Other opens remain, so the line stays up.
    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    // Output is flushed when flow is stopped, since it could not drain. The wait up to
    // closing_wait happens unless that is ASYNC_CLOSING_WAIT_NONE.
    tty->closing = 1;
    if (tty_port_initialized(port)) {
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
            tty_wait_until_sent(tty, port->closing_wait);
        if (port->drain_delay)
            tty_port_drain_delay(port, tty);
    }
    tty_ldisc_flush(tty);
    // Returning 1 tells the caller this was the last close, so it must shut the port down and call
    // tty_port_close_end.
    return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
    tty_ldisc_flush(tty);
    tty->closing = 0;
    // Openers blocked in tty_port_block_til_ready are woken only after close_delay jiffies.
    if (port->blocked_open) {
        if (port->close_delay)
            tty_sleep_interruptible((long)port->close_delay);
        wake_up_interruptible(&port->open_wait);
    }
    clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    // The order is: shut down, flag I/O errors, finish the close, and only then unbind the tty
    // from the port.
    tty_port_shutdown(port, tty);
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
    // tty->port is set before tty_standard_install runs.
    tty->port = port;
    return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The open is counted and the tty bound before activation is tried.
    ++port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, tty);

    mutex_lock(&port->mutex);
    // Only an open that finds the port not yet initialized calls activate, under port->mutex. A
    // failing activate returns its error and leaves TTY_PORT_INITIALIZED clear.
    if (!tty_port_initialized(port)) {
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops && port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            if (retval) {
                mutex_unlock(&port->mutex);
                return retval;
            }
        }
        set_bit(TTY_PORT_INITIALIZED, &port->iflags);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, filp);
}

// ---- the tty lock -------------------------------------------------------------

void tty_lock(struct tty_struct *tty) __no_thread_safety_analysis
{
    // A bad magic value only warns, and the mutex is not taken. Otherwise a tty reference is held
    // for as long as the lock is, and tty_unlock drops it.
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", tty))
        return;
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty) __no_thread_safety_analysis
{
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", tty))
        return -EIO;
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    // An interrupted wait returns non-zero and gives the reference back, since the lock was not
    // taken.
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(struct tty_struct *tty) __no_thread_safety_analysis
{
    if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", tty))
        return;
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
    // A null tty, or one that is its own link, is neither locked nor unlocked by these two
    // helpers.
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

void tty_set_lock_subclass(struct tty_struct *tty) {}
