#pragma once
// Open files and block devices as the rest of the kernel sees them.  Only the
// fields read outside the VFS and block layer are listed so far.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define PATH_MAX 4096

struct dentry;
struct vfsmount;
struct gendisk;
struct hd_struct;

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct file {
    struct path f_path;
    unsigned int f_flags; // the open flags: O_*
};

struct inode {
    void *i_private;   // the provider's data, given at creation
};

// The operations of a file, filled once by its provider.
struct file_operations {
    loff_t (*llseek)(struct file *file, loff_t offset, int whence);
    ssize_t (*read)(struct file *file, char __user *buf, size_t len, loff_t *ppos);
    ssize_t (*write)(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
    int (*open)(struct inode *inode, struct file *file);
    int (*release)(struct inode *inode, struct file *file);
};

struct block_device {
    struct hd_struct *bd_part; // the partition, number 0 for the whole disk
    struct gendisk *bd_disk;
};

__BEGIN_DECLS
// The file's full path inside buf, or an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen) __weak;

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) __weak;
// Single-value attribute files: `get` and `set` (either may be null) see the
// inode's private data; `fmt` formats the 64-bit value.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt) __weak;
int simple_attr_release(struct inode *inode, struct file *file) __weak;
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) __weak;
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) __weak;
__END_DECLS
