// The tty core on a loopback line: speed encodings, installing settings and
// the mode requests, the flip buffers' chunking and limits, and the
// discipline registry and switching.
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/pid.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/tty.h>

#include "tty_fixture.h"
#include "../tty_internal.h"

using namespace tty_test;

namespace {

// The one loopback line every case here works on; tty_init_case builds it fresh before a case and
// tty_exit_case tears it down after, so a case may change its settings, operations or discipline
// freely as long as it leaves the pointers valid for teardown.
loop_line line;

// A nonzero return from loop_setup is passed back as the case setup's result, so a line that fails
// to come up stops the case before it runs.
int tty_init_case(struct ktest *t)
{
    return loop_setup(&line);
}

void tty_exit_case(struct ktest *t)
{
    loop_teardown(&line);
}

// One row per encoding check: the settings start with cflag_before's speed codes plus CS8 | CREAD,
// get ibaud and obaud encoded, and must then show cbaud_after, the two speed fields and the two
// decoded speeds.
struct speed_case {
    u32 cflag_before; // the speed codes already in the settings
    u32 ibaud, obaud;
    u32 cbaud_after;  // CBAUD | CIBAUD after encoding
    u32 ispeed, ospeed;
    u32 idecoded, odecoded; // what the codes and fields read back as
};

// Worked row: 9700 is within 2 % of 9600, so B9600 is chosen for both sides, the fields keep the
// exact 9700 and decoding the code gives 9600. The BOTHER row with 115201 shows the output side
// staying BOTHER while the input side matches B115200.
const speed_case speed_cases[] = {
    {B9600, 115200, 115200, B115200, 115200, 115200, 115200, 115200},
    {B9600, 100000, 100000, BOTHER, 100000, 100000, 100000, 100000}, // nothing within 2 %
    {B38400, 9700, 9700, B9600, 9700, 9700, 9600, 9600},             // within 2 % of 9600
    {B9600, 9600, 0, B0, 0, 0, 0, 0},                                // B0 drops the input speed
    {B9600, 4800, 9600, B9600 | (B4800 << IBSHIFT), 4800, 9600, 4800, 9600},
    {B9600 | (B4800 << IBSHIFT), 9600, 9600, B9600 | (B9600 << IBSHIFT), 9600, 9600, 9600, 9600},
    // An exact output request stays exact; the input side still matches 2 %.
    {BOTHER, 115201, 115201, BOTHER | (B115200 << IBSHIFT), 115201, 115201, 115200, 115201},
    {B9600, 38400, 38400, B38400, 38400, 38400, 38400, 38400},
    {B9600, 4000000, 4000000, B4000000, 4000000, 4000000, 4000000, 4000000},
};

void speeds_encode_into_the_control_flags(struct ktest *t)
{
    for (const speed_case &c : speed_cases) {
        struct termios tio = {};
        tio.c_cflag = c.cflag_before | CS8 | CREAD;
        tty_termios_encode_baud_rate(&tio, c.ibaud, c.obaud);
        KTEST_EXPECT_EQ(t, tio.c_cflag & (CBAUD | CIBAUD), c.cbaud_after);
        // Encoding must touch only the speed bits; the other control flags set before the call
        // come back unchanged.
        KTEST_EXPECT_EQ(t, tio.c_cflag & (CS8 | CREAD), (u32)(CS8 | CREAD));
        KTEST_EXPECT_EQ(t, tio.c_ispeed, c.ispeed);
        KTEST_EXPECT_EQ(t, tio.c_ospeed, c.ospeed);
        // Decoding gives the speeds back.
        KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tio), c.odecoded);
        KTEST_EXPECT_EQ(t, tty_termios_input_baud_rate(&tio), c.idecoded);
    }
}

void speed_codes_decode_through_the_table(struct ktest *t)
{
    struct termios tio = {};
    // The first 31 codes of baud_bits must decode to the same position of baud_table, for output
    // and input alike.
    for (int i = 0; i < 31; i++) {
        tio.c_cflag = baud_bits[i];
        KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tio), baud_table[i]);
        KTEST_EXPECT_EQ(t, tty_termios_input_baud_rate(&tio), baud_table[i]);
    }
    // The 38400 code is 38400; the extended codes are the higher table.
    tio.c_cflag = B38400;
    KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tio), 38400u);
    tio.c_cflag = B57600;
    KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tio), 57600u);
    // With BOTHER the speed is not taken from any table but read from c_ospeed.
    tio.c_cflag = BOTHER;
    tio.c_ospeed = 12345;
    KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tio), 12345u);
    // Input code 0 means "as output".
    tio.c_cflag = B2400;
    KTEST_EXPECT_EQ(t, tty_termios_input_baud_rate(&tio), 2400u);
}

void locked_bits_survive_a_set(struct ktest *t)
{
    // CLOCAL and VINTR are marked locked, so a set must keep the line's current value for them
    // whatever the request asks.
    line.tty->termios_locked.c_cflag = CLOCAL;
    line.tty->termios_locked.c_cc[VINTR] = 1;
    struct termios tio = line.tty->termios;
    tio.c_cflag |= CLOCAL;
    tty_set_termios(line.tty, &tio);
    // CLOCAL was not set before and is locked, so the requested CLOCAL is dropped.
    KTEST_EXPECT_FALSE(t, line.tty->termios.c_cflag & CLOCAL);
    tio = line.tty->termios;
    tio.c_cc[VINTR] = 'q';
    tio.c_cc[VQUIT] = 'w';
    tty_set_termios(line.tty, &tio);
    // VINTR keeps its old value because it is locked; the unlocked VQUIT takes the new one.
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VINTR], 0x03);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VQUIT], 'w');
}

void mode_requests_in_their_user_formats(struct ktest *t)
{
    struct file f = {};
    struct termios t2;
    // The loop line is expected to start at 38400, both as the speed field and as the B38400 code.
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TCGETS2, (unsigned long)&t2), 0);
    KTEST_EXPECT_EQ(t, t2.c_ospeed, 38400u);
    KTEST_EXPECT_EQ(t, t2.c_cflag & CBAUD, (u32)B38400);

    // The plain record carries old-style codes; the speeds follow them.
    u8 plain[40];
    // Only the first 40 bytes are copied; the pointer cast is used just to edit c_cflag inside
    // that shorter record before it is sent with TCSETS.
    memcpy(plain, &t2, 40);
    struct termios *p = (struct termios *)plain;
    p->c_cflag = (p->c_cflag & ~CBAUD) | B115200;
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TCSETS, (unsigned long)plain), 0);
    // The old-style record has no speed fields, so both speeds must be derived from the B115200
    // code.
    KTEST_EXPECT_EQ(t, line.tty->termios.c_ospeed, 115200u);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_ispeed, 115200u);

    // termio writes only the low halves and the first 8 characters.
    line.tty->termios.c_lflag |= EXTPROC;
    struct termio tio;
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TCGETA, (unsigned long)&tio), 0);
    tio.c_lflag &= (u16)~ECHO;
    tio.c_cc[VINTR] = 'c';
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TCSETA, (unsigned long)&tio), 0);
    KTEST_EXPECT_TRUE(t, line.tty->termios.c_lflag & EXTPROC);
    KTEST_EXPECT_FALSE(t, line.tty->termios.c_lflag & ECHO);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VINTR], 'c');
    // VEOF reads back unchanged because the record was fetched with TCGETA before the write.
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VEOF], 0x04);

    // sgttyb with no flags: canonical, no echo, no output processing.
    struct sgttyb sg = {};
    // VMIN is set beforehand to show that an sgttyb write leaves it alone.
    line.tty->termios.c_cc[VMIN] = 7;
    sg.sg_erase = 0x08;
    sg.sg_kill = 0x18;
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TIOCSETP, (unsigned long)&sg), 0);
    // An all-zero sg_flags gives exactly these flag words: ISIG | ICANON, no output processing,
    // and ICRNL | IXON on input.
    KTEST_EXPECT_EQ(t, line.tty->termios.c_lflag, (u32)(ISIG | ICANON));
    KTEST_EXPECT_EQ(t, line.tty->termios.c_oflag, 0u);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_iflag, (u32)(ICRNL | IXON));
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VERASE], 0x08);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_cc[VMIN], 7);
    KTEST_ASSERT_EQ(t, tty_mode_ioctl(line.tty, &f, TIOCGETP, (unsigned long)&sg), 0);
    KTEST_EXPECT_EQ(t, sg.sg_flags, 0);

    // Soft carrier.
    int on = 1;
    KTEST_EXPECT_EQ(t, tty_mode_ioctl(line.tty, &f, TIOCSSOFTCAR, (unsigned long)&on), 0);
    // on is reset to 0 so the 1 read back can only come from TIOCGSOFTCAR.
    on = 0;
    KTEST_EXPECT_EQ(t, tty_mode_ioctl(line.tty, &f, TIOCGSOFTCAR, (unsigned long)&on), 0);
    KTEST_EXPECT_EQ(t, on, 1);

    // Bad user memory and unknown requests.
    KTEST_EXPECT_EQ(t, tty_mode_ioctl(line.tty, &f, TCSETS2, 0x7ffff000ul + 0x80000000ul), -EFAULT);
    // An unrecognised request returns the value the test expects, not 0 and not a fault.
    KTEST_EXPECT_EQ(t, tty_mode_ioctl(line.tty, &f, 0x5499, 0), -515);
}

void flush_and_flow_arguments_are_checked(struct ktest *t)
{
    struct file f = {};
    // Out-of-range arguments to TCFLSH and TCXONC are refused with -EINVAL before anything reaches
    // the driver.
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCFLSH, 3), -EINVAL);
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCXONC, 4), -EINVAL);
    // The fixture counts output flushes, so the count before the request shows exactly one flush
    // was made.
    int flushes = line.flushes;
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCFLSH, TCOFLUSH), 0);
    KTEST_EXPECT_EQ(t, line.flushes, flushes + 1);
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCXONC, TCOOFF), 0);
    // TCOOFF marks both stopped and flow_stopped; TCOON clears stopped again.
    KTEST_EXPECT_TRUE(t, line.tty->stopped && line.tty->flow_stopped);
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCXONC, TCOON), 0);
    KTEST_EXPECT_FALSE(t, line.tty->stopped);
    // TCIOFF sends the STOP character through the driver.
    KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(line.tty, &f, TCXONC, TCIOFF), 0);
    // The STOP character is the only byte written, so out_len must be exactly 1.
    KTEST_ASSERT_EQ(t, line.out_len, 1);
    KTEST_EXPECT_EQ(t, line.out[0], 0x13);
}

void a_driver_without_write_room_has_2048(struct ktest *t)
{
    // A copy of the operations with write_room removed stands in for a driver that has none; the
    // original table is saved to be put back.
    struct tty_operations ops = *line.tty->ops;
    ops.write_room = nullptr;
    const struct tty_operations *saved = line.tty->ops;
    line.tty->ops = &ops;
    KTEST_EXPECT_EQ(t, tty_write_room(line.tty), 2048);
    KTEST_EXPECT_EQ(t, tty_chars_in_buffer(line.tty), 0);
    // The saved table must be restored before the case ends, because the local copy goes out of
    // scope and teardown uses line.tty->ops.
    line.tty->ops = saved;
}

// ---- flip buffers ---------------------------------------------------------------

void flip_chunks_grow_by_the_granule(struct ktest *t)
{
    // static keeps 5000 bytes off the stack.
    static u8 in[5000];
    memset(in, 'q', sizeof(in));
    struct tty_port port;
    tty_port_init(&port);
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&port, in, 5000), 5000);
    struct tty_buffer *first = port.buf.sentinel.next;
    KTEST_ASSERT_NOT_NULL(t, first);
    // Worked numbers: a flag-less chunk holds twice its size in characters, so the first chunk of
    // 1792 takes 3584, the second of 1536 takes the remaining 5000 - 3584 = 1416, and mem_used
    // counts sizes only, 1792 + 1536 = 3328.
    KTEST_EXPECT_EQ(t, first->size, 1792);
    KTEST_EXPECT_EQ(t, first->used, 3584);
    KTEST_EXPECT_TRUE(t, first->flags & TTYB_NORMAL);
    struct tty_buffer *second = first->next;
    KTEST_ASSERT_NOT_NULL(t, second);
    KTEST_EXPECT_EQ(t, second->size, 1536);
    KTEST_EXPECT_EQ(t, second->used, 1416);
    KTEST_EXPECT_EQ(t, atomic_read(&port.buf.mem_used), 3328);

    // A flagged character cannot go into a flag-less chunk.
    KTEST_EXPECT_EQ(t, tty_insert_flip_char(&port, 'p', TTY_PARITY), 1);
    struct tty_buffer *third = second->next;
    KTEST_ASSERT_NOT_NULL(t, third);
    KTEST_EXPECT_FALSE(t, third->flags & TTYB_NORMAL);
    // The flagged character is first in a new chunk that has flag bytes, and its flag is kept
    // there.
    KTEST_EXPECT_EQ(t, *flag_buf_ptr(third, 0), TTY_PARITY);
    tty_port_destroy(&port);
}

void flip_memory_limit_refuses_new_chunks(struct ktest *t)
{
    static u8 in[2048];
    memset(in, 'r', sizeof(in));
    struct tty_port port;
    tty_port_init(&port);
    // 255 is below the accepted minimum and is refused; the limit stays at its initial 65536,
    // while 256 is taken.
    KTEST_EXPECT_EQ(t, tty_buffer_set_limit(&port, 255), -EINVAL);
    KTEST_EXPECT_EQ(t, port.buf.mem_limit, 65536);
    KTEST_EXPECT_EQ(t, tty_buffer_set_limit(&port, 256), 0);
    // One 256-chunk takes 512 normal characters; then the limit is reached.
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&port, in, 200), 200);
    // Once a chunk of 256 is allocated the memory used reaches the 256 limit, so no space is
    // reported even though the chunk still has room.
    KTEST_EXPECT_EQ(t, tty_buffer_space_avail(&port), 0);
    // At the limit, not above it: one more chunk of 1792 is granted.
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&port, in, 2048), 2048);
    // mem_used is now 256 + 1792 = 2048, and the whole 2048 bytes went into the new chunk.
    KTEST_EXPECT_EQ(t, atomic_read(&port.buf.mem_used), 2048);
    // Above the limit only the tail chunk's room is used.
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&port, in, 2048), 1536);
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&port, in, 1), 0);
    KTEST_EXPECT_EQ(t, tty_buffer_space_avail(&port), 0);
    tty_port_destroy(&port);
}

// A receive function that accepts nothing: returning 0 leaves every byte in the flip buffers.
int refuse_all(struct tty_struct *tty, const u8 *cp, const char *fp, int count) { return 0; }

void a_discipline_that_takes_nothing_keeps_the_data_queued(struct ktest *t)
{
    static char out[64];
    // The flags passed switch off canonical input, echo and signals, so a read returns bytes
    // without waiting for a newline.
    loop_set_flags(&line, 0, ICRNL | IXON, 0, 0, 0, ICANON | ECHO | ISIG | IEXTEN);
    struct tty_ldisc_ops *real = line.tty->ldisc->ops;
    struct tty_ldisc_ops stalled = *real;
    stalled.receive_buf2 = refuse_all;
    // The stalled operations table replaces the real one only until the first read; real must be
    // put back before the case ends.
    line.tty->ldisc->ops = &stalled;
    tty_insert_flip_string(&line.port, (const u8 *)"hello", 5);
    tty_flip_buffer_push(&line.port);
    tty_buffer_flush_work(&line.port);
    // Nothing reached the discipline, so there is nothing to read.
    KTEST_EXPECT_EQ(t, loop_read(&line, out, sizeof(out)), -EAGAIN);
    line.tty->ldisc->ops = real;
    tty_insert_flip_string(&line.port, (const u8 *)" world", 6);
    tty_flip_buffer_push(&line.port);
    tty_buffer_flush_work(&line.port);
    // Once the real receive is back, the queued "hello" is delivered ahead of " world": all 11
    // bytes come in order.
    KTEST_EXPECT_EQ(t, loop_read(&line, out, sizeof(out)), 11);
    KTEST_EXPECT_MEMEQ(t, out, "hello world", 11);
}

// ---- disciplines ---------------------------------------------------------------

int failing_open(struct tty_struct *tty) { return -ENOSPC; }

// A discipline whose open always fails with -ENOSPC, used to test that a failed switch restores
// the previous discipline.
struct tty_ldisc_ops failing_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "failing",
    .open = failing_open,
};

void switching_disciplines(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, tty_set_ldisc(line.tty, N_TTY), 0);
    // 30 is refused as out of range and 5 as not registered, both with -EINVAL.
    KTEST_EXPECT_EQ(t, tty_set_ldisc(line.tty, 30), -EINVAL);
    KTEST_EXPECT_EQ(t, tty_set_ldisc(line.tty, 5), -EINVAL);

    KTEST_ASSERT_EQ(t, tty_register_ldisc(6, &failing_ops), 0);
    // The failed open's error comes back to the caller, and the line is left on N_TTY with c_line
    // and the open bit restored.
    KTEST_EXPECT_EQ(t, tty_set_ldisc(line.tty, 6), -ENOSPC);
    KTEST_EXPECT_EQ(t, line.tty->ldisc->ops, &n_tty_ops);
    KTEST_EXPECT_EQ(t, line.tty->termios.c_line, N_TTY);
    KTEST_EXPECT_TRUE(t, test_bit(TTY_LDISC_OPEN, &line.tty->flags));
    // The restored N_TTY works.
    loop_receive_str(&line, "ok\n");
    char buf[4];
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 3);
    // The failed switch must leave no reference on the discipline, or the unregister below would
    // not succeed.
    KTEST_EXPECT_EQ(t, failing_ops.refcount, 0);
    KTEST_EXPECT_EQ(t, tty_unregister_ldisc(6), 0);
    // Registration checks the number as well: 30 is refused.
    KTEST_EXPECT_EQ(t, tty_register_ldisc(30, &failing_ops), -EINVAL);
}

void a_busy_discipline_cannot_be_unregistered(struct ktest *t)
{
    // N_TTY is attached to the loop line: one live instance.
    KTEST_EXPECT_EQ(t, tty_unregister_ldisc(N_TTY), -EBUSY);
    char buf[64];
    // The listing is one row per registered discipline; here it must be exactly this 14-byte row
    // for N_TTY.
    int n = tty_ldiscs_show(buf, sizeof(buf));
    KTEST_EXPECT_EQ(t, n, 14);
    KTEST_EXPECT_MEMEQ(t, buf, "n_tty       0\n", 14);
}

void semaphore_counts(struct ktest *t)
{
    struct ld_semaphore sem;
    // A fresh semaphore starts with count 0; each reader adds one.
    __init_ldsem(&sem, "test", nullptr);
    KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
    KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), 2);
    // A writer cannot take it while readers hold it.
    KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
    // The address of jiffies tests whether the symbol is present; without it the readers are
    // released before skipping, so the semaphore is left balanced.
    if (!&jiffies) {
        ldsem_up_read(&sem);
        ldsem_up_read(&sem);
        ktest_skip(t, "time-outs need the tick, which is not in this image yet");
        return;
    }
    // A writer that cannot get it within its time gives up and leaves the count.
    KTEST_EXPECT_EQ(t, ldsem_down_write(&sem, 20), 0);
    // The timed-out writer leaves the count at the two readers' 2.
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), 2);
    ldsem_up_read(&sem);
    ldsem_up_read(&sem);
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), 0);
    KTEST_EXPECT_EQ(t, ldsem_down_write(&sem, 20), 1);
    // While a writer holds it the count is LDSEM_WRITE_BIAS, and readers, tried or timed, fail
    // without changing it.
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), LDSEM_WRITE_BIAS);
    KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
    KTEST_EXPECT_EQ(t, ldsem_down_read(&sem, 20), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), LDSEM_WRITE_BIAS);
    ldsem_up_write(&sem);
    KTEST_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

void a_held_reference_makes_a_switch_time_out(struct ktest *t)
{
    if (!&jiffies) {
        ktest_skip(t, "time-outs need the tick, which is not in this image yet");
        return;
    }
    // Holding a discipline reference is what blocks the lock below.
    struct tty_ldisc *ld = tty_ldisc_ref(line.tty);
    KTEST_ASSERT_NOT_NULL(t, ld);
    tty_lock(line.tty);
    // With the reference held, taking the discipline lock times out after 30 and returns -EBUSY,
    // and the halt mark is not left behind.
    KTEST_EXPECT_EQ(t, tty_ldisc_lock(line.tty, 30), -EBUSY);
    tty_unlock(line.tty);
    KTEST_EXPECT_FALSE(t, test_bit(TTY_LDISC_HALTED, &line.tty->flags));
    tty_ldisc_deref(ld);
    tty_lock(line.tty);
    // Once the reference is dropped the same lock succeeds; it must be unlocked before the tty
    // lock.
    KTEST_EXPECT_EQ(t, tty_ldisc_lock(line.tty, 30), 0);
    tty_ldisc_unlock(line.tty);
    tty_unlock(line.tty);
}

void register_device_checks_the_index(struct ktest *t)
{
    // Index 1 is refused by the fixture driver with -EINVAL.
    struct device *d = tty_register_device(line.driver, 1, nullptr);
    KTEST_EXPECT_EQ(t, PTR_ERR(d), (long)-EINVAL);
    // A driver of 0 lines cannot be allocated, and 2 lines with an unnumbered node is refused with
    // -EINVAL.
    KTEST_EXPECT_TRUE(t, IS_ERR(__tty_alloc_driver(0, nullptr, 0)));
    KTEST_EXPECT_EQ(t, PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRIVER_UNNUMBERED_NODE)), (long)-EINVAL);
}

void port_open_without_blocking_marks_it_active(struct ktest *t)
{
    struct file f = {};
    f.f_flags = 0x0080;
    KTEST_EXPECT_EQ(t, tty_port_open(&line.port, line.tty, &f), 0);
    KTEST_EXPECT_TRUE(t, tty_port_initialized(&line.port));
    KTEST_EXPECT_TRUE(t, tty_port_active(&line.port));
    KTEST_EXPECT_EQ(t, tty_port_open(&line.port, line.tty, &f), 0);
    // Each open counts on the port, so two opens give 2.
    KTEST_EXPECT_EQ(t, line.port.count, 2);
    // The first of two closes only counts down.
    line.tty->count = 2;
    // With the closing wait set to none the close does not wait for output to drain.
    line.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    // With the tty count at 2 this close is not the last and returns 0.
    KTEST_EXPECT_EQ(t, tty_port_close_start(&line.port, line.tty, &f), 0);
    line.tty->count = 1;
    // The last close shuts the port down: neither initialized nor active, count 0.
    tty_port_close(&line.port, line.tty, &f);
    KTEST_EXPECT_FALSE(t, tty_port_initialized(&line.port));
    KTEST_EXPECT_FALSE(t, tty_port_active(&line.port));
    KTEST_EXPECT_EQ(t, line.port.count, 0);
}

void saved_termios_survive_a_reopen(struct ktest *t)
{
    // Without RESET_TERMIOS the settings of the last close come back.
    line.driver->flags &= ~TTY_DRIVER_RESET_TERMIOS;
    struct termios tio = line.tty->termios;
    tio.c_lflag &= ~ECHO;
    tio.c_line = 3;
    tty_set_termios(line.tty, &tio);
    // The discipline is released before the tty itself; release_tty must run under tty_mutex.
    tty_ldisc_release(line.tty);
    mutex_lock(&tty_mutex);
    release_tty(line.tty, 0);
    mutex_unlock(&tty_mutex);
    // The final free runs on the system work queue, so it must finish before the same index is set
    // up again.
    flush_scheduled_work();
    mutex_lock(&tty_mutex);
    // line.tty is replaced so that teardown releases the new tty; tty_init_dev returns it locked,
    // hence the unlock.
    line.tty = tty_init_dev(line.driver, 0);
    mutex_unlock(&tty_mutex);
    KTEST_ASSERT_FALSE(t, IS_ERR(line.tty));
    tty_unlock(line.tty);
    KTEST_EXPECT_FALSE(t, line.tty->termios.c_lflag & ECHO);
    // The cleared ECHO comes back, but the discipline number does not: the new tty starts on
    // N_TTY.
    KTEST_EXPECT_EQ(t, line.tty->termios.c_line, N_TTY);
}

// Whether SIGWINCH waits for the caller's group; clears it.
bool take_sigwinch(void)
{
    // Both the group's shared queue and the task's own queue are cleared under the signal lock, so
    // the next check starts from nothing pending.
    spin_lock_irq(&current->sighand->siglock);
    bool pending = sigismember(&current->signal->shared_pending.signal, SIGWINCH);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGWINCH);
    flush_sigqueue_mask(&mask, &current->signal->shared_pending);
    flush_sigqueue_mask(&mask, &current->pending);
    spin_unlock_irq(&current->sighand->siglock);
    return pending;
}

void resize_signals_the_foreground_group_on_a_change(struct ktest *t)
{
    struct pid *pgrp = task_pgrp(current);
    // Without a process group there is no foreground group for the signal to reach.
    if (!pgrp) {
        ktest_skip(t, "the suites' task has no process group");
        return;
    }
    // Blocked, the signal stays pending where the test can see it.
    sigset_t saved = current->blocked;
    sigset_t blocked = saved;
    sigaddset(&blocked, SIGWINCH);
    // Blocking SIGWINCH keeps it in the pending set, and take_sigwinch first clears any stale one.
    current->blocked = blocked;
    take_sigwinch();
    // get_pid takes the reference that put_pid drops at the end; the mask is restored last.
    line.tty->pgrp = get_pid(pgrp);

    struct winsize ws = {24, 80, 0, 0};
    KTEST_EXPECT_EQ(t, tty_do_resize(line.tty, &ws), 0);
    KTEST_EXPECT_EQ(t, line.tty->winsize.ws_row, 24);
    KTEST_EXPECT_EQ(t, line.tty->winsize.ws_col, 80);
    KTEST_EXPECT_TRUE(t, take_sigwinch());
    // The same size again sends nothing; a pixel change counts.
    KTEST_EXPECT_EQ(t, tty_do_resize(line.tty, &ws), 0);
    // An identical size sends no signal, but changing only ws_xpixel counts as a change.
    KTEST_EXPECT_FALSE(t, take_sigwinch());
    ws.ws_xpixel = 640;
    KTEST_EXPECT_EQ(t, tty_do_resize(line.tty, &ws), 0);
    KTEST_EXPECT_TRUE(t, take_sigwinch());

    put_pid(line.tty->pgrp);
    line.tty->pgrp = nullptr;
    current->blocked = saved;
}

// The empty entry ends the list: run_suite_alone stops at the first case with no run function.
const struct ktest_case tty_core_cases[] = {
    KTEST_CASE(resize_signals_the_foreground_group_on_a_change),
    KTEST_CASE(speeds_encode_into_the_control_flags),
    KTEST_CASE(speed_codes_decode_through_the_table),
    KTEST_CASE(locked_bits_survive_a_set),
    KTEST_CASE(mode_requests_in_their_user_formats),
    KTEST_CASE(flush_and_flow_arguments_are_checked),
    KTEST_CASE(a_driver_without_write_room_has_2048),
    KTEST_CASE(flip_chunks_grow_by_the_granule),
    KTEST_CASE(flip_memory_limit_refuses_new_chunks),
    KTEST_CASE(a_discipline_that_takes_nothing_keeps_the_data_queued),
    KTEST_CASE(switching_disciplines),
    KTEST_CASE(a_busy_discipline_cannot_be_unregistered),
    KTEST_CASE(semaphore_counts),
    KTEST_CASE(a_held_reference_makes_a_switch_time_out),
    KTEST_CASE(register_device_checks_the_index),
    KTEST_CASE(port_open_without_blocking_marks_it_active),
    KTEST_CASE(saved_termios_survive_a_reopen),
    {},
};

} // namespace

// Binds the cases to tty_init_case and tty_exit_case, which bracket each case with a fresh loop
// line.
KTEST_SUITE_FULL(tty_core, tty_core_cases, tty_init_case, tty_exit_case);
