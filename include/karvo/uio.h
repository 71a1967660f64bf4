#pragma once
// Data iterators: the next count bytes of a transfer over user vectors,
// kernel vectors, page vectors or a pipe.  Copies return the bytes moved and
// advance by them; a user fault ends a copy short, with the iterator behind
// the last byte moved.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct page;
struct pipe_inode_info;

struct iovec {
    void __user *iov_base;
    size_t iov_len;
};

// The same layout as iovec: code that only walks lengths treats both alike.
struct kvec {
    void *iov_base;
    size_t iov_len;
};

// One contiguous run inside one page.
struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

// Kinds; bit 0 is the direction (READ: the iterator is a destination).
enum {
    ITER_IOVEC = 0,
    ITER_KVEC = 2,
    ITER_BVEC = 4,
    ITER_PIPE = 8,
};
#ifndef READ
#define READ 0
#define WRITE 1
#endif

struct iov_iter {
    int type;
    size_t offset;   // consumed of the current segment; pipe: end of data in slot idx
    size_t count;
    union {
        const void *vec;
        const struct iovec *iov;
        const struct kvec *kvec;
        const struct bio_vec *bvec;
        struct pipe_inode_info *pipe;
    };
    union {
        unsigned long nr_segs;
        int idx;
    };
};
static_assert(sizeof(struct iov_iter) == 5 * sizeof(long), "five machine words");

__BEGIN_DECLS
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count);
void iov_iter_kvec(struct iov_iter *i, int type, const struct kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, int type, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_pipe(struct iov_iter *i, int type, struct pipe_inode_info *pipe, size_t count);
int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov, struct iov_iter *i);
int import_iovec(int type, const struct iovec __user *uvector, unsigned int nr_segs, unsigned int fast_segs,
                 struct iovec **iov, struct iov_iter *i);
const void *dup_iter(struct iov_iter *newi, struct iov_iter *old, gfp_t flags);

size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i);
bool copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);

void iov_iter_advance(struct iov_iter *i, size_t size);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
                           size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);

// The array-of-user-vectors check of the file I/O code.
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
    __weak;
__END_DECLS

static inline int iov_iter_type(const struct iov_iter *i)
{
    return i->type & ~(READ | WRITE);
}
static inline int iov_iter_rw(const struct iov_iter *i)
{
    return i->type & (READ | WRITE);
}
static inline size_t iov_iter_count(const struct iov_iter *i)
{
    return i->count;
}
