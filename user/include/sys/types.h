#ifndef _SYS_TYPES_H
#define _SYS_TYPES_H

#include <stddef.h>

/* The o32 widths the kernel's records use. */
typedef int ssize_t;
typedef long off_t;
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef long time_t;

#endif
