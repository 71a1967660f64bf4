#pragma once
// The devpts filesystem as the pseudo-terminal driver uses it: index
// allocation per instance and the slave nodes named by index.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct file;
struct dentry;
struct pts_fs_info;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define NR_UNIX98_PTY_MAX (1 << 20)

__BEGIN_DECLS
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
extern int pty_limit, pty_reserve, pty_count;
__END_DECLS
