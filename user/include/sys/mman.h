/*
 * Memory-mapping protection bits, map flags using this processor's values, and the mmap family of
 * calls.
 */
#ifndef _SYS_MMAN_H
#define _SYS_MMAN_H

#include <sys/types.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4

/* This processor's values: MAP_ANONYMOUS in particular is 0x800 here. */
#define MAP_SHARED 0x001
#define MAP_PRIVATE 0x002
/* Masks the sharing-kind bits of a flags word, i.e. MAP_SHARED or MAP_PRIVATE. */
#define MAP_TYPE 0x00f
#define MAP_FIXED 0x010
#define MAP_NORESERVE 0x0400
#define MAP_ANONYMOUS 0x0800
#define MAP_ANON MAP_ANONYMOUS
#define MAP_GROWSDOWN 0x1000
#define MAP_DENYWRITE 0x2000
#define MAP_EXECUTABLE 0x4000
#define MAP_LOCKED 0x8000
#define MAP_POPULATE 0x10000
#define MAP_NONBLOCK 0x20000

/* Failure is signalled with all bits set rather than NULL, because address zero can be a valid
   mapping. */
#define MAP_FAILED ((void *)-1)

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
/* Takes its file offset in pages rather than bytes, which lets a 32-bit offset reach further into
   a file. */
void *mmap2(void *addr, size_t length, int prot, int flags, int fd, off_t pgoffset);
int munmap(void *addr, size_t length);
int mprotect(void *addr, size_t length, int prot);
void *mremap(void *old, size_t old_length, size_t new_length, int flags, ...);

#endif
