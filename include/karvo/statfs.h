#pragma once
// Filesystem statistics: what a superblock's statfs operation fills, and
// the two user layouts of this 32-bit MIPS ABI.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct dentry;
struct path;

typedef struct {
    int val[2];
} __kernel_fsid_t;

// Zero-filled before the superblock's operation runs.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    __kernel_fsid_t f_fsid;
    long f_namelen;
    long f_frsize;
    long f_flags;
    long f_spare[4];
};

// The flags field: ST_VALID is always set.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000

// statfs and fstatfs (68 bytes).
struct statfs {
    s32 f_type;
    s32 f_bsize;
    s32 f_frsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_files;
    u32 f_ffree;
    u32 f_bavail;
    __kernel_fsid_t f_fsid;
    s32 f_namelen;
    s32 f_flags;
    s32 f_spare[5];
};
static_assert(sizeof(struct statfs) == 68, "the user's record");

// statfs64 and fstatfs64 (96 bytes).
struct statfs64 {
    u32 f_type;
    u32 f_bsize;
    u32 f_frsize;
    u32 __pad;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_files;
    u64 f_ffree;
    u64 f_bavail;
    __kernel_fsid_t f_fsid;
    u32 f_namelen;
    u32 f_flags;
    u32 f_spare[5];
    u32 __pad2;
};
static_assert(sizeof(struct statfs64) == 96, "the user's record");

struct ustat {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(struct ustat) == 20, "the user's record");

__BEGIN_DECLS
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int user_statfs(const char __user *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);
__END_DECLS
