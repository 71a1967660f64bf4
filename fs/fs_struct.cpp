// A task's root, working directory and umask, shared between threads made
// with a shared filesystem context.
#include <karvo/errno.h>
#include <karvo/fs_struct.h>
#include <karvo/kernel.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include "internal.h"

extern "C" {
static struct kmem_cache *fs_cachep;
// Starts with one user, an empty root and cwd, and umask 0022.
struct fs_struct init_fs = { 1, __SPIN_LOCK_UNLOCKED, { 0 }, 0022, 0, {}, {} };

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}

void path_put(const struct path *path)
{
    // Released in the reverse order of path_get: dentry first, then mount.
    dput(path->dentry);
    mntput(path->mnt);
}

// Replacing a member: lock-free walkers see the old or the new path whole.
void set_fs_root(struct fs_struct *fs, const struct path *path)
{
    // The new path is pinned before it is published, and the old one is released only after the
    // lock is dropped, so dput and mntput never run under fs->lock.
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = fs->root;
    fs->root = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = fs->pwd;
    fs->pwd = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void get_fs_root(struct fs_struct *fs, struct path *root)
{
    // The reference is taken under the lock, so a concurrent set_fs_root cannot release the path
    // between the copy and the pin.
    spin_lock(&fs->lock);
    *root = fs->root;
    if (root->dentry)
        path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    if (pwd->dentry)
        path_get(pwd);
    spin_unlock(&fs->lock);
}

static bool replace_path(struct path *p, const struct path *old, const struct path *nw)
{
    // A path matches only when both its dentry and its mount are the same.
    if (p->dentry != old->dentry || p->mnt != old->mnt)
        return false;
    *p = *nw;
    return true;
}

// pivot_root: every task whose root or cwd was the old root moves.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    // Old-root references are dropped only after the walk, once per replacement. A task whose root
    // and cwd were both the old root counts 2: it gains two references on new_root and costs two
    // puts of old_root.
    int count = 0;
    struct task_struct *p = &init_task;
    do {
        struct fs_struct *fs = p->fs;
        if (fs) {
            spin_lock(&fs->lock);
            write_seqcount_begin(&fs->seq);
            int hits = 0;
            hits += replace_path(&fs->root, old_root, new_root);
            hits += replace_path(&fs->pwd, old_root, new_root);
            write_seqcount_end(&fs->seq);
            while (hits--) {
                count++;
                path_get(new_root);
            }
            spin_unlock(&fs->lock);
        }
        // The task list is circular and starts and ends at init_task.
        p = list_entry(p->tasks.next, struct task_struct, tasks);
    } while (p != &init_task);
    while (count--)
        path_put(old_root);
}

void free_fs_struct(struct fs_struct *fs)
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    // The static init_fs is never given back to the cache.
    if (fs != &init_fs)
        kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    // The last user to leave frees the paths and the struct, outside the lock.
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    if (kill)
        free_fs_struct(fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
    if (!fs)
        return nullptr;
    // The copy has its own lock and one user, and holds its own references on root and cwd.
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    seqcount_init(&fs->seq);
    fs->umask = old->umask;
    spin_lock(&old->lock);
    fs->root = old->root;
    if (fs->root.dentry)
        path_get(&fs->root);
    fs->pwd = old->pwd;
    if (fs->pwd.dentry)
        path_get(&fs->pwd);
    spin_unlock(&old->lock);
    return fs;
}

int fs_struct_share(struct fs_struct *fs)
{
    spin_lock(&fs->lock);
    // Sharing is refused with -EAGAIN while an exec is in progress on this context.
    if (fs->in_exec) {
        spin_unlock(&fs->lock);
        return -EAGAIN;
    }
    fs->users++;
    spin_unlock(&fs->lock);
    return 0;
}

int unshare_fs_struct(void)
{
    struct fs_struct *fs = current->fs;
    struct fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    spin_lock(&fs->lock);
    // The old context loses this task as a user; if that was its last user, it is freed.
    int kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    if (kill)
        free_fs_struct(fs);
    return 0;
}

// A task with no fs context gets 0022.
int current_umask(void) { return current->fs ? current->fs->umask : 0022; }

void fs_struct_cache_init(void)
{
    fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, CF_HWALIGN | CF_PANIC | CF_ACCOUNT,
                                  nullptr);
    // The boot task gets init_fs if it has no context yet.
    if (!init_task.fs)
        init_task.fs = &init_fs;
}
}
