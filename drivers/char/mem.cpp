// The memory devices of major 1: physical memory (mem) and the null, zero
// and full devices, and the character-device start-up that ends in the
// terminal start-up.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/tty.h>
#include <karvo/uaccess.h>
#include <asm/page.h>
#include <asm/uaccess.h>

#define MEM_MAJOR 1

extern "C" int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) __weak;

extern "C" {
ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
int open_port(struct inode *inode, struct file *filp);
ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_zero(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
loff_t null_lseek(struct file *file, loff_t offset, int orig);
extern const struct file_operations mem_fops, null_fops, zero_fops, full_fops;
}

// The end of directly mapped low memory, as a physical address.
static unsigned long low_memory_end(void)
{
    return (unsigned long)high_memory - PAGE_OFFSET;
}

static size_t to_page_end(u64 pos, size_t count)
{
    size_t sz = PAGE_SIZE - ((size_t)pos & (PAGE_SIZE - 1));
    return min(sz, count);
}

ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t read = 0;

    if (p >> 32)
        return 0;
    if (p + count > low_memory_end())
        return -EFAULT;
    while (count > 0) {
        size_t sz = to_page_end(p, count);
        if (copy_to_user(buf, __va((unsigned long)p), sz))
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += (ssize_t)sz;
    }
    *ppos += read;
    return read;
}

ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t written = 0;

    if (p >> 32)
        return -EFBIG;
    if (p + count > low_memory_end())
        return -EFAULT;
    while (count > 0) {
        size_t sz = to_page_end(p, count);
        unsigned long left = copy_from_user(__va((unsigned long)p), buf, sz);
        if (left) {
            written += (ssize_t)(sz - left);
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += (ssize_t)sz;
    }
    *ppos += written;
    return written;
}

int open_port(struct inode *inode, struct file *filp)
{
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return 0;
}

ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return (ssize_t)count;
}

// Zeros in page-sized steps, so a huge read can be interrupted.
ssize_t read_zero(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    size_t written = 0;
    while (count) {
        size_t chunk = min_t(size_t, count, PAGE_SIZE);
        unsigned long left = clear_user(buf + written, chunk);
        written += chunk - left;
        if (left)
            return written ? (ssize_t)written : -EFAULT;
        count -= chunk;
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
    }
    return (ssize_t)written;
}

ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return -ENOSPC;
}

loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
    return 0;
}

const struct file_operations mem_fops = {
    .read = read_mem,
    .write = write_mem,
    .open = open_port,
};

const struct file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
};

const struct file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
};

const struct file_operations full_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_full,
};

static int chr_dev_init(void)
{
    if (!register_chrdev)
        call_missing("character devices (major 1 for memory devices)");
    else if (register_chrdev(MEM_MAJOR, "mem", nullptr))
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
    return tty_init();
}
fs_initcall(chr_dev_init);
