#pragma once
// What the proc suites share: files opened and closed the way a kernel
// thread must, and the kernel address limit for their buffers.
#include <karvo/fs.h>
#include <asm/uaccess.h>

extern "C" {
struct file *get_empty_filp(void);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
void fput(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
}

namespace proc_test {

// A kernel thread's last release is deferred; the suites run it at once, so
// that releases are counted as they happen and no case leaves a file open.
inline void close_file(struct file *f)
{
    fput(f);
    flush_delayed_fput();
}

struct kernel_ds {
    unsigned long old;
    kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

} // namespace proc_test
