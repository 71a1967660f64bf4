/*
 * Declarations shared by the open-file code: capability numbers for attribute calls, the counters
 * behind the file-nr and file-max values, reference helpers for operation tables and inode write
 * access, and the step that opens a file on an inode.
 */
#pragma once
// What the open-file code shares among its own files.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct cdev;
struct file;
struct file_operations;
struct inode;

// Capabilities the attribute calls check.
#define FILE_CAP_FOWNER 3
#define FILE_CAP_FSETID 4
#define FILE_CAP_SYS_CHROOT 18
#define FILE_CAP_SYS_TTY_CONFIG 26

struct files_stat_struct {
    unsigned long nr_files; // refreshed when read
    unsigned long nr_free_files;
    unsigned long max_files; // file-max
};

__BEGIN_DECLS
extern struct files_stat_struct files_stat;
extern unsigned long fput_deferred_count, fput_task_work_count;
unsigned long files_stat_refresh(void);
unsigned long files_maxfiles_compute(unsigned long total, long free);
void files_fdtable_init(void);
const struct file_operations *fops_get(const struct file_operations *fops);
void fops_put(const struct file_operations *fops);
// Fails with -ETXTBSY while the inode's write count is negative; each success must be paired with
// one put_write_access.
int get_write_access(struct inode *inode);
void put_write_access(struct inode *inode);
void cdev_put(struct cdev *p) __weak;
int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *));
__END_DECLS
