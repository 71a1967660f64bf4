/*
 * Open flags, fcntl commands and the open family, using the bit values this processor's kernel
 * expects rather than those of other ports.
 */
#ifndef _FCNTL_H
#define _FCNTL_H

#include <sys/types.h>

/* This processor's values, which differ from other ports. */
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_ACCMODE 0x3
#define O_APPEND 0x8
#define O_DSYNC 0x10
#define O_NONBLOCK 0x80
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_NOCTTY 0x800
#define O_LARGEFILE 0x2000
/* O_SYNC includes the O_DSYNC bit (0x10), so testing for O_DSYNC also matches a synchronous open. */
#define O_SYNC 0x4010
#define O_DIRECT 0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define O_PATH 0x200000
#define O_TMPFILE 0x410000

/* Passed as openat's directory to resolve a relative path against the current directory. */
#define AT_FDCWD (-100)

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1

int open(const char *path, int flags, ...);
int openat(int dirfd, const char *path, int flags, ...);
int creat(const char *path, mode_t mode);
int fcntl(int fd, int cmd, ...);

#endif
