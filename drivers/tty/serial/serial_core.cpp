// The serial core: UART drivers become terminal drivers, each line keeps
// its tty port, transmit ring and power state, and the terminal operations
// run on the driver's hardware operations.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/console.h>
#include <karvo/ctype.h>
#include <karvo/delay.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/serial_core.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>
#include <karvo/tty.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>

// ---- drivers, ports and the life of a line ------------------------------------
//
// Lock order: port_mutex (add and remove only), the line's tty port mutex,
// the uart_port's lock.  Operations that run without the port mutex hold a
// reference on the line's state so that removal waits for them.
static DEFINE_MUTEX(port_mutex);

// A reference is taken only while the count is nonzero. Once uart_remove_one_port has dropped the
// base reference and the count reaches 0, no new user gets in and null is returned. The
// compare-and-swap retries with the value seen whenever another CPU changed the count in between.
static struct uart_port *uart_port_ref(struct uart_line_state *state)
{
    int old = atomic_read(&state->refcount);
    while (old) {
        int seen = atomic_cmpxchg(&state->refcount, old, old + 1);
        if (seen == old)
            return state->uart_port;
        old = seen;
    }
    return nullptr;
}

static void uart_port_deref(struct uart_port *uport)
{
    // Dropping the last reference wakes uart_remove_one_port, which waits on remove_wait for the
    // count to reach zero.
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up(&uport->state->remove_wait);
}

// The port under a reference and its lock, or null (nothing is held then).
static struct uart_port *uart_port_lock(struct uart_line_state *state, unsigned long *flags)
    __no_thread_safety_analysis
{
    struct uart_port *uport = uart_port_ref(state);
    // The spin lock is taken only after the reference succeeds, so removal cannot finish while the
    // lock is held.
    if (uport)
        spin_lock_irqsave(&uport->lock, *flags);
    return uport;
}

// Accepts the null that uart_port_lock returns on failure, so callers pair the two calls without
// checking.
static void uart_port_unlock(struct uart_port *uport, unsigned long flags) __no_thread_safety_analysis
{
    if (uport) {
        spin_unlock_irqrestore(&uport->lock, flags);
        uart_port_deref(uport);
    }
}

// Reads uart_port with no reference. Add and remove change this pointer only under the line's tty
// port mutex, so it is stable for a caller holding that mutex.
static inline struct uart_port *uart_port_check(struct uart_line_state *state)
{
    return state->uart_port;
}

static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The driver is called only if the bits actually change. For example, mctrl RTS|DTR with set
    // RTS and clear 0 makes no call.
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_change_pm(struct uart_line_state *state, int pm_state)
{
    struct uart_port *port = uart_port_check(state);
    // A request for the current state is ignored. The hook receives the new state, then the old
    // one. pm_state is updated even when the port is detached or has no pm hook.
    if (state->pm_state == pm_state)
        return;
    if (port && port->ops->pm)
        port->ops->pm(port, (unsigned)pm_state, (unsigned)state->pm_state);
    state->pm_state = pm_state;
}

// The caller holds the port lock. Nothing starts while the port is detached or its transmit is
// stopped.
static void __uart_start(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    if (port && !uart_tx_stopped(port))
        port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    unsigned long flags;
    struct uart_port *port = uart_port_lock(state, &flags);
    // __uart_start reads state->uart_port itself and checks it for null, so it is called even when
    // the reference failed.
    __uart_start(tty);
    uart_port_unlock(port, flags);
}

static void uart_stop(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    unsigned long flags;
    struct uart_port *port = uart_port_lock(state, &flags);
    if (port)
        port->ops->stop_tx(port);
    uart_port_unlock(port, flags);
}

// CRTSCTS handled by the core rather than by the hardware.
static inline bool uart_softcts_mode(const struct uart_port *uport)
{
    // True only with CTS_ENABLE set (from CRTSCTS) and AUTOCTS clear, so the core, not the
    // hardware, follows CTS.
    return (uport->status & (USTAT_CTS_ENABLE | USTAT_AUTOCTS)) == USTAT_CTS_ENABLE;
}

static void uart_change_speed(struct tty_struct *tty, struct uart_line_state *state, struct termios *old)
{
    struct uart_port *uport = uart_port_check(state);
    // Type 0 marks a port with no hardware found. Then the termios is neither applied nor
    // reflected into status.
    if (!tty || !uport || uport->type == 0)
        return;
    struct termios *termios = &tty->termios;
    // set_termios is called outside the port lock; the status bits below are then updated under
    // it.
    uport->ops->set_termios(uport, termios, old);

    spin_lock_irq(&uport->lock);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= USTAT_CTS_ENABLE;
    else
        uport->status &= ~USTAT_CTS_ENABLE;
    // CLOCAL clears DCD_ENABLE, so uart_handle_dcd_change neither wakes openers nor hangs up on
    // carrier changes.
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~USTAT_DCD_ENABLE;
    else
        uport->status |= USTAT_DCD_ENABLE;

    int old_stopped = uport->cts_stopped;
    // In soft CTS mode transmit is held while CTS is low. Only a change of the stopped state acts,
    // stopping or restarting transmit once.
    uport->cts_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & MCTRL_CTS);
    if (uport->cts_stopped && !old_stopped)
        uport->ops->stop_tx(uport);
    else if (!uport->cts_stopped && old_stopped)
        __uart_start(tty);
    spin_unlock_irq(&uport->lock);
}

static int uart_port_startup(struct tty_struct *tty, struct uart_line_state *state, int init_hw)
{
    struct uart_port *uport = uart_port_check(state);
    int retval;

    // Returns 1, not an error, for a port with no hardware. uart_startup marks the tty with
    // TTY_IO_ERROR, while the ioctl callers turn positive results into success.
    if (uport->type == 0)
        return 1;
    uart_change_pm(state, UART_PM_ON);

    // The transmit ring is one zeroed page, allocated on first startup and kept until
    // uart_shutdown. It is published, with head and tail reset, under the port lock, so writers
    // testing xmit.buf under that lock see a consistent ring.
    if (!state->xmit.buf) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        unsigned long flags;
        struct uart_port *p = uart_port_lock(state, &flags);
        state->xmit.buf = (u8 *)page;
        state->xmit.head = state->xmit.tail = 0;
        uart_port_unlock(p, flags);
    }

    retval = uport->ops->startup(uport);
    if (retval == 0) {
        // A console's cflag saved by uart_shutdown is applied to the reopened tty once, then
        // cleared.
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = (u32)uport->cons->cflag;
            uport->cons->cflag = 0;
        }
        uart_change_speed(tty, state, nullptr);
        // Modem outputs are raised only when init_hw is set and the baud is not B0.
        // uart_port_activate passes 0 here.
        if (init_hw && (tty->termios.c_cflag & CBAUD))
            uart_set_mctrl(uport, MCTRL_RTS | MCTRL_DTR);
    }
    // An administrator keeps a line whose hardware failed, to reconfigure it.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

static int uart_startup(struct tty_struct *tty, struct uart_line_state *state, int init_hw)
{
    // An initialized port returns 0 without touching hardware. TTY_PORT_INITIALIZED is not set
    // here: uart_set_info, uart_do_autoconfig and uart_resume_port set it after success.
    if (tty_port_initialized(&state->port))
        return 0;
    int retval = uart_port_startup(tty, state, init_hw);
    if (retval)
        set_bit(TTY_IO_ERROR, &tty->flags);
    return retval;
}

// Waiters on modem lines go before the interrupt does.
static void uart_port_low_shutdown(struct uart_line_state *state)
{
    struct uart_port *uport = uart_port_check(state);
    // Sleepers in TIOCMIWAIT are woken first. Then the driver shutdown and synchronize_irq ensure
    // no interrupt handler is still running for the port on return.
    wake_up_interruptible(&state->port.delta_msr_wait);
    if (uport) {
        uport->ops->shutdown(uport);
        if (uport->irq)
            synchronize_irq(uport->irq);
    }
}

static void uart_shutdown(struct tty_struct *tty, struct uart_line_state *state)
{
    struct uart_port *uport = uart_port_check(state);
    struct tty_port *port = &state->port;

    // The tty is marked unusable before the hardware goes down, so ioctls that test TTY_IO_ERROR
    // fail from here on.
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (tty_port_initialized(port)) {
        clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
        // The console's current cflag is kept so the next startup or console resume restores the
        // same line settings.
        if (uport && uart_console(uport) && tty)
            uport->cons->cflag = (int)tty->termios.c_cflag;
        // DTR and RTS drop when there is no tty or the tty has HUPCL set.
        if (uport && (!tty || (tty->termios.c_cflag & HUPCL)))
            uart_clear_mctrl(uport, MCTRL_DTR | MCTRL_RTS);
        uart_port_low_shutdown(state);
    }
    // Cleared even when not initialized, so uart_resume_port does not restart a line that was
    // closed while suspended.
    clear_bit(TTY_PORT_SUSPENDED, &port->iflags);

    unsigned long flags;
    struct uart_port *p = uart_port_lock(state, &flags);
    // The ring is detached under the port lock but freed after it is released. Writers then see a
    // null buf and queue nothing.
    u8 *buf = state->xmit.buf;
    state->xmit.buf = nullptr;
    uart_port_unlock(p, flags);
    if (buf)
        free_page((unsigned long)buf);
}

// ---- port operations -------------------------------------------------------------

static int uart_carrier_raised(struct tty_port *port)
{
    auto *state = container_of(port, struct uart_line_state, port);
    struct uart_port *uport = uart_port_ref(state);
    // With no port attached, carrier is reported as raised (1).
    if (WARN_ON(!uport))
        return 1;
    spin_lock_irq(&uport->lock);
    // Modem-status interrupts are enabled before the lines are read, so later carrier changes are
    // reported.
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    unsigned int mctrl = uport->ops->get_mctrl(uport);
    spin_unlock_irq(&uport->lock);
    uart_port_deref(uport);
    return (mctrl & MCTRL_CD) ? 1 : 0;
}

static void uart_dtr_rts(struct tty_port *port, int raise)
{
    auto *state = container_of(port, struct uart_line_state, port);
    struct uart_port *uport = uart_port_ref(state);
    if (!uport)
        return;
    if (raise)
        uart_set_mctrl(uport, MCTRL_DTR | MCTRL_RTS);
    else
        uart_clear_mctrl(uport, MCTRL_DTR | MCTRL_RTS);
    uart_port_deref(uport);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
    auto *state = container_of(port, struct uart_line_state, port);
    struct uart_port *uport = uart_port_check(state);
    // Receive stops under the port lock before the shared low-level shutdown. The line is then
    // powered off, which uart_shutdown does not do.
    if (WARN(!uport, "detached port still initialized!\n"))
        return;
    spin_lock_irq(&uport->lock);
    uport->ops->stop_rx(uport);
    spin_unlock_irq(&uport->lock);
    uart_port_low_shutdown(state);
    clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
    uart_change_pm(state, UART_PM_OFF);
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
    auto *state = container_of(port, struct uart_line_state, port);
    struct uart_port *uport = uart_port_check(state);
    // Opening fails with ENXIO on a detached port or on one that uart_remove_one_port has marked
    // dead.
    if (!uport || (uport->flags & UPORT_DEAD))
        return -ENXIO;
    port->low_latency = (uport->flags & UPORT_LOW_LATENCY) ? 1 : 0;
    return uart_startup(tty, state, 0);
}

const struct tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
};

// ---- terminal operations: open, close, hang-up ---------------------------------

static int uart_open(struct tty_struct *tty, struct file *filp)
{
    // tty->index picks the line's state in the driver's array. driver_data is set before
    // tty_port_open so the port callbacks and later operations find it.
    auto *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
    struct uart_line_state *state = drv->state + tty->index;
    tty->driver_data = state;
    int retval = tty_port_open(&state->port, tty, filp);
    // A positive result, such as a port with no hardware, is reported as a successful open.
    return retval > 0 ? 0 : retval;
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    // With no state attached, the open count of the indexed line's port is lowered directly
    // instead of going through tty_port_close.
    if (!state) {
        auto *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
        struct tty_port *port = &drv->state[tty->index].port;
        spin_lock_irq(&port->lock);
        --port->count;
        spin_unlock_irq(&port->lock);
        return;
    }
    tty_port_close(&state->port, tty, filp);
}

static void uart_flush_buffer(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    if (!state) {
        WARN(1, "flush of a closed serial line\n");
        return;
    }
    unsigned long flags;
    struct uart_port *port = uart_port_lock(state, &flags);
    if (port) {
        // All queued output is dropped and the driver may discard its own. The tty wakeup runs
        // after the lock is released.
        state->xmit.head = state->xmit.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    uart_port_unlock(port, flags);
    tty_port_tty_wakeup(&state->port);
}

static void uart_hangup(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    WARN(!uport, "hangup of detached port!\n");
    // Only an active port is torn down: its ring is flushed and freed, the count is zeroed and the
    // tty is detached. Waiters on open and on modem status are woken to see the hang-up.
    if (tty_port_active(port)) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        spin_lock_irq(&port->lock);
        port->count = 0;
        spin_unlock_irq(&port->lock);
        clear_bit(TTY_PORT_ACTIVE, &port->iflags);
        tty_port_tty_set(port, nullptr);
        // A console stays powered after a hang-up.
        if (uport && !uart_console(uport))
            uart_change_pm(state, UART_PM_OFF);
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

// ---- terminal operations: the transmit ring -------------------------------------

static int uart_write(struct tty_struct *tty, const u8 *buf, int count)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    if (!state) {
        WARN(1, "write to a closed serial line\n");
        return -EL3HLT;
    }
    struct xmit_ring *circ = &state->xmit;
    // Before startup the ring has no buffer and a write takes nothing.
    if (!circ->buf)
        return 0;

    unsigned long flags;
    int ret = 0;
    struct uart_port *port = uart_port_lock(state, &flags);
    // Copies in at most two pieces per wrap: up to the physical end of the ring, then from index
    // 0. For example, count 25 with head 10 short of the end and 100 free: 10 bytes go first, the
    // mask wraps head to 0, then 15 more go.
    while (port && circ->buf) {
        int c = UART_XMIT_SIZE - circ->head;
        int room = uart_circ_chars_free(circ);
        if (room < c)
            c = room;
        if (count < c)
            c = count;
        // Stops when the ring is full or all input is taken. The return value is the count queued,
        // which may be less than asked.
        if (c <= 0)
            break;
        memcpy(circ->buf + circ->head, buf, (size_t)c);
        circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    // Transmission is kicked once after queuing, still under the port lock.
    if (port)
        __uart_start(tty);
    uart_port_unlock(port, flags);
    return ret;
}

static int uart_put_char(struct tty_struct *tty, u8 c)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct xmit_ring *circ = &state->xmit;
    if (!circ->buf)
        return 0;
    unsigned long flags;
    int ret = 0;
    struct uart_port *port = uart_port_lock(state, &flags);
    // buf is tested again under the lock, since uart_shutdown may have detached the ring after the
    // unlocked check. Returns 1 if stored and 0 on a full ring; transmit is started later by
    // flush_chars, not here.
    if (port && circ->buf && uart_circ_chars_free(circ) != 0) {
        circ->buf[circ->head] = c;
        circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
        ret = 1;
    }
    uart_port_unlock(port, flags);
    return ret;
}

static void uart_flush_chars(struct tty_struct *tty)
{
    uart_start(tty);
}

static int uart_write_room(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    unsigned long flags;
    struct uart_port *port = uart_port_lock(state, &flags);
    int ret = uart_circ_chars_free(&state->xmit);
    uart_port_unlock(port, flags);
    return ret;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    unsigned long flags;
    struct uart_port *port = uart_port_lock(state, &flags);
    int ret = uart_circ_chars_pending(&state->xmit);
    uart_port_unlock(port, flags);
    return ret;
}

static void uart_send_xchar(struct tty_struct *tty, char ch)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // A driver with its own send_xchar handles the character itself. Otherwise it is parked in
    // port->xchar, and a nonzero one starts transmit.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->xchar = (u8)ch;
        if (ch)
            port->ops->start_tx(port);
        spin_unlock_irqrestore(&port->lock, flags);
    }
    uart_port_deref(port);
}

// Throttling and its undoing are mirror images: the flow controls the port
// does not handle itself are done here, RTS by the modem lines and XOFF by
// the stop or start character.
static void uart_change_throttle(struct tty_struct *tty, bool throttle)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // mask collects the flow controls the termios asks for: IXOFF for software and CRTSCTS for
    // RTS.
    u32 mask = 0;
    if (I_FLAG(tty, IXOFF))
        mask |= USTAT_AUTOXOFF;
    if (C_FLAG(tty, CRTSCTS))
        mask |= USTAT_AUTORTS;
    // If the port does any of these itself, the driver's hook is called once and those bits leave
    // mask. The rest is done in software below. For example, with IXOFF and CRTSCTS set and only
    // AUTORTS in status, the driver throttles and the core sends the stop character.
    if (port->status & mask) {
        if (throttle)
            port->ops->throttle(port);
        else
            port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & USTAT_AUTORTS) {
        if (throttle)
            uart_clear_mctrl(port, MCTRL_RTS);
        else
            uart_set_mctrl(port, MCTRL_RTS);
    }
    if (mask & USTAT_AUTOXOFF)
        uart_send_xchar(tty, (char)(throttle ? STOP_CHAR(tty) : START_CHAR(tty)));
    uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty)
{
    uart_change_throttle(tty, true);
}

static void uart_unthrottle(struct tty_struct *tty)
{
    uart_change_throttle(tty, false);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // Returns at once with no hardware type or no FIFO size; a zero FIFO size would otherwise be a
    // divisor below.
    if (port->type == 0 || port->fifo_size == 0) {
        uart_port_deref(port);
        return;
    }
    // The poll interval is a fifth of one character time: port->timeout less HZ/50, spread over
    // the FIFO. For example, with HZ 100, timeout 22 and FIFO 16: (22-2)/16 = 1, /5 = 0, so it is
    // raised to 1 jiffy.
    long char_time = (long)((port->timeout - HZ / 50) / port->fifo_size) / 5;
    if (char_time == 0)
        char_time = 1;
    // A caller timeout shorter than the interval becomes the interval. A zero or overlong timeout
    // is capped at twice port->timeout.
    if (timeout && timeout < char_time)
        char_time = timeout;
    if (timeout == 0 || timeout > 2 * (long)port->timeout)
        timeout = 2 * (int)port->timeout;
    unsigned long expire = jiffies + (unsigned long)timeout;
    // Polls until the transmitter is empty, a signal arrives or the deadline passes; which of
    // these ended the wait is not reported.
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs((unsigned long)char_time));
        if (signal_pending(current))
            break;
        if (time_after(jiffies, expire))
            break;
    }
    uart_port_deref(port);
}

static int uart_tiocmget(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    int result = -EIO;

    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    // Fails with EIO once TTY_IO_ERROR is set. The result ORs the outputs the core asked for with
    // what the driver's get_mctrl returns.
    if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
        result = (int)uport->mctrl;
        spin_lock_irq(&uport->lock);
        result |= (int)uport->ops->get_mctrl(uport);
        spin_unlock_irq(&uport->lock);
    }
    mutex_unlock(&port->mutex);
    return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    int ret = -EIO;

    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
        // uart_update_mctrl calls the driver only if the bits differ.
        uart_update_mctrl(uport, set, clear);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    int ret = -EIO;

    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    if (uport) {
        // A port with no hardware type accepts break control as a no-op success.
        if (uport->type != 0)
            uport->ops->break_ctl(uport, break_state);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    if (uport && uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, &tty->termios);
    mutex_unlock(&port->mutex);
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct uart_port *uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    struct uart_counters cnow;
    spin_lock_irq(&uport->lock);
    // The counters are copied as one snapshot under the port lock, then converted outside it.
    cnow = uport->icount;
    spin_unlock_irq(&uport->lock);
    uart_port_deref(uport);

    icount->cts = (int)cnow.cts;
    icount->dsr = (int)cnow.dsr;
    icount->rng = (int)cnow.rng;
    icount->dcd = (int)cnow.dcd;
    icount->rx = (int)cnow.rx;
    icount->tx = (int)cnow.tx;
    icount->frame = (int)cnow.frame;
    icount->overrun = (int)cnow.overrun;
    icount->parity = (int)cnow.parity;
    icount->brk = (int)cnow.brk;
    icount->buf_overrun = (int)cnow.buf_overrun;
    return 0;
}

// ---- settings and the serial ioctls --------------------------------------------

#define RELEVANT_IFLAG(iflag) ((iflag) & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK))

static void uart_set_termios(struct tty_struct *tty, struct termios *old)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    mutex_lock(&state->port.mutex);
    struct uart_port *uport = uart_port_check(state);
    if (!uport)
        goto out;
    {
        u32 cflag = tty->termios.c_cflag;
        u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
        bool sw_changed = false;
        // Ports with hardware XON/XOFF also care about IXANY, IXON, IXOFF and the start and stop
        // characters.
        if (uport->flags & UPORT_HW_XONXOFF) {
            iflag_mask |= IXANY | IXON | IXOFF;
            sw_changed = old && (tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                                 tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP]);
        }
        // Unchanged settings return without calling the driver. With no old termios the change
        // always goes through.
        if (old && cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed &&
            tty->termios.c_ispeed == old->c_ispeed && ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 &&
            !sw_changed)
            goto out;

        uart_change_speed(tty, state, old);
        cflag = tty->termios.c_cflag;
        // Moving to B0 drops DTR and RTS. Leaving B0 raises DTR, and RTS too unless hardware flow
        // control is on and the tty is throttled.
        if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
            uart_clear_mctrl(uport, MCTRL_RTS | MCTRL_DTR);
        } else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
            unsigned int mask = MCTRL_DTR;
            if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
                mask |= MCTRL_RTS;
            uart_set_mctrl(uport, mask);
        }
    }
out:
    mutex_unlock(&state->port.mutex);
}

static unsigned int jiffies_to_centis(unsigned int j)
{
    // Serial info fields use centiseconds; for example, 50 ms becomes 5.
    return jiffies_to_msecs(j) / 10;
}

static void uart_get_info(struct tty_port *port, struct uart_port *uport, struct serial_info *info)
{
    memset(info, 0, sizeof(*info));
    info->type = (s32)uport->type;
    info->line = (s32)uport->line;
    info->port = uport->io_base;
    info->irq = (s32)uport->irq;
    info->flags = (s32)uport->flags;
    info->xmit_fifo_size = (s32)uport->fifo_size;
    // base_baud is uartclk/16; for example, 1843200 gives 115200.
    info->base_baud = (s32)(uport->uartclk / 16);
    info->close_delay = (u16)jiffies_to_centis(port->close_delay);
    // The "none" marker passes through unconverted; other waits are converted to centiseconds.
    info->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                             ? (u16)ASYNC_CLOSING_WAIT_NONE
                             : (u16)jiffies_to_centis(port->closing_wait);
    info->custom_divisor = (s32)uport->custom_divisor;
    info->hub6 = uport->hub6;
    info->io_type = uport->io_type;
    info->iomem_reg_shift = uport->reg_shift;
    info->iomem_base = uport->iomem_base;
}

static int uart_get_info_locked(struct tty_port *port, struct serial_info *info)
{
    auto *state = container_of(port, struct uart_line_state, port);
    // The port mutex keeps the port from being detached while its fields are copied.
    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    if (!uport) {
        mutex_unlock(&port->mutex);
        return -EIO;
    }
    uart_get_info(port, uport, info);
    mutex_unlock(&port->mutex);
    return 0;
}

static int uart_get_info_user(struct tty_port *port, struct serial_info __user *retinfo)
{
    struct serial_info tmp;
    if (uart_get_info_locked(port, &tmp) < 0)
        return -EIO;
    if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
        return -EFAULT;
    return 0;
}

static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_line_state *state,
                         struct serial_info *new_info)
{
    struct uart_port *uport = uart_port_check(state);
    unsigned int change_irq, change_port, closing_wait, close_delay, old_custom_divisor;
    u32 old_flags, new_flags;
    int retval = 0;

    if (!uport)
        return -EIO;

    // User values are in centiseconds and become jiffies; for example, 50 means 500 ms.
    close_delay = (unsigned int)msecs_to_jiffies(new_info->close_delay * 10u);
    closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
                       ? ASYNC_CLOSING_WAIT_NONE
                       : (unsigned int)msecs_to_jiffies(new_info->closing_wait * 10u);

    // A fixed port never counts an IRQ or address change, whatever the request holds.
    change_irq = !(uport->flags & UPORT_FIXED_PORT) && (u32)new_info->irq != uport->irq;
    change_port = !(uport->flags & UPORT_FIXED_PORT) &&
                  (new_info->port != uport->io_base || new_info->iomem_base != uport->iomem_base ||
                   (u32)new_info->hub6 != uport->hub6 || new_info->io_type != uport->io_type ||
                   new_info->iomem_reg_shift != uport->reg_shift || (u32)new_info->type != uport->type);

    old_flags = uport->flags;
    new_flags = (u32)new_info->flags;
    old_custom_divisor = uport->custom_divisor;

    // Without CAP_SYS_ADMIN, only flags inside UPORT_USER_MASK and the custom divisor may change.
    // Any other difference gives EPERM; an xmit_fifo_size of 0 counts as unchanged.
    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || (u32)new_info->base_baud != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (new_info->xmit_fifo_size && (u32)new_info->xmit_fifo_size != uport->fifo_size) ||
            ((new_flags ^ old_flags) & ~UPORT_USER_MASK))
            return -EPERM;
        uport->flags = (uport->flags & ~UPORT_USER_MASK) | (new_flags & UPORT_USER_MASK);
        uport->custom_divisor = (u32)new_info->custom_divisor;
        goto check_and_exit;
    }

    if (uport->ops->verify_port)
        retval = uport->ops->verify_port(uport, new_info);
    // The generic range checks override the driver's verdict: the IRQ must be in 0..NR_IRQS-1 and
    // base_baud at least 9600.
    if (new_info->irq < 0 || new_info->irq >= NR_IRQS || new_info->base_baud < 9600)
        retval = -EINVAL;
    if (retval)
        return retval;

    if (change_port || change_irq) {
        // Changing resources needs the caller to be the sole opener, and the line is shut down
        // first.
        if (port->count + port->blocked_open > 1)
            return -EBUSY;
        uart_shutdown(tty, state);
    }

    if (change_port) {
        u32 old_iobase = uport->io_base, old_type = uport->type, old_mapbase = uport->iomem_base;
        u8 old_hub6 = uport->hub6, old_iotype = uport->io_type, old_shift = uport->reg_shift;

        // The old resources are released before the new ones are requested. On failure the old
        // values come back and are requested again if there was hardware. If even that fails, the
        // type becomes 0; either way EBUSY is returned.
        if (old_type != 0 && uport->ops->release_port)
            uport->ops->release_port(uport);
        uport->io_base = new_info->port;
        uport->type = (u32)new_info->type;
        uport->hub6 = (u8)new_info->hub6;
        uport->io_type = new_info->io_type;
        uport->reg_shift = (u8)new_info->iomem_reg_shift;
        uport->iomem_base = new_info->iomem_base;

        if (uport->type != 0 && uport->ops->request_port) {
            retval = uport->ops->request_port(uport);
            if (retval) {
                uport->io_base = old_iobase;
                uport->type = old_type;
                uport->hub6 = old_hub6;
                uport->io_type = old_iotype;
                uport->reg_shift = old_shift;
                uport->iomem_base = old_mapbase;
                if (old_type != 0) {
                    if (uport->ops->request_port && uport->ops->request_port(uport))
                        uport->type = 0;
                    return -EBUSY;
                }
                return retval;
            }
        }
    }

    if (change_irq)
        uport->irq = (u32)new_info->irq;
    // A fixed port keeps its clock.
    if (!(uport->flags & UPORT_FIXED_PORT))
        uport->uartclk = (u32)new_info->base_baud * 16;
    // Only bits in UPORT_ADMIN_MASK are taken from the request.
    uport->flags = (uport->flags & ~UPORT_ADMIN_MASK) | (new_flags & UPORT_ADMIN_MASK);
    uport->custom_divisor = (u32)new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifo_size = (u32)new_info->xmit_fifo_size;
    port->low_latency = (uport->flags & UPORT_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    // A port left with no hardware type is not started, and the call succeeds.
    if (uport->type == 0)
        return 0;
    // A running line needs only a speed update, and only when the speed flags or custom divisor
    // changed. An unstarted line is started with its modem outputs raised.
    if (tty_port_initialized(port)) {
        if (((old_flags ^ uport->flags) & UPORT_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPORT_SPD_MASK)
                pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm, tty_name(tty));
            uart_change_speed(tty, state, nullptr);
        }
        return 0;
    }
    retval = uart_startup(tty, state, 1);
    if (retval == 0)
        set_bit(TTY_PORT_INITIALIZED, &port->iflags);
    // Positive startup results become 0.
    return retval > 0 ? 0 : retval;
}

static int uart_set_info_user(struct tty_struct *tty, struct uart_line_state *state,
                              struct serial_info __user *newinfo)
{
    struct serial_info new_serial;
    struct tty_port *port = &state->port;
    if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
        return -EFAULT;
    // Lock order is termios_rwsem, then the port mutex, the same as TIOCSERCONFIG in uart_ioctl.
    down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    int retval = uart_set_info(tty, port, state, &new_serial);
    mutex_unlock(&port->mutex);
    up_write(&tty->termios_rwsem);
    return retval;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_line_state *state, unsigned int __user *value)
{
    struct uart_port *uport = uart_port_check(state);
    // The driver reports whether the transmitter is empty. TEMT is cleared while an x-char is
    // pending, or while ring output is queued and transmit is not stopped.
    unsigned int result = uport->ops->tx_empty(uport);
    // Output still queued in the ring, or an x-char, is not "empty".
    if (uport->xchar || (uart_circ_chars_pending(&state->xmit) && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;
    return copy_to_user(value, &result, sizeof(result)) ? -EFAULT : 0;
}

static int uart_do_autoconfig(struct tty_struct *tty, struct uart_line_state *state)
{
    struct tty_port *port = &state->port;
    int ret;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    struct uart_port *uport = uart_port_check(state);
    if (!uport) {
        ret = -EIO;
        goto out;
    }
    ret = -EBUSY;
    // Runs only if this is the sole opener; otherwise EBUSY. The line is shut down and its
    // resources released. config_port then probes the type, and the IRQ when it is automatic, and
    // the line restarts.
    if (port->count + port->blocked_open == 1) {
        uart_shutdown(tty, state);
        if (uport->type != 0 && uport->ops->release_port)
            uport->ops->release_port(uport);
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPORT_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        uport->ops->config_port(uport, flags);
        ret = uart_startup(tty, state, 1);
        if (ret == 0)
            set_bit(TTY_PORT_INITIALIZED, &port->iflags);
        if (ret > 0)
            ret = 0;
    }
out:
    mutex_unlock(&port->mutex);
    return ret;
}

static int uart_wait_modem_status(struct uart_line_state *state, unsigned long arg)
{
    struct uart_port *uport = uart_port_ref(state);
    struct tty_port *port = &state->port;
    struct uart_counters cprev, cnow;
    DEFINE_WAIT(wait);
    int ret;

    if (!uport)
        return -EIO;
    spin_lock_irq(&uport->lock);
    // The baseline counters are taken, with modem-status interrupts enabled, before the wait
    // starts.
    cprev = uport->icount;
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    spin_unlock_irq(&uport->lock);

    for (;;) {
        // prepare_to_wait comes before the counters are read, so a wake_up between the check and
        // schedule() is not lost.
        prepare_to_wait(&port->delta_msr_wait, &wait, STATE_INTERRUPTIBLE);
        spin_lock_irq(&uport->lock);
        cnow = uport->icount;
        spin_unlock_irq(&uport->lock);
        // Returns 0 when any line named in arg has a changed count since the last look. A wake
        // with no match makes the new counts the baseline.
        if (((arg & MCTRL_RI) && cnow.rng != cprev.rng) || ((arg & MCTRL_DSR) && cnow.dsr != cprev.dsr) ||
            ((arg & MCTRL_CD) && cnow.dcd != cprev.dcd) || ((arg & MCTRL_CTS) && cnow.cts != cprev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    finish_wait(&port->delta_msr_wait, &wait);
    uart_port_deref(uport);
    return ret;
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    auto *state = static_cast<struct uart_line_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    void __user *uarg = (void __user *)arg;
    int ret = -ENOIOCTLCMD;

    // These commands are served even with TTY_IO_ERROR set; the wildcard pair is accepted as a
    // no-op.
    switch (cmd) {
    case TIOCGSERIAL:
        return uart_get_info_user(port, (struct serial_info __user *)uarg);
    case TIOCSSERIAL:
        return uart_set_info_user(tty, state, (struct serial_info __user *)uarg);
    case TIOCSERCONFIG:
        down_write(&tty->termios_rwsem);
        ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        return 0;
    default:
        break;
    }

    if (test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    // TIOCMIWAIT may sleep indefinitely, so it runs without the port mutex, under its own
    // reference.
    if (cmd == TIOCMIWAIT)
        return uart_wait_modem_status(state, arg);

    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    // TTY_IO_ERROR is checked again under the mutex, since a shutdown may have set it in the
    // meantime.
    if (!uport || test_bit(TTY_IO_ERROR, &tty->flags)) {
        ret = -EIO;
        goto out;
    }
    switch (cmd) {
    case TIOCSERGETLSR:
        ret = uart_get_lsr_info(tty, state, (unsigned int __user *)uarg);
        break;
    case TIOCGRS485: {
        struct rs485_settings rs;
        unsigned long flags;
        spin_lock_irqsave(&uport->lock, flags);
        rs = uport->rs485;
        spin_unlock_irqrestore(&uport->lock, flags);
        ret = copy_to_user(uarg, &rs, sizeof(rs)) ? -EFAULT : 0;
        break;
    }
    case TIOCSRS485: {
        struct rs485_settings rs;
        // Without an rs485_config hook the command is unknown to this port.
        if (!uport->rs485_config) {
            ret = -ENOIOCTLCMD;
            break;
        }
        if (copy_from_user(&rs, uarg, sizeof(rs))) {
            ret = -EFAULT;
            break;
        }
        unsigned long flags;
        spin_lock_irqsave(&uport->lock, flags);
        ret = uport->rs485_config(uport, &rs);
        spin_unlock_irqrestore(&uport->lock, flags);
        // On success the settings the driver stored in uport->rs485 are copied back to the caller.
        if (!ret && copy_to_user(uarg, &uport->rs485, sizeof(uport->rs485)))
            ret = -EFAULT;
        break;
    }
    default:
        // Anything else goes to the driver's ioctl; without one, ENOIOCTLCMD is returned.
        if (uport->ops->ioctl)
            ret = uport->ops->ioctl(uport, cmd, arg);
        break;
    }
out:
    mutex_unlock(&port->mutex);
    return ret;
}

// ---- /proc/tty/driver/<driver_name> ---------------------------------------------

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
    struct uart_line_state *state = drv->state + i;
    struct tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    struct uart_port *uport = uart_port_check(state);
    if (!uport) {
        mutex_unlock(&port->mutex);
        return;
    }
    const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
    // Every io_type ordered at or above IOTYPE_MEM is treated as memory-mapped.
    bool mmio = uport->io_type >= IOTYPE_MEM;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line, type ? type : "unknown",
               mmio ? "mmio:0x" : "port:",
               (unsigned long long)(mmio ? uport->iomem_base : uport->io_base), (int)uport->irq);
    // Counters and line states are for the administrator only.
    if (uport->type == 0 || !capable(CAP_SYS_ADMIN)) {
        seq_putc(m, '\n');
        mutex_unlock(&port->mutex);
        return;
    }
    // A powered-down port is turned on only to read the modem lines, then returned to its earlier
    // state.
    int pm_state = state->pm_state;
    if (pm_state != UART_PM_ON)
        uart_change_pm(state, UART_PM_ON);
    spin_lock_irq(&uport->lock);
    unsigned int status = uport->ops->get_mctrl(uport);
    struct uart_counters c = uport->icount;
    spin_unlock_irq(&uport->lock);
    if (pm_state != UART_PM_ON)
        uart_change_pm(state, pm_state);

    seq_printf(m, " tx:%d rx:%d", (int)c.tx, (int)c.rx);
    if (c.frame)
        seq_printf(m, " fe:%d", (int)c.frame);
    if (c.parity)
        seq_printf(m, " pe:%d", (int)c.parity);
    if (c.brk)
        seq_printf(m, " brk:%d", (int)c.brk);
    if (c.overrun)
        seq_printf(m, " oe:%d", (int)c.overrun);

    char lines[32];
    lines[0] = lines[1] = '\0';
    // The outputs are what the core asked for, the inputs what the port sees.
    static constexpr struct {
        unsigned bit;
        bool output;
        const char *name;
    } kLines[] = {
        {MCTRL_RTS, true, "|RTS"}, {MCTRL_CTS, false, "|CTS"}, {MCTRL_DTR, true, "|DTR"},
        {MCTRL_DSR, false, "|DSR"}, {MCTRL_CD, false, "|CD"},  {MCTRL_RI, false, "|RI"},
    };
    for (const auto &l : kLines)
        if ((l.output ? uport->mctrl : status) & l.bit)
            strlcat(lines, l.name, sizeof(lines));
    // The leading '|' of the first name becomes a space; for example, "|RTS|DTR" prints "
    // RTS|DTR".
    if (lines[0]) {
        lines[0] = ' ';
        seq_puts(m, lines);
    }
    seq_putc(m, '\n');
    mutex_unlock(&port->mutex);
}

static int uart_proc_show(struct seq_file *m, void *)
{
    auto *ttydrv = static_cast<struct tty_driver *>(m->private_data);
    auto *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

static int uart_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, uart_proc_show, PDE_DATA(inode));
}

static const struct file_operations uart_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uart_proc_open,
    .release = single_release,
};

const struct tty_operations uart_ops = {
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .proc_fops = &uart_proc_fops,
};

// ---- driver-side events ---------------------------------------------------------

void uart_write_wakeup(struct uart_port *port)
{
    // The port must be attached; writers of the line's tty are woken.
    BUG_ON(!port->state);
    tty_port_tty_wakeup(&port->state->port);
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    struct tty_port *tport = &port->state->port;
    // The character is stored unless its status hits the ignore mask, with the overrun bit left
    // out of that test. A full flip buffer counts as buf_overrun.
    if ((status & port->status_ignore_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, (u8)ch, (char)flag) == 0)
            ++port->icount.buf_overrun;
    // The overrun marker follows the character it was seen with.
    if (status & ~port->status_ignore_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
    struct tty_port *port = &uport->state->port;
    struct tty_struct *tty = port->tty;
    // The line discipline is told first, under a reference, if it has a dcd_change hook.
    if (tty) {
        struct tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, status);
            tty_ldisc_deref(ld);
        }
    }
    uport->icount.dcd++;
    // With carrier watching on (CLOCAL off), a rising carrier wakes blocked openers and a lost
    // carrier hangs the tty up.
    if (uport->status & USTAT_DCD_ENABLE) {
        if (status)
            wake_up_interruptible(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
    uport->icount.cts++;
    // The change is always counted but acted on only in soft CTS mode. There CTS rising restarts
    // transmit and wakes writers, and CTS falling stops transmit.
    if (!uart_softcts_mode(uport))
        return;
    if (uport->cts_stopped) {
        if (status) {
            uport->cts_stopped = 0;
            uport->ops->start_tx(uport);
            uart_write_wakeup(uport);
        }
    } else if (!status) {
        uport->cts_stopped = 1;
        uport->ops->stop_tx(uport);
    }
}

// ---- registration -----------------------------------------------------------------

int uart_register_driver(struct uart_driver *drv)
{
    struct tty_driver *normal;
    int retval = -ENOMEM;

    // A driver registers once; state must be null on entry.
    BUG_ON(drv->state);

    // One zeroed state per line, so uart_port is null and refcount 0 until a port is added.
    drv->state = (struct uart_line_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_line_state), GFP_KERNEL);
    if (!drv->state)
        goto out;

    normal = tty_alloc_driver((unsigned)drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal))
        goto out_kfree;
    drv->tty_driver = normal;

    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    // Default line settings: 9600 baud, 8 bits, receiver on, hang-up on close, modem lines
    // ignored.
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);

    for (int i = 0; i < drv->nr; i++) {
        struct uart_line_state *state = drv->state + i;
        tty_port_init(&state->port);
        // Each line's tty port uses uart_port_ops for activation, carrier, DTR/RTS and shutdown.
        state->port.ops = &uart_port_ops;
    }

    // Success returns tty_register_driver's result. On failure the ports are destroyed and every
    // allocation undone.
    retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;

    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    put_tty_driver(normal);
    drv->tty_driver = nullptr;
out_kfree:
    kfree(drv->state);
    drv->state = nullptr;
out:
    return -ENOMEM;
}

void uart_unregister_driver(struct uart_driver *drv)
{
    struct tty_driver *p = drv->tty_driver;
    // Undoes uart_register_driver: the tty driver goes first, then the line states are destroyed
    // and freed.
    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
    auto *p = static_cast<struct uart_driver *>(co->data);
    *index = co->index;
    return p->tty_driver;
}

int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
    // Ports match on the same io_type and address: the I/O base for port I/O, plus hub6 for HUB6,
    // and the mapped base for every memory kind. Unknown kinds never match.
    if (port1->io_type != port2->io_type)
        return 0;
    switch (port1->io_type) {
    case IOTYPE_IO:
        return port1->io_base == port2->io_base;
    case IOTYPE_HUB6:
        return port1->io_base == port2->io_base && port1->hub6 == port2->hub6;
    case IOTYPE_MEM:
    case IOTYPE_MEM16:
    case IOTYPE_MEM32:
    case IOTYPE_MEM32BE:
    case IOTYPE_KIND4:
    case IOTYPE_KIND5:
        return port1->iomem_base == port2->iomem_base;
    default:
        return 0;
    }
}

// ---- line attributes ----------------------------------------------------------------

static struct uart_line_state *line_state_of(struct device *dev)
{
    auto *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
    // The device's drvdata is the line's tty port, as passed at registration in uart_add_one_port.
    return container_of(port, struct uart_line_state, port);
}

static int line_info(struct device *dev, struct serial_info *info)
{
    return uart_get_info_locked(&line_state_of(dev)->port, info);
}

// Each use makes a read-only (0440) attribute printing one field of a fresh serial_info snapshot
// as a decimal, or EIO if the line is detached.
#define UART_ATTR_INT(name, expr)                                                            \
    static ssize_t uart_##name##_show(struct device *dev, struct device_attribute *attr, char *buf) \
    {                                                                                        \
        struct serial_info tmp;                                                              \
        if (line_info(dev, &tmp))                                                            \
            return -EIO;                                                                     \
        return snprintf(buf, PAGE_SIZE, "%d\n", (int)(expr));                               \
    }                                                                                        \
    static struct device_attribute dev_attr_##name = __ATTR(name, 0440, uart_##name##_show, nullptr)

UART_ATTR_INT(type, tmp.type);
UART_ATTR_INT(line, tmp.line);
UART_ATTR_INT(irq, tmp.irq);
UART_ATTR_INT(xmit_fifo_size, tmp.xmit_fifo_size);
// uartclk is rebuilt as base_baud*16, so a clock not divisible by 16 reads back rounded down.
UART_ATTR_INT(uartclk, tmp.base_baud * 16);
UART_ATTR_INT(close_delay, tmp.close_delay);
UART_ATTR_INT(closing_wait, tmp.closing_wait);
UART_ATTR_INT(custom_divisor, tmp.custom_divisor);
UART_ATTR_INT(io_type, tmp.io_type);
UART_ATTR_INT(iomem_reg_shift, tmp.iomem_reg_shift);

static ssize_t uart_port_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct serial_info tmp;
    if (line_info(dev, &tmp))
        return -EIO;
    return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)tmp.port);
}
static struct device_attribute dev_attr_port = __ATTR(port, 0440, uart_port_show, nullptr);

static ssize_t uart_iomem_base_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct serial_info tmp;
    if (line_info(dev, &tmp))
        return -EIO;
    return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)tmp.iomem_base);
}
static struct device_attribute dev_attr_iomem_base = __ATTR(iomem_base, 0440, uart_iomem_base_show, nullptr);

static ssize_t uart_flags_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct serial_info tmp;
    if (line_info(dev, &tmp))
        return -EIO;
    return snprintf(buf, PAGE_SIZE, "0x%X\n", (unsigned)tmp.flags);
}
static struct device_attribute dev_attr_flags = __ATTR(flags, 0440, uart_flags_show, nullptr);

static struct attribute *tty_dev_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_line.attr,           &dev_attr_port.attr,
    &dev_attr_irq.attr,           &dev_attr_flags.attr,          &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,       &dev_attr_close_delay.attr,    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,       &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};

static const struct attribute_group tty_dev_attr_group = {
    .attrs = tty_dev_attrs,
};

// ---- adding and removing ports -----------------------------------------------------

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
    char address[64];
    switch (port->io_type) {
    case IOTYPE_IO:
        snprintf(address, sizeof(address), "I/O 0x%lx", (unsigned long)port->io_base);
        break;
    case IOTYPE_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", (unsigned long)port->io_base, port->hub6);
        break;
    case IOTYPE_MEM:
    case IOTYPE_MEM32:
    case IOTYPE_MEM32BE:
    case IOTYPE_MEM16:
    case IOTYPE_KIND4:
    case IOTYPE_KIND5:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->iomem_base);
        break;
    default:
        strlcpy(address, "*unknown*", sizeof(address));
        break;
    }
    // A null type prints as "unknown".
    const char *type = port->ops->type(port);
    const char *parent = port->dev && dev_name ? dev_name(port->dev) : nullptr;
    pr_info("%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", parent ? parent : "", parent ? ": " : "",
            drv->dev_name, drv->tty_driver->name_base + (int)port->line, address, (int)port->irq,
            (int)(port->uartclk / 16), type ? type : "unknown");
}

static void uart_configure_port(struct uart_driver *drv, struct uart_line_state *state, struct uart_port *port)
{
    // A port with no address of any kind is left unconfigured and unreported.
    if (!port->io_base && !port->iomem_base && !port->mem_base)
        return;

    if (port->flags & UPORT_CONFIG_ON_ADD) {
        int flags = 0;
        if (port->flags & UPORT_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        // Unless the type is fixed, it is reset to 0 so config_port must detect it. A port still
        // of type 0 afterwards is treated as absent.
        if (!(port->flags & UPORT_FIXED_TYPE)) {
            port->type = 0;
            flags |= UART_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }

    if (port->type != 0) {
        uart_report_port(drv, port);
        uart_change_pm(state, UART_PM_ON);

        // Every output but a DTR the console set-up raised is dropped.
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->ops->set_mctrl(port, port->mctrl & MCTRL_DTR);
        spin_unlock_irqrestore(&port->lock, flags);

        // A console attached to the driver but not yet running is registered now that its port
        // works.
        if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
            register_console(port->cons);

        // Ports are kept off until opened, the console excepted.
        if (!uart_console(port))
            uart_change_pm(state, UART_PM_OFF);
    }
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_line_state *state;
    struct tty_port *port;
    struct device *tty_dev;
    int num_groups;
    int ret = 0;

    BUG_ON(in_interrupt());
    // line must be below the driver's nr. A line that already holds a port also gives EINVAL.
    if (uport->line >= (u32)drv->nr)
        return -EINVAL;

    state = drv->state + uport->line;
    port = &state->port;

    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (state->uart_port) {
        ret = -EINVAL;
        goto out;
    }

    // This is the base reference that uart_remove_one_port drops; other users take extra ones
    // through uart_port_ref.
    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->uart_port = uport;
    uport->state = state;
    state->pm_state = UART_PM_UNDEFINED;
    uport->cons = drv->cons;
    uport->minor = (u32)drv->tty_driver->minor_start + uport->line;

    // The lock of a console already running may be held by its output.
    if (!(uart_console(uport) && (uport->cons->flags & CONSOLE_ENABLED)))
        spin_lock_init(&uport->lock);

    uart_configure_port(drv, state, uport);
    port->console = uart_console(uport) ? 1 : 0;

    // Slots for the core group, an optional driver group and a trailing null, which kcalloc leaves
    // zeroed: [core, driver, null] or [core, null].
    num_groups = 2;
    if (uport->attr_group)
        num_groups++;
    uport->line_attr_groups =
        (const struct attribute_group **)kcalloc((size_t)num_groups, sizeof(*uport->line_attr_groups), GFP_KERNEL);
    if (!uport->line_attr_groups) {
        ret = -ENOMEM;
        goto out;
    }
    uport->line_attr_groups[0] = &tty_dev_attr_group;
    if (uport->attr_group)
        uport->line_attr_groups[1] = uport->attr_group;

    tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
                                            uport->line_attr_groups);
    // A failed device registration is only logged; the port stays added and ret stays 0.
    if (IS_ERR(tty_dev) && dev_err)
        dev_err(uport->dev, "Cannot register tty device on line %d\n", (int)uport->line);

    uport->flags &= ~UPORT_DEAD;
out:
    mutex_unlock(&port->mutex);
    mutex_unlock(&port_mutex);
    return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_line_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    struct uart_port *uart_port;
    struct tty_struct *tty;
    int ret = 0;

    BUG_ON(in_interrupt());
    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    uart_port = uart_port_check(state);
    // A mismatch is only logged; only an empty line fails with EINVAL.
    if (uart_port != uport)
        pr_alert("Removing wrong port: %p != %p\n", uart_port, uport);
    if (!uart_port) {
        mutex_unlock(&port->mutex);
        ret = -EINVAL;
        goto out;
    }
    // DEAD makes new opens fail in uart_port_activate. The mutex is dropped so the hang-up below
    // can take it.
    uport->flags |= UPORT_DEAD;
    mutex_unlock(&port->mutex);

    tty_unregister_device(drv->tty_driver, uport->line);
    tty = tty_port_tty_get(port);
    if (tty) {
        // The tty is hung up before the console and port resources go away.
        tty_vhangup(port->tty);
        tty_kref_put(tty);
    }
    // A console that never came up has nothing to take down.
    if (uart_console(uport) && (uport->cons->flags & CONSOLE_ENABLED))
        unregister_console(uport->cons);
    if (uport->type != 0 && uport->ops->release_port)
        uport->ops->release_port(uport);
    kfree(uport->line_attr_groups);
    uport->line_attr_groups = nullptr;
    uport->type = 0;

    mutex_lock(&port->mutex);
    // The base reference from uart_add_one_port is dropped, then removal waits until every
    // reference holder has let go. Only then is the line emptied, after which uart_port_ref
    // returns null.
    WARN_ON(atomic_dec_return(&state->refcount) < 0);
    wait_event(state->remove_wait, !atomic_read(&state->refcount));
    state->uart_port = nullptr;
    mutex_unlock(&port->mutex);
out:
    mutex_unlock(&port_mutex);
    return ret;
}

// ---- suspend and resume ---------------------------------------------------------------

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_line_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    // With console suspend turned off, the console port is left fully running.
    if (!console_suspend_enabled && uart_console(uport))
        goto unlock;

    uport->suspended = 1;
    if (tty_port_initialized(port)) {
        const struct uart_hw_ops *ops = uport->ops;
        // SUSPENDED marks the line for uart_resume_port to restart; INITIALIZED is cleared while
        // the hardware is down.
        set_bit(TTY_PORT_SUSPENDED, &port->iflags);
        clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
        spin_lock_irq(&uport->lock);
        ops->stop_tx(uport);
        ops->set_mctrl(uport, 0);
        ops->stop_rx(uport);
        spin_unlock_irq(&uport->lock);
        int tries;
        // Up to three 10 ms waits for the transmitter to drain. The port is then shut down
        // regardless, with an error logged if it did not drain.
        for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
            msleep_interruptible(10);
        if (!tries && dev_err)
            dev_err(uport->dev, "%s%d: Unable to drain transmitter\n", drv->dev_name,
                    drv->tty_driver->name_base + (int)uport->line);
        ops->shutdown(uport);
    }
    if (uart_console(uport))
        console_stop(uport->cons);
    uart_change_pm(state, UART_PM_OFF);
unlock:
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_line_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    uport->suspended = 0;

    // A console gets its settings back first: the saved cflag, or the open tty's whole termios if
    // none was saved.
    if (uart_console(uport)) {
        struct termios termios;
        memset(&termios, 0, sizeof(termios));
        termios.c_cflag = (u32)uport->cons->cflag;
        if (port->tty && termios.c_cflag == 0)
            termios = port->tty->termios;
        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    // Only a line suspended while open is restarted. Modem outputs stay low until startup
    // succeeds, then the saved mctrl is restored and transmit resumes; a failed startup shuts the
    // line down.
    if (test_bit(TTY_PORT_SUSPENDED, &port->iflags)) {
        const struct uart_hw_ops *ops = uport->ops;
        uart_change_pm(state, UART_PM_ON);
        spin_lock_irq(&uport->lock);
        ops->set_mctrl(uport, 0);
        spin_unlock_irq(&uport->lock);
        // A console kept running across suspend skips startup.
        if (console_suspend_enabled || !uart_console(uport)) {
            struct tty_struct *tty = port->tty;
            int ret = ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_change_speed(tty, state, nullptr);
                spin_lock_irq(&uport->lock);
                ops->set_mctrl(uport, uport->mctrl);
                ops->start_tx(uport);
                spin_unlock_irq(&uport->lock);
                set_bit(TTY_PORT_INITIALIZED, &port->iflags);
            } else {
                uart_shutdown(tty, state);
            }
        }
        clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
    }
    mutex_unlock(&port->mutex);
    return 0;
}
