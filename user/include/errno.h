#ifndef _ERRNO_H
#define _ERRNO_H

/* The kernel's list is the ABI: both sides read the one file. */
#include "../../include/karvo/errno.h"

/* One thread per program for now, so a plain variable will do. */
extern int errno;

#endif
