/*
 * The file and name calls that the file-system exercisers make and that the
 * C library's headers do not declare yet, with this processor's o32 values
 * and records.  64-bit arguments are passed as `long long`, which the
 * compiler puts in the aligned register or stack pair the kernel reads.
 */
#ifndef KARVO_USER_FSOPS_H
#define KARVO_USER_FSOPS_H

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#define SEEK_DATA 3
#define SEEK_HOLE 4

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

#define MS_ASYNC 0x0001
#define MS_INVALIDATE 0x0002
#define MS_SYNC 0x0004

#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)

#define TMPFS_MAGIC 0x01021994

/* stat64, lstat64 and fstat64: 104 bytes. */
struct stat64 {
    uint32_t st_dev;
    uint32_t st_pad0[3];
    uint64_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    uint32_t st_pad1[3];
    int64_t st_size;
    int32_t st_atime;
    uint32_t st_atime_nsec;
    int32_t st_mtime;
    uint32_t st_mtime_nsec;
    int32_t st_ctime;
    uint32_t st_ctime_nsec;
    uint32_t st_blksize;
    uint32_t st_pad2;
    int64_t st_blocks;
};
_Static_assert(sizeof(struct stat64) == 104, "the kernel's stat64 record");

struct statfs64 {
    uint32_t f_type;
    uint32_t f_bsize;
    uint32_t f_frsize;
    uint32_t pad;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_bavail;
    int32_t f_fsid[2];
    uint32_t f_namelen;
    uint32_t f_flags;
    uint32_t f_spare[5];
    uint32_t pad2;
};
_Static_assert(sizeof(struct statfs64) == 96, "the kernel's statfs64 record");

struct dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[];
};

ssize_t pread64(int fd, void *buf, size_t count, long long offset);
ssize_t pwrite64(int fd, const void *buf, size_t count, long long offset);
int ftruncate64(int fd, long long length);
int truncate64(const char *path, long long length);
int fallocate(int fd, int mode, long long offset, long long length);
int fsync(int fd);
int msync(void *addr, size_t length, int flags);
int stat64(const char *path, struct stat64 *st);
int lstat64(const char *path, struct stat64 *st);
int fstat64(int fd, struct stat64 *st);
int statfs64(const char *path, size_t size, struct statfs64 *buf);
int getdents64(int fd, void *buf, unsigned count);
int mkdir(const char *path, mode_t mode);
int chmod(const char *path, mode_t mode);
int link(const char *old, const char *new_path);
int symlink(const char *target, const char *path);
ssize_t readlink(const char *path, char *buf, size_t size);
int rename(const char *old, const char *new_path);
int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data);

/* The position that SEEK_DATA or SEEK_HOLE finds from `offset`, or -1. */
static inline long long seek64(int fd, long long offset, int whence)
{
    loff_t result;
    if (llseek(fd, (unsigned long)((unsigned long long)offset >> 32), (unsigned long)offset, &result, whence))
        return -1;
    return result;
}

#endif
