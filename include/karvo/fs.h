#pragma once
// Files as the VFS hands them to their providers.  Only what is used so far
// is declared here; the entry points are the VFS's and stay weak until it is
// linked in.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct file;

struct inode {
    void *i_private;   // the provider's data, given at creation
};

struct file_operations {
    loff_t (*llseek)(struct file *file, loff_t offset, int whence);
    ssize_t (*read)(struct file *file, char __user *buf, size_t len, loff_t *ppos);
    ssize_t (*write)(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
    int (*open)(struct inode *inode, struct file *file);
    int (*release)(struct inode *inode, struct file *file);
};

__BEGIN_DECLS
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) __weak;

// Single-value attribute files: `get` and `set` (either may be null) see the
// inode's private data; `fmt` formats the 64-bit value.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt) __weak;
int simple_attr_release(struct inode *inode, struct file *file) __weak;
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) __weak;
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) __weak;
__END_DECLS
