// Data iterators.  The three vector kinds share one walk: the first piece
// starts offset bytes into the current segment, every later piece at the
// start of the next non-empty one; a piece that reports bytes left over (a
// user fault) ends the walk.  The pipe kind appends to the pipe's ring and
// only ever serves as a destination.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <karvo/vmalloc.h>
#include <asm/current.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

extern "C" {
// Both routines take a running sum to add to. Every caller below passes zero and folds the partial
// result in with csum_block_add, so each piece's sum can be placed at its own byte position.
__wsum csum_partial(const void *buf, int len, __wsum sum);
// A nonzero *err means the copy faulted. The one caller counts the whole piece as not copied and
// drops its sum.
__wsum __csum_partial_copy_from_user(const void __user *src, void *dst, int len, __wsum sum, int *err);
}

namespace {

// The largest int rounded down to a page.
constexpr size_t MAX_RW_COUNT = 0x7ffff000u;

// The type field is a bit mask that also carries the READ/WRITE direction bits. The user-vector
// kind has no test of its own: callers treat it as whatever is left once the pipe, page and kernel
// tests fail.
bool is_pipe(const struct iov_iter *i)
{
    return i->type & ITER_PIPE;
}
bool is_kvec(const struct iov_iter *i)
{
    return i->type & ITER_KVEC;
}
bool is_bvec(const struct iov_iter *i)
{
    return i->type & ITER_BVEC;
}

// The task's counter nests, so each fault_off must be paired with exactly one fault_on. fault_on
// warns if the counter drops below zero, which happens when there are more unmaps than maps.
void fault_off(void)
{
    current->pagefault_disabled++;
}
void fault_on(void)
{
    current->pagefault_disabled--;
    WARN_ON(current->pagefault_disabled < 0);
}

// Walks the user or kernel vectors (one layout) from the iterator's place:
// step(base, len, done) moves one piece and returns the bytes it could not.
template <typename Step>
size_t walk_vec(struct iov_iter *i, size_t n, bool advance, Step step)
{
    // Returning before reading the segment pointer means an empty request never touches a vector
    // that has no segments.
    if (!n)
        return 0;
    // The walk moves a local cursor (v, off) and writes it back only when advance is set.
    // Non-advancing callers can therefore pass a scratch copy and leave the real iterator
    // untouched.
    const struct kvec *v = i->kvec;
    size_t off = i->offset, done = 0;
    while (done < n) {
        // This skips used-up and zero-length segments. n must not exceed the bytes the vectors
        // hold; the copy, zero and advance entry points clamp it to i->count first.
        if (off == v->iov_len) {
            v++;
            off = 0;
            continue;
        }
        // Example: with n 100, done 0, a 64-byte segment and off 16, part is 48 and the rest comes
        // from later segments.
        size_t part = min(n - done, v->iov_len - off);
        size_t left = step((char *)v->iov_base + off, part, done);
        // Only the bytes actually moved count, and off is left at the first unmoved byte. For
        // example, part 48 with left 8 adds 40, and the nonzero left ends the walk.
        done += part - left;
        off += part - left;
        if (left)
            break;
    }
    if (advance) {
        // A position exactly at a segment's end is moved to the start of the next segment. When
        // everything is consumed, this leaves the pointer one past the last segment and nr_segs at
        // zero.
        if (off == v->iov_len) {
            v++;
            off = 0;
        }
        // nr_segs drops by the number of segments stepped over. For example, moving from segment 0
        // to segment 2 subtracts 2.
        i->nr_segs -= v - i->kvec;
        i->kvec = v;
        i->offset = off;
        i->count -= done;
    }
    return done;
}

// The same over page vectors: step(page, page offset, len, done).
template <typename Step>
size_t walk_bvec(struct iov_iter *i, size_t n, bool advance, Step step)
{
    if (!n)
        return 0;
    const struct bio_vec *v = i->bvec;
    size_t off = i->offset, done = 0;
    while (done < n) {
        if (off == v->bv_len) {
            v++;
            off = 0;
            continue;
        }
        size_t part = min(n - done, (size_t)v->bv_len - off);
        // Page pieces cannot fault, so step returns nothing and every part counts in full.
        step(v->bv_page, v->bv_offset + off, part, done);
        done += part;
        off += part;
    }
    if (advance) {
        if (off == v->bv_len) {
            v++;
            off = 0;
        }
        i->nr_segs -= v - i->bvec;
        i->bvec = v;
        i->offset = off;
        i->count -= done;
    }
    return done;
}

// Through a temporary mapping: the page's kernel address with faults off.
void *map_page(struct page *page)
{
    fault_off();
    return page_address(page);
}
void unmap_page(void)
{
    fault_on();
}

// --- the pipe kind -------------------------------------------------------

unsigned int next_idx(unsigned int idx, const struct pipe_inode_info *pipe)
{
    // The mask wraps the index only when buffers is a power of two. For example, with 16 buffers,
    // index 15 steps to 0.
    return (idx + 1) & (pipe->buffers - 1);
}

// Only buffers with the default ops hold pages that push_pipe allocated. Only those may be
// appended to in place; page-cache buffers are never written here.
bool own_page(const struct pipe_buffer *buf)
{
    return buf->ops == &default_pipe_buf_ops;
}

// Checks that the iterator sits at the pipe's write end. With curbuf 3, nrbufs 2 and 8 buffers,
// next is 5. A zero offset then needs idx 5, while a nonzero offset needs idx 4 with that slot's
// offset plus len equal to the offset.
bool sanity(const struct iov_iter *i)
{
    struct pipe_inode_info *pipe = i->pipe;
    unsigned int mask = pipe->buffers - 1;
    int idx = i->idx;
    int next = (pipe->curbuf + pipe->nrbufs) & mask;
    if (i->offset) {
        if (pipe->nrbufs && idx == (int)((next - 1) & mask)) {
            const struct pipe_buffer *p = &pipe->bufs[idx];
            if (p->offset + p->len == i->offset)
                return true;
        }
    } else if (idx == next) {
        return true;
    }
    // On a mismatch the whole ring is dumped and a warning raised. Returning false makes every
    // caller transfer nothing.
    pr_err("idx = %d, offset = %zd\n", i->idx, i->offset);
    pr_err("curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs, pipe->buffers);
    for (unsigned int k = 0; k < pipe->buffers; k++)
        pr_err("[%p %p %d %d]\n", pipe->bufs[k].ops, pipe->bufs[k].page, pipe->bufs[k].offset,
               pipe->bufs[k].len);
    WARN_ON(1);
    return false;
}

// Where new bytes go: the current slot at offset, or the next slot when the
// current one is full or not ours to write.
void data_start(const struct iov_iter *i, int *idxp, size_t *offp)
{
    size_t off = i->offset;
    int idx = i->idx;
    // A position with a nonzero offset stays in its slot only if the page is ours and not yet
    // full. Otherwise the next slot is used from offset 0.
    if (off && (!own_page(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
        idx = next_idx(idx, i->pipe);
        off = 0;
    }
    *idxp = idx;
    *offp = off;
}

// Reaching curbuf while nrbufs is nonzero means the ring has wrapped with no free slot. With
// nrbufs zero, curbuf is the empty ring's first free slot.
bool pipe_full(const struct pipe_inode_info *pipe, int idx)
{
    return idx == (int)pipe->curbuf && pipe->nrbufs;
}

// Reserves room without writing data: it grows buffer lengths and allocates pages, reports the
// start of the reserved area through idxp and offp, and leaves the iterator's position unchanged.
// The result can be short if the ring fills or a page allocation fails.
size_t push_pipe(struct iov_iter *i, size_t size, int *idxp, size_t *offp)
{
    struct pipe_inode_info *pipe = i->pipe;
    if (size > i->count)
        size = i->count;
    if (!size)
        return 0;
    size_t left = size, off;
    int idx;
    data_start(i, &idx, &off);
    *idxp = idx;
    *offp = off;
    // Example with 4096-byte pages: off 3000 and left 5000 give room 1096. The slot is filled to
    // 4096, and the remaining 3904 go into a fresh page in the next slot.
    if (off) {
        size_t room = PAGE_SIZE - off;
        if (left <= room) {
            pipe->bufs[idx].len += left;
            return size;
        }
        pipe->bufs[idx].len = PAGE_SIZE;
        left -= room;
        idx = next_idx(idx, pipe);
    }
    // Each new slot takes a fresh page, is counted in nrbufs at once, and has its length set
    // before any data is written.
    while (!pipe_full(pipe, idx) && left) {
        struct page *page = alloc_page(GFP_USER);
        if (!page)
            break;
        pipe->nrbufs++;
        struct pipe_buffer *buf = &pipe->bufs[idx];
        buf->ops = &default_pipe_buf_ops;
        buf->page = page;
        buf->offset = 0;
        buf->len = min(left, (size_t)PAGE_SIZE);
        buf->flags = 0;
        left -= buf->len;
        idx = next_idx(idx, pipe);
    }
    return size - left;
}

// Copies (src) or zeroes (src NULL) bytes into the pipe.
size_t fill_pipe(const void *src, size_t bytes, struct iov_iter *i)
{
    // Nothing is written unless the iterator sits exactly at the pipe's write end.
    if (!&default_pipe_buf_ops || !sanity(i))
        return 0;
    int idx;
    size_t off;
    size_t n = push_pipe(i, bytes, &idx, &off);
    if (!n)
        return 0;
    size_t done = 0;
    // The data runs page by page from the reserved start. For example, off 3000 and n 5000 write
    // 1096 bytes, then 3904 bytes at offset 0 of the next slot.
    while (done < n) {
        size_t chunk = min(n - done, PAGE_SIZE - off);
        char *p = (char *)page_address(i->pipe->bufs[idx].page) + off;
        if (src)
            memcpy(p, (const char *)src + done, chunk);
        else
            memset(p, 0, chunk);
        // The position is updated after every chunk, so it ends at the last written byte, which is
        // where sanity expects it on the next call.
        i->idx = idx;
        i->offset = off + chunk;
        done += chunk;
        idx = next_idx(idx, i->pipe);
        off = 0;
    }
    i->count -= n;
    return n;
}

// Hands the page itself to the pipe by reference instead of copying it.
size_t page_to_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    struct pipe_inode_info *pipe = i->pipe;
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes)
        return 0;
    if (!&page_cache_pipe_buf_ops || !sanity(i))
        return 0;
    int idx = i->idx;
    size_t off = i->offset;
    struct pipe_buffer *buf = &pipe->bufs[idx];
    if (off) {
        // A continuation of the same page-cache page at the exact offset where the last call
        // stopped just lengthens that buffer. For example, after offset 0 with 100 bytes, a call
        // at offset 100 extends it.
        if (buf->ops == &page_cache_pipe_buf_ops && buf->page == page && off == offset) {
            buf->len += bytes;
            i->offset += bytes;
            i->count -= bytes;
            return bytes;
        }
        idx = next_idx(idx, pipe);
        buf = &pipe->bufs[idx];
    }
    // Otherwise the page needs a slot of its own. The slot takes a page reference, and the
    // iterator's offset ends at offset + bytes in page terms, matching sanity's offset + len
    // check.
    if (pipe_full(pipe, idx))
        return 0;
    pipe->nrbufs++;
    get_page(page);
    buf->ops = &page_cache_pipe_buf_ops;
    buf->page = page;
    buf->offset = offset;
    buf->len = bytes;
    buf->flags = 0;
    i->offset = offset + bytes;
    i->idx = idx;
    i->count -= bytes;
    return bytes;
}

// Moves the position forward, then cuts the pipe's data back to it. A zero size still runs the
// cut.
void pipe_advance(struct iov_iter *i, size_t size)
{
    struct pipe_inode_info *pipe = i->pipe;
    if (size > i->count)
        size = i->count;
    if (size) {
        int idx = i->idx;
        struct pipe_buffer *buf = &pipe->bufs[idx];
        size_t left = size;
        // i->offset is a page offset. Subtracting the buffer's own start gives the bytes already
        // consumed in the current slot.
        if (i->offset)
            left += i->offset - buf->offset;
        // Example with 4096-byte slots: the current slot holds 4096 from offset 0, the position is
        // 1000 and size is 5000. left becomes 6000, one slot is skipped, and the position lands
        // 1904 bytes into the next slot.
        for (;;) {
            if (left <= buf->len)
                break;
            left -= buf->len;
            idx = next_idx(idx, pipe);
            buf = &pipe->bufs[idx];
        }
        i->idx = idx;
        i->offset = buf->offset + left;
        i->count -= size;
    }
    // Everything behind the position goes.
    if (pipe->nrbufs) {
        unsigned int unused = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
        // keep counts the slots from curbuf up to the position. A slot cut at a nonzero offset is
        // shortened to end there and kept too.
        unsigned int keep = (i->idx - pipe->curbuf) & (pipe->buffers - 1);
        int idx = i->idx;
        if (i->offset) {
            pipe->bufs[idx].len = i->offset - pipe->bufs[idx].offset;
            keep++;
            idx = next_idx(idx, pipe);
        }
        // This releases slots from the position up to the first unused one. For example, with
        // curbuf 2, nrbufs 5 and a cut slot at 4, keep is 3; slots 5 and 6 are released and nrbufs
        // falls to 3.
        while (pipe->nrbufs > keep && (unsigned int)idx != unused) {
            pipe_buf_release(pipe, &pipe->bufs[idx]);
            pipe->nrbufs--;
            idx = next_idx(idx, pipe);
        }
    }
}

// Free slots from the data start to the ring's end.
unsigned int pipe_space(const struct iov_iter *i, int *idxp, size_t *offp)
{
    data_start(i, idxp, offp);
    const struct pipe_inode_info *pipe = i->pipe;
    // Counts slots from the data start around to curbuf, including a partly filled start slot. For
    // example, with 8 buffers, curbuf 2 and idx 5, the result is ((2-5-1)&7)+1 = 5 (slots 5, 6, 7,
    // 0, 1). When idx equals curbuf, the result is all 8.
    return ((pipe->curbuf - *idxp - 1) & (pipe->buffers - 1)) + 1;
}

// Reserves space, then takes a reference on each page that the reserved bytes touch. The pipe's
// buffers grow, but the iterator's position and count stay as they were.
ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, int idx, size_t off)
{
    int first = idx;
    size_t n = push_pipe(i, maxsize, &idx, &off);
    if (!n)
        return -EFAULT;
    idx = first;
    // Counting from the start of the first page gives the page count. For example, off 3000 with n
    // 5000 covers 8000 bytes, which is two pages.
    size_t left = n + off;
    while (left) {
        struct page *page = i->pipe->bufs[idx].page;
        get_page(page);
        *pages++ = page;
        left -= min(left, (size_t)PAGE_SIZE);
        idx = next_idx(idx, i->pipe);
    }
    return n;
}

// Pairs with alloc_page_array: the address shows which allocator produced the array, and that
// allocator frees it.
void kvfree_array(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void *alloc_page_array(size_t n)
{
    // kmalloc is tried first, and vmalloc serves when it fails.
    void *p = kmalloc(n * sizeof(struct page *), GFP_KERNEL);
    if (!p)
        p = vmalloc(n * sizeof(struct page *));
    return p;
}

// The end-around-carry sum, folded at the piece's byte position.
__wsum csum_block_add(__wsum csum, __wsum sum, size_t pos)
{
    // Bytes of a piece that starts at an odd stream position fall in the other half of each 16-bit
    // word, so the piece's sum is rotated by 8 bits before adding.
    if (pos & 1)
        sum = (sum >> 8) | (sum << 24);
    // If the 32-bit add wraps, r ends up below sum and the lost carry is added back. For example,
    // 0xFFFFFFFF + 2 gives 1, and then 2.
    u32 r = csum + sum;
    return r + (r < sum);
}

} // namespace

extern "C" {

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count)
{
    // Only the direction bits survive. When get_fs() returns 0, the same vectors are typed as the
    // kernel kind and copied with memcpy.
    direction &= READ | WRITE;
    i->type = get_fs() == 0 ? direction | ITER_KVEC : direction | ITER_IOVEC;
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->offset = 0;
    i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, int type, const struct kvec *kvec, unsigned long nr_segs, size_t count)
{
    BUG_ON(!(type & ITER_KVEC));
    i->type = type;
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->offset = 0;
    i->count = count;
}

void iov_iter_bvec(struct iov_iter *i, int type, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count)
{
    BUG_ON(!(type & ITER_BVEC));
    i->type = type;
    i->bvec = bvec;
    i->nr_segs = nr_segs;
    i->offset = 0;
    i->count = count;
}

void iov_iter_pipe(struct iov_iter *i, int type, struct pipe_inode_info *pipe, size_t count)
{
    // The position starts at the first free slot with offset 0, which is the state sanity checks
    // for. The warning fires if the ring is already full.
    BUG_ON(type != ITER_PIPE);
    WARN_ON(pipe->nrbufs == pipe->buffers);
    i->type = type;
    i->pipe = pipe;
    i->idx = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
    i->offset = 0;
    i->count = count;
}

int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
    // A longer length is shortened, not rejected, before the access check. The caller's iovec is
    // used in place, so it must outlive the iterator.
    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    if (unlikely(!access_ok(buf, len)))
        return -EFAULT;
    iov->iov_base = buf;
    iov->iov_len = len;
    iov_iter_init(i, rw, iov, 1, len);
    return 0;
}

// On entry, *iov is the caller's array of fast_segs entries. On return it is null on failure or
// when that array sufficed; otherwise it is the heap array the caller must kfree.
int import_iovec(int type, const struct iovec __user *uvector, unsigned int nr_segs, unsigned int fast_segs,
                 struct iovec **iov, struct iov_iter *i)
{
    // When the vector check is absent, the call fails with -ENOSYS and sets up no iterator.
    if (!rw_copy_check_uvector) {
        pr_warn("import_iovec: the vector check of the file I/O code is not in the image\n");
        *iov = nullptr;
        return -ENOSYS;
    }
    struct iovec *p;
    ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
    if (n < 0) {
        if (p != *iov)
            kfree(p);
        *iov = nullptr;
        return n;
    }
    iov_iter_init(i, type, p, nr_segs, n);
    *iov = p == *iov ? nullptr : p;
    return 0;
}

// Copies the iterator and duplicates its segment array with kmemdup. The returned array, null if
// allocation fails, belongs to the caller. The kernel and user kinds both go through the iovec
// branch.
const void *dup_iter(struct iov_iter *newi, struct iov_iter *old, gfp_t flags)
{
    *newi = *old;
    if (WARN_ON(is_pipe(newi)))
        return nullptr;
    if (is_bvec(newi))
        return newi->bvec = (const struct bio_vec *)kmemdup(newi->bvec, newi->nr_segs * sizeof(struct bio_vec),
                                                            flags);
    return newi->iov = (const struct iovec *)kmemdup(newi->iov, newi->nr_segs * sizeof(struct iovec), flags);
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    // Otherwise this is the bytes left in the current segment, which is zero when the offset sits
    // at that segment's end.
    if (is_pipe(i) || i->nr_segs == 1)
        return i->count;
    if (is_bvec(i))
        return min(i->count, (size_t)i->bvec->bv_len - i->offset);
    return min(i->count, i->iov->iov_len - i->offset);
}

// ORs every piece's start (a page offset for page pieces) and length. The lowest set bit shows the
// alignment all pieces share. For example, pieces at 0x1000+0x200 and 0x2000+0x400 give 0x3600,
// which is 512-byte aligned.
unsigned long iov_iter_alignment(const struct iov_iter *i)
{
    size_t size = i->count;
    if (!size)
        return 0;
    if (is_pipe(i)) {
        // For the pipe kind, only an append into our own partly filled page adds the offset.
        if (i->offset && own_page(&i->pipe->bufs[i->idx]))
            return size | i->offset;
        return size;
    }
    unsigned long res = 0;
    struct iov_iter c = *i;
    if (is_bvec(i))
        walk_bvec(&c, size, false, [&](struct page *, size_t off, size_t len, size_t) { res |= off | len; });
    else
        walk_vec(&c, size, false, [&](void *base, size_t len, size_t) -> size_t {
            res |= (unsigned long)base | len;
            return 0;
        });
    return res;
}

// Unlike iov_iter_alignment, this leaves out the first piece's start (done is zero only for it)
// and lengths. It adds a size value whenever a piece ends before that span does. The pipe kind
// warns and returns all ones.
unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
    if (WARN_ON(is_pipe(i)))
        return ~0ul;
    size_t size = i->count;
    if (!size)
        return 0;
    unsigned long res = 0;
    struct iov_iter c = *i;
    if (is_bvec(i))
        walk_bvec(&c, size, false, [&](struct page *, size_t off, size_t len, size_t done) {
            if (done)
                res |= off;
            if (len < size)
                res |= size;
        });
    else
        walk_vec(&c, size, false, [&](void *base, size_t len, size_t done) -> size_t {
            if (done)
                res |= (unsigned long)base;
            if (len < size - done)
                res |= size - done;
            return 0;
        });
    return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
    size_t size = i->count;
    if (!size)
        return 0;
    // Pipe pages are the free slots from the data start, capped at maxpages.
    if (is_pipe(i)) {
        if (!sanity(i))
            return 0;
        int idx;
        size_t off;
        int npages = pipe_space(i, &idx, &off);
        return min(npages, maxpages);
    }
    int npages = 0;
    struct iov_iter c = *i;
    if (is_bvec(i)) {
        // A page piece counts as one page, whatever its length.
        walk_bvec(&c, size, false, [&](struct page *, size_t, size_t, size_t) { npages++; });
    } else {
        walk_vec(&c, size, false, [&](void *base, size_t len, size_t) -> size_t {
            unsigned long p = (unsigned long)base;
            // Counts the pages a piece touches. For example, with 4096-byte pages, base 0x1ff0 and
            // length 0x20 give 0x3000 - 0x1000, which is 2 pages.
            npages += (PAGE_ALIGN(p + len) - (p & PAGE_MASK)) / PAGE_SIZE;
            return 0;
        });
    }
    return min(npages, maxpages);
}

// Touches one byte in each user page that the first bytes of data span, so later atomic copies are
// less likely to fault. bytes is not clamped to count and must fit the segments.
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
    if (i->type & (ITER_KVEC | ITER_BVEC))
        return 0;
    const struct iovec *v = i->iov;
    size_t skip = i->offset;
    while (bytes) {
        size_t len = min(bytes, v->iov_len - skip);
        if (len) {
            unsigned long start = (unsigned long)v->iov_base + skip;
            unsigned long end = start + len - 1;
            // A range that wraps past the top of the address space fails at once.
            if (end < start)
                return -EFAULT;
            // This probes the first address and then the start of each following page, up to end's
            // page. For example, start 0x1ffe with 4 bytes probes 0x1ffe and 0x2000.
            for (unsigned long a = start;; a = (a & PAGE_MASK) + PAGE_SIZE) {
                char c;
                if (__get_user(c, (const char __user *)a))
                    return -EFAULT;
                (void)c;
                if ((a & PAGE_MASK) == (end & PAGE_MASK))
                    break;
            }
            bytes -= len;
        }
        v++;
        skip = 0;
    }
    return 0;
}

// The pipe path clamps to count on its own. The other kinds return the bytes moved, and the user
// kind stops at the first piece that faults.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    const char *from = (const char *)addr;
    if (is_pipe(i))
        return fill_pipe(addr, bytes, i);
    bytes = min(bytes, i->count);
    if (is_bvec(i))
        return walk_bvec(i, bytes, true, [&](struct page *page, size_t off, size_t len, size_t done) {
            memcpy((char *)map_page(page) + off, from + done, len);
            unmap_page();
        });
    if (is_kvec(i))
        return walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            memcpy(base, from + done, len);
            return 0;
        });
    return walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
        // copy_to_user returns the bytes it could not copy, which is exactly what walk_vec needs
        // to stop at the fault.
        return copy_to_user((void __user *)base, from + done, len);
    });
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    char *to = (char *)addr;
    if (WARN_ON(is_pipe(i)))
        return 0;
    bytes = min(bytes, i->count);
    if (is_bvec(i))
        return walk_bvec(i, bytes, true, [&](struct page *page, size_t off, size_t len, size_t done) {
            memcpy(to + done, (char *)map_page(page) + off, len);
            unmap_page();
        });
    if (is_kvec(i))
        return walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            memcpy(to + done, base, len);
            return 0;
        });
    return walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
        return copy_from_user(to + done, (const void __user *)base, len);
    });
}

// This processor has no uncached copy of its own.
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
    return copy_from_iter(addr, bytes, i);
}

// The copy runs on a scratch iterator, so a short copy leaves i unmoved. addr may still hold
// partial data. Only a full copy advances the real iterator.
bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
    if (WARN_ON(is_pipe(i)))
        return false;
    if (i->count < bytes)
        return false;
    struct iov_iter c = *i;
    if (copy_from_iter(addr, bytes, &c) != bytes)
        return false;
    iov_iter_advance(i, bytes);
    return true;
}

bool copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
    return copy_from_iter_full(addr, bytes, i);
}

// The pipe kind takes the page by reference instead of copying it. The user kind reads the page
// without turning faults off, so copy_to_user can still fault in user pages.
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    if (is_pipe(i))
        return page_to_pipe(page, offset, bytes, i);
    if (i->type & (ITER_KVEC | ITER_BVEC)) {
        size_t n = copy_to_iter((char *)map_page(page) + offset, bytes, i);
        unmap_page();
        return n;
    }
    return copy_to_iter((char *)page_address(page) + offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    if (WARN_ON(is_pipe(i)))
        return 0;
    if (i->type & (ITER_KVEC | ITER_BVEC)) {
        size_t n = copy_from_iter((char *)map_page(page) + offset, bytes, i);
        unmap_page();
        return n;
    }
    return copy_from_iter((char *)page_address(page) + offset, bytes, i);
}

// Faults stay off for the whole walk, and the iterator is never advanced; the caller advances by
// the returned count. bytes is not clamped to count.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
    if (WARN_ON(is_pipe(i)))
        return 0;
    char *to = (char *)map_page(page) + offset;
    struct iov_iter c = *i;
    size_t n;
    if (is_bvec(i))
        n = walk_bvec(&c, bytes, false, [&](struct page *pg, size_t off, size_t len, size_t done) {
            memcpy(to + done, (char *)page_address(pg) + off, len);
        });
    else if (is_kvec(i))
        n = walk_vec(&c, bytes, false, [&](void *base, size_t len, size_t done) -> size_t {
            memcpy(to + done, base, len);
            return 0;
        });
    else
        n = walk_vec(&c, bytes, false, [&](void *base, size_t len, size_t done) -> size_t {
            // A piece that fails the range check, or faults, counts as wholly or partly not
            // copied, and the walk stops there.
            if (!access_ok((const void __user *)base, len))
                return len;
            return __copy_from_user_inatomic(to + done, (const void __user *)base, len);
        });
    unmap_page();
    return n;
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
    if (is_pipe(i))
        return fill_pipe(nullptr, bytes, i);
    bytes = min(bytes, i->count);
    if (is_bvec(i))
        return walk_bvec(i, bytes, true, [&](struct page *page, size_t off, size_t len, size_t) {
            memset((char *)map_page(page) + off, 0, len);
            unmap_page();
        });
    if (is_kvec(i))
        return walk_vec(i, bytes, true, [&](void *base, size_t len, size_t) -> size_t {
            memset(base, 0, len);
            return 0;
        });
    // clear_user returns the bytes left uncleared, so a faulting user segment ends the walk there.
    return walk_vec(i, bytes, true,
                    [&](void *base, size_t len, size_t) -> size_t { return clear_user((void __user *)base, len); });
}

// Each piece is summed from the destination copy. done, the piece's position in the stream, lets
// csum_block_add rotate pieces that start at odd positions. For example, after a 3-byte piece, the
// next piece is rotated.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
    char *to = (char *)addr;
    if (WARN_ON(is_pipe(i)))
        return 0;
    bytes = min(bytes, i->count);
    __wsum sum = *csum;
    size_t n;
    if (is_bvec(i)) {
        n = walk_bvec(i, bytes, true, [&](struct page *page, size_t off, size_t len, size_t done) {
            const char *p = (const char *)map_page(page) + off;
            memcpy(to + done, p, len);
            sum = csum_block_add(sum, csum_partial(to + done, len, 0), done);
            unmap_page();
        });
    } else if (is_kvec(i)) {
        n = walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            memcpy(to + done, base, len);
            sum = csum_block_add(sum, csum_partial(to + done, len, 0), done);
            return 0;
        });
    } else {
        // A piece that faults counts for nothing: neither its bytes nor its sum.
        n = walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            int err = 0;
            if (!access_ok((const void __user *)base, len))
                return len;
            __wsum s = __csum_partial_copy_from_user((const void __user *)base, to + done, len, 0, &err);
            if (err)
                return len;
            sum = csum_block_add(sum, s, done);
            return 0;
        });
    }
    *csum = sum;
    return n;
}

// Works on a copy of both the iterator and the sum, so a short copy leaves *csum and i unchanged.
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
    if (WARN_ON(is_pipe(i)))
        return false;
    if (i->count < bytes)
        return false;
    struct iov_iter c = *i;
    __wsum sum = *csum;
    if (csum_and_copy_from_iter(addr, bytes, &sum, &c) != bytes)
        return false;
    *csum = sum;
    iov_iter_advance(i, bytes);
    return true;
}

// In the user branch, a piece whose copy_to_user fails counts as not copied at all, even if part
// of it was written, and its sum is skipped.
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
    const char *from = (const char *)addr;
    if (WARN_ON(is_pipe(i)))
        return 0;
    bytes = min(bytes, i->count);
    __wsum sum = *csum;
    size_t n;
    if (is_bvec(i)) {
        n = walk_bvec(i, bytes, true, [&](struct page *page, size_t off, size_t len, size_t done) {
            memcpy((char *)map_page(page) + off, from + done, len);
            sum = csum_block_add(sum, csum_partial(from + done, len, 0), done);
            unmap_page();
        });
    } else if (is_kvec(i)) {
        n = walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            memcpy(base, from + done, len);
            sum = csum_block_add(sum, csum_partial(from + done, len, 0), done);
            return 0;
        });
    } else {
        n = walk_vec(i, bytes, true, [&](void *base, size_t len, size_t done) -> size_t {
            if (copy_to_user((void __user *)base, from + done, len))
                return len;
            sum = csum_block_add(sum, csum_partial(from + done, len, 0), done);
            return 0;
        });
    }
    *csum = sum;
    return n;
}

// The pipe kind also cuts the pipe back to the new position. The other kinds reuse the walks with
// steps that move nothing.
void iov_iter_advance(struct iov_iter *i, size_t size)
{
    if (is_pipe(i)) {
        pipe_advance(i, size);
        return;
    }
    size = min(size, i->count);
    if (is_bvec(i))
        walk_bvec(i, size, true, [](struct page *, size_t, size_t, size_t) {});
    else
        walk_vec(i, size, true, [](void *, size_t, size_t) -> size_t { return 0; });
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
                           size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    if (is_pipe(i)) {
        if (!sanity(i))
            return -EFAULT;
        int idx;
        size_t off;
        // The capacity is whole free pages minus what the first page already holds. For example, 3
        // pages with off 1000 give 3*4096-1000 = 11288 bytes.
        unsigned int npages = min(pipe_space(i, &idx, &off), maxpages);
        size_t cap = npages * PAGE_SIZE - off;
        *start = off;
        return pipe_get_pages(i, pages, min(maxsize, cap), idx, off);
    }
    // Kernel vectors have no pages to hand out here, so they fail.
    if (is_kvec(i))
        return -EFAULT;
    // Only the current segment's single page is returned, with the bytes to the segment's end
    // capped by maxsize.
    if (is_bvec(i)) {
        const struct bio_vec *v = i->bvec;
        size_t off = i->offset;
        while (off == v->bv_len) {
            v++;
            off = 0;
        }
        *start = v->bv_offset + off;
        get_page(v->bv_page);
        *pages = v->bv_page;
        return min(maxsize, (size_t)v->bv_len - off);
    }
    // Pins pages of the current user segment only, writable when the data flows into user memory
    // (READ).
    const struct iovec *v = i->iov;
    size_t off = i->offset;
    while (off == v->iov_len) {
        v++;
        off = 0;
    }
    unsigned long addr = (unsigned long)v->iov_base + off;
    size_t len = min(maxsize, v->iov_len - off);
    *start = addr & ~PAGE_MASK;
    // The length is counted from the page start. For example, addr 0x1234 with 0x2000 bytes gives
    // start 0x234, len 0x2234 and n 3. A full pin returns 0x2000; a partial pin returns the whole
    // pinned pages minus start.
    len += *start;
    if (len > (size_t)maxpages * PAGE_SIZE)
        len = (size_t)maxpages * PAGE_SIZE;
    int n = DIV_ROUND_UP(len, PAGE_SIZE);
    int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == READ, pages);
    if (res < 0)
        return res;
    return (res == n ? len : (size_t)res * PAGE_SIZE) - *start;
}

// Allocates a page array sized to what is needed, from kmalloc or vmalloc, and hands ownership to
// the caller through *pages on success.
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    if (is_pipe(i)) {
        if (!sanity(i))
            return -EFAULT;
        int idx;
        size_t off;
        unsigned int npages = pipe_space(i, &idx, &off);
        size_t cap = npages * PAGE_SIZE - off;
        maxsize = min(maxsize, cap);
        // This is the pages actually needed, no more than the free slots. For example, maxsize
        // 5000 with off 3000 needs 2.
        size_t want = min((size_t)npages, DIV_ROUND_UP(maxsize + off, PAGE_SIZE));
        struct page **p = (struct page **)alloc_page_array(want);
        if (!p)
            return -ENOMEM;
        *start = off;
        ssize_t n = pipe_get_pages(i, p, maxsize, idx, off);
        // A reservation of nothing frees the array, so *pages is set only when pages were taken.
        if (n > 0)
            *pages = p;
        else
            kvfree_array(p);
        return n;
    }
    if (is_kvec(i))
        return -EFAULT;
    if (is_bvec(i)) {
        struct page **p = (struct page **)kmalloc(sizeof(struct page *), GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        *pages = p;
        return iov_iter_get_pages(i, p, maxsize, 1, start);
    }
    const struct iovec *v = i->iov;
    size_t off = i->offset;
    while (off == v->iov_len) {
        v++;
        off = 0;
    }
    unsigned long addr = (unsigned long)v->iov_base + off;
    // The page-in offset is added so the page count rounds up over the span that is really
    // touched. This matches the count iov_iter_get_pages will try to pin.
    size_t len = min(maxsize, v->iov_len - off) + (addr & ~PAGE_MASK);
    unsigned int n = DIV_ROUND_UP(len, PAGE_SIZE);
    struct page **p = (struct page **)alloc_page_array(n);
    if (!p)
        return -ENOMEM;
    ssize_t res = iov_iter_get_pages(i, p, maxsize, n, start);
    if (res <= 0) {
        kvfree_array(p);
        return res;
    }
    *pages = p;
    return res;
}

} // extern "C"
