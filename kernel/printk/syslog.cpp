// Reading the log from user space: the syslog call and what /proc/kmsg
// forwards to it.  One destructive reader position is shared by every
// caller; the non-destructive reads start at the clear position.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/syslog.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include "internal.h"

extern "C" {
// do_syslog's READ action sleeps on this queue until syslog_has_unread reports a record past the
// shared reader position.
extern wait_queue_head_t log_wait;

// When nonzero, every action needs CAP_SYSLOG or CAP_SYS_ADMIN, including READ_ALL and
// SIZE_BUFFER, which are otherwise open to anyone.
int dmesg_restrict;
// LOGLEVEL_DEFAULT here means no level is saved: CONSOLE_OFF stores the current level once,
// CONSOLE_ON restores it and resets this, and CONSOLE_LEVEL discards it.
static int saved_console_loglevel = LOGLEVEL_DEFAULT;

// Returns true when the action needs a capability. With dmesg_restrict zero, only READ_ALL and
// SIZE_BUFFER are unrestricted.
static bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

// Returns 0 to allow or -EPERM. CAP_SYSLOG is tried first; CAP_SYS_ADMIN alone still passes, but
// the static flag makes it warn only on the first such call.
int check_syslog_permissions(int type, int source)
{
    // The proc file was checked when it was opened.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!syslog_action_restricted(type))
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static bool warned;
        if (!warned) {
            warned = true;
            char comm[TASK_COMM_LEN];
            printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                                "(deprecated).\n",
                   get_task_comm ? get_task_comm(comm, current) : "", task_pid_nr ? task_pid_nr(current) : 0);
        }
        return 0;
    }
    return -EPERM;
}

// Records older than the buffer's oldest were overwritten: skip to it.
static void syslog_catch_up(void) __requires(logbuf_lock)
{
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        // The partly read record is gone, so no offset into it can survive.
        syslog_partial = 0;
    }
}

// Destructive read that advances the shared syslog position and returns bytes copied, -ENOMEM or
// -EFAULT. The lock is dropped before each copy_to_user. For example, with size 10 and a 25-byte
// record, the first call copies 10 and leaves syslog_partial at 10. The next copies bytes 10 to
// 19, and the third copies the last 5 and moves to the next record.
static int syslog_print(char __user *buf, int size)
{
    char *text = (char *)kmalloc(CONSOLE_TEXT_SIZE, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    int len = 0;
    while (size > 0) {
        size_t n, skip;
        raw_spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        if (syslog_seq == log_next_seq) {
            raw_spin_unlock_irq(&logbuf_lock);
            break;
        }
        // Taken before syslog_partial changes, so the copy resumes where the previous call stopped
        // inside the re-rendered record.
        skip = syslog_partial;
        struct log_record *msg = log_from_idx(syslog_idx);
        n = msg_print_text(msg, true, text, CONSOLE_TEXT_SIZE);
        if (n - syslog_partial <= (size_t)size) {
            // The rest of the record fits.
            n -= syslog_partial;
            syslog_idx = log_next(syslog_idx);
            syslog_seq++;
            syslog_partial = 0;
        } else if (!len) {
            // A record longer than the reader's space goes out in pieces.
            n = (size_t)size;
            syslog_partial += (u32)n;
        } else {
            // A record that does not fit after some bytes were already copied waits for the next
            // call, so one call splits a record only when it is the first.
            n = 0;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        if (!n)
            break;
        if (copy_to_user(buf, text + skip, n)) {
            // -EFAULT is returned only when nothing was copied; otherwise the count so far is
            // returned.
            if (!len)
                len = -EFAULT;
            break;
        }
        len += (int)n;
        size -= (int)n;
        buf += n;
    }
    kfree(text);
    return len;
}

// Non-destructive read starting at the clear position; syslog_seq is never moved. A null buf only
// moves the clear position. The first pass sums every rendered length, and the second drops the
// oldest records until the total fits. For example, with records of 40, 30 and 20 bytes and size
// 60, the total of 90 drops to 50, and the last two are copied.
static int syslog_print_all(char __user *buf, int size, bool clear)
{
    char *text = (char *)kmalloc(CONSOLE_TEXT_SIZE, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    int len = 0;
    raw_spin_lock_irq(&logbuf_lock);
    if (buf) {
        if (clear_seq < log_first_seq) {
            clear_seq = log_first_seq;
            clear_idx = log_first_idx;
        }
        // The youngest records that fit.
        u64 seq = clear_seq;
        u32 idx = clear_idx;
        while (seq < log_next_seq) {
            // With a null buffer, msg_print_text returns only the length that would be rendered.
            len += (int)msg_print_text(log_from_idx(idx), true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        seq = clear_seq;
        idx = clear_idx;
        while (len > size && seq < log_next_seq) {
            len -= (int)msg_print_text(log_from_idx(idx), true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        // Records stored from here on belong to the next call.
        u64 next_seq = log_next_seq;
        len = 0;
        // The len >= 0 condition ends the loop after a fault has set -EFAULT.
        while (len >= 0 && seq < next_seq) {
            int textlen = (int)msg_print_text(log_from_idx(idx), true, text, CONSOLE_TEXT_SIZE);
            idx = log_next(idx);
            seq++;
            // The lock is released for copy_to_user, so writers may overwrite records meanwhile,
            // which the check below repairs.
            raw_spin_unlock_irq(&logbuf_lock);
            if (copy_to_user(buf + len, text, (unsigned long)textlen))
                len = -EFAULT;
            else
                len += textlen;
            raw_spin_lock_irq(&logbuf_lock);
            if (seq < log_first_seq) {
                // Overwritten while the lock was dropped.
                seq = log_first_seq;
                idx = log_first_idx;
            }
        }
    }
    // Moving the clear position to the end makes later READ_ALL calls start after everything
    // stored so far.
    if (clear) {
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    kfree(text);
    return len;
}

// This runs as a wait_event condition, so it takes and releases the lock on each evaluation rather
// than being called with it held.
static bool syslog_has_unread(void) __no_thread_safety_analysis
{
    raw_spin_lock_irq(&logbuf_lock);
    bool unread = syslog_seq != log_next_seq;
    raw_spin_unlock_irq(&logbuf_lock);
    return unread;
}

// Checks permission before dispatching. The result is a byte count, 0, or a negative errno; source
// also decides what SIZE_UNREAD counts.
int do_syslog(int type, char __user *buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        if (!buf || len < 0)
            return -EINVAL;
        // A zero-length READ returns before waiting, so it never blocks.
        if (!len)
            return 0;
        if (!access_ok(buf, (unsigned long)len))
            return -EFAULT;
        // A nonzero result means a signal interrupted the wait.
        error = wait_event_interruptible(log_wait, syslog_has_unread());
        if (error)
            return error;
        return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, (unsigned long)len))
            return -EFAULT;
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        syslog_print_all(nullptr, 0, true);
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        // Only the first CONSOLE_OFF saves the level, so a repeated OFF cannot overwrite it with
        // the minimum.
        if (saved_console_loglevel == LOGLEVEL_DEFAULT)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = LOGLEVEL_DEFAULT;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        // For this action len carries the level, from 1 to 8. Smaller values are raised to the
        // minimum: with a minimum of 4, a request of 2 sets 4.
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        // An explicit level drops any saved one, so a later CONSOLE_ON cannot undo it.
        saved_console_loglevel = LOGLEVEL_DEFAULT;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        raw_spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        // The proc file gets a count of unread records. The syscall gets the rendered unread
        // bytes, less the part of a partial record already read.
        if (source == SYSLOG_FROM_PROC) {
            error = (int)(log_next_seq - syslog_seq);
        } else {
            u64 seq = syslog_seq;
            u32 idx = syslog_idx;
            error = 0;
            while (seq < log_next_seq) {
                error += (int)msg_print_text(log_from_idx(idx), true, nullptr, 0);
                idx = log_next(idx);
                seq++;
            }
            error -= (int)syslog_partial;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len;
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char __user *buf, int len)
{
    return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

} // extern "C"
