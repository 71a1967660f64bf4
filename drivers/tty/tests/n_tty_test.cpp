// N_TTY on a loopback line: canonical editing and its echo, reads in both
// modes, the input ring's bound, error flags, output processing and input
// flow control towards the driver.
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/tty.h>

#include "tty_fixture.h"

using namespace tty_test;

namespace {

// One loopback line is shared by every case; the suite's init and exit hooks rebuild it around
// each case.
loop_line line;

int tty_init_case(struct ktest *t)
{
    return loop_setup(&line);
}

void tty_exit_case(struct ktest *t)
{
    loop_teardown(&line);
}

// Reads everything queued, as a non-blocking reader that loops would.
int drain(char *buf, int size)
{
    int total = 0;
    for (;;) {
        ssize_t n = loop_read(&line, buf + total, (size_t)(size - total));
        if (n <= 0)
            break;
        total += (int)n;
    }
    return total;
}

// lset and lclr are local-mode bits set and cleared on a fresh line. read_len is the exact byte
// count compared against the concatenated reads.
struct edit_case {
    const char *name;
    u32 lset, lclr;
    const char *input;
    const char *read;    // everything the reads return, concatenated
    int read_len;
    const char *echo;    // what the driver was sent
};

// Worked rows: word erase removes the two trailing spaces and "bar", five erases of "\b \b", which
// leaves "foo ". Erasing a tab that began at column 1 backs up the seven columns it spanned.
// VLNEXT echoes "^\b" and then the literal ^C. With ECHOPRT, the erased text is echoed between '\'
// and '/', and the '/' only appears once an ordinary character is typed again.
const edit_case edit_cases[] = {
    {"erase", 0, 0, "ab\x7f" "c\n", "ac\n", 3, "ab\b \bc\r\n"},
    {"erase without ECHOE", 0, ECHOE, "ab\x7f\n", "a\n", 2, "ab^?\r\n"},
    {"kill", 0, 0, "abc\x15xy\n", "xy\n", 3, "abc\b \b\b \b\b \bxy\r\n"},
    {"kill without ECHOKE", 0, ECHOKE, "abc\x15xy\n", "xy\n", 3, "abc^U\r\nxy\r\n"},
    {"word erase", 0, 0, "foo bar  \x17\n", "foo \n", 5, "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n"},
    {"VEOF after text", 0, 0, "ab\x04", "ab", 2, "ab"},
    {"VLNEXT makes VINTR data", 0, 0, "\x16\x03\n", "\x03\n", 2, "^\b^C\r\n"},
    {"ECHOCTL", 0, 0, "\x01\n", "\x01\n", 2, "^A\r\n"},
    {"control echoed raw", 0, ECHOCTL, "\x01\n", "\x01\n", 2, "\x01\r\n"},
    {"erase of a control char", 0, 0, "\x01\x7f\n", "\n", 1, "^A\b \b\b \b\r\n"},
    {"ECHOPRT", ECHOPRT, 0, "abc\x7f\x7f\n", "a\n", 2, "abc\\cb\r\n"},
    {"ECHOPRT closes at line start", ECHOPRT, 0, "a\x7f" "b\n", "b\n", 2, "a\\a/b\r\n"},
    {"erase of a tab", 0, 0, "a\t\x7f\n", "a\n", 2, "a\t\b\b\b\b\b\b\b\r\n"},
    {"reprint", 0, 0, "ab\x12\n", "ab\n", 3, "ab^R\r\nab\r\n"},
    {"no echo", 0, ECHO, "ab\x7f" "c\n", "ac\n", 3, ""},
};

void canonical_edits_give_the_line_and_echo(struct ktest *t)
{
    for (const edit_case &c : edit_cases) {
        loop_teardown(&line);
        KTEST_ASSERT_EQ(t, loop_setup(&line), 0);
        // The arguments are iflag set/clear, oflag set/clear and lflag set/clear, in that order.
        loop_set_flags(&line, 0, 0, 0, 0, c.lset, c.lclr);
        loop_receive_str(&line, c.input);
        char buf[64];
        int got = drain(buf, sizeof(buf));
        // The row's name is logged only on a mismatch, so a failing expectation can be traced to
        // its row while passing rows stay silent.
        if (got != c.read_len || memcmp(buf, c.read, (size_t)got) != 0) {
            ktest_log_str(t, c.name);
            KTEST_EXPECT_EQ(t, got, c.read_len);
            KTEST_EXPECT_MEMEQ(t, buf, c.read, (unsigned)c.read_len);
        }
        int elen = (int)strlen(c.echo);
        if (line.out_len != elen || memcmp(line.out, c.echo, (size_t)elen) != 0) {
            ktest_log_str(t, c.name);
            KTEST_EXPECT_EQ(t, line.out_len, elen);
            KTEST_EXPECT_MEMEQ(t, line.out, c.echo, (unsigned)elen);
        }
    }
}

// VEOF on an empty line is an end-of-file read of 0 and consumes the ^D. The next line is then
// read whole, and a third read finds the queue empty and returns -EAGAIN.
void veof_on_an_empty_line_reads_zero(struct ktest *t)
{
    loop_receive_str(&line, "\x04" "x\n");
    char buf[8];
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 0);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 2);
    KTEST_EXPECT_MEMEQ(t, buf, "x\n", 2);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), -EAGAIN);
}

// A line longer than the buffer is handed out in pieces. The terminating newline counts as data
// and comes back as its own one-byte read.
void canonical_read_splits_a_line_and_counts_its_end(struct ktest *t)
{
    loop_receive_str(&line, "abcd\n");
    char buf[2];
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, 2), 2);
    KTEST_EXPECT_MEMEQ(t, buf, "ab", 2);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, 2), 2);
    KTEST_EXPECT_MEMEQ(t, buf, "cd", 2);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, 2), 1);
    KTEST_EXPECT_EQ(t, buf[0], '\n');
}

// In canonical mode, bytes without a line end stay unreadable. Clearing ICANON makes the three
// queued bytes readable at once.
void an_incomplete_line_is_not_readable(struct ktest *t)
{
    loop_receive_str(&line, "abc");
    char buf[8];
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), -EAGAIN);
    // Leaving canonical mode publishes what is queued.
    loop_set_flags(&line, 0, 0, 0, 0, 0, ICANON);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 3);
}

// Raw mode, with no input mapping, echo or signals, stores bytes untouched. Of 5000 bytes only
// 4095 are accepted; once the reader empties the ring, the remaining 905 are accepted.
void the_input_ring_holds_4095_bytes(struct ktest *t)
{
    static u8 in[5000];
    static char out[5000];
    for (int i = 0; i < 5000; i++)
        in[i] = (u8)('a' + i % 26);
    loop_set_flags(&line, 0, ICRNL | IXON, 0, 0, 0, ICANON | ECHO | ISIG | IEXTEN);
    KTEST_EXPECT_EQ(t, loop_receive(&line, in, 5000), 4095);
    KTEST_EXPECT_EQ(t, drain(out, sizeof(out)), 4095);
    KTEST_EXPECT_MEMEQ(t, out, in, 4095);
    // The reader made room: the rest goes in now.
    KTEST_EXPECT_EQ(t, loop_receive(&line, in + 4095, 905), 905);
    KTEST_EXPECT_EQ(t, drain(out, sizeof(out)), 905);
    KTEST_EXPECT_MEMEQ(t, out, in + 4095, 905);
}

// In canonical mode without a complete line, every byte is reported as taken even past capacity.
// The two erases and the newline still apply, and the read returns 4094 bytes: all 'x' except the
// trailing newline.
void a_full_canonical_line_still_takes_erase(struct ktest *t)
{
    static u8 in[4200];
    static char out[4200];
    memset(in, 'x', sizeof(in));
    loop_set_flags(&line, 0, 0, 0, 0, 0, ECHO);
    // Without a complete line every byte is taken, overwriting the last.
    KTEST_EXPECT_EQ(t, loop_receive(&line, in, 4200), 4200);
    KTEST_EXPECT_EQ(t, loop_receive_str(&line, "\x7f\x7f\n"), 3);
    int got = drain(out, sizeof(out));
    KTEST_ASSERT_EQ(t, got, 4094);
    KTEST_EXPECT_EQ(t, out[got - 1], '\n');
    for (int i = 0; i < got - 1; i++)
        KTEST_ASSERT_EQ(t, out[i], 'x');
}

// Sends one byte with one receive flag, under iflag bits set and cleared, and lists the bytes that
// should then be readable.
struct flag_case {
    const char *name;
    u32 iset, iclr;
    u8 ch;
    char flag;
    const char *queued;
    int queued_len;
};

// PARMRK prefixes an erroneous byte with 0xff 0x00 and doubles a real 0xff. A break under PARMRK,
// without IGNBRK or BRKINT, becomes 0xff 0x00 0x00. Without PARMRK, an error byte becomes NUL,
// IGNPAR or IGNBRK drop it, and an overrun flag queues nothing in every setting.
const flag_case flag_cases[] = {
    {"parity marked", PARMRK | INPCK, 0, 'A', TTY_PARITY, "\xff\x00" "A", 3},
    {"parity ignored", INPCK | IGNPAR, 0, 'A', TTY_PARITY, "", 0},
    {"parity as NUL", INPCK, PARMRK, 'A', TTY_PARITY, "\x00", 1},
    {"parity unchecked", 0, INPCK, 'A', TTY_PARITY, "A", 1},
    {"frame marked", PARMRK | INPCK, 0, 'B', TTY_FRAME, "\xff\x00" "B", 3},
    {"0xff doubled", PARMRK, 0, 0xff, TTY_NORMAL, "\xff\xff", 2},
    {"break ignored", IGNBRK, 0, 0, TTY_BREAK, "", 0},
    {"break marked", PARMRK, IGNBRK | BRKINT, 0, TTY_BREAK, "\xff\x00\x00", 3},
    {"break as NUL", 0, IGNBRK | BRKINT | PARMRK, 0, TTY_BREAK, "\x00", 1},
    {"overrun queues nothing", 0, 0, 'C', TTY_OVERRUN, "", 0},
};

void error_flags_follow_ignbrk_ignpar_parmrk(struct ktest *t)
{
    for (const flag_case &c : flag_cases) {
        loop_teardown(&line);
        KTEST_ASSERT_EQ(t, loop_setup(&line), 0);
        // Clearing ICANON and ECHO makes the single byte readable at once and keeps echo out of
        // the picture.
        loop_set_flags(&line, c.iset, c.iclr, 0, 0, 0, ICANON | ECHO);
        loop_receive(&line, &c.ch, 1, &c.flag);
        char buf[8];
        int got = drain(buf, sizeof(buf));
        if (got != c.queued_len || memcmp(buf, c.queued, (size_t)got) != 0) {
            ktest_log_str(t, c.name);
            KTEST_EXPECT_EQ(t, got, c.queued_len);
            KTEST_EXPECT_MEMEQ(t, buf, c.queued, (unsigned)c.queued_len);
        }
    }
}

struct opost_case {
    const char *name;
    u32 oset, oclr;
    const char *in;
    const char *out;
};

// Tabs expand to the next multiple of eight, so "a\t" becomes 'a' and seven spaces. ONOCR drops a
// carriage return only at column 0, which is why the leading one goes and the trailing one stays.
// A newline under ONLCR resets the column, so the following tab expands to eight spaces.
const opost_case opost_cases[] = {
    {"tab expansion", XTABS, 0, "a\tb", "a       b"},
    {"tab kept", 0, TABDLY, "a\tb", "a\tb"},
    {"ONLCR", 0, 0, "x\ny", "x\r\ny"},
    {"no ONLCR", 0, ONLCR, "x\ny", "x\ny"},
    {"OCRNL", OCRNL, 0, "a\rb", "a\nb"},
    {"ONOCR at column 0", ONOCR, 0, "\rab\r", "ab\r"},
    {"OLCUC", OLCUC, 0, "ab1", "AB1"},
    {"no OPOST", XTABS | OLCUC, OPOST, "a\tb\n", "a\tb\n"},
    {"columns restart after newline", XTABS, 0, "abc\n\tx", "abc\r\n        x"},
};

void output_processing_table(struct ktest *t)
{
    for (const opost_case &c : opost_cases) {
        loop_teardown(&line);
        KTEST_ASSERT_EQ(t, loop_setup(&line), 0);
        loop_set_flags(&line, 0, 0, c.oset, c.oclr, 0, 0);
        size_t n = strlen(c.in);
        ssize_t w = loop_write_str(&line, c.in, n);
        int olen = (int)strlen(c.out);
        // Besides the output bytes, the write has to report that every input byte was consumed.
        if (w != (ssize_t)n || line.out_len != olen || memcmp(line.out, c.out, (size_t)olen) != 0) {
            ktest_log_str(t, c.name);
            KTEST_EXPECT_EQ(t, w, (ssize_t)n);
            KTEST_EXPECT_EQ(t, line.out_len, olen);
            KTEST_EXPECT_MEMEQ(t, line.out, c.out, (unsigned)olen);
        }
    }
}

// line.room limits what the driver accepts. With room 1, "\n" needs two bytes as "\r\n", so
// nothing is sent and the write returns -EAGAIN. With room 3, 'a' and "\r\n" fill it, 'b' is left,
// and the write reports 2 input bytes.
void onlcr_is_never_split(struct ktest *t)
{
    line.room = 1;
    KTEST_EXPECT_EQ(t, loop_write_str(&line, "\n", 1), -EAGAIN);
    KTEST_EXPECT_EQ(t, line.out_len, 0);
    line.room = 3;
    KTEST_EXPECT_EQ(t, loop_write_str(&line, "a\nb", 3), 2);
    KTEST_EXPECT_EQ(t, line.out_len, 3);
    KTEST_EXPECT_MEMEQ(t, line.out, "a\r\n", 3);
}

void noncanonical_vmin_vtime(struct ktest *t)
{
    char buf[8];
    struct termios tio = line.tty->termios;
    tio.c_lflag &= ~(ICANON | ECHO);

    // VMIN 0, VTIME 0: what is there, at once.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tty_set_termios(line.tty, &tio);
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf), false), 0);
    loop_receive_str(&line, "ab");
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf), false), 2);

    // The timed part is skipped when jiffies has no address in this image.
    if (!&jiffies) {
        ktest_skip(t, "timed reads need the tick, which is not in this image yet");
        return;
    }
    // VMIN 0, VTIME 5: at most 500 ms for the first byte.
    tio.c_cc[VTIME] = 5;
    tty_set_termios(line.tty, &tio);
    unsigned long start = jiffies;
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf), false), 0);
    long waited = (long)(jiffies - start);
    KTEST_EXPECT_GE(t, waited, 490L);
    KTEST_EXPECT_LT(t, waited, 700L);

    // VMIN 3, VTIME 2: two bytes, then 200 ms of silence ends the read.
    tio.c_cc[VMIN] = 3;
    tio.c_cc[VTIME] = 2;
    tty_set_termios(line.tty, &tio);
    loop_receive_str(&line, "xy");
    start = jiffies;
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf), false), 2);
    waited = (long)(jiffies - start);
    KTEST_EXPECT_GE(t, waited, 190L);
    KTEST_EXPECT_LT(t, waited, 400L);
    // Three bytes satisfy VMIN at once.
    loop_receive_str(&line, "123");
    start = jiffies;
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf), false), 3);
    KTEST_EXPECT_LT(t, (long)(jiffies - start), 50L);
}

// With ISIG, ^C flushes the queued "abc", so the next line reads only "d\n". Under NOFLSH the
// earlier input survives and the ^C itself is not queued, so the read is "efgh\n".
void isig_flushes_input_echo_and_driver_output(struct ktest *t)
{
    loop_receive_str(&line, "abc");
    int flushes = line.flushes;
    loop_receive_str(&line, "\x03");
    KTEST_EXPECT_EQ(t, line.flushes, flushes + 1);
    loop_receive_str(&line, "d\n");
    char buf[8];
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 2);
    KTEST_EXPECT_MEMEQ(t, buf, "d\n", 2);
    // With NOFLSH the queued input stays.
    loop_set_flags(&line, 0, 0, 0, 0, NOFLSH, 0);
    loop_receive_str(&line, "ef\x03gh\n");
    KTEST_EXPECT_EQ(t, loop_read(&line, buf, sizeof(buf)), 5);
    KTEST_EXPECT_MEMEQ(t, buf, "efgh\n", 5);
}

// The throttle threshold lies between 3900 and 4000 queued bytes. Reading 3900 back drops below
// the unthrottle level, so exactly one unthrottle follows.
void a_full_ring_throttles_and_reading_unthrottles(struct ktest *t)
{
    static u8 in[4096];
    static char out[4096];
    memset(in, 'z', sizeof(in));
    loop_set_flags(&line, 0, ICRNL | IXON, 0, 0, 0, ICANON | ECHO | ISIG | IEXTEN);
    int unthrottles = line.unthrottles;
    loop_receive(&line, in, 3900);
    KTEST_EXPECT_EQ(t, line.throttles, 0);
    loop_receive(&line, in, 100);
    KTEST_EXPECT_EQ(t, line.throttles, 1);
    KTEST_EXPECT_TRUE(t, test_bit(TTY_THROTTLED, &line.tty->flags));
    KTEST_EXPECT_EQ(t, loop_read(&line, out, 3900), 3900);
    KTEST_EXPECT_EQ(t, line.unthrottles, unthrottles + 1);
    KTEST_EXPECT_FALSE(t, test_bit(TTY_THROTTLED, &line.tty->flags));
}

void input_through_the_flip_buffers_arrives_in_order(struct ktest *t)
{
    static u8 in[3000];
    static char out[3000];
    for (int i = 0; i < 3000; i++)
        in[i] = (u8)('0' + i % 10);
    loop_set_flags(&line, 0, ICRNL | IXON, 0, 0, 0, ICANON | ECHO | ISIG | IEXTEN);
    KTEST_EXPECT_EQ(t, tty_insert_flip_string(&line.port, in, 3000), 3000);
    tty_flip_buffer_push(&line.port);
    // Runs the buffer's receive work directly, so the bytes reach the discipline before the drain
    // instead of at some later time.
    tty_buffer_flush_work(&line.port);
    KTEST_EXPECT_EQ(t, drain(out, sizeof(out)), 3000);
    KTEST_EXPECT_MEMEQ(t, out, in, 3000);
}

// The first hang-up detaches the discipline and counts once, and a repeated hang-up adds nothing.
// Reinitialising under the tty lock, with the line's c_line, makes a discipline reference
// obtainable again.
void hangup_detaches_the_discipline(struct ktest *t)
{
    tty_vhangup(line.tty);
    KTEST_EXPECT_TRUE(t, test_bit(TTY_HUPPED, &line.tty->flags));
    KTEST_EXPECT_EQ(t, line.hangups, 1);
    KTEST_EXPECT_NULL(t, tty_ldisc_ref(line.tty));
    // A second hang-up is a no-op.
    tty_vhangup(line.tty);
    KTEST_EXPECT_EQ(t, line.hangups, 1);
    // The next open attaches the line's discipline again.
    tty_lock(line.tty);
    KTEST_EXPECT_EQ(t, tty_ldisc_reinit(line.tty, line.tty->termios.c_line), 0);
    tty_unlock(line.tty);
    struct tty_ldisc *ld = tty_ldisc_ref(line.tty);
    KTEST_EXPECT_NOT_NULL(t, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

// The empty entry ends the case list.
const struct ktest_case n_tty_cases[] = {
    KTEST_CASE(canonical_edits_give_the_line_and_echo),
    KTEST_CASE(veof_on_an_empty_line_reads_zero),
    KTEST_CASE(canonical_read_splits_a_line_and_counts_its_end),
    KTEST_CASE(an_incomplete_line_is_not_readable),
    KTEST_CASE(the_input_ring_holds_4095_bytes),
    KTEST_CASE(a_full_canonical_line_still_takes_erase),
    KTEST_CASE(error_flags_follow_ignbrk_ignpar_parmrk),
    KTEST_CASE(output_processing_table),
    KTEST_CASE(onlcr_is_never_split),
    KTEST_CASE(noncanonical_vmin_vtime),
    KTEST_CASE(isig_flushes_input_echo_and_driver_output),
    KTEST_CASE(a_full_ring_throttles_and_reading_unthrottles),
    KTEST_CASE(input_through_the_flip_buffers_arrives_in_order),
    KTEST_CASE(hangup_detaches_the_discipline),
    {},
};

} // namespace

// The init and exit hooks give each case a freshly set-up loop line.
KTEST_SUITE_FULL(n_tty, n_tty_cases, tty_init_case, tty_exit_case);
