#pragma once
// First-in first-out rings of fixed-size elements for one producer and one
// consumer, which need no lock between them.  The record form keeps
// variable-length records, each behind a 1- or 2-byte length header, in a
// ring of bytes.  Lengths are in elements for the element form, in bytes for
// the record form.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

struct scatterlist;

struct kfifo {
    unsigned int in;    // elements ever put in; runs freely
    unsigned int out;   // elements ever taken out
    unsigned int mask;  // capacity - 1; the capacity is a power of two
    unsigned int esize; // bytes per element (1 for record rings)
    void *data;
};
static_assert(sizeof(struct kfifo) == 5 * 4, "embedded in its owner as five words");

__BEGIN_DECLS
[[nodiscard]] int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(struct kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len);
int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents,
                                       unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize);
__END_DECLS

static inline unsigned int kfifo_size(const struct kfifo *fifo)
{
    return fifo->mask + 1;
}

// Both counts are unsigned and the capacity a power of two, so the
// difference stays right across wrap-around.
static inline unsigned int kfifo_len(const struct kfifo *fifo)
{
    return fifo->in - fifo->out;
}

static inline unsigned int kfifo_avail(const struct kfifo *fifo)
{
    return kfifo_size(fifo) - kfifo_len(fifo);
}

static inline bool kfifo_is_empty(const struct kfifo *fifo)
{
    return fifo->in == fifo->out;
}

static inline bool kfifo_is_full(const struct kfifo *fifo)
{
    return kfifo_len(fifo) > fifo->mask;
}

static inline void kfifo_reset(struct kfifo *fifo)
{
    fifo->in = fifo->out = 0;
}

#ifdef __cplusplus
// A ring of T: the element size comes from the type, so no caller passes a
// byte count where an element count belongs.
template <typename T> struct typed_kfifo {
    struct kfifo fifo;

    [[nodiscard]] int alloc(unsigned int nelems, gfp_t gfp) { return __kfifo_alloc(&fifo, nelems, sizeof(T), gfp); }
    void free() { __kfifo_free(&fifo); }
    unsigned int put(const T *src, unsigned int n) { return __kfifo_in(&fifo, src, n); }
    unsigned int get(T *dst, unsigned int n) { return __kfifo_out(&fifo, dst, n); }
    unsigned int peek(T *dst, unsigned int n) { return __kfifo_out_peek(&fifo, dst, n); }
    unsigned int len() const { return kfifo_len(&fifo); }
    unsigned int avail() const { return kfifo_avail(&fifo); }
};
#endif
