#pragma once
// The pipe ring: page-sized slots shared by a read end, a write end, FIFO
// openers, splice and the data iterators.  Every slot carries its own
// operations, so pages of different origin can sit in one ring.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/mutex.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct page;
struct file;
struct inode;
struct fasync_struct;
struct user_struct;
struct pipe_inode_info;

#define PIPE_DEF_BUFFERS 16
#define PIPE_BUF 4096

// Slot flags.
#define PIPE_BUF_FLAG_LRU 0x01    // stolen from the page cache: back to the LRU on release
#define PIPE_BUF_FLAG_GIFT 0x04   // a gifted user page a consumer may steal
#define PIPE_BUF_FLAG_PACKET 0x08 // one packet of a packet-mode pipe
// The page is shared with a slot of another pipe (tee, or a partial move):
// a write appending into it would change bytes the other pipe still reads.
#define PIPE_BUF_FLAG_NOMERGE 0x10

struct pipe_buffer {
    struct page *page;
    unsigned int offset;
    unsigned int len;
    const struct pipe_buf_operations *ops;
    unsigned int flags;
    unsigned long private_data;
};

struct pipe_buf_operations {
    int can_merge;
    int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
    void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
    int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
    void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

// One pipe.  The ring is `buffers` slots (a power of two); `nrbufs` of
// them are occupied from `curbuf` on, indices masked with buffers - 1.
// `mutex` covers everything but `files`, which the inode's i_lock covers
// together with the inode's pipe pointer.  A task's private splice pipe
// has `files` 0 and is never locked.
struct pipe_inode_info {
    unsigned int nrbufs;  // occupied slots
    unsigned int curbuf;  // the oldest occupied slot
    unsigned int buffers; // ring size
    struct pipe_buffer *bufs;
    struct mutex mutex;
    wait_queue_head_t wait; // readers, writers, FIFO openers and pollers
    unsigned int readers;
    unsigned int writers;
    unsigned int files;
    unsigned int waiting_writers;
    unsigned int read_opens;  // generations of opens: only grow
    unsigned int write_opens;
    struct page *spare_page;
    struct fasync_struct *readers_fasync;
    struct fasync_struct *writers_fasync;
    struct user_struct *charged_user;
};
typedef struct pipe_inode_info pipe_info;

__BEGIN_DECLS
// A page the pipe's writer allocated and may fill further.
extern const struct pipe_buf_operations default_pipe_buf_ops __weak;
// A referenced page of the page cache; never written through the pipe.
extern const struct pipe_buf_operations page_cache_pipe_buf_ops __weak;
extern const struct pipe_buf_operations anon_pipe_buf_ops __weak;
extern const struct pipe_buf_operations packet_pipe_buf_ops __weak;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops __weak;
extern const struct pipe_buf_operations user_page_pipe_buf_ops __weak;
extern const struct file_operations pipefifo_fops __weak;

extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
struct pipe_inode_info *get_pipe_info(struct file *file);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b);
void pipe_wait(struct pipe_inode_info *pipe);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
__END_DECLS

static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    const struct pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}
