// Terminal settings: speeds and their encoding in the control flags,
// installing new settings, the mode requests in their four user formats,
// draining, flushing and input flow control towards the driver.
#include <karvo/capability.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <karvo/uaccess.h>

#include "tty_internal.h"

#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

// Parallel to baud_bits: index i holds the speed whose code is baud_bits[i]. Codes without CBAUDEX
// index entries 0 to 15 directly, and CBAUDEX codes 1 to 15 reach entries 16 to 30.
const u32 baud_table[31] = {0,       50,      75,      110,     134,     150,     200,     300,
                            600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
                            57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                            1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
const u32 baud_bits[31] = {B0,       B50,      B75,      B110,     B134,     B150,     B200,     B300,
                           B600,     B1200,    B1800,    B2400,    B4800,    B9600,    B19200,   B38400,
                           B57600,   B115200,  B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
                           B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000};
static const int n_baud_table = 31;

// BOTHER means the speed is not coded in the flags and is taken from the explicit field. For a
// CBAUDEX code the low part is shifted by 15, so CBAUDEX plus 2 gives index 17, which is 115200.
static u32 code_to_baud(u32 cbaud, u32 speed_field)
{
    if (cbaud == BOTHER)
        return speed_field;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        // Only CBAUDEX codes 1 to 15 map into the table; any other value reports speed 0.
        if (cbaud < 1 || cbaud + 15 > 30)
            return 0;
        cbaud += 15;
    }
    return baud_table[cbaud];
}

u32 tty_termios_baud_rate(const struct termios *termios)
{
    return code_to_baud(termios->c_cflag & CBAUD, termios->c_ospeed);
}

u32 tty_termios_input_baud_rate(const struct termios *termios)
{
    // The input speed code sits above IBSHIFT in c_cflag; B0 there means input runs at the output
    // speed.
    u32 cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    return code_to_baud(cbaud, termios->c_ispeed);
}

// Chooses the flag codes for both speeds and stores the exact speeds in c_ispeed and c_ospeed. A
// table entry matches if it lies within 2 percent (speed / 50) of the request. For example, obaud
// 9500 gives oclose 190, so 9600 in 9310..9690 matches and B9600 is set.
void tty_termios_encode_baud_rate(struct termios *termios, u32 ibaud, u32 obaud)
{
    int i = 0;
    int ifound = -1, ofound = -1;
    u32 iclose = ibaud / 50, oclose = obaud / 50;
    int ibinput = 0;

    // Output speed 0 forces input speed 0 as well.
    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    // Remembers whether the input speed was coded separately; if not, it may stay B0 and follow
    // the output.
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
        ibinput = 1;
    // A speed already given exactly is kept exactly.
    if ((termios->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~CBAUD;

    do {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // When input and output match the same entry and input was not coded separately, the
            // input field is left alone so it keeps following the output.
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= (baud_bits[i] << IBSHIFT);
            }
        }
    } while (++i < n_baud_table);

    // No entry close enough: BOTHER makes readers use the exact value in c_ospeed.
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    // Input gets its own BOTHER only when it differs from the output or was coded separately;
    // otherwise it follows the output.
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(struct tty_struct *tty, u32 ibaud, u32 obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

u32 tty_get_baud_rate(struct tty_struct *tty)
{
    return tty_termios_baud_rate(&tty->termios);
}

// Of the new c_cflag only HUPCL, CREAD and CLOCAL survive; every other c_cflag bit and both speeds
// revert to the old values. tty_set_termios uses this when the driver has no set_termios hook.
void tty_termios_copy_hw(struct termios *nw, const struct termios *old)
{
    nw->c_cflag &= HUPCL | CREAD | CLOCAL;
    nw->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    nw->c_ispeed = old->c_ispeed;
    nw->c_ospeed = old->c_ospeed;
}

// Returns 1 when the speeds or any c_cflag bit other than HUPCL, CREAD and CLOCAL differ, and 0
// otherwise.
int tty_termios_hw_change(const struct termios *a, const struct termios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
        return 1;
    return 0;
}

// ---- driver queries -------------------------------------------------------------

int tty_chars_in_buffer(struct tty_struct *tty)
{
    // Without a driver hook the buffer counts as empty, so tty_wait_until_sent finishes its loop
    // on the first check.
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_write_room(struct tty_struct *tty)
{
    // Without a driver hook a fixed 2048 bytes of room is reported.
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// ---- input flow control -------------------------------------------------------------

void tty_throttle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    // test_and_set_bit calls the driver only on the change from unthrottled to throttled, so
    // repeated calls do not throttle twice.
    if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

// Returns 0 when the tty ends up throttled, whether it just was or already was. Returns 1 when it
// was not throttled and flow_change is not 1, meaning no throttle request is pending; the caller
// decides what to do next. Serialised by throttle_mutex, not termios_rwsem.
int tty_throttle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != 1) {
            ret = 1;
        } else {
            set_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// Mirror of tty_throttle_safe: it unthrottles only when flow_change is 2. It returns 1 when the
// tty is throttled and no such request is pending.
int tty_unthrottle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != 2) {
            ret = 1;
        } else {
            clear_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// ---- draining -------------------------------------------------------------

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    // Timeout 0 means wait without limit.
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    DEFINE_WAIT(wait);
    for (;;) {
        // Registering on write_wait before testing the buffer means a wakeup between the test and
        // the sleep is not lost.
        prepare_to_wait(&tty->write_wait, &wait, STATE_INTERRUPTIBLE);
        if (!tty_chars_in_buffer(tty) || signal_pending(current) || timeout <= 0)
            break;
        // schedule_timeout returns the time left, so the loop counts down across wakeups.
        timeout = schedule_timeout(timeout);
    }
    finish_wait(&tty->write_wait, &wait);
    // On expiry or a pending signal the driver's own drain hook is skipped.
    if (timeout <= 0 || signal_pending(current))
        return;
    // An unlimited wait is handed to the driver as 0, the same encoding the caller used.
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, (int)timeout);
}

// ---- installing settings -------------------------------------------------------------

static void unset_locked_termios(struct tty_struct *tty, const struct termios *old)
{
    struct termios *termios = &tty->termios;
    const struct termios *locked = &tty->termios_locked;

// Each bit set in the locked mask takes its value from old. For example, if CLOCAL is set in the
// locked c_cflag, a new CLOCAL setting is reverted.
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
    NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
    NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
    NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
    NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
    // A nonzero locked c_line or c_cc entry pins that field to its old value.
    termios->c_line = locked->c_line ? old->c_line : termios->c_line;
    for (int i = 0; i < NCCS; i++)
        termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

// Order: install the new settings, revert locked fields, let the driver apply them against the old
// copy (the driver may adjust tty->termios), then notify the line discipline. All of this runs
// under the termios write lock, and the function returns 0.
int tty_set_termios(struct tty_struct *tty, struct termios *new_termios)
{
    WARN_ON(TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_MASTER);

    down_write(&tty->termios_rwsem);
    struct termios old_termios = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old_termios);

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

// Option bits for set_termios: flush line discipline input, drain output first, user buffer is a
// termio, user buffer is the shorter termios without speed fields.
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

// Starts from a copy of the current settings, so formats that carry fewer fields leave the rest
// unchanged.
static int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
    struct termios tmp_termios;
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    down_read(&tty->termios_rwsem);
    tmp_termios = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        struct termio tio;
        if (copy_from_user(&tio, (const void __user *)arg, sizeof(tio)))
            return -EFAULT;
        // termio carries 16-bit flags; the upper halves of the current flags are kept.
        tmp_termios.c_iflag = (tmp_termios.c_iflag & 0xffff0000u) | tio.c_iflag;
        tmp_termios.c_oflag = (tmp_termios.c_oflag & 0xffff0000u) | tio.c_oflag;
        tmp_termios.c_cflag = (tmp_termios.c_cflag & 0xffff0000u) | tio.c_cflag;
        tmp_termios.c_lflag = (tmp_termios.c_lflag & 0xffff0000u) | tio.c_lflag;
        tmp_termios.c_line = tio.c_line;
        // termio carries only the first 8 control characters; the rest keep their current values.
        memcpy(tmp_termios.c_cc, tio.c_cc, 8);
    } else if (opt & TERMIOS_OLD) {
        // Only TERMIOS_PLAIN_SIZE bytes are read; the remainder keeps the current values.
        if (copy_from_user(&tmp_termios, (const void __user *)arg, TERMIOS_PLAIN_SIZE))
            return -EFAULT;
    } else {
        if (copy_from_user(&tmp_termios, (const void __user *)arg, sizeof(struct termios)))
            return -EFAULT;
    }

    // Old-style codes always leave usable speed fields.
    tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
    // With BOTHER in the flags this returns the existing field unchanged; otherwise the speed is
    // derived from the code.
    tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        // With TERMIOS_FLUSH, pending line discipline input is discarded before waiting and
        // applying.
        if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }

    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        // If a signal interrupts the drain, nothing is applied and the request can be restarted.
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    tty_set_termios(tty, &tmp_termios);
    return 0;
}

static void copy_termios(struct tty_struct *tty, struct termios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios;
    up_read(&tty->termios_rwsem);
}

static void copy_termios_locked(struct tty_struct *tty, struct termios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios_locked;
    up_read(&tty->termios_rwsem);
}

static int get_termio(struct tty_struct *tty, struct termio __user *termio)
{
    struct termios kterm;
    copy_termios(tty, &kterm);
    struct termio tio;
    // Flags are cut to their low 16 bits to fit termio.
    tio.c_iflag = (u16)kterm.c_iflag;
    tio.c_oflag = (u16)kterm.c_oflag;
    tio.c_cflag = (u16)kterm.c_cflag;
    tio.c_lflag = (u16)kterm.c_lflag;
    tio.c_line = kterm.c_line;
    memcpy(tio.c_cc, kterm.c_cc, 8);
    return copy_to_user(termio, &tio, sizeof(tio)) ? -EFAULT : 0;
}

static int get_sgflags(struct tty_struct *tty)
{
    int flags = 0;
    // Non-canonical mode reports 0x02 when signals stay on and 0x20 when they are off; ECHO sets
    // 0x08, and OPOST with ONLCR sets 0x10.
    if (!L_FLAG(tty, ICANON)) {
        if (L_FLAG(tty, ISIG))
            flags |= 0x02; // cbreak
        else
            flags |= 0x20; // raw
    }
    if (L_FLAG(tty, ECHO))
        flags |= 0x08;
    if (O_FLAG(tty, OPOST) && O_FLAG(tty, ONLCR))
        flags |= 0x10;
    return flags;
}

static int get_sgttyb(struct tty_struct *tty, struct sgttyb __user *sgttyb)
{
    struct sgttyb tmp;
    down_read(&tty->termios_rwsem);
    // The stored speeds are cut to 8 bits, so 9600 (0x2580) is reported as 128.
    tmp.sg_ispeed = (u8)tty->termios.c_ispeed;
    tmp.sg_ospeed = (u8)tty->termios.c_ospeed;
    tmp.sg_erase = tty->termios.c_cc[VERASE];
    tmp.sg_kill = tty->termios.c_cc[VKILL];
    tmp.sg_flags = get_sgflags(tty);
    up_read(&tty->termios_rwsem);
    return copy_to_user(sgttyb, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Rebuilds c_iflag, c_oflag and c_lflag from scratch; c_cflag is untouched. For flags 0x02|0x08
// the result is c_iflag 0, c_lflag ISIG plus the echo bits and IEXTEN, VMIN 1 and VTIME 0.
static void set_sgflags(struct termios *termios, int flags)
{
    termios->c_iflag = ICRNL | IXON;
    termios->c_oflag = 0;
    termios->c_lflag = ISIG | ICANON;
    if (flags & 0x02) {
        termios->c_iflag = 0;
        termios->c_lflag &= ~ICANON;
    }
    if (flags & 0x08)
        termios->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & 0x10)
        termios->c_oflag |= OPOST | ONLCR;
    if (flags & 0x20) {
        termios->c_iflag = 0;
        termios->c_lflag &= ~(ISIG | ICANON);
    }
    // In non-canonical mode a read returns after one byte, with no timer.
    if (!(termios->c_lflag & ICANON)) {
        termios->c_cc[VMIN] = 1;
        termios->c_cc[VTIME] = 0;
    }
}

static int set_sgttyb(struct tty_struct *tty, struct sgttyb __user *sgttyb)
{
    struct sgttyb tmp;
    struct termios termios;
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    if (copy_from_user(&tmp, sgttyb, sizeof(tmp)))
        return -EFAULT;

    // sg_ispeed and sg_ospeed are never applied; the current speeds are only re-encoded into
    // c_cflag after the flag rebuild.
    down_write(&tty->termios_rwsem);
    termios = tty->termios;
    termios.c_cc[VERASE] = tmp.sg_erase;
    termios.c_cc[VKILL] = tmp.sg_kill;
    set_sgflags(&termios, tmp.sg_flags);
    tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
    // The write lock must be dropped before tty_set_termios, which takes it again itself.
    up_write(&tty->termios_rwsem);
    tty_set_termios(tty, &termios);
    return 0;
}

static int get_ltchars(struct tty_struct *tty, struct ltchars __user *ltchars)
{
    struct ltchars tmp;
    down_read(&tty->termios_rwsem);
    tmp.t_suspc = tty->termios.c_cc[VSUSP];
    // Both suspend fields are filled from VSUSP.
    tmp.t_dsuspc = tty->termios.c_cc[VSUSP];
    tmp.t_rprntc = tty->termios.c_cc[VREPRINT];
    tmp.t_flushc = tty->termios.c_cc[VEOL2];
    tmp.t_werasc = tty->termios.c_cc[VWERASE];
    tmp.t_lnextc = tty->termios.c_cc[VLNEXT];
    up_read(&tty->termios_rwsem);
    return copy_to_user(ltchars, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// t_dsuspc is not stored anywhere. The characters go straight into tty->termios without calling
// the driver or the line discipline.
static int set_ltchars(struct tty_struct *tty, struct ltchars __user *ltchars)
{
    struct ltchars tmp;
    if (copy_from_user(&tmp, ltchars, sizeof(tmp)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    tty->termios.c_cc[VSUSP] = tmp.t_suspc;
    tty->termios.c_cc[VREPRINT] = tmp.t_rprntc;
    tty->termios.c_cc[VEOL2] = tmp.t_flushc;
    tty->termios.c_cc[VWERASE] = tmp.t_werasc;
    tty->termios.c_cc[VLNEXT] = tmp.t_lnextc;
    up_write(&tty->termios_rwsem);
    return 0;
}

// Sets or clears CLOCAL and lets the driver apply it. If the driver changes CLOCAL back, the
// result no longer matches and -EINVAL is returned. Without a driver hook the change stays as
// written.
static int tty_change_softcar(struct tty_struct *tty, int arg)
{
    int ret = 0;
    u32 bit = arg ? CLOCAL : 0;
    down_write(&tty->termios_rwsem);
    struct termios old = tty->termios;
    tty->termios.c_cflag &= ~CLOCAL;
    tty->termios.c_cflag |= bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    if ((tty->termios.c_cflag & CLOCAL) != bit)
        ret = -EINVAL;
    up_write(&tty->termios_rwsem);
    return ret;
}

// Handles the settings requests in BSD sgttyb and ltchars form, in termios with and without speed
// fields, and in termio form, plus the locked mask and CLOCAL. Unknown commands return
// -ENOIOCTLCMD.
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *real_tty;
    void __user *p = (void __user *)arg;
    struct termios kterm;
    int ret;

    BUG_ON(file == nullptr);
    // On a pty master, settings are read and written on the linked slave.
    if (TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_MASTER)
        real_tty = tty->link;
    else
        real_tty = tty;

    switch (cmd) {
    case TIOCGETP:
        return get_sgttyb(real_tty, (struct sgttyb __user *)p);
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, (struct sgttyb __user *)p);
    case TIOCGLTC:
        return get_ltchars(real_tty, (struct ltchars __user *)p);
    case TIOCSLTC:
        return set_ltchars(real_tty, (struct ltchars __user *)p);
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCGETS:
        copy_termios(real_tty, &kterm);
        return copy_to_user(p, &kterm, TERMIOS_PLAIN_SIZE) ? -EFAULT : 0;
    case TCGETS2:
        copy_termios(real_tty, &kterm);
        return copy_to_user(p, &kterm, sizeof(kterm)) ? -EFAULT : 0;
    case TCSETSF2:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, arg, 0);
    case TCGETA:
        return get_termio(real_tty, (struct termio __user *)p);
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        copy_termios_locked(real_tty, &kterm);
        return copy_to_user(p, &kterm, TERMIOS_PLAIN_SIZE) ? -EFAULT : 0;
    case TIOCSLCKTRMIOS:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // The buffer is filled from the current mask first, so bytes past TERMIOS_PLAIN_SIZE keep
        // their values.
        copy_termios_locked(real_tty, &kterm);
        if (copy_from_user(&kterm, p, TERMIOS_PLAIN_SIZE))
            return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        real_tty->termios_locked = kterm;
        up_write(&real_tty->termios_rwsem);
        return 0;
    case TIOCGSOFTCAR: {
        copy_termios(real_tty, &kterm);
        // Reported to the user as 1 or 0.
        int v = (kterm.c_cflag & CLOCAL) ? 1 : 0;
        return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
        int v;
        if (copy_from_user(&v, p, sizeof(v)))
            return -EFAULT;
        return tty_change_softcar(real_tty, v);
    }
    default:
        ret = -ENOIOCTLCMD;
        break;
    }
    return ret;
}

// Reads tty->ldisc without taking a reference, so the caller must keep the line discipline alive.
// TCIFLUSH discards line discipline input, TCOFLUSH discards driver output, and TCIOFLUSH does
// both.
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    struct tty_ldisc *ld = tty->ldisc;
    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            // Once input is discarded there is nothing left to hold back, so a throttled sender is
            // released.
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        [[fallthrough]];
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    // Waits for a line discipline reference so it stays in place during the flush; the flush runs
    // even if none is returned.
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    retval = __tty_perform_flush(tty, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    int retval;
    switch (cmd) {
    // Output is stopped or started through flow_stopped under flow_lock. Input is controlled by
    // sending the STOP or START character to the other end.
    case TCXONC:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            spin_lock_irq(&tty->flow_lock);
            // flow_stopped makes a repeated TCOOFF or TCOON do nothing.
            if (!tty->flow_stopped) {
                tty->flow_stopped = 1;
                __stop_tty(tty);
            }
            spin_unlock_irq(&tty->flow_lock);
            break;
        case TCOON:
            spin_lock_irq(&tty->flow_lock);
            if (tty->flow_stopped) {
                tty->flow_stopped = 0;
                __start_tty(tty);
            }
            spin_unlock_irq(&tty->flow_lock);
            break;
        case TCIOFF:
            // A STOP character of 0 is treated as unset; nothing is sent and retval stays 0 from
            // tty_check_change.
            if (STOP_CHAR(tty) != 0)
                retval = tty_send_xchar(tty, (char)STOP_CHAR(tty));
            break;
        case TCION:
            if (START_CHAR(tty) != 0)
                retval = tty_send_xchar(tty, (char)START_CHAR(tty));
            break;
        default:
            return -EINVAL;
        }
        return retval;
    case TCFLSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // Unlike tty_perform_flush, this takes no line discipline reference here.
        return __tty_perform_flush(tty, arg);
    default:
        // Every other command goes to the mode requests.
        return tty_mode_ioctl(tty, file, cmd, arg);
    }
}
