#pragma once
// Path names and the lookup entry points of the path walk.
#include <karvo/compiler.h>
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/types.h>

// Walk flags: passed by every caller of the lookup entry points and seen by
// filesystems in d_revalidate.
#define WALK_FOLLOW 0x0001
#define WALK_DIRECTORY 0x0002
#define WALK_AUTOMOUNT 0x0004
#define WALK_PARENT 0x0010
#define WALK_REVAL 0x0020
#define WALK_RCU 0x0040
#define WALK_NO_REVAL 0x0080
#define WALK_OPEN 0x0100
#define WALK_CREATE 0x0200
#define WALK_EXCL 0x0400
#define WALK_RENAME_TARGET 0x0800
#define WALK_JUMPED 0x1000
#define WALK_ROOT 0x2000
#define WALK_EMPTY 0x4000

// Permission mask of inode_permission and of a filesystem's permission.
#define PERM_EXEC 0x1
#define PERM_WRITE 0x2
#define PERM_READ 0x4
#define PERM_APPEND 0x8
#define PERM_ACCESS 0x10
#define PERM_OPEN 0x20
#define PERM_CHDIR 0x40
#define PERM_NOT_BLOCK 0x80

// Types of the last component of a walk.
enum { COMPONENT_NORMAL, COMPONENT_ROOT, COMPONENT_DOT, COMPONENT_DOTDOT, COMPONENT_JUMP };

#define MAXSYMLINKS 40
#define EMBEDDED_LEVELS 2

// A path name copied into the kernel, in a 4096-byte names_cache buffer.
struct filename {
    const char *name;        // into iname, or into a separate buffer for long names
    const char __user *uptr; // the user's copy, or null for kernel names
    int refcnt;
    const char iname[];
};

// Run once the body of a symlink is no longer needed.
struct delayed_release {
    void (*fn)(void *arg);
    void *arg;
};

static inline void set_delayed_release(struct delayed_release *d, void (*fn)(void *), void *arg)
{
    d->fn = fn;
    d->arg = arg;
}

static inline void do_delayed_release(struct delayed_release *d)
{
    if (d->fn)
        d->fn(d->arg);
    d->fn = nullptr;
    d->arg = nullptr;
}

// What the open calls give do_filp_open.
struct open_params {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

__BEGIN_DECLS
struct filename *getname(const char __user *name) __weak;
struct filename *getname_flags(const char __user *name, int flags, int *empty) __weak;
struct filename *getname_kernel(const char *name) __weak;
void putname(struct filename *name) __weak;
int kern_path(const char *name, unsigned int flags, struct path *path) __weak;
int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path, int *empty) __weak;
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path) __weak;
struct dentry *kern_path_create(int dfd, const char *name, struct path *path, unsigned int flags) __weak;
void done_path_create(struct path *path, struct dentry *dentry) __weak;
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len) __weak;
int follow_down_one(struct path *path) __weak;
int follow_up(struct path *path) __weak;
void path_get(const struct path *path) __weak;
void path_put(const struct path *path) __weak;
void nd_jump_link(struct path *path) __weak;
int inode_permission(struct inode *inode, int mask) __weak;
int generic_permission(struct inode *inode, int mask) __weak;
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2) __weak;
void unlock_rename(struct dentry *p1, struct dentry *p2) __weak;
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_params *op) __weak;
struct file *file_open_name(struct filename *name, int flags, umode_t mode) __weak;
struct file *filp_open(const char *filename, int flags, umode_t mode) __weak;
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl) __weak;
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) __weak;
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) __weak;
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname) __weak;
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode) __weak;
int vfs_rmdir(struct inode *dir, struct dentry *dentry) __weak;
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode) __weak;
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
               struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags) __weak;
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen) __weak;
const char *vfs_get_link(struct dentry *dentry, struct delayed_release *done) __weak;
__END_DECLS
