// Byte, element and record rings.  The producer writes only `in`, the
// consumer only `out`; each orders its data copy before its index update,
// so one of each may run on different CPUs without a lock.
#include <asm/barrier.h>
#include <asm/page.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kfifo.h>
#include <karvo/log2.h>
#include <karvo/mm.h>
#include <karvo/scatterlist.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

namespace {

unsigned long offset_in_page(const void *p)
{
    return (unsigned long)p & (PAGE_SIZE - 1);
}

// Free space in elements. `in` and `out` count without wrapping back to the buffer size, so their
// unsigned difference is the fill level even after they pass 2^32. For example, mask 7 (8 slots),
// in 2 and out 0xFFFFFFFE give 4 used and 4 unused.
unsigned int kfifo_unused(const struct kfifo *fifo)
{
    return (fifo->mask + 1) - (fifo->in - fifo->out);
}

// The two pieces of a ring range at count position off: up to the end of
// data, then from its start.  All three figures come out in bytes.
struct ring_span {
    // off is the byte offset of the range's start in data, first is the bytes up to the end of
    // data, and second is the bytes continuing from data's start (0 when the range does not wrap).
    unsigned int off, first, second;
};

// Masks the count position into the ring, then scales everything by the element size. For example,
// mask 7, esize 4, len 3 and off 6 give off 24 and size 32, so len 12 becomes {24, 8, 4}: 8 bytes
// at the end and 4 from the start.
ring_span kfifo_span(const struct kfifo *fifo, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->esize;

    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    return {off, l, len - l};
}

// Copies only and leaves `in` alone: the caller publishes the data by advancing `in` afterwards.
// With no wrap, the second memcpy copies zero bytes.
void kfifo_copy_in(struct kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);

    memcpy((char *)fifo->data + s.off, src, s.first);
    memcpy(fifo->data, (const char *)src + s.first, s.second);
    // The data before the index that publishes it.
    smp_wmb();
}

// Leaves `out` alone, so a peek can reuse this; consuming means the caller advances `out`
// afterwards.
void kfifo_copy_out(struct kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);

    memcpy(dst, (const char *)fifo->data + s.off, s.first);
    memcpy((char *)dst + s.first, fifo->data, s.second);
    // The data read before the index that frees its room.
    smp_wmb();
}

// Elements not copied, rounded up to whole elements; *copied gets the bytes
// that were.  A fault in the first piece loses the second piece too.
unsigned long kfifo_copy_from_user(struct kfifo *fifo, const void __user *from, unsigned int len,
                                   unsigned int off, unsigned int *copied)
{
    ring_span s = kfifo_span(fifo, len, off);
    unsigned int esize = fifo->esize;
    unsigned int bytes = s.first + s.second;
    unsigned long ret;

    ret = copy_from_user((char *)fifo->data + s.off, from, s.first);
    // ret counts bytes left uncopied; it is turned into elements, rounding up so a part-copied
    // element counts as lost. For example, esize 4, first 8 and second 4, with 3 bytes faulting in
    // the first piece, gives ceil((3+4)/4) = 2 elements and *copied = 12 - 8 = 4.
    if (unlikely(ret))
        ret = DIV_ROUND_UP(ret + s.second, esize);
    else {
        ret = copy_from_user(fifo->data, (const char __user *)from + s.first, s.second);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, esize);
    }
    smp_wmb();
    *copied = bytes - (unsigned int)ret * esize;
    return ret;
}

unsigned long kfifo_copy_to_user(struct kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
                                 unsigned int *copied)
{
    ring_span s = kfifo_span(fifo, len, off);
    unsigned int esize = fifo->esize;
    unsigned int bytes = s.first + s.second;
    unsigned long ret;

    // The same accounting as the copy from user space, with the direction reversed.
    ret = copy_to_user(to, (const char *)fifo->data + s.off, s.first);
    if (unlikely(ret))
        ret = DIV_ROUND_UP(ret + s.second, esize);
    else {
        ret = copy_to_user((char __user *)to + s.first, fifo->data, s.second);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, esize);
    }
    smp_wmb();
    *copied = bytes - (unsigned int)ret * esize;
    return ret;
}

// Describes one contiguous piece of the ring as entries, one per run of
// physically adjacent pages; *next is the entry after the last one used.
unsigned int setup_sgl_buf(struct scatterlist *sgl, void *buf, int nents, unsigned int len,
                           struct scatterlist **next)
{
    *next = sgl;
    // Nothing to describe: returns 0, and *next stays at sgl.
    if (!nents || !len || !sgl)
        return 0;

    char *pos = (char *)buf;
    struct page *run_page = virt_to_page(pos);
    unsigned int run_off = (unsigned int)offset_in_page(pos);
    unsigned int run_len = 0;
    unsigned int n = 0;

    while (len) {
        // Bytes from pos to the end of its page. For example, with 4096-byte pages, a page offset
        // of 4000 and len 300, the piece is 96.
        unsigned int piece = min(len, (unsigned int)(PAGE_SIZE - offset_in_page(pos)));
        struct page *page = virt_to_page(pos);

        // A page extends the run only if its frame number is the run's first frame plus the pages
        // already spanned. For example, run_off 4000 and run_len 96 give 4096/4096 = 1, so the
        // next page must be frame run_page+1.
        if (run_len && page_to_pfn(page) != page_to_pfn(run_page) + (run_off + run_len) / PAGE_SIZE) {
            sg_set_page(sgl, run_page, run_len, run_off);
            n++;
            sgl = sg_next(sgl);
            // Out of entries: the run just closed is the last one described, and the bytes after
            // it are left undescribed.
            if (n == (unsigned int)nents || !sgl) {
                *next = sgl;
                return n;
            }
            run_page = page;
            run_off = (unsigned int)offset_in_page(pos);
            run_len = 0;
        }
        run_len += piece;
        pos += piece;
        len -= piece;
    }
    // The loop ran at least once because len was nonzero, so an open run always remains to be
    // written.
    sg_set_page(sgl, run_page, run_len, run_off);
    *next = sg_next(sgl);
    return n + 1;
}

unsigned int setup_sgl(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                       unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    struct scatterlist *next;
    unsigned int n;

    n = setup_sgl_buf(sgl, (char *)fifo->data + s.off, nents, s.first, &next);
    struct scatterlist *after_first = next;
    // The second piece gets only the entries the first left over; a budget of 0 or a null next
    // makes this call add nothing. Both lengths are in bytes, as kfifo_span returns them.
    n += setup_sgl_buf(after_first, fifo->data, nents - (int)n, s.second, &next);
    return n;
}

// The length header of the next record, at `out`; each byte masked alone,
// since a header may wrap.
unsigned int kfifo_peek_n(const struct kfifo *fifo, size_t recsize)
{
    const unsigned char *data = (const unsigned char *)fifo->data;
    unsigned int mask = fifo->mask;
    // The header is stored low byte first: 1 byte, or 2 for a two-byte header. For example, bytes
    // 0x34 then 0x12 read as 0x1234.
    unsigned int l = data[fifo->out & mask];

    if (--recsize)
        l |= (unsigned int)data[(fifo->out + 1) & mask] << 8;
    return l;
}

void kfifo_poke_n(struct kfifo *fifo, unsigned int n, size_t recsize)
{
    unsigned char *data = (unsigned char *)fifo->data;
    unsigned int mask = fifo->mask;

    // Writes the header at `in` without advancing it; the payload is placed recsize past `in` and
    // both are published together by the caller.
    data[fifo->in & mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & mask] = (unsigned char)(n >> 8);
}

// *n gets the record's full payload length, and the return value is the bytes actually copied, at
// most len. `out` is not moved.
unsigned int kfifo_out_copy_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize,
                              unsigned int *n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    // The payload starts just past the header.
    kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
    return len;
}

} // namespace

extern "C" {

// size counts elements, not bytes. On every error return, data is null and mask is 0.
int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;

    // Above 2^31, rounding up to a power of two would not fit in 32 bits.
    if (size > 0x80000000u) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    // For example, 5 becomes 8, and the mask becomes 7.
    size = (unsigned int)roundup_pow_of_two(size);
    if (size < 2) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    // A size whose bytes do not fit a word cannot be a ring here.
    if (esize && size > 0xffffffffu / esize) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    // kmalloc_array multiplies size by esize, and the previous check keeps that product within 32
    // bits.
    fifo->data = kmalloc_array(size, esize, gfp);
    if (!fifo->data) {
        fifo->mask = 0;
        return -ENOMEM;
    }
    // The mask works for indexing only because size is a power of two.
    fifo->mask = size - 1;
    return 0;
}

// Returns the descriptor to the zeroed state of a failed allocation.
void __kfifo_free(struct kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    // size arrives in bytes and becomes elements. For example, 100 bytes with esize 4 give 25
    // elements, rounded down to 16, so the mask is 15.
    size /= (unsigned int)esize;

    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = buffer;

    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    // Rounding up would run past the caller's buffer: the ring takes the
    // largest power of two that fits it.
    fifo->mask = (unsigned int)rounddown_pow_of_two(size) - 1;
    return 0;
}

// len is in elements. The copy is cut to the free space, and the count actually stored is
// returned. `in` is advanced only after the copy, so the consumer never sees unwritten slots.
unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);

    if (len > l)
        len = l;
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

// Copies at most the stored amount without consuming it.
unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;

    if (len > l)
        len = l;
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

// len arrives in bytes and is turned into whole elements; a trailing partial element is dropped.
// *copied reports bytes.
int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
    unsigned int l;
    unsigned long ret;
    int err;

    if (fifo->esize != 1)
        len /= fifo->esize;
    l = kfifo_unused(fifo);
    if (len > l)
        len = l;

    ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in, copied);
    if (unlikely(ret)) {
        // After a fault, `in` advances only over the elements fully copied. For example, with len
        // 3 and ret 1, `in` advances by 2.
        len -= ret;
        err = -EFAULT;
    } else
        err = 0;
    fifo->in += (unsigned int)len;
    return err;
}

// The mirror of __kfifo_from_user: the count moved is limited to the stored elements, and only
// fully copied elements are consumed.
int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
    unsigned int l;
    unsigned long ret;
    int err;

    if (fifo->esize != 1)
        len /= fifo->esize;
    l = fifo->in - fifo->out;
    if (len > l)
        len = l;

    ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out, copied);
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    } else
        err = 0;
    fifo->out += (unsigned int)len;
    return err;
}

// Describes the free space at `in` for a device to fill and returns the number of entries used;
// `in` is not moved.
unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);

    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

// Describes the stored data at `out` and returns the number of entries used; `out` is not moved.
unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;

    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

/* ----------------------------------------------------------------- records */

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    // The largest length a header can hold: 255 for recsize 1, 65535 for recsize 2.
    unsigned int max = (1u << (recsize << 3)) - 1;

    if (len > max)
        return max;
    return len;
}

// Reads the header at `out`: the next record's payload length, header excluded.
unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize)
{
    return kfifo_peek_n(fifo, recsize);
}

// A record goes in whole or not at all. It needs room for its payload plus its header, and on
// failure 0 is returned and nothing changes.
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    if (len + recsize > kfifo_unused(fifo))
        return 0;

    // Header first, then payload, then a single advance of `in` over both, so the consumer sees a
    // complete record or none.
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
    fifo->in += len + (unsigned int)recsize;
    return len;
}

// An empty ring yields 0 without reading a header.
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;

    if (fifo->in == fifo->out)
        return 0;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;

    if (fifo->in == fifo->out)
        return 0;
    // For example, a 10-byte record read into a 4-byte buffer returns 4, and `out` still advances
    // by 10 + recsize.
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    // The whole record goes, also the part that did not fit the buffer.
    fifo->out += n + (unsigned int)recsize;
    return len;
}

// Drops the next record, whatever its length.
void __kfifo_skip_r(struct kfifo *fifo, size_t recsize)
{
    unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + (unsigned int)recsize;
}

int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize)
{
    unsigned long ret;

    // len is clamped first to 32 bits, then to what the header can hold. For example, recsize 1
    // and len 300 give 255; the bytes beyond that are not taken.
    len = __kfifo_max_r(len > 0xffffffffUL ? 0xffffffffu : (unsigned int)len, recsize);
    // No room is not an error: 0 is returned with nothing copied.
    if (len + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }

    kfifo_poke_n(fifo, (unsigned int)len, recsize);
    ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in + (unsigned int)recsize, copied);
    // `in` is not advanced on a fault, so the header and partial payload stay unpublished and the
    // next write overwrites them.
    if (unlikely(ret)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += (unsigned int)len + (unsigned int)recsize;
    return 0;
}

// Returns 0 with *copied 0 when the ring is empty.
int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize)
{
    unsigned long ret;
    unsigned int n;

    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }

    n = kfifo_peek_n(fifo, recsize);
    // Never copies past the record, even when the caller's buffer is larger.
    if (len > n)
        len = n;

    ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out + (unsigned int)recsize, copied);
    if (unlikely(ret)) {
        *copied = 0;
        return -EFAULT;
    }
    // The whole record is consumed even when len was shorter. After a fault `out` stays put, so
    // the record remains.
    fifo->out += n + (unsigned int)recsize;
    return 0;
}

// Describes payload room just past a header slot at `in`; the header is not written yet.
unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize)
{
    BUG_ON(!nents);

    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

// Writes the header at `in` with the length actually transferred, then publishes header and
// payload together. It relies on the header slot that __kfifo_dma_in_prepare_r left free at `in`.
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + (unsigned int)recsize;
}

// Describes stored bytes just past the header at `out`. The check uses the caller's clamped len
// against the fill level, not the record's own length.
unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents,
                                       unsigned int len, size_t recsize)
{
    BUG_ON(!nents);

    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

// Consumes the whole record by its header's length, however much the transfer moved.
void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize)
{
    unsigned int len = kfifo_peek_n(fifo, recsize);
    fifo->out += len + (unsigned int)recsize;
}

} // extern "C"
