// The line-discipline registry, attaching a discipline to a tty, switching,
// hang-up and release.  Every user of a discipline holds ldisc_sem for
// reading; attach, switch, hang-up and release hold it for writing.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/sprintf.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/tty.h>

#include "tty_internal.h"

// Keeps a table of discipline operation sets indexed by number, with a use count per set under a
// raw spinlock. Each terminal gets its own instance that points at a set. tty_ldisc_get takes a
// count on the set, asking the module loader when the slot is empty, and tty_ldisc_put returns the
// count and frees the instance. Readers reach the attached instance through tty_ldisc_ref or
// tty_ldisc_ref_wait and must call tty_ldisc_deref. Changes happen with the semaphore held for
// writing and TTY_LDISC_HALTED set. A failed switch reopens the previous discipline, then N_TTY,
// and panics if neither opens.
extern "C" int __request_module(bool wait, const char *fmt, ...) __weak;

// Guards tty_ldiscs and every refcount field stored in it.
static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
// Slot n holds discipline n, or null when none is registered.
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

// Replaces whatever was in the slot and resets its use count to 0; ops->num is set to the slot
// number.
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

// Returns -EBUSY while instances of the discipline exist. An empty slot also returns 0.
int tty_unregister_ldisc(int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    int ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldiscs[disc] = nullptr;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

static struct tty_ldisc_ops *get_ldops(int disc)
{
    struct tty_ldisc_ops *ldops, *ret;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
    ldops = tty_ldiscs[disc];
    if (ldops) {
        // Modules are linked in: nothing can be unloading.
        ldops->refcount++;
        ret = ldops;
    }
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

// Must pair with each successful get_ldops.
static void put_ldops(struct tty_ldisc_ops *ldops)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ldops->refcount--;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// A fresh instance of discipline disc, or an error pointer.
static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return (struct tty_ldisc *)ERR_PTR(-EINVAL);
    struct tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        if (__request_module)
            __request_module(true, "tty-ldisc-%d", disc);
        else
            call_missing("the module loader (discipline requests)");
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return (struct tty_ldisc *)ldops;
    }
    struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL);
    if (!ld) {
        put_ldops(ldops);
        return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

// Frees the instance and drops its count on the operations; this must not run while the instance
// is still attached.
static void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

// receive_buf2 gets all count bytes and reports how many it took. Otherwise the count is clipped
// to receive_room: with room 10 and count 32, 10 bytes go in and 10 is returned.
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const char *f, int count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    if (ld->tty->receive_room < (unsigned)count)
        count = (int)ld->tty->receive_room;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}

// ---- references ---------------------------------------------------------------

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
    // Waits without a time limit. When a discipline is attached, the read hold stays until
    // tty_ldisc_deref; when none is, it is released here and null is returned.
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
    struct tty_ldisc *ld = nullptr;
    // Returns null at once while a writer holds the semaphore, as during a switch or hang-up.
    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
    ldsem_up_read(&ld->tty->ldisc_sem);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    // Passes ld even when null, so the buffer is flushed without the discipline while it is
    // locked.
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

// ---- the write side ---------------------------------------------------------------

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
    // Returns -EBUSY when the write hold is not obtained within timeout jiffies.
    if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
    // HALTED is cleared before the semaphore is released, so the next reader sees the discipline
    // running.
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

// Both semaphores of a pair, the lower address first.
static void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    // A tty paired with itself is locked once, since taking the same semaphore twice for writing
    // would block.
    if (tty2 == tty) {
        WARN_ON_ONCE(true);
        tty2 = nullptr;
    }
    if (tty2 && (uintptr_t)tty2 < (uintptr_t)tty) {
        struct tty_struct *t = tty;
        tty = tty2;
        tty2 = t;
    }
    ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    if (tty2) {
        ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
        set_bit(TTY_LDISC_HALTED, &tty2->flags);
    }
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
    down_write(&tty->termios_rwsem);
    // Records the number in termios so reinit after a hang-up can reopen the same discipline.
    tty->termios.c_line = (u8)disc;
    up_write(&tty->termios_rwsem);
    // Private data and receive room are cleared before the new discipline's open runs.
    tty->disc_data = nullptr;
    tty->receive_room = 0;
}

// TTY_LDISC_OPEN tracks whether the discipline's open has run; it is cleared again when open
// fails, so the close path does not call close.
static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Puts back the discipline that was attached before a failed switch, or
// N_TTY when that fails too.
static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
    struct tty_ldisc *nw = tty_ldisc_get(tty, old->ops->num);
    if (IS_ERR(nw)) {
        pr_warn("%s %s: failed to restore discipline %d\n", tty_driver_name(tty), tty_name(tty),
                old->ops->num);
    } else {
        tty->ldisc = nw;
        tty_set_termios_ldisc(tty, old->ops->num);
        if (tty_ldisc_open(tty, nw) >= 0)
            return;
        tty_ldisc_put(nw);
    }
    nw = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(nw))
        panic("n_tty: get");
    tty->ldisc = nw;
    tty_set_termios_ldisc(tty, N_TTY);
    int r = tty_ldisc_open(tty, nw);
    if (r < 0)
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty), r);
}

// The new instance is obtained before any lock, since that may wait on the module loader. Waiting
// for the write hold stops after 5 seconds with -EBUSY. Asking for the discipline already attached
// returns 0 and frees the new instance. A terminal that has been hung up returns -EIO.
int tty_set_ldisc(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *nw = tty_ldisc_get(tty, disc);
    if (IS_ERR(nw))
        return (int)PTR_ERR(nw);

    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval) {
        tty_ldisc_put(nw);
        tty_unlock(tty);
        return retval;
    }
    struct tty_ldisc *old = tty->ldisc;
    if (!old) {
        retval = -EIO;
        goto out;
    }
    if (old->ops->num == disc) {
        retval = 0;
        goto out;
    }
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        retval = -EIO;
        goto out;
    }

    tty_ldisc_close(tty, old);
    tty->ldisc = nw;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, nw);
    if (retval < 0) {
        tty_ldisc_put(nw);
        // The new instance was freed first; restore opens a fresh instance of the old number.
        tty_ldisc_restore(tty, old);
    }
    // The driver is told only when the attached number really changed, so a restored discipline
    // causes no call.
    if (tty->ldisc->ops->num != old->ops->num && tty->ops->set_ldisc) {
        down_read(&tty->termios_rwsem);
        tty->ops->set_ldisc(tty);
        up_read(&tty->termios_rwsem);
    }
    // The instance not attached now is the one to put back.
    nw = old;
out:
    tty_ldisc_unlock(tty);
    // Received data held back while the discipline was halted is pushed again once the write hold
    // is released.
    if (tty->port)
        tty_buffer_restart_work(tty->port);
    tty_ldisc_put(nw);
    tty_unlock(tty);
    return retval;
}

// Leaves tty->ldisc null, so later readers get no discipline.
static void tty_ldisc_kill(struct tty_struct *tty)
{
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

// Restores the driver's defaults and sets both stored speeds from the restored flags.
static void tty_reset_termios(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
}

// The caller must hold the write side. The old instance is closed and freed without any restore.
// If the open fails for any discipline but N_TTY, tty->ldisc is left null; for N_TTY a warning is
// given and the instance stays attached.
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld)) {
        BUG_ON(disc == N_TTY);
        return (int)PTR_ERR(ld);
    }
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        if (!WARN_ON(disc == N_TTY)) {
            tty_ldisc_put(tty->ldisc);
            tty->ldisc = nullptr;
        }
    }
    return retval;
}

// First, under a non-waiting read reference, pending data is flushed and the discipline's hangup
// runs. Then readers and writers are woken so they see the hang-up. Finally the write hold is
// taken with no time limit, and the discipline is either reopened or removed.
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);

    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        tty_reset_termios(tty);
    if (tty->ldisc) {
        if (reinit) {
            // Tries the number saved in termios first and falls back to N_TTY.
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(true);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

// On a pair, a failure to open the second discipline closes the first, so neither is left open.
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

// Both semaphores are held while both disciplines are removed. The other side is released first,
// and this tty last.
void tty_ldisc_release(struct tty_struct *tty)
{
    struct tty_struct *o_tty = tty->link;
    tty_ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty && o_tty != tty)
        tty_ldisc_kill(o_tty);
    if (o_tty && o_tty != tty) {
        clear_bit(TTY_LDISC_HALTED, &o_tty->flags);
        ldsem_up_write(&o_tty->ldisc_sem);
    }
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

// Attaches N_TTY without opening it; tty_ldisc_setup runs the open.
void tty_ldisc_init(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: init_tty");
    tty->ldisc = ld;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_begin(void)
{
    (void)tty_register_ldisc(N_TTY, &n_tty_ops);
}

// One line per registered discipline, for /proc/tty/ldiscs.
int tty_ldiscs_show(char *buf, size_t size)
{
    size_t len = 0;
    for (int i = 0; i < NR_LDISCS; i++) {
        struct tty_ldisc_ops *ops = get_ldops(i);
        if (IS_ERR(ops))
            continue;
        len += (size_t)scnprintf(buf + len, size - len, "%-10s %2d\n", ops->name ? ops->name : "???", i);
        put_ldops(ops);
    }
    return (int)len;
}
