#pragma once
// A loopback terminal for the tty suites: one line whose driver records
// everything written to it, with a settable write room, and counts the
// calls a line discipline makes into it.
#include <karvo/err.h>
#include <karvo/fs.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <asm/uaccess.h>

namespace tty_test {

struct loop_line {
    struct tty_driver *driver;
    struct tty_port port;
    struct tty_struct *tty;
    u8 out[8192];
    int out_len;
    int room;           // write room the driver reports; < 0: unlimited
    int throttles, unthrottles, flushes, hangups;
    unsigned long old_fs;
};

inline loop_line *the_line;

inline int loop_write(struct tty_struct *tty, const u8 *buf, int count)
{
    loop_line *l = the_line;
    if (l->room >= 0 && count > l->room)
        count = l->room;
    if (count > (int)sizeof(l->out) - l->out_len)
        count = (int)sizeof(l->out) - l->out_len;
    memcpy(l->out + l->out_len, buf, (size_t)count);
    l->out_len += count;
    if (l->room >= 0)
        l->room -= count;
    return count;
}

inline int loop_put_char(struct tty_struct *tty, u8 ch) { return loop_write(tty, &ch, 1); }
inline int loop_write_room(struct tty_struct *tty)
{
    int left = (int)sizeof(the_line->out) - the_line->out_len;
    return the_line->room >= 0 && the_line->room < left ? the_line->room : left;
}
inline void loop_throttle(struct tty_struct *tty) { the_line->throttles++; }
inline void loop_unthrottle(struct tty_struct *tty) { the_line->unthrottles++; }
inline void loop_flush_buffer(struct tty_struct *tty) { the_line->flushes++; }
inline void loop_hangup(struct tty_struct *tty) { the_line->hangups++; }
inline int loop_open(struct tty_struct *tty, struct file *filp) { return 0; }
// Takes every setting, as a line without hardware limits.
inline void loop_set_termios(struct tty_struct *tty, struct termios *old) {}

inline const struct tty_operations loop_ops = {
    .open = loop_open,
    .write = loop_write,
    .put_char = loop_put_char,
    .write_room = loop_write_room,
    .set_termios = loop_set_termios,
    .throttle = loop_throttle,
    .unthrottle = loop_unthrottle,
    .hangup = loop_hangup,
    .flush_buffer = loop_flush_buffer,
};

// Builds the line as a first open does; 0 or an error.  `type` is the
// driver type (serial by default; pty to take the pty paths).
inline int loop_setup(loop_line *l, short type = TTY_DRIVER_TYPE_SERIAL)
{
    memset(l, 0, sizeof(*l));
    the_line = l;
    l->room = -1;
    l->old_fs = get_fs();
    set_fs(KERNEL_DS);
    l->driver = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(l->driver))
        return (int)PTR_ERR(l->driver);
    l->driver->driver_name = "loop";
    l->driver->name = "ttyloop";
    l->driver->type = type;
    l->driver->subtype = SERIAL_TYPE_NORMAL;
    l->driver->init_termios = tty_std_termios;
    tty_set_operations(l->driver, &loop_ops);
    tty_port_init(&l->port);
    tty_port_link_device(&l->port, l->driver, 0);
    mutex_lock(&tty_mutex);
    l->tty = tty_init_dev(l->driver, 0);
    mutex_unlock(&tty_mutex);
    if (IS_ERR(l->tty)) {
        int err = (int)PTR_ERR(l->tty);
        l->tty = nullptr;
        return err;
    }
    tty_unlock(l->tty);
    return 0;
}

// The final close: discipline released, tty off its driver.
inline void loop_teardown(loop_line *l)
{
    if (l->tty) {
        tty_lock(l->tty);
        l->tty->count = 0;
        tty_unlock(l->tty);
        tty_ldisc_release(l->tty);
        mutex_lock(&tty_mutex);
        release_tty(l->tty, 0);
        mutex_unlock(&tty_mutex);
        // The record is freed from the system queue; it holds the driver.
        flush_scheduled_work();
    }
    tty_port_destroy(&l->port);
    if (!IS_ERR_OR_NULL(l->driver))
        tty_driver_kref_put(l->driver);
    set_fs(l->old_fs);
    the_line = nullptr;
}

// Input as the driver's receive path would hand it over, synchronously.
inline int loop_receive(loop_line *l, const void *chars, int n, const char *flags = nullptr)
{
    struct tty_ldisc *ld = tty_ldisc_ref(l->tty);
    if (!ld)
        return -1;
    int took = tty_ldisc_receive_buf(ld, (const u8 *)chars, flags, n);
    tty_ldisc_deref(ld);
    return took;
}

inline int loop_receive_str(loop_line *l, const char *s)
{
    return loop_receive(l, s, (int)strlen(s));
}

inline ssize_t loop_read(loop_line *l, void *buf, size_t n, bool nonblock = true)
{
    struct file f = {};
    f.f_flags = nonblock ? 0x0080 : 0;
    return l->tty->ldisc->ops->read(l->tty, &f, (u8 __user *)buf, n);
}

inline ssize_t loop_write_str(loop_line *l, const void *buf, size_t n, bool nonblock = true)
{
    struct file f = {};
    f.f_flags = nonblock ? 0x0080 : 0;
    return l->tty->ldisc->ops->write(l->tty, &f, (const u8 *)buf, n);
}

inline void loop_set_flags(loop_line *l, u32 iset, u32 iclr, u32 oset, u32 oclr, u32 lset, u32 lclr)
{
    struct termios t = l->tty->termios;
    t.c_iflag = (t.c_iflag | iset) & ~iclr;
    t.c_oflag = (t.c_oflag | oset) & ~oclr;
    t.c_lflag = (t.c_lflag | lset) & ~lclr;
    tty_set_termios(l->tty, &t);
}

} // namespace tty_test
