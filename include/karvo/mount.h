/*
 * Declares the mount flag bits, the public vfsmount handle and the mount calls other subsystems
 * make. The calls are weak, so a caller can test one for null before calling it, as kern_mount
 * does.
 */
#pragma once
// The public handle of a mount, and the calls other subsystems make on mounts.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct dentry;
struct super_block;
struct file_system_type;
struct path;
struct file;

#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
// Covers the seven flags from 0x1 to 0x40, MNT_NOSUID through MNT_READONLY.
#define MNT_USER_SETTABLE_MASK 0x7f
// 0x38 is MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME.
#define MNT_ATIME_MASK 0x38
// 0x7005200 is SHARED, WRITE_HOLD, INTERNAL, DOOMED, SYNC_UMOUNT and MARKED; SHRINKABLE,
// UNBINDABLE, LOCKED and UMOUNT fall outside it.
#define MNT_INTERNAL_FLAGS 0x7005200

// umount flags.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8

struct vfsmount {
    struct dentry *mnt_root; // holds a dentry reference
    struct super_block *mnt_sb; // holds an active reference
    int mnt_flags;
};

__BEGIN_DECLS
struct vfsmount *mntget(struct vfsmount *mnt) __weak;
void mntput(struct vfsmount *mnt) __weak;
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data) __weak;
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data) __weak;
void kern_unmount(struct vfsmount *mnt) __weak;
int mnt_want_write(struct vfsmount *mnt) __weak;
void mnt_drop_write(struct vfsmount *mnt) __weak;
int mnt_want_write_file(struct file *file) __weak;
void mnt_drop_write_file(struct file *file) __weak;
bool mnt_may_suid(struct vfsmount *mnt) __weak;
bool path_is_under(const struct path *p1, const struct path *p2) __weak;
__END_DECLS

static inline struct vfsmount *kern_mount(struct file_system_type *type)
{
    // When kern_mount_data is not linked in, its address is null and this returns null without
    // mounting; otherwise it mounts type with no data.
    return kern_mount_data ? kern_mount_data(type, nullptr) : nullptr;
}
