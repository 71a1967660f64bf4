#pragma once
// What the tmpfs files share among themselves.
#include <karvo/mutex.h>
#include <karvo/shmem_fs.h>
#include <karvo/types.h>
#include <karvo/wait.h>

// A running fallocate, published in the inode's private pointer under
// i_lock: faults stay out of a hole being punched (waitq set), reclaim
// counts the preallocated pages it could not move (no waitq).
struct shmem_falloc_range {
    wait_queue_head_t *waitq;
    pgoff_t start;          // [start, next) done so far
    pgoff_t next;
    pgoff_t nr_falloced;    // newly preallocated, not yet up to date
    pgoff_t nr_unswapped;
};

extern "C" {
extern struct list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;
void shmem_recalc_inode(struct inode *inode);
int shmem_reserve_inode(struct super_block *sb);
void shmem_free_inode(struct super_block *sb);
int shmem_parse_options(char *options, struct shmem_sb *sbinfo, bool remount);
}

extern const struct vm_operations *const shmem_vm_ops;

// fallocate modes and the data/hole seeks.
#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

extern "C" void clear_page(void *page);
