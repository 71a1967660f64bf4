/*
 * Declares the pipe-ring transfer calls and the records they pass between them. splice_pipe_desc
 * carries pages into a pipe, and splice_request carries the state of one transfer out of a pipe.
 * Per-buffer actors take one pipe buffer and the request at a time, while direct actors take the
 * request alone.
 */
#pragma once
// Moving page references through pipe rings: splice, tee, vmsplice and the
// building blocks filesystems put in their splice operations.
#include <karvo/compiler.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/types.h>

// Each flag is a distinct bit, so they combine with | in the flags argument.
#define SPLICE_F_MOVE 0x01
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04
#define SPLICE_F_GIFT 0x08

struct file;
struct iov_iter;
struct page;

// One slice of a page: len bytes starting offset bytes into it.
struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_data;
};

// release has the same signature as spd_release_page, taking the descriptor and one entry index.
struct splice_pipe_desc {
    struct page **pages;
    struct partial_page *partials;
    int count; // entries left to place
    unsigned int capacity;
    unsigned int flags;
    const struct pipe_buf_operations *ops;
    void (*release)(struct splice_pipe_desc *, unsigned int);
};

// The state of one transfer out of a pipe, handed to every actor.
struct splice_request {
    // remaining counts down over the whole transfer, while chunk is reset for each actor call.
    unsigned int remaining; // bytes still wanted
    unsigned int chunk;     // what the current actor call may consume
    unsigned int flags;
    union {
        void *data;
        struct file *file;
        struct iov_iter *iter;
    } target;
    loff_t pos;
    loff_t *out_pos;
    unsigned int done;
    // Set when the transfer freed slots, so writers waiting on the pipe can be woken.
    bool wake_writers; // slots of a shared pipe were freed
};

// A per-buffer actor gets the pipe, the buffer to consume and the shared request; a direct actor
// gets only the pipe and the request.
typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_request *);
typedef long(splice_direct_actor)(struct pipe_inode_info *, struct splice_request *);

__BEGIN_DECLS
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);
// The result must be checked, because the call can fail.
[[nodiscard]] int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
struct task_struct;
void exit_splice_pipe(struct task_struct *tsk);
// Runs actor over the pipe's buffers using the caller's request, while splice_from_pipe builds
// that request from its own arguments.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor);
ssize_t splice_direct_to_actor(struct file *in, struct splice_request *sd, splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags);
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);
__END_DECLS
