// N_TTY, the line discipline of every terminal: input processing (special
// characters, signals, line editing, echo, error flags and input flow
// control), reading in canonical and non-canonical mode, writing with output
// processing, and the echo output.
//
// The receive path (the flip-buffer worker) is the only producer of
// read_buf and of the echo buffer's input side; readers consume under
// atomic_read_lock.  commit_head, canon_head and read_tail are published with
// release stores.  Echo output and written data share output_lock, so echoes
// never split an output block.
#include <karvo/bitmap.h>
#include <karvo/ctype.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/poll.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <karvo/uaccess.h>
#include <asm/barrier.h>

#include "tty_internal.h"

// Incoming bytes pass from the driver through n_tty_receive_buf_common, which caps each batch at
// the free room. __receive_buf then picks one of the receive loops using the raw, real_raw,
// closing and EXTPROC state that n_tty_set_termios derives; those loops append to read_buf, queue
// echo entries and flag line terminators in read_flags. n_tty_read drains the ring through
// canon_copy_from_read_buf or copy_from_read_buf and then re-checks throttling, while n_tty_write
// and the echo path reach the driver through do_output_char and process_output_block. Echo entries
// move from echo_head through echo_mark and echo_commit to echo_tail, and only __process_echoes
// prints them. n_tty_open must run first: it allocates the state, resets the indices and builds
// char_map through n_tty_set_termios.
#define WAKEUP_CHARS 256
// Prefix byte of an echo-buffer operation. A real 0xff character is stored as two of these so that
// __process_echoes can tell data from operations.
#define ECHO_OP_START 0xff
// Operation that moves the tracked output column back by one and prints nothing; eraser queues it
// after each further byte of a multi-byte character it shows in ECHOPRT mode.
#define ECHO_OP_MOVE_BACK_COL 0x80
// Operation that stores the current column in canon_column; it is queued before the first echoed
// character of a line so that tab erasure can measure from there.
#define ECHO_OP_SET_CANON_COL 0x81
// Operation with one argument byte: back up over a tab. The argument is a column count modulo 8,
// with bit 0x80 set when the count starts at an earlier tab.
#define ECHO_OP_ERASE_TAB 0x82
// commit_echoes prints nothing until at least this many bytes wait behind echo_tail.
#define ECHO_COMMIT_WATERMARK 256
// Block size of echo release: commit_echoes also waits until the pending count crosses into a new
// block.
#define ECHO_BLOCK 256
// Once this many committed bytes remain unprinted, __process_echoes drops whole entries from the
// tail, so ECHO_BLOCK + 32 slots of the ring stay free for new echoes.
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))

#ifndef POLL_IN
// Band values passed to kill_fasync when the headers do not define them.
#define POLL_IN 1
#define POLL_OUT 2
#endif

// Per-terminal state, allocated by n_tty_open and freed by n_tty_close. The ring indices are
// free-running size_t counters that are reduced with MASK only when indexing, so differences such
// as read_head - read_tail are counts even after the counters wrap.
struct n_tty_data {
    // Producer side.
    size_t read_head;
    // Limit of data visible to non-canonical readers; __receive_buf publishes read_head here after
    // each batch, except in canonical mode without EXTPROC, where readers go by canon_head.
    size_t commit_head;
    // End of the last complete canonical line. Bytes before it belong to finished lines; bytes
    // from here up to read_head form the line still being edited, which eraser may take back.
    size_t canon_head;
    // Next free echo_buf slot, advanced only by add_echo_byte.
    size_t echo_head;
    // Limit up to which __process_echoes may print; it is set from echo_head or echo_mark under
    // output_lock.
    size_t echo_commit;
    // echo_head as commit_echoes last recorded it; process_echoes later releases echoes up to this
    // point.
    size_t echo_mark;
    // One bit per byte value that must go through n_tty_receive_char_special; n_tty_set_termios
    // builds it, and bytes without a bit take the plain path.
    unsigned long char_map[BITS_TO_LONGS(256)];

    // Time of the last overrun warning, which n_tty_receive_overrun uses to limit warnings to
    // about one every HZ ticks.
    unsigned long overrun_time;
    // Overruns counted since the last warning.
    int num_overrun;
    // Set when a receive_buf2 call stopped for lack of room; n_tty_kick_worker clears it and
    // restarts the buffer work.
    bool no_room;

    // lnext: the next byte is literal. erasing: an ECHOPRT erase run is open and still needs its
    // closing '/'. raw and real_raw pick the receive loop. icanon caches ICANON.
    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    // Set when canonical mode is entered with data pending, so the first line read afterwards does
    // not move line_start.
    unsigned char push : 1;

    // Input ring. MASK wraps indices correctly only if N_TTY_BUF_SIZE is a power of two.
    u8 read_buf[N_TTY_BUF_SIZE];
    // One bit per read_buf slot, set where a canonical line ends at a newline, EOL, EOL2 or the 0
    // byte that stands for EOF.
    unsigned long read_flags[BITS_TO_LONGS(N_TTY_BUF_SIZE)];
    // Ring of echo characters and ECHO_OP sequences, filled by add_echo_byte and drained by
    // __process_echoes.
    u8 echo_buf[N_TTY_BUF_SIZE];

    // Consumer side.
    size_t read_tail;
    // Start of the current line on the reader side; each finished canonical read moves it unless
    // push is set.
    size_t line_start;

    // Under output_lock.
    unsigned int column;
    // Screen column at which the current input line began; ECHO_OP_ERASE_TAB adds it to counts
    // that run from the line start.
    unsigned int canon_column;
    // Next echo byte to print; only __process_echoes and the reset paths change it.
    size_t echo_tail;

    // Serializes readers, so read_tail has a single writer and one read call consumes whole lines.
    struct mutex atomic_read_lock;
    // Held around every driver write made here, so echo output and written blocks never interleave
    // and column stays consistent with what was sent.
    struct mutex output_lock;
};

// Reduces a free-running index to a ring slot; index N_TTY_BUF_SIZE + 3 maps to slot 3.
#define MASK(x) ((x) & (N_TTY_BUF_SIZE - 1))

// Declared weak: when no definition is linked, the symbol's address is null and n_tty_kill_fasync
// skips the call.
extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int band) __weak;

// Sends SIGIO with the given band to the registered asynchronous listeners, if there are any.
static void n_tty_kill_fasync(struct tty_struct *tty, int band)
{
    if (tty->fasync && kill_fasync)
        kill_fasync(&tty->fasync, SIGIO, band);
}

// Unread bytes, including an unfinished canonical line; the unsigned subtraction stays correct
// after the counters wrap.
static inline size_t read_cnt(struct n_tty_data *ldata)
{
    return ldata->read_head - ldata->read_tail;
}

static inline u8 read_buf(struct n_tty_data *ldata, size_t i)
{
    return ldata->read_buf[MASK(i)];
}

static inline u8 *read_buf_addr(struct n_tty_data *ldata, size_t i)
{
    return &ldata->read_buf[MASK(i)];
}

static inline u8 echo_buf(struct n_tty_data *ldata, size_t i)
{
    return ldata->echo_buf[MASK(i)];
}

// Copies one byte to user memory and returns -EFAULT if it could not be written.
static inline int tty_put_user(struct tty_struct *tty, u8 x, u8 __user *ptr)
{
    return copy_to_user(ptr, &x, 1) ? -EFAULT : 0;
}

// True for bytes of the form 10xxxxxx, the non-leading bytes of a UTF-8 sequence: 0xA9 matches,
// 0xC3 does not.
static bool is_utf8_continuation(u8 c)
{
    return (c & 0xc0) == 0x80;
}

// Continuation bytes count only under IUTF8; column tracking and erasure skip them, so a
// multi-byte character moves one column.
static bool is_continuation(u8 c, struct tty_struct *tty)
{
    return I_FLAG(tty, IUTF8) && is_utf8_continuation(c);
}

// The driver may be told to accept input again once readers made room.
static void n_tty_kick_worker(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    // no_room is set only when receive_buf2 gave up for lack of space; without this restart the
    // input the driver still holds would never be offered again.
    if (unlikely(ldata->no_room)) {
        ldata->no_room = 0;
        tty_warn_limited(tty->port && !tty->port->itty, "scheduling with invalid itty\n");
        tty_warn_limited(test_bit(TTY_LDISC_HALTED, &tty->flags), "scheduling buffer work for halted ldisc\n");
        if (tty->port)
            tty_buffer_restart_work(tty->port);
    }
}

// Bytes a reader could take now: complete lines in canonical mode, committed bytes otherwise. The
// unthrottle checks compare it with the threshold.
static ssize_t chars_in_buffer(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return (ssize_t)(ldata->canon_head - ldata->read_tail);
    return (ssize_t)(ldata->commit_head - ldata->read_tail);
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    n_tty_kill_fasync(tty, POLL_OUT);
}

static void n_tty_check_throttle(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    // Pseudo-terminals are never throttled here.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY)
        return;
    // A canonical line that cannot complete must not block its own erase keys.
    if (ldata->icanon && ldata->canon_head == ldata->read_tail)
        return;
    // Calls tty_throttle_safe until free space reaches TTY_THRESHOLD_THROTTLE or the call reports
    // failure; flow_change is 1 during the loop and 0 after it.
    while (1) {
        tty->flow_change = 1;
        if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

static void n_tty_check_unthrottle(struct tty_struct *tty)
{
    // For a pseudo-terminal, once readable data falls to TTY_THRESHOLD_UNTHROTTLE, restarts this
    // side's buffer work and wakes the writers of the linked tty instead of unthrottling.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        n_tty_kick_worker(tty);
        tty_wakeup(tty->link);
        return;
    }
    // The mirror of n_tty_check_throttle: kick the worker and unthrottle until buffered data rises
    // above the threshold or the call fails; flow_change is 2 meanwhile.
    while (1) {
        tty->flow_change = 2;
        if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

// Appends one byte at read_head without a bounds check; n_tty_receive_buf_common keeps every batch
// within the free room, counting only a third of it under PARMRK because one byte can become
// three.
static inline void put_tty_queue(u8 c, struct n_tty_data *ldata)
{
    *read_buf_addr(ldata, ldata->read_head) = c;
    ldata->read_head++;
}

// Empties both rings and clears every line-end bit; column and canon_column are left alone.
static void reset_buffer_flags(struct n_tty_data *ldata)
{
    ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
    ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
    ldata->commit_head = 0;
    ldata->echo_mark = 0;
    ldata->line_start = 0;
    ldata->erasing = 0;
    bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
    ldata->push = 0;
}

// In packet mode, sets TIOCPKT_FLUSHREAD in this tty's ctrl_status and wakes the linked tty's
// readers, and n_tty_read on that side returns the status as a single byte.
static void n_tty_packet_mode_flush(struct tty_struct *tty)
{
    unsigned long flags;
    if (tty->link && tty->link->packet) {
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&tty->link->read_wait);
    }
}

// Discards all pending input and echoes under the termios write lock, then restarts a stalled
// buffer worker now that there is room.
static void n_tty_flush_buffer(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    reset_buffer_flags((struct n_tty_data *)tty->disc_data);
    n_tty_kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
}

// ---- output processing -------------------------------------------------------------

// One byte with output processing; the bytes used, or -1 when it does not fit.
static int do_output_char(u8 c, struct tty_struct *tty, int space)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int spaces;

    // Callers pass the driver's free space. Zero means nothing fits; -1 tells them to stop and
    // retry later.
    if (!space)
        return -1;

    switch (c) {
    // With ONLCR a newline becomes CR LF and needs two bytes of space; without it the column is
    // kept and only canon_column follows it.
    case '\n':
        if (O_FLAG(tty, ONLRET))
            ldata->column = 0;
        if (O_FLAG(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ldata->canon_column = ldata->column = 0;
            tty->ops->write(tty, (const u8 *)"\r\n", 2);
            return 2;
        }
        ldata->canon_column = ldata->column;
        break;
    case '\r':
        // ONOCR drops a CR at column 0 and reports success with 0 bytes used.
        if (O_FLAG(tty, ONOCR) && ldata->column == 0)
            return 0;
        // OCRNL sends a newline instead; the column resets only when ONLRET says a newline also
        // returns the carriage.
        if (O_FLAG(tty, OCRNL)) {
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ldata->canon_column = ldata->column = 0;
            break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
    case '\t':
        // Tab stops lie every 8 columns: at column 13, spaces = 8 - 5 = 3, which lands on 16. With
        // XTABS all those spaces are written and must fit.
        spaces = 8 - (int)(ldata->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ldata->column += (unsigned)spaces;
            tty->ops->write(tty, (const u8 *)"        ", spaces);
            return spaces;
        }
        ldata->column += (unsigned)spaces;
        break;
    case '\b':
        if (ldata->column > 0)
            ldata->column--;
        break;
    default:
        // Printable bytes move the column unless they continue a UTF-8 character; OLCUC folds them
        // to upper case first.
        if (!iscntrl(c)) {
            if (O_FLAG(tty, OLCUC))
                c = (u8)toupper(c);
            if (!is_continuation(c, tty))
                ldata->column++;
        }
        break;
    }
    // Anything not written above goes out as one byte.
    tty_put_char(tty, c);
    return 1;
}

// Writes the single byte that process_output_block stopped at, under output_lock. It returns -1 if
// the driver lacks room for the translated form and 0 otherwise.
static int process_output(u8 c, struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    mutex_lock(&ldata->output_lock);
    int space = tty_write_room(tty);
    int retval = do_output_char(c, tty, space);
    mutex_unlock(&ldata->output_lock);
    return retval < 0 ? -1 : 0;
}

// Writes the longest prefix that needs no translation in one driver call.
static ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, unsigned int nr)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int space, i;
    const u8 *cp;

    mutex_lock(&ldata->output_lock);
    // Room is read once and nr is cut to it, so the one write below never asks for more than that
    // room.
    space = tty_write_room(tty);
    // Zero or an error from tty_write_room is returned as is; on zero, n_tty_write falls through
    // to process_output, which finds no space and stops.
    if (space <= 0) {
        mutex_unlock(&ldata->output_lock);
        return space;
    }
    if (nr > (unsigned)space)
        nr = (unsigned)space;

    // Tracks the column the way do_output_char would. The first byte that needs translation or a
    // mode decision ends the block before it: "ab\tc" writes "ab" and leaves the tab to
    // process_output.
    for (i = 0, cp = buf; i < (int)nr; i++, cp++) {
        u8 c = *cp;
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                ldata->column = 0;
            if (O_FLAG(tty, ONLCR))
                goto break_out;
            ldata->canon_column = ldata->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && ldata->column == 0)
                goto break_out;
            if (O_FLAG(tty, OCRNL))
                goto break_out;
            ldata->canon_column = ldata->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ldata->column > 0)
                ldata->column--;
            break;
        default:
            if (!iscntrl(c)) {
                if (O_FLAG(tty, OLCUC))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ldata->column++;
            }
            break;
        }
    }
break_out:
    // Returns the count the driver reports, which n_tty_write adds to its position.
    i = tty->ops->write(tty, buf, i);
    mutex_unlock(&ldata->output_lock);
    return i;
}

// Turns released echo entries into output; the bytes of space used.
static size_t __process_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int space, old_space;
    size_t tail;
    u8 c;

    // Works from one snapshot of write room, lowered for each byte put; the return value is how
    // much of it was used.
    old_space = space = tty_write_room(tty);

    tail = ldata->echo_tail;
    // Walks from echo_tail to echo_commit. Each entry is either a plain byte, or ECHO_OP_START
    // followed by an opcode, plus one argument byte for ERASE_TAB.
    while (MASK(ldata->echo_commit) != MASK(tail)) {
        c = echo_buf(ldata, tail);
        if (c == ECHO_OP_START) {
            u8 op;
            int no_space_left = 0;

            // A partly written operation waits for its last byte.
            if (MASK(ldata->echo_commit) == MASK(tail + 1))
                goto not_yet_stored;
            op = echo_buf(ldata, tail + 1);

            switch (op) {
                unsigned int num_chars, num_bs;

            case ECHO_OP_ERASE_TAB:
                if (MASK(ldata->echo_commit) == MASK(tail + 2))
                    goto not_yet_stored;
                // Without bit 0x80 the count runs from the line start, so canon_column is added.
                // For canon_column 2 and count 3 the total is 5, and 8 - (5 & 7) = 3 backspaces
                // return to the column where the tab began.
                num_chars = echo_buf(ldata, tail + 2);
                if (!(num_chars & 0x80))
                    num_chars += ldata->canon_column;
                num_bs = 8 - (num_chars & 7);
                if ((int)num_bs > space) {
                    no_space_left = 1;
                    break;
                }
                space -= (int)num_bs;
                // Each backspace also moves the tracked column back.
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ldata->column > 0)
                        ldata->column--;
                }
                tail += 3;
                break;

            case ECHO_OP_SET_CANON_COL:
                ldata->canon_column = ldata->column;
                tail += 2;
                break;

            case ECHO_OP_MOVE_BACK_COL:
                if (ldata->column > 0)
                    ldata->column--;
                tail += 2;
                break;

            // Two ECHO_OP_START bytes stand for one real 0xff character, which is printed as one
            // byte.
            case ECHO_OP_START:
                if (space < 1) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, ECHO_OP_START);
                ldata->column++;
                space--;
                tail += 2;
                break;

            default:
                // A control character shown as ^X.
                if (space < 2) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, '^');
                // XOR with 0100 flips bit 6: 0x03 becomes 0x43, 'C', so Ctrl-C appears as ^C.
                tty_put_char(tty, op ^ 0100);
                ldata->column += 2;
                space -= 2;
                tail += 2;
            }
            // An entry that does not fit stops the walk with tail still at that entry, so the next
            // call retries it whole.
            if (no_space_left)
                break;
        } else {
            // Plain bytes go through output processing when OPOST is set; without it they are
            // written unchanged, one unit of space each.
            if (O_FLAG(tty, OPOST)) {
                int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            tail += 1;
        }
    }

    // The echo ring must not overrun: drop whole entries from the tail.
    while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        // Steps over whole entries: three bytes for ERASE_TAB, two for other operations, one for a
        // plain byte, so the tail never lands inside an entry.
        if (echo_buf(ldata, tail) == ECHO_OP_START) {
            if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }

// The early exit for a partly stored operation also lands here, with tail still at its
// ECHO_OP_START.
not_yet_stored:
    ldata->echo_tail = tail;
    return (size_t)(old_space - space);
}

// Called by the receive path after it queues echoes. Records echo_head in echo_mark, then prints
// only once enough has built up; the rest waits for process_echoes or flush_echoes.
static void commit_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    size_t nr, old, echoed;
    size_t head;

    mutex_lock(&ldata->output_lock);
    head = ldata->echo_head;
    ldata->echo_mark = head;
    old = ldata->echo_commit - ldata->echo_tail;

    // Release echoes only in whole blocks while input keeps coming.
    nr = head - ldata->echo_tail;
    // old counts committed but unprinted bytes. With old 0: 200 pending stay queued, being under
    // the watermark; 256 pending give 256 % 256 = 0, which is not above 0, so they are released;
    // 300 give 44 > 0 and wait.
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
        mutex_unlock(&ldata->output_lock);
        return;
    }
    ldata->echo_commit = head;
    echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);

    // flush_chars lets the driver start sending what tty_put_char queued.
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Prints echoes up to echo_mark. It is called where output may resume (START, IXANY, write,
// signals), so echoes held by commit_echoes are not left waiting.
static void process_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    size_t echoed;

    // Nothing is marked beyond what was printed, so output_lock is not taken.
    if (ldata->echo_mark == ldata->echo_tail)
        return;
    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = ldata->echo_mark;
    echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);

    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Runs at the end of each processed receive batch and releases every queued echo while ECHO or
// ECHONL is set; __receive_buf calls flush_chars right after it.
static void flush_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
        return;
    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = ldata->echo_head;
    __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
}

static inline void add_echo_byte(u8 c, struct n_tty_data *ldata)
{
    *(ldata->echo_buf + MASK(ldata->echo_head)) = c;
    // Stores the byte before the increment of echo_head that covers it can become visible.
    smp_wmb();
    ldata->echo_head++;
}

static void echo_move_back_col(struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

static void echo_set_canon_col(struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

// Stores the column count reduced to 0-7, since only the position within a tab stop matters: 13
// becomes 5. Bit 0x80 marks a count that starts after a tab, so canon_column is not added.
static void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte((u8)num_chars, ldata);
}

// Queues c to print as it is, never in ^X form; a 0xff byte is doubled so it is not read as an
// operation.
static void echo_char_raw(u8 c, struct n_tty_data *ldata)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        add_echo_byte(c, ldata);
    }
}

// Like echo_char_raw, but under ECHOCTL a control character other than tab gets an ECHO_OP_START
// prefix, and __process_echoes prints it as ^X: 0x03 is stored as 0xff 0x03.
static void echo_char(u8 c, struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(c, ldata);
    }
}

// Closes an ECHOPRT erase run with '/'. Typing "abc", erasing twice and then typing 'd' shows
// "abc\cb/d".
static inline void finish_erasing(struct n_tty_data *ldata)
{
    if (ldata->erasing) {
        echo_char_raw('/', ldata);
        ldata->erasing = 0;
    }
}

// ---- input processing -------------------------------------------------------------

static void eraser(u8 c, struct tty_struct *tty)
{
    // Removes the last character (ERASE), the last word (WERASE) or the whole unfinished line
    // (KILL) between canon_head and read_head, and queues the echo that clears it from the screen.
    // Complete lines before canon_head are never touched.
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    enum { ERASE, WERASE, KILL } kill_type;
    size_t head;
    size_t cnt;
    int seen_alnums;

    // The unfinished line is empty: there is nothing to erase or echo.
    if (ldata->read_head == ldata->canon_head)
        return;
    if (c == ERASE_CHAR(tty)) {
        kill_type = ERASE;
    } else if (c == WERASE_CHAR(tty)) {
        kill_type = WERASE;
    } else {
        // KILL without ECHO only needs to drop the line.
        if (!L_FLAG(tty, ECHO)) {
            ldata->read_head = ldata->canon_head;
            return;
        }
        // Unless ECHOK, ECHOKE and ECHOE are all set, KILL does not wipe the line character by
        // character: it echoes the kill character, plus a newline under ECHOK.
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
            ldata->read_head = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(KILL_CHAR(tty), tty);
            if (L_FLAG(tty, ECHOK))
                echo_char_raw('\n', ldata);
            return;
        }
        kill_type = KILL;
    }

    seen_alnums = 0;
    // Each pass removes one character; ERASE stops after one pass, while WERASE and KILL continue.
    while (MASK(ldata->read_head) != MASK(ldata->canon_head)) {
        head = ldata->read_head;

        // Step back over one whole character.
        do {
            // Steps back from the last byte over UTF-8 continuation bytes to the lead byte, but
            // never past canon_head.
            head--;
            c = read_buf(ldata, head);
        } while (is_continuation(c, tty) && MASK(head) != MASK(ldata->canon_head));

        // A continuation byte at the line start is no character of its own.
        if (is_continuation(c, tty))
            break;

        // WERASE first removes trailing non-word bytes, then the word, and stops at the first
        // non-word byte after word bytes: "ls foo  " becomes "ls ".
        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_') {
                seen_alnums++;
            } else if (seen_alnums) {
                break;
            }
        }
        // Byte length of the removed character: 1 for ASCII, more for a multi-byte UTF-8
        // character.
        cnt = ldata->read_head - head;
        ldata->read_head = head;
        if (L_FLAG(tty, ECHO)) {
            // ECHOPRT prints the erased characters after a backslash instead of wiping them from
            // the screen.
            if (L_FLAG(tty, ECHOPRT)) {
                if (!ldata->erasing) {
                    echo_char_raw('\\', ldata);
                    ldata->erasing = 1;
                }
                echo_char(c, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ldata, head), ldata);
                    echo_move_back_col(ldata);
                }
            } else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(ERASE_CHAR(tty), tty);
            } else if (c == '\t') {
                unsigned int num_chars = 0;
                int after_tab = 0;
                size_t tail = ldata->read_head;

                // Count the columns back to the line start or the previous tab.
                while (MASK(tail) != MASK(ldata->canon_head)) {
                    tail--;
                    c = read_buf(ldata, tail);
                    if (c == '\t') {
                        after_tab = 1;
                        break;
                    } else if (iscntrl(c)) {
                        // A control character took two columns only when ECHOCTL showed it as ^X.
                        if (L_FLAG(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(c, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ldata);
            } else {
                // A control character shown as ^X needs two backspace-space-backspace runs and a
                // printable one needs one; a control character echoed without ECHOCTL gets none.
                if (iscntrl(c) && L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
                if (!iscntrl(c) || L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    // Once the line is empty the ECHOPRT run is closed.
    if (ldata->read_head == ldata->canon_head && L_FLAG(tty, ECHO))
        finish_erasing(ldata);
}

// Takes a reference on the foreground process group under ctrl_lock, then signals it and drops the
// reference outside the lock.
static void __isig(int sig, struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    struct pid *tty_pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty_pgrp) {
        kill_pgrp(tty_pgrp, sig, 1);
        put_pid(tty_pgrp);
    }
}

// Sends the signal and, unless NOFLSH, discards pending input, echoes and driver output. The
// caller holds termios_rwsem for reading; it is dropped and taken for writing for the flush, then
// taken back for reading, so other holders can run in between.
static void isig(int sig, struct tty_struct *tty) __no_thread_safety_analysis
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    if (L_FLAG(tty, NOFLSH)) {
        __isig(sig, tty);
        return;
    }
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);

    __isig(sig, tty);

    mutex_lock(&ldata->output_lock);
    // The echo indices are reset under output_lock so __process_echoes never runs over a
    // half-reset ring.
    ldata->echo_head = ldata->echo_tail = 0;
    ldata->echo_mark = ldata->echo_commit = 0;
    mutex_unlock(&ldata->output_lock);

    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ldata);
    if (tty->link)
        n_tty_packet_mode_flush(tty);

    up_write(&tty->termios_rwsem);
    down_read(&tty->termios_rwsem);
}

// IGNBRK drops the break and BRKINT turns it into SIGINT; otherwise it reads as a 0 byte, preceded
// by 0377 0 under PARMRK so a reader can tell it from a received 0.
static void n_tty_receive_break(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    if (I_FLAG(tty, IGNBRK))
        return;
    if (I_FLAG(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue(0377, ldata);
        put_tty_queue('\0', ldata);
    }
    put_tty_queue('\0', ldata);
}

// Counts overruns and logs the count when more than HZ ticks passed since the last warning, or
// when the clock reads earlier than the stored time.
static void n_tty_receive_overrun(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    ldata->num_overrun++;
    unsigned long now = jiffies_or_zero();
    if (time_after(now, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, now)) {
        pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ldata->num_overrun);
        ldata->overrun_time = jiffies_or_zero();
        ldata->num_overrun = 0;
    }
}

// Without INPCK the byte is kept as received. With INPCK, IGNPAR drops it, PARMRK stores 0377 0
// and the byte, and otherwise a 0 byte replaces it.
static void n_tty_receive_parity_error(struct tty_struct *tty, u8 c)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    if (I_FLAG(tty, INPCK)) {
        if (I_FLAG(tty, IGNPAR))
            return;
        if (I_FLAG(tty, PARMRK)) {
            put_tty_queue(0377, ldata);
            put_tty_queue('\0', ldata);
            put_tty_queue(c, ldata);
        } else {
            put_tty_queue('\0', ldata);
        }
    } else {
        put_tty_queue(c, ldata);
    }
}

// Signals first, which may flush input and echoes, then restarts output under IXON and echoes the
// character; without ECHO it releases echoes already marked.
static void n_tty_receive_signal_char(struct tty_struct *tty, int signal, u8 c)
{
    isig(signal, tty);
    if (I_FLAG(tty, IXON))
        start_tty(tty);
    if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

static void n_tty_ixany_restart(struct tty_struct *tty)
{
    // Under IXANY any byte reaching here restarts stopped output, but not while flow_stopped is
    // set.
    if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
}

// Flags the terminator's slot before storing the byte, then publishes canon_head with a release
// store, so a reader that loads canon_head with acquire sees both the byte and its flag.
static void n_tty_end_line(struct tty_struct *tty, u8 c)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    set_bit(MASK(ldata->read_head), ldata->read_flags);
    put_tty_queue(c, ldata);
    smp_store_release(&ldata->canon_head, ldata->read_head);
    n_tty_kill_fasync(tty, POLL_IN);
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

// A byte in char_map; 1 when it was the literal-next character.
static int n_tty_receive_char_special(struct tty_struct *tty, u8 c)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    // START and STOP are consumed and never stored.
    if (I_FLAG(tty, IXON)) {
        if (c == START_CHAR(tty)) {
            start_tty(tty);
            process_echoes(tty);
            return 0;
        }
        if (c == STOP_CHAR(tty)) {
            stop_tty(tty);
            return 0;
        }
    }

    if (L_FLAG(tty, ISIG)) {
        if (c == INTR_CHAR(tty)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return 0;
        } else if (c == QUIT_CHAR(tty)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return 0;
        } else if (c == SUSP_CHAR(tty)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return 0;
        }
    }

    // Any other byte restarts stopped output under IXANY.
    n_tty_ixany_restart(tty);

    // IGNCR drops CR, ICRNL turns it into a newline, and INLCR turns a newline into CR; the mapped
    // byte then goes through the checks below.
    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return 0;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR)) {
        c = '\r';
    }

    if (ldata->icanon) {
        if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return 0;
        }
        // Returns 1 so the caller hands the following byte to n_tty_receive_char_lnext, which
        // skips all special meaning. Under ECHOCTL a caret and a backspace are echoed so the
        // cursor rests on the caret.
        if (c == LNEXT_CHAR(tty) && L_FLAG(tty, IEXTEN)) {
            ldata->lnext = 1;
            if (L_FLAG(tty, ECHO)) {
                finish_erasing(ldata);
                if (L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('^', ldata);
                    echo_char_raw('\b', ldata);
                    commit_echoes(tty);
                }
            }
            return 1;
        }
        // REPRINT echoes itself, a newline and then the unfinished line from canon_head to
        // read_head.
        if (c == REPRINT_CHAR(tty) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
            size_t tail = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(c, tty);
            echo_char_raw('\n', ldata);
            while (MASK(tail) != MASK(ldata->read_head)) {
                echo_char(read_buf(ldata, tail), tty);
                tail++;
            }
            commit_echoes(tty);
            return 0;
        }
        if (c == '\n') {
            if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
                echo_char_raw('\n', ldata);
                commit_echoes(tty);
            }
            n_tty_end_line(tty, c);
            return 0;
        }
        // EOF ends the line with a 0 byte instead of the EOF character; canon_copy_from_read_buf
        // consumes that 0 without copying it, so an EOF on an empty line reads as 0 bytes.
        if (c == EOF_CHAR(tty)) {
            c = 0; // the end-of-file marker
            n_tty_end_line(tty, c);
            return 0;
        }
        // EOL and EOL2 end the line like a newline but are stored as themselves; a 0377 one is
        // doubled under PARMRK.
        if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
            if (L_FLAG(tty, ECHO)) {
                // At the first character of a line, echo_set_canon_col records where the line
                // starts for later tab erasure.
                if (ldata->canon_head == ldata->read_head)
                    echo_set_canon_col(ldata);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (c == 0377 && I_FLAG(tty, PARMRK))
                put_tty_queue(c, ldata);
            n_tty_end_line(tty, c);
            return 0;
        }
    }

    // Bytes in char_map that had no special meaning in the current mode are echoed and stored
    // here.
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (c == '\n') {
            echo_char_raw('\n', ldata);
        } else {
            if (ldata->canon_head == ldata->read_head)
                echo_set_canon_col(ldata);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    // 0377 is doubled under PARMRK so it cannot be mistaken for the 0377 0 prefix of a marked
    // error.
    if (c == 0377 && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
    return 0;
}

// Handles a byte with no special meaning: IXANY restart, echo, then store. The fast path passes
// parmrk false because __receive_buf picks that path only when PARMRK is clear.
static inline void n_tty_receive_char_inline(struct tty_struct *tty, u8 c, bool parmrk)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (ldata->canon_head == ldata->read_head)
            echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (parmrk && c == 0377 && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
}

// Dispatches a byte that the driver flagged with a break or an error; unknown flags are logged and
// the byte is dropped.
static void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, char flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
        break;
    }
}

// Takes the byte after LNEXT literally: only ISTRIP and IUCLC apply before it is stored as an
// ordinary character. Flagged bytes still get error handling.
static void n_tty_receive_char_lnext(struct tty_struct *tty, u8 c, char flag)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    ldata->lnext = 0;
    if (likely(flag == TTY_NORMAL)) {
        if (I_FLAG(tty, ISTRIP))
            c &= 0x7f;
        if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
            c = (u8)tolower(c);
        n_tty_receive_char_inline(tty, c, true);
    } else {
        n_tty_receive_char_flagged(tty, c, flag);
    }
}

// Copies the bytes unprocessed and ignores fp; n_tty_set_termios chooses this path only when
// breaks and parity errors need no marking and the driver sets TTY_DRIVER_REAL_RAW.
static void n_tty_receive_buf_real_raw(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    size_t n, head;

    head = MASK(ldata->read_head);
    // The first memcpy fills up to the ring end and the second starts at slot 0; count is within
    // the free room, so the second piece stops short of read_tail.
    n = min_t(size_t, (size_t)count, N_TTY_BUF_SIZE - head);
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
    cp += n;
    count -= (int)n;

    head = MASK(ldata->read_head);
    n = min_t(size_t, (size_t)count, N_TTY_BUF_SIZE - head);
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
}

// No special characters or echo, but flagged bytes still go through break, parity and overrun
// handling. EXTPROC without ISTRIP or IUCLC folding comes here as well.
static void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    char flag = TTY_NORMAL;

    while (count--) {
        // When present, fp holds one flag per byte; without it every byte counts as TTY_NORMAL.
        if (fp)
            flag = *fp++;
        if (likely(flag == TTY_NORMAL))
            put_tty_queue(*cp++, ldata);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

// While the tty is closing, input is not stored: only IXON flow control still acts on received
// bytes.
static void n_tty_receive_char_closing(struct tty_struct *tty, u8 c)
{
    if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
        c = (u8)tolower(c);
    if (I_FLAG(tty, IXON)) {
        if (c == STOP_CHAR(tty)) {
            stop_tty(tty);
        } else if (c == START_CHAR(tty) || (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXANY) &&
                                            c != INTR_CHAR(tty) && c != QUIT_CHAR(tty) && c != SUSP_CHAR(tty))) {
            start_tty(tty);
            process_echoes(tty);
        }
    }
}

static void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        if (likely(flag == TTY_NORMAL))
            n_tty_receive_char_closing(tty, *cp++);
        else
            cp++;
    }
}

// Full per-byte path, used when ISTRIP, IUCLC under IEXTEN, or PARMRK is active.
static void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    char flag = TTY_NORMAL;

    while (count--) {
        u8 c = *cp++;
        if (fp)
            flag = *fp++;
        if (ldata->lnext) {
            n_tty_receive_char_lnext(tty, c, flag);
            continue;
        }
        if (unlikely(flag != TTY_NORMAL)) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (I_FLAG(tty, ISTRIP))
            c &= 0x7f;
        if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
            c = (u8)tolower(c);
        // With EXTPROC, bytes are stored after the folding above, with no special meaning or echo.
        if (L_FLAG(tty, EXTPROC)) {
            put_tty_queue(c, ldata);
            continue;
        }
        if (!test_bit(c, ldata->char_map))
            n_tty_receive_char_inline(tty, c, true);
        else if (n_tty_receive_char_special(tty, c) && count) {
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
    }
}

// Same as n_tty_receive_buf_standard without the folding, EXTPROC and PARMRK checks; __receive_buf
// uses it only when none of those apply.
static void n_tty_receive_buf_fast(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    char flag = TTY_NORMAL;

    while (count--) {
        u8 c = *cp++;
        if (fp)
            flag = *fp++;
        if (ldata->lnext) {
            n_tty_receive_char_lnext(tty, c, flag);
            continue;
        }
        if (unlikely(flag != TTY_NORMAL)) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (!test_bit(c, ldata->char_map))
            n_tty_receive_char_inline(tty, c, false);
        else if (n_tty_receive_char_special(tty, c) && count) {
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
    }
}

// Routes one batch to a receive loop (real raw, raw, closing or processing), then publishes the
// data for readers. The caller has already cut count to the free room.
static void __receive_buf(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    // Per-byte folding (ISTRIP, or IUCLC under IEXTEN) keeps EXTPROC input off the raw path and
    // rules out the fast loop.
    bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));

    if (ldata->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, fp, count);
    } else if (ldata->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
        n_tty_receive_buf_closing(tty, cp, fp, count);
    } else {
        // A literal-next left pending by the previous batch applies to this batch's first byte.
        if (ldata->lnext) {
            char flag = TTY_NORMAL;
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
        if (!preops && !I_FLAG(tty, PARMRK))
            n_tty_receive_buf_fast(tty, cp, fp, count);
        else
            n_tty_receive_buf_standard(tty, cp, fp, count);

        // The batch is done: release every queued echo and let the driver send it.
        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }

    // In canonical mode readers see only complete lines, published by n_tty_end_line, so
    // commit_head is not moved and partial lines wake nobody.
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return;

    // Release store: a reader that loads commit_head with acquire also sees the bytes stored
    // before it.
    smp_store_release(&ldata->commit_head, ldata->read_head);
    if (read_cnt(ldata)) {
        n_tty_kill_fasync(tty, POLL_IN);
        wake_up_interruptible_poll(&tty->read_wait, POLLIN);
    }
}

// Hands the driver's bytes to __receive_buf in pieces no larger than the room left, reading
// read_tail again on each pass so room freed by a reader meanwhile is used. Returns the number of
// bytes taken.
static int n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const char *fp, int count, int flow)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int room, n, rcvd = 0, overflow;

    down_read(&tty->termios_rwsem);

    while (1) {
        // Acquire pairs with the reader's release of read_tail, so slots are reused only after the
        // reader is done with them.
        size_t tail = smp_load_acquire(&ldata->read_tail);

        room = N_TTY_BUF_SIZE - (int)(ldata->read_head - tail);
        // Under PARMRK a byte may become three, so only a third counts, and one slot is held back:
        // 301 free gives (301 + 2) / 3 = 101, minus 1 is 100.
        if (I_FLAG(tty, PARMRK))
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            // A canonical line that fills the buffer still takes editing
            // keys: the last byte is overwritten.
            overflow = ldata->icanon && ldata->canon_head == tail;
            // room below zero means the line fills every slot; stepping read_head back frees one
            // slot, and the next byte replaces the last one.
            if (overflow && room < 0)
                ldata->read_head--;
            // An overflowing canonical line takes one byte per pass; otherwise room is 0, and
            // receive_buf2 callers get no_room set.
            room = overflow;
            ldata->no_room = flow && !room;
        } else {
            overflow = 0;
        }

        n = min(count, room);
        if (!n)
            break;

        // When overflowing, a byte flagged as a parity error is counted as taken but dropped.
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);

        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    }

    // receive_room holds the room computed on the last pass.
    tty->receive_room = (unsigned)room;

    // A pseudo-terminal that overflowed is unthrottled with flow_change 2; other drivers get the
    // throttle check.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (overflow) {
            tty->flow_change = 2;
            tty_unthrottle_safe(tty);
            tty->flow_change = 0;
        }
    } else {
        n_tty_check_throttle(tty);
    }

    up_read(&tty->termios_rwsem);
    return rcvd;
}

// Legacy entry point: flow is 0, so no_room is never set and the count taken is not returned.
static void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

// Returns the count taken; a short count sets no_room, which lets n_tty_kick_worker restart the
// buffer work once readers free space.
static int n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const char *fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

// Rebuilds the cached mode state after a termios change; with old null, as n_tty_open calls it,
// everything is rebuilt.
static void n_tty_set_termios(struct tty_struct *tty, struct termios *old)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

    // A change of ICANON re-bases the line state. Entering canonical mode with data pending turns
    // it into one complete line, its last byte flagged as terminator; leaving it makes all of it
    // committed.
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
        bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
        ldata->line_start = ldata->read_tail;
        if (!L_FLAG(tty, ICANON) || !read_cnt(ldata)) {
            ldata->canon_head = ldata->read_tail;
            ldata->push = 0;
        } else {
            set_bit(MASK(ldata->read_head - 1), ldata->read_flags);
            ldata->canon_head = ldata->read_head;
            ldata->push = 1;
        }
        // All buffered bytes become visible to non-canonical readers at once.
        ldata->commit_head = ldata->read_head;
        ldata->erasing = 0;
        ldata->lnext = 0;
    }

    ldata->icanon = L_FLAG(tty, ICANON) ? 1 : 0;

    // Any of these flags means some byte values need special handling, so char_map is built and a
    // processing loop is used; otherwise input is raw.
    if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
        I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
        L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
        bitmap_zero(ldata->char_map, 256);

        if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
            set_bit('\r', ldata->char_map);
        if (I_FLAG(tty, INLCR))
            set_bit('\n', ldata->char_map);

        if (L_FLAG(tty, ICANON)) {
            set_bit(ERASE_CHAR(tty), ldata->char_map);
            set_bit(KILL_CHAR(tty), ldata->char_map);
            set_bit(EOF_CHAR(tty), ldata->char_map);
            set_bit('\n', ldata->char_map);
            set_bit(EOL_CHAR(tty), ldata->char_map);
            if (L_FLAG(tty, IEXTEN)) {
                set_bit(WERASE_CHAR(tty), ldata->char_map);
                set_bit(LNEXT_CHAR(tty), ldata->char_map);
                set_bit(EOL2_CHAR(tty), ldata->char_map);
                if (L_FLAG(tty, ECHO))
                    set_bit(REPRINT_CHAR(tty), ldata->char_map);
            }
        }
        if (I_FLAG(tty, IXON)) {
            set_bit(START_CHAR(tty), ldata->char_map);
            set_bit(STOP_CHAR(tty), ldata->char_map);
        }
        if (L_FLAG(tty, ISIG)) {
            set_bit(INTR_CHAR(tty), ldata->char_map);
            set_bit(QUIT_CHAR(tty), ldata->char_map);
            set_bit(SUSP_CHAR(tty), ldata->char_map);
        }
        // Bit 0 is cleared last, so a received 0 byte always takes the plain path.
        clear_bit(0, ldata->char_map);
        ldata->raw = 0;
        ldata->real_raw = 0;
    } else {
        ldata->raw = 1;
        // real_raw also requires that breaks are ignored or neither signalled nor marked, that
        // parity errors are ignored or unchecked, and that the driver sets TTY_DRIVER_REAL_RAW;
        // only then may flags be ignored.
        if ((I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
            (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
            ldata->real_raw = 1;
        else
            ldata->real_raw = 0;
    }

    // Turning IXON off restarts stopped output unless flow_stopped is set, since a START character
    // would no longer be recognized.
    if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }

    // Waiters re-check their conditions under the new settings.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

// Sends a read-flush notice to a packet-mode peer, frees the state and clears disc_data.
static void n_tty_close(struct tty_struct *tty)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    kfree(ldata);
    tty->disc_data = nullptr;
}

static int n_tty_open(struct tty_struct *tty)
{
    // 12 KiB in one piece: the page allocator serves it without a mapping.
    struct n_tty_data *ldata = (struct n_tty_data *)kmalloc(sizeof(*ldata), GFP_KERNEL);
    if (!ldata)
        return -ENOMEM;

    // Starting point for the overrun warning interval.
    ldata->overrun_time = jiffies_or_zero();
    mutex_init(&ldata->atomic_read_lock);
    mutex_init(&ldata->output_lock);

    // disc_data is set before n_tty_set_termios, which reads the state through the tty.
    tty->disc_data = ldata;
    reset_buffer_flags(ldata);
    ldata->column = 0;
    ldata->canon_column = 0;
    ldata->num_overrun = 0;
    ldata->no_room = 0;
    ldata->lnext = 0;
    tty->closing = 0;
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    // Null old forces the full setup of line state, char_map and the raw flags.
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

// ---- reading ---------------------------------------------------------------

static inline int input_available_p(struct tty_struct *tty, int poll)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    // Canonical mode needs a complete line. Otherwise a poller with MIN set and TIME 0 needs MIN
    // committed bytes and a reader needs one: with MIN 4, TIME 0 and 3 bytes, poll reports nothing
    // while a read would go ahead.
    int amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;

    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return ldata->canon_head != ldata->read_tail;
    return ldata->commit_head - ldata->read_tail >= (size_t)amt;
}

// One piece of a non-canonical read, up to the end of the ring.
static int copy_from_read_buf(struct tty_struct *tty, u8 __user **b, size_t *nr)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int retval;
    size_t n;
    bool is_eof;
    // Acquire pairs with the release in __receive_buf, so the bytes up to head are visible.
    size_t head = smp_load_acquire(&ldata->commit_head);
    size_t tail = MASK(ldata->read_tail);

    retval = 0;
    // Never crosses the ring end; n_tty_read calls this twice to cover a wrapped range.
    n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
    n = min(*nr, n);
    if (n) {
        const u8 *from = read_buf_addr(ldata, tail);
        retval = copy_to_user(*b, from, n) ? -EFAULT : 0;
        n -= (size_t)retval;
        is_eof = n == 1 && *from == EOF_CHAR(tty);
        // Release store hands the copied slots back to the receive side.
        smp_store_release(&ldata->read_tail, ldata->read_tail + n);
        // An end-of-file that emptied the buffer reads as nothing.
        if (L_FLAG(tty, EXTPROC) && ldata->icanon && is_eof && (head == ldata->read_tail))
            n = 0;
        *b += n;
        *nr -= n;
    }
    return retval;
}

// Copies at most one line, or the part of it that fits in *nr, to user memory. A newline, EOL or
// EOL2 terminator is copied when it fits; the 0 that stands for EOF is consumed but never
// returned.
static int canon_copy_from_read_buf(struct tty_struct *tty, u8 __user **b, size_t *nr)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    size_t n, size, more, c;
    size_t eol;
    size_t tail;
    int ret, found = 0;

    if (!*nr)
        return 0;

    // Looks one byte past *nr, so a line that fills the buffer exactly still has its EOF marker
    // found: with nr 5 and "abcde" followed by the EOF 0, 5 bytes are copied and 6 consumed.
    n = min(*nr + 1, smp_load_acquire(&ldata->canon_head) - ldata->read_tail);

    tail = MASK(ldata->read_tail);
    size = min_t(size_t, tail + n, N_TTY_BUF_SIZE);

    // Searches read_flags for a terminator from tail up to the ring end or n bytes; more is the
    // number of those n bytes that lie past the wrap.
    eol = find_next_bit(ldata->read_flags, size, tail);
    more = n - (size - tail);
    if (eol == N_TTY_BUF_SIZE && more) {
        // Across the wrap.
        eol = find_next_bit(ldata->read_flags, more, 0);
        found = eol != more;
    } else {
        found = eol != size;
    }

    // Distance to the terminator; after a wrap eol - tail underflows and adding N_TTY_BUF_SIZE
    // corrects it. With nothing found, eol is the search limit and n keeps its full value.
    n = eol - tail;
    if (n > N_TTY_BUF_SIZE)
        n += N_TTY_BUF_SIZE;
    // c is how many bytes to consume: the line plus its terminator.
    c = n + (size_t)found;

    // Unless the terminator is the EOF 0, c is capped at the user's space and n equals c. For the
    // EOF 0, n stops before it while c includes it.
    if (!found || read_buf(ldata, eol) != 0) {
        c = min(*nr, c);
        n = c;
    }

    // Copy in up to two pieces.
    size_t first = min(n, N_TTY_BUF_SIZE - tail);
    ret = 0;
    if (copy_to_user(*b, read_buf_addr(ldata, tail), first))
        ret = -EFAULT;
    else if (n > first && copy_to_user(*b + first, ldata->read_buf, n - first))
        ret = -EFAULT;
    if (ret)
        return -EFAULT;
    *b += n;
    *nr -= n;

    if (found)
        clear_bit(eol, ldata->read_flags);
    smp_store_release(&ldata->read_tail, ldata->read_tail + c);

    // A finished line moves line_start to the new tail, except for the first line after entering
    // canonical mode with push set.
    if (found) {
        if (!ldata->push)
            ldata->line_start = ldata->read_tail;
        else
            ldata->push = 0;
    }
    return 0;
}


// Returns a negative value when __tty_check_change refuses the read for job control with SIGTTIN,
// and 0 otherwise.
static int job_control(struct tty_struct *tty, struct file *file)
{
    // A kernel caller has no job to control.
    if (!file)
        return 0;
    return __tty_check_change(tty, SIGTTIN);
}

// Reads into user memory: whole lines in canonical mode, otherwise by MIN and TIME. Holds
// atomic_read_lock throughout (only tried for non-blocking files) and termios_rwsem for reading,
// dropping the latter around sleeps and buffer flushes. Returns the byte count if anything was
// copied, else the error.
static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 __user *buf, size_t nr)
    __no_thread_safety_analysis
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    u8 __user *b = buf;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    int c;
    int minimum, time;
    ssize_t retval = 0;
    long timeout;
    int packet;
    size_t tail;
    // A caller with no file always blocks.
    bool nonblock = file && (file->f_flags & O_NONBLOCK);

    c = job_control(tty, file);
    if (c < 0)
        return c;

    if (nonblock) {
        if (!mutex_trylock(&ldata->atomic_read_lock))
            return -EAGAIN;
    } else {
        if (mutex_lock_interruptible(&ldata->atomic_read_lock))
            return -ERESTARTSYS;
    }

    down_read(&tty->termios_rwsem);

    minimum = time = 0;
    timeout = MAX_SCHEDULE_TIMEOUT;
    // With MIN 3 and TIME 2 the first wait has no limit, then each later wait lasts up to 2 tenths
    // of a second, until 3 bytes are read. With MIN 0, TIME is the one timeout and a single byte
    // is enough.
    if (!ldata->icanon) {
        minimum = MIN_CHAR(tty);
        if (minimum) {
            time = (HZ / 10) * TIME_CHAR(tty);
        } else {
            timeout = (HZ / 10) * TIME_CHAR(tty);
            minimum = 1;
        }
    }

    packet = tty->packet;
    // Kept to tell at the end whether anything was consumed.
    tail = ldata->read_tail;

    // Joining the queue before checking for data means a wakeup between the check and the sleep is
    // not lost; wait_woken then returns at once.
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        // Packet mode: a pending status byte from the peer is returned alone, and only as the
        // first byte of a read.
        if (packet && tty->link->ctrl_status) {
            u8 cs;
            if (b != buf)
                break;
            spin_lock_irq(&tty->link->ctrl_lock);
            cs = (u8)tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irq(&tty->link->ctrl_lock);
            if (tty_put_user(tty, cs, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
            break;
        }

        // No data: run pending buffer work once, with termios_rwsem released, and check again
        // before deciding to sleep.
        if (!input_available_p(tty, 0)) {
            up_read(&tty->termios_rwsem);
            if (tty->port)
                tty_buffer_flush_work(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available_p(tty, 0)) {
                // In order: a closed peer gives -EIO, a hang-up ends the read, an expired timeout
                // returns what was copied, and only then do non-blocking and signal errors apply.
                if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(file))
                    break;
                if (!timeout)
                    break;
                if (nonblock) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&tty->termios_rwsem);
                // Sleeps with the lock released; the time left becomes the next timeout.
                timeout = wait_woken(&wait, STATE_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }

        if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
            retval = canon_copy_from_read_buf(tty, &b, &nr);
            if (retval)
                break;
        } else {
            int uncopied;
            // Non-canonical packet reads begin with a TIOCPKT_DATA byte.
            if (packet && b == buf) {
                if (tty_put_user(tty, TIOCPKT_DATA, b)) {
                    retval = -EFAULT;
                    break;
                }
                b++;
                nr--;
            }
            // Two calls cover data that wraps past the ring end; their results add up to any copy
            // error.
            uncopied = copy_from_read_buf(tty, &b, &nr);
            uncopied += copy_from_read_buf(tty, &b, &nr);
            if (uncopied) {
                retval = -EFAULT;
                break;
            }
        }

        // Space was freed, so flow control may be released.
        n_tty_check_unthrottle(tty);

        // Ends once MIN bytes are in; in canonical mode minimum is 0, so one line ends the read.
        // With TIME set, each later wait gets the full interval again.
        if (b - buf >= minimum)
            break;
        if (time)
            timeout = time;
    }
    // If anything was consumed, a receive path that stopped for lack of room is restarted.
    if (tail != ldata->read_tail)
        n_tty_kick_worker(tty);
    up_read(&tty->termios_rwsem);

    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ldata->atomic_read_lock);

    // Bytes already copied take precedence over a later error.
    if (b - buf)
        retval = b - buf;
    return retval;
}

// ---- writing ---------------------------------------------------------------

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
    // Sends nr bytes to the driver, with output processing under OPOST, and waits on write_wait
    // until all are accepted unless the file is non-blocking. Returns the count written, or the
    // error if nothing was.
    const u8 *b = buf;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    int c;
    ssize_t retval = 0;
    bool nonblock = file && (file->f_flags & O_NONBLOCK);

    // Writes through "/dev/console" are never stopped for job control.
    if (L_FLAG(tty, TOSTOP) && file && !(file->f_op && file->f_op->write == redirected_tty_write)) {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }

    down_read(&tty->termios_rwsem);
    // Pending echoes are printed before the new data.
    process_echoes(tty);

    add_wait_queue(&tty->write_wait, &wait);
    while (1) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // A hung-up file, or a peer that nobody has open, makes the write fail with -EIO.
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST)) {
            while (nr > 0) {
                // Alternates between an untranslated block and one byte that needs translation:
                // "a\nb" with ONLCR writes "a", then CR LF, then "b".
                ssize_t num = process_output_block(tty, b, (unsigned)nr);
                if (num < 0) {
                    // -EAGAIN from the driver means wait and retry rather than fail.
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= (size_t)num;
                if (nr == 0)
                    break;
                c = *b;
                if (process_output((u8)c, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
            while (nr > 0) {
                mutex_lock(&ldata->output_lock);
                c = tty->ops->write(tty, b, (int)nr);
                mutex_unlock(&ldata->output_lock);
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                // The driver took nothing: wait on write_wait.
                if (!c)
                    break;
                b += c;
                nr -= (size_t)c;
            }
        }
        if (!nr)
            break;
        if (nonblock) {
            retval = -EAGAIN;
            break;
        }
        // Sleeps until woken, then re-checks signals and hang-up before writing again.
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, STATE_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    // Requests n_tty_write_wakeup, which sends SIGIO, when data remains unwritten and someone is
    // registered for asynchronous notice.
    if (nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    return (b - buf) ? b - buf : retval;
}

// Registers on both wait queues, then reports readable, packet-status, hang-up and writable
// states.
static unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
    unsigned int mask = 0;

    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);

    if (input_available_p(tty, 1)) {
        mask |= POLLIN | POLLRDNORM;
    } else {
        if (tty->port)
            tty_buffer_flush_work(tty->port);
        if (input_available_p(tty, 1))
            mask |= POLLIN | POLLRDNORM;
    }
    if (tty->packet && tty->link && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        mask |= POLLHUP;
    if (tty_hung_up_p(file))
        mask |= POLLHUP;
    // Writable only when no write is in progress, the driver holds fewer than WAKEUP_CHARS bytes
    // and reports room.
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// Bytes in complete canonical lines, without the 0 bytes that stand for EOF: "ab\n" followed by an
// EOF line gives 4 - 1 = 3.
static unsigned long inq_canon(struct n_tty_data *ldata)
{
    size_t nr, head, tail;

    if (ldata->canon_head == ldata->read_tail)
        return 0;
    head = ldata->canon_head;
    tail = ldata->read_tail;
    nr = head - tail;
    // End-of-file markers are not data.
    while (MASK(head) != MASK(tail)) {
        // A 0 counts as EOF only where read_flags marks a line end; a 0 received as data is
        // counted.
        if (test_bit(MASK(tail), ldata->read_flags) && read_buf(ldata, tail) == 0)
            nr--;
        tail++;
    }
    return nr;
}

static int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
    int retval;

    switch (cmd) {
    case TIOCOUTQ: {
        // The output queue size comes from the driver.
        int v = tty_chars_in_buffer(tty);
        return copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case FIONREAD: {
        // Takes termios_rwsem for writing, so the receive path, which holds it for reading, cannot
        // change the indices while they are counted.
        down_write(&tty->termios_rwsem);
        if (L_FLAG(tty, ICANON))
            retval = (int)inq_canon(ldata);
        else
            retval = (int)read_cnt(ldata);
        up_write(&tty->termios_rwsem);
        return copy_to_user((void __user *)arg, &retval, sizeof(retval)) ? -EFAULT : 0;
    }
    default:
        // Other commands go to the shared helper.
        return n_tty_ioctl_helper(tty, file, cmd, arg);
    }
}

// Operation table of this line discipline; receive_buf2 is the entry that reports how many bytes
// were taken.
struct tty_ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
};

// Copies the N_TTY operations for another line discipline to start from, with owner, reference
// count and flags cleared.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
    ops->refcount = ops->flags = 0;
}
