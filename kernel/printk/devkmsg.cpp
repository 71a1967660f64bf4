// The kernel-log character device.  Every open file is a reader of its
// own that sees whole records in the extended form, and a writer whose
// lines enter the log as user messages, rate limited unless the device
// setting says otherwise.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kstrtox.h>
#include <karvo/mutex.h>
#include <karvo/poll.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/syslog.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <karvo/wait.h>
#include "internal.h"

// Bits of devkmsg_log. LOCK is set only by the boot option, after which the sysctl rejects writes.
#define DEVKMSG_LOG_MASK_ON 1
#define DEVKMSG_LOG_MASK_OFF 2
#define DEVKMSG_LOG_MASK_LOCK 4
// Holds "ratelimit" and its terminating NUL: 9 + 1 = 10.
#define DEVKMSG_STR_MAX_SIZE 10
// Longest write devkmsg_write accepts; a longer one fails with -EINVAL.
#define DEVKMSG_WRITE_MAX 992
#define DEVKMSG_SEEK_SET 0
#define DEVKMSG_SEEK_END 2
#define DEVKMSG_SEEK_DATA 3

// Per-open-file state. seq and idx locate the next record to read, rs limits this file's writes,
// lock serializes its reads, and buf holds one formatted record.
struct kmsg_reader {
    u64 seq;
    u32 idx;
    struct ratelimit_state rs;
    struct mutex lock;
    char buf[CONSOLE_EXT_SIZE];
};

extern "C" {
extern wait_queue_head_t log_wait;

int devkmsg_log; // 0 ratelimit, plus the bits above
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

// The length of the keyword `str` starts with, or -EINVAL.
static int __control_devkmsg(const char *str)
{
    // Matches a keyword prefix, so "onx" yields 2. The sysctl's length check rejects such trailing
    // text.
    static constexpr struct {
        const char *word;
        int value;
    } words[] = { { "on", DEVKMSG_LOG_MASK_ON }, { "off", DEVKMSG_LOG_MASK_OFF }, { "ratelimit", 0 } };
    if (!str)
        return -EINVAL;
    for (const auto &w : words) {
        size_t len = strlen(w.word);
        if (!strncmp(str, w.word, len)) {
            // Replaces all bits, including LOCK.
            devkmsg_log = w.value;
            return (int)len;
        }
    }
    return -EINVAL;
}

static int __init control_devkmsg(char *str)
{
    if (__control_devkmsg(str) < 0)
        return 1;
    // The boot line's choice holds: the sysctl may no longer change it.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strcpy(devkmsg_log_str, "on");
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strcpy(devkmsg_log_str, "off");
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 0;
}
__setup("printk.devkmsg=", control_devkmsg);

// Saves the current mode, lets proc_dostring store the new string, then parses it and restores the
// saved mode and string if the parse fails.
int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                              loff_t *ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    int old = 0;
    size_t old_len = 0;
    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        old = devkmsg_log;
        strncpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
        old_len = *lenp;
    }
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    if (write) {
        err = __control_devkmsg(devkmsg_log_str);
        // A keyword and its newline, nothing more.
        if (err < 0 || (size_t)err + 1 != old_len) {
            devkmsg_log = old;
            strncpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
            return -EINVAL;
        }
    }
    return 0;
}

static ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct kmsg_reader *user = (struct kmsg_reader *)iocb->ki_filp->private_data;
    size_t len = from->count;
    int level = default_message_loglevel;
    int facility = 1; // user-level messages
    if (!user || len > DEVKMSG_WRITE_MAX)
        return -EINVAL;
    // In the off mode a write reports success and is discarded.
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return (ssize_t)len;
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
        // Limited per open file unless the on mode is set.
        if (!___ratelimit(&user->rs, current->comm))
            return (ssize_t)len;
    }
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    buf[len] = '\0';
    if (!copy_from_iter_full(buf, len, from)) {
        kfree(buf);
        return -EFAULT;
    }
    // A "<N>" prefix carries the facility in its upper bits.
    char *line = buf;
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        // Needs at least one digit before '>'. "<14>hi" gives level 14 & 7 = 6 and facility 8 >> 3
        // = 1. "<3>x" sets level 3 and keeps facility 1.
        if (endp && endp[0] == '>' && endp != line + 1) {
            level = (int)(u & 7);
            if (u & 0x3f8)
                facility = (int)((u & 0x3f8) >> 3);
            endp++;
            line = endp;
        }
    }
    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(buf);
    return (ssize_t)len;
}

// Serves as the wait condition, which wait_event evaluates without logbuf_lock held, so it takes
// the lock itself.
static bool reader_has_news(struct kmsg_reader *user) __no_thread_safety_analysis
{
    raw_spin_lock_irq(&logbuf_lock);
    bool news = user->seq != log_next_seq;
    raw_spin_unlock_irq(&logbuf_lock);
    return news;
}

static ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    struct kmsg_reader *user = (struct kmsg_reader *)file->private_data;
    if (!user)
        return -EBADF;
    ssize_t ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;
    raw_spin_lock_irq(&logbuf_lock);
    // logbuf_lock is dropped while sleeping and retaken before the next check.
    while (user->seq == log_next_seq) {
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            raw_spin_unlock_irq(&logbuf_lock);
            goto out;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        ret = wait_event_interruptible(log_wait, reader_has_news(user));
        if (ret)
            goto out;
        raw_spin_lock_irq(&logbuf_lock);
    }
    // Records this reader had not reached were overwritten. It jumps to the oldest record and
    // reports -EPIPE once.
    if (user->seq < log_first_seq) {
        // Overwritten before this reader got to it: say so once.
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        ret = -EPIPE;
        raw_spin_unlock_irq(&logbuf_lock);
        goto out;
    }
    {
        struct log_record *msg = log_from_idx(user->idx);
        // Header and body are formatted under logbuf_lock, and the position advances before the
        // copy. A record that then gets -EINVAL or -EFAULT is not offered again.
        size_t len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq);
        len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg), msg->dict_size,
                                  log_text(msg), msg->text_size);
        user->idx = log_next(user->idx);
        user->seq++;
        raw_spin_unlock_irq(&logbuf_lock);
        if (len > count) {
            ret = -EINVAL;
            goto out;
        }
        if (copy_to_user(buf, user->buf, len)) {
            ret = -EFAULT;
            goto out;
        }
        ret = (ssize_t)len;
    }
out:
    mutex_unlock(&user->lock);
    return ret;
}

static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence) __no_thread_safety_analysis
{
    struct kmsg_reader *user = (struct kmsg_reader *)file->private_data;
    if (!user)
        return -EBADF;
    // Only offset 0 is accepted; whence alone picks the position.
    if (offset)
        return -ESPIPE;
    loff_t ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    switch (whence) {
    case DEVKMSG_SEEK_SET:
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        break;
    case DEVKMSG_SEEK_DATA:
        // Where a "read and clear" left off, as dmesg -c would see it.
        user->idx = clear_idx;
        user->seq = clear_seq;
        break;
    case DEVKMSG_SEEK_END:
        user->idx = log_next_idx;
        user->seq = log_next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

static unsigned int devkmsg_poll(struct file *file, poll_table *wait) __no_thread_safety_analysis
{
    struct kmsg_reader *user = (struct kmsg_reader *)file->private_data;
    if (!user)
        return POLLERR | POLLNVAL;
    poll_wait(file, &log_wait, wait);
    unsigned int ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    // Readable while behind log_next_seq. Lost records add POLLERR and POLLPRI, matching the
    // -EPIPE from read.
    if (user->seq < log_next_seq) {
        if (user->seq < log_first_seq)
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        else
            ret = POLLIN | POLLRDNORM;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

static int devkmsg_open(struct inode *, struct file *file) __no_thread_safety_analysis
{
    // The off mode refuses every open, even a write-only one.
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;
    // A writer alone needs no right to read the log.
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    struct kmsg_reader *user = (struct kmsg_reader *)kmalloc(sizeof(*user), GFP_KERNEL);
    if (!user)
        return -ENOMEM;
    // RATELIMIT_MSG_ON_RELEASE leaves the suppressed count for devkmsg_release to print.
    ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
    mutex_init(&user->lock);
    raw_spin_lock_irq(&logbuf_lock);
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    raw_spin_unlock_irq(&logbuf_lock);
    file->private_data = user;
    return 0;
}

static int devkmsg_release(struct inode *, struct file *file)
{
    struct kmsg_reader *user = (struct kmsg_reader *)file->private_data;
    if (!user)
        return 0;
    if (user->rs.missed)
        printk(KERN_WARNING "%s: %d output lines suppressed due to ratelimiting\n", current->comm,
               user->rs.missed);
    mutex_destroy(&user->lock);
    kfree(user);
    return 0;
}

extern const struct file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .open = devkmsg_open,
    .release = devkmsg_release,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
};

} // extern "C"
