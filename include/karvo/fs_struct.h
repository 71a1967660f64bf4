/*
 * Declares a task's filesystem context, whose users count changes under the spinlock, and the
 * calls that set, read, copy, unshare and free it. Each declaration is weak, so one that is not
 * linked in has a null address and callers must check it before calling.
 */
#pragma once
// A task's root, working directory and file-creation mask.
#include <karvo/fs.h>
#include <karvo/seqlock.h>
#include <karvo/spinlock_types.h>

struct task_struct;

struct fs_struct {
    int users;      // under lock
    spinlock_t lock;
    seqcount_t seq; // odd while root or pwd is being replaced
    int umask;
    int in_exec;
    struct path root, pwd;
};

__BEGIN_DECLS
extern struct fs_struct init_fs __weak;
void set_fs_root(struct fs_struct *fs, const struct path *path) __weak;
void set_fs_pwd(struct fs_struct *fs, const struct path *path) __weak;
void get_fs_root(struct fs_struct *fs, struct path *root) __weak;
void get_fs_pwd(struct fs_struct *fs, struct path *pwd) __weak;
struct fs_struct *copy_fs_struct(struct fs_struct *old) __weak;
void free_fs_struct(struct fs_struct *fs) __weak;
void exit_fs(struct task_struct *tsk) __weak;
int unshare_fs_struct(void) __weak;
int current_umask(void) __weak;
void chroot_fs_refs(const struct path *old_root, const struct path *new_root) __weak;
__END_DECLS
