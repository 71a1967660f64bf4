/*
 * Declarations for references, lookups, opening, reading, writing and seeking on open files, plus
 * inline helpers that unpack the light lookup. __fdget and its variants return the file pointer
 * with FDPUT_ bits folded into its two low bits. __to_fd splits that word into a struct fd, and
 * fdput or fdput_pos undo exactly what the bits record. Each fdget* result must therefore be
 * released by the matching put: fdput on a result of fdget_pos would skip the position unlock.
 */
#pragma once
// Open files as the rest of the kernel uses them: references, the light
// descriptor look-up and the reservation and install of new descriptors.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct file;
struct file_operations;
struct path;
struct cred;
struct filename;
struct dentry;
struct vfsmount;
struct inode;

// A light look-up: the file pointer with what must be undone in its low bits.
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

// flags keeps only the low two bits of the packed word, so FDPUT_FPUT and FDPUT_POS_UNLOCK are the
// only values that can appear in it.
struct fd {
    struct file *file;
    unsigned int flags;
};

__BEGIN_DECLS
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop);
void fput(struct file *file);
void __fput_sync(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
unsigned long get_max_files(void);

struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *__fget(unsigned int fd, unsigned int mask);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);

int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
struct file *filp_clone_open(struct file *oldfile);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
                            umode_t mode);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
                int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int open_check_o_direct(struct file *f);
int filp_close(struct file *filp, void *id);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);

// kernel_read takes the offset before the buffer, while kernel_write takes the buffer first and
// the position last. __kernel_write instead takes the position by pointer.
ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
__END_DECLS

#define IO_BYTES_MAX 0x7ffff000L

static inline void fdput(struct fd fd)
{
    // A reference is dropped only when the lookup recorded taking one; with FDPUT_FPUT clear,
    // nothing is released.
    if (fd.flags & FDPUT_FPUT)
        fput(fd.file);
}

static inline struct fd __to_fd(unsigned long v)
{
    // Masking off the low two bits requires struct file to be at least 4-byte aligned. For
    // example, 0x80001003 gives file 0x80001000 and flags 3, both FDPUT_FPUT and FDPUT_POS_UNLOCK.
    return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) };
}

// The three differ only in which __fdget variant produces the packed word.
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }

static inline void fdput_pos(struct fd f)
{
    // The position is unlocked before fdput, which may drop the last reference and leave f.file
    // dangling.
    if (f.flags & FDPUT_POS_UNLOCK)
        __f_unlock_pos(f.file);
    fdput(f);
}
