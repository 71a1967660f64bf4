/*
 * Defines the user-visible flag values for mapping, protecting, remapping, locking, syncing and
 * advising on memory, the overcommit mode numbers with their tunables, and the kernel's calls for
 * mapping, unmapping, growing the heap and populating ranges. The PROT_*, MAP_*, MCL_* and MS_*
 * values are single bits meant to be combined, while the MADV_* and OVERCOMMIT_* values are
 * choices to be compared whole.
 */
#pragma once
// The mapping calls' flags as user space passes them (o32 values), the
// overcommit settings and the entry points the rest of the kernel maps
// memory through.
#include <karvo/compiler.h>
#include <karvo/percpu_counter.h>
#include <karvo/types.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000

#define MAP_SHARED 0x001
#define MAP_PRIVATE 0x002
// MAP_TYPE covers the low four bits, so masking a flags word with it leaves only MAP_SHARED
// (0x001) or MAP_PRIVATE (0x002), and MAP_FIXED (0x010) and every higher flag fall outside it.
#define MAP_TYPE 0x00f
#define MAP_FIXED 0x010
#define MAP_NORESERVE 0x0400
#define MAP_ANONYMOUS 0x0800
#define MAP_GROWSDOWN 0x1000
#define MAP_DENYWRITE 0x2000
#define MAP_EXECUTABLE 0x4000
#define MAP_LOCKED 0x8000
#define MAP_POPULATE 0x10000
#define MAP_NONBLOCK 0x20000
#define MAP_HUGETLB 0x80000

#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2

// These are distinct bits (1, 2, 4), so MCL_CURRENT | MCL_FUTURE (3) asks for both at once.
#define MCL_CURRENT 1
#define MCL_FUTURE 2
#define MCL_ONFAULT 4
#define MLOCK_ONFAULT 0x01

#define MS_ASYNC 0x0001
#define MS_INVALIDATE 0x0002
#define MS_SYNC 0x0004

// The advice values are plain numbers, not bits: MADV_WILLNEED (3) equals MADV_RANDOM |
// MADV_SEQUENTIAL, so one value names exactly one piece of advice.
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 8
#define MADV_REMOVE 9
#define MADV_DONTFORK 10
#define MADV_DOFORK 11
#define MADV_DONTDUMP 16
#define MADV_DODUMP 17

#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

// The top of user space.
#define TASK_SIZE 0x80000000ul

struct file;
struct mm_struct;
struct vm_area_struct;

__BEGIN_DECLS
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int sysctl_max_map_count;
extern bool ignore_rlimit_data;
extern struct percpu_counter vm_committed_as;
extern int vm_committed_as_batch;

unsigned long vm_memory_committed(void);
unsigned long vm_commit_limit(void);
// The attribute makes the compiler warn when a caller drops the result, so every call has to test
// it.
[[nodiscard]] int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);
void mmap_init(void);

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
int vm_brk(unsigned long addr, unsigned long len);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
__END_DECLS
