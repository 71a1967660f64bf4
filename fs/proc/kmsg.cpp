// /proc/kmsg: the destructive reader of the kernel log for a logging
// daemon.  The file position means nothing; readers share the log.
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/init.h>
#include <karvo/poll.h>
#include <karvo/proc_fs.h>
#include <karvo/syslog.h>
#include <karvo/wait.h>

extern "C" {
extern wait_queue_head_t log_wait;
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);

// The syslog layer decides whether the open succeeds, and its result is returned as is.
static int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

static int kmsg_release(struct inode *, struct file *)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

static ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    // A non-blocking reader with nothing unread gets -EAGAIN at once instead of reaching the read.
    if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, (int)count, SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
    // The poller is queued on log_wait before the check, so a message arriving just after it still
    // wakes the poller.
    poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return POLLIN | POLLRDNORM;
    return 0;
}

const struct file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .open = kmsg_open,
    .release = kmsg_release,
    .poll = kmsg_poll,
};

static int __init proc_kmsg_init(void)
{
    // The mode lets only the owner read.
    proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
    return 0;
}
fs_initcall(proc_kmsg_init);

} // extern "C"
