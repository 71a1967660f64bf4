#pragma once
// The tty nodes as files, and what ties terminals to sessions: the
// operations tables, the per-file record, controlling terminals and the
// ioctl entry of every tty node.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct file;
struct file_operations;
struct inode;
struct pid;
struct poll_table_struct;
struct task_struct;
struct tty_struct;
struct device;

#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

__BEGIN_DECLS
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
extern struct device *consdev;

int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait);
int tty_fasync(int fd, struct file *filp, int on);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
void tty_default_fops(struct file_operations *fops);

// The tty a file of a tty node is open on.
struct tty_struct *file_tty(struct file *file);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);

// Console redirection and the hang-up's walk over the files.
int tioccons(struct file *file);
struct file *tty_take_redirect(struct tty_struct *tty);
int tty_hangup_files(struct tty_struct *tty, struct file **cons);

// Controlling terminals and job control.
void __proc_set_tty(struct tty_struct *tty);
void proc_set_tty(struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
struct pid *tty_get_pgrp(struct tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(struct tty_struct *tty);
__END_DECLS
