/*
 * Gives the two user-visible stat layouts of this 32-bit MIPS ABI, each pinned by static_asserts
 * on its size and key offsets. It also declares the VFS calls that fill a kstat and the system
 * calls that copy one out to the user.
 */
#pragma once
// The stat results as this 32-bit MIPS ABI lays them out, and the calls
// that fill a kstat.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct kstat;
struct inode;
struct path;

// stat, lstat, fstat: 144 bytes.
struct stat {
    u32 st_dev;
    // The padding fixes the layout: st_dev takes 4 bytes and st_pad1 takes 12, which puts st_ino
    // at offset 16.
    s32 st_pad1[3];
    u32 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    s32 st_pad2[2];
    // At offset 48, after 4-byte fields to 40 and st_pad2's 8 bytes. As an s32, it cannot hold
    // sizes past 2^31 - 1.
    s32 st_size;
    s32 st_pad3;
    s32 st_atime;
    s32 st_atime_nsec;
    s32 st_mtime;
    s32 st_mtime_nsec;
    s32 st_ctime;
    s32 st_ctime_nsec;
    s32 st_blksize;
    s32 st_blocks;
    // Fills out the 144 bytes: st_blocks ends at 88, and 14 words add the last 56.
    s32 st_pad4[14];
};
static_assert(sizeof(struct stat) == 144, "the 144-byte stat layout");
static_assert(__builtin_offsetof(struct stat, st_size) == 48 && __builtin_offsetof(struct stat, st_blocks) == 84,
              "stat field offsets");

// stat64, lstat64, fstat64, fstatat64: 104 bytes.
struct stat64 {
    u32 st_dev;
    u32 st_pad0[3];
    // At offset 16 (4 + 12), so the u64 is 8-aligned with no hidden gap.
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_pad1[3];
    // At offset 56: the u32 fields run to 44, and st_pad1 adds 12.
    s64 st_size;
    s32 st_atime;
    u32 st_atime_nsec;
    s32 st_mtime;
    u32 st_mtime_nsec;
    s32 st_ctime;
    u32 st_ctime_nsec;
    u32 st_blksize;
    // Brings st_blocks to offset 96, so the s64 is 8-aligned and the record ends at 104.
    u32 st_pad2;
    s64 st_blocks;
};
static_assert(sizeof(struct stat64) == 104, "the 104-byte stat64 layout");
static_assert(__builtin_offsetof(struct stat64, st_size) == 56 && __builtin_offsetof(struct stat64, st_blocks) == 96,
              "stat64 field offsets");

__BEGIN_DECLS
void generic_fillattr(struct inode *inode, struct kstat *stat);
int vfs_getattr(const struct path *path, struct kstat *stat);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag);
int vfs_stat(const char __user *name, struct kstat *stat);
int vfs_lstat(const char __user *name, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
long sys_newstat(const char __user *filename, struct stat __user *statbuf);
long SyS_newlstat(const char __user *filename, struct stat __user *statbuf);
long sys_newfstat(unsigned int fd, struct stat __user *statbuf);
long SyS_stat64(const char __user *filename, struct stat64 __user *statbuf);
long SyS_lstat64(const char __user *filename, struct stat64 __user *statbuf);
long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf);
long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag);
long SyS_readlink(const char __user *path, char __user *buf, int bufsiz);
long SyS_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
__END_DECLS
