/*
 * Bit values for the open flags, the *at() directory and flag arguments, and the rename flags.
 * They are numbers of the user interface, so each must keep its value.
 */
#pragma once
// Open flags and the *at() conventions of this 32-bit MIPS ABI.

#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_APPEND 0x0008
#define O_DSYNC 0x0010
#define O_NONBLOCK 0x0080
#define O_CREAT 0x0100
#define O_TRUNC 0x0200
#define O_EXCL 0x0400
#define O_NOCTTY 0x0800
#define FASYNC 0x1000
#define O_LARGEFILE 0x2000
#define __O_SYNC 0x4000
// O_SYNC carries the O_DSYNC bit too, so a test for O_DSYNC is also true for every O_SYNC open.
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_DIRECT 0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
// O_TMPFILE includes the O_DIRECTORY bit.
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define FMODE_NONOTIFY_OPEN 0x4000000 // internal: the open sends no notification

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000

#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)
