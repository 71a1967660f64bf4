#pragma once
// Sequence files: a text made record by record for read().  Only what is
// used so far is declared here; the calls are the VFS's and weak until it is
// linked in.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/types.h>

struct seq_file;

struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};

__BEGIN_DECLS
int seq_open(struct file *file, const struct seq_operations *op) __weak;
int seq_open_private_size(struct file *file, const struct seq_operations *op, int psize) __weak;
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos) __weak;
loff_t seq_lseek(struct file *file, loff_t offset, int whence) __weak;
int seq_release(struct inode *inode, struct file *file) __weak;
int seq_release_private(struct inode *inode, struct file *file) __weak;

__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...) __weak;
void seq_puts(struct seq_file *m, const char *s) __weak;
void seq_putc(struct seq_file *m, char c) __weak;

struct list_head *seq_list_start(struct list_head *head, loff_t pos) __weak;
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos) __weak;
__END_DECLS
