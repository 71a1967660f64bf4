#pragma once
// The pipe ring as the data iterators see it.  The pipe code owns these
// records and their operations; until it is in the image the two operation
// tables are weak, and an iterator over a pipe tests them before it fills
// a slot.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct page;
struct pipe_inode_info;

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

// The ring: buffers slots (a power of two), nrbufs of them in use from
// curbuf on.  Its owner's mutex covers every field.
struct pipe_inode_info {
    unsigned int nrbufs;
    unsigned int curbuf;
    unsigned int buffers;
    struct pipe_buffer *bufs;
};

__BEGIN_DECLS
// A page the pipe's writer allocated and may fill further.
extern const struct pipe_buf_operations default_pipe_buf_ops __weak;
// A referenced page of the page cache; never written through the pipe.
extern const struct pipe_buf_operations page_cache_pipe_buf_ops __weak;
__END_DECLS

static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    const struct pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}
