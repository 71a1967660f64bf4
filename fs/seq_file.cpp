// Sequence files: records produced by the owner's iterator into a buffer
// that doubles whenever one record does not fit, handed to read() at any
// file position.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include "internal.h"

extern "C" {

// Requests larger than one page add __GFP_NOWARN, so a failed big allocation shows up only as the
// null return that the callers here check.
static void *seq_buf_alloc(unsigned long size) { return kmalloc(size, GFP_KERNEL | (size > PAGE_SIZE ? __GFP_NOWARN : 0)); }

// count equal to size is the overflow marker: seq_has_overflowed and seq_read's count < size test
// read a full buffer as a record that did not fit and must be rendered again into a doubled
// buffer.
static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

int seq_open(struct file *file, const struct seq_operations *op)
{
    // The seq_file is kept in file->private_data, so that slot is expected to be empty on entry.
    WARN_ON(file->private_data);
    // Zeroed, so buf starts null and size 0; the first buffer is allocated later by traverse or
    // seq_read.
    struct seq_file *p = (struct seq_file *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    file->private_data = p;
    mutex_init(&p->lock);
    p->op = op;
    p->file = file;
    file->f_version = 0;
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}

// Find the record holding byte `offset` again from the start.
static int traverse(struct seq_file *m, loff_t offset)
{
    loff_t pos = 0;
    int error = 0;
    // All cursor state is cleared first, so an offset of zero leaves the file ready to read from
    // the first record with nothing pending.
    m->version = 0;
    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            return -ENOMEM;
    }
    loff_t index = 0;
    // Records are rendered one at a time from index 0 and their sizes summed in pos, because
    // producing every earlier record is the only way to map a byte offset to a record.
    void *p = m->op->start(m, &index);
    while (p) {
        error = PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive show result drops that record's output, as seq_read does.
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        // An overflowed record has unknown length, so the walk cannot go on; Eoverflow doubles the
        // buffer and -EAGAIN makes the caller restart from the beginning.
        if (seq_has_overflowed(m))
            goto Eoverflow;
        // Example: records of 10 bytes and offset 15; the first ends at 10, so pos becomes 10; the
        // second reaches 20 > 15, giving from = 5 and count = 5, the last five bytes of that
        // record left pending.
        if (pos + (loff_t)m->count > offset) {
            m->from = offset - pos;
            m->count -= m->from;
            m->index = index;
            break;
        }
        pos += m->count;
        m->count = 0;
        p = m->op->next(m, p, &index);
        // Offset exactly on a record boundary: stop with nothing pending and index already on the
        // following record.
        if (pos == offset) {
            m->index = index;
            break;
        }
    }
    m->op->stop(m, p);
    m->index = index;
    return error;
Eoverflow:
    m->op->stop(m, p);
    kfree(m->buf);
    m->count = 0;
    // count is cleared because the old contents are gone; if the doubled allocation fails, buf
    // stays null and the result is -ENOMEM.
    m->buf = (char *)seq_buf_alloc(m->size <<= 1);
    return !m->buf ? -ENOMEM : -EAGAIN;
}

// Holds m->lock for the whole read. It repositions when *ppos is not where the last read stopped,
// copies bytes left from a partly copied record, renders records from index until one yields
// output that fits, doubling the buffer as needed, then appends further whole records while the
// total is below the requested size and copies once. Bytes that did not fit stay in the buffer,
// with from marking their start.
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos) __no_thread_safety_analysis
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    size_t copied = 0;
    size_t n;
    void *p;
    int err = 0;
    mutex_lock(&m->lock);
    m->version = file->f_version;
    // Reading from position 0 always restarts at the first record and discards any pending bytes.
    if (*ppos == 0) {
        m->index = 0;
        m->count = 0;
    }
    // read_pos is the file position the buffer state belongs to; any other position needs a full
    // walk, repeated while traverse keeps doubling the buffer.
    if (unlikely(*ppos != m->read_pos)) {
        while ((err = traverse(m, *ppos)) == -EAGAIN)
            ;
        // On failure the cursor is reset so a later read at a nonzero position walks again; err is
        // returned because nothing was copied.
        if (err) {
            m->read_pos = 0;
            m->version = 0;
            m->index = 0;
            m->count = 0;
            goto Done;
        }
        m->read_pos = *ppos;
    }
    if (!m->buf) {
        m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            goto Enomem;
    }
    if (m->count) {
        n = min(m->count, size);
        if (copy_to_user(buf, m->buf + m->from, n))
            goto Efault;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        // The pending record has been fully delivered, so the next one to render is index + 1.
        if (!m->count) {
            m->from = 0;
            m->index++;
        }
        if (!size)
            goto Done;
    }
    {
        loff_t pos = m->index;
        p = m->op->start(m, &pos);
        for (;;) {
            err = PTR_ERR(p);
            if (!p || IS_ERR(p))
                break;
            err = m->op->show(m, p);
            if (err < 0)
                break;
            // A positive show result means skip this record: its output is thrown away and the
            // empty-count path below moves on.
            if (unlikely(err))
                m->count = 0;
            if (unlikely(!m->count)) {
                p = m->op->next(m, p, &pos);
                m->index = pos;
                continue;
            }
            // The record fits only if count stayed below size.
            if (m->count < m->size)
                goto Fill;
            // One record larger than the buffer: twice the room, from scratch.
            m->op->stop(m, p);
            kfree(m->buf);
            m->count = 0;
            m->buf = (char *)seq_buf_alloc(m->size <<= 1);
            if (!m->buf)
                goto Enomem;
            m->version = 0;
            pos = m->index;
            p = m->op->start(m, &pos);
        }
        // Reached when the iterator ends or show fails before any output fit; a null p gives err
        // 0, so the read returns 0 at end of data.
        m->op->stop(m, p);
        m->count = 0;
        goto Done;
    Fill:
        // Example: the user asked for 100 bytes and the first record is 60; the next record of 50
        // is rendered after it, count becomes 110 and the loop stops; 100 bytes are copied, 10
        // stay pending with from = 100 and index on the second record.
        while (m->count < size) {
            size_t offs = m->count;
            loff_t next = pos;
            p = m->op->next(m, p, &next);
            if (!p || IS_ERR(p)) {
                err = PTR_ERR(p);
                break;
            }
            err = m->op->show(m, p);
            if (seq_has_overflowed(m) || err) {
                // A record that overflows or fails is cut off by restoring count; a positive
                // result only skips that record and the loop tries the next.
                m->count = offs;
                if (likely(err <= 0))
                    break;
            }
            pos = next;
        }
        m->op->stop(m, p);
        n = min(m->count, size);
        if (copy_to_user(buf, m->buf, n))
            goto Efault;
        copied += n;
        m->count -= n;
        // Partly copied record: index stays on it and from marks the rest; a fully copied last
        // record moves index past it.
        if (m->count)
            m->from = n;
        else
            pos++;
        m->index = pos;
    }
Done:
    // Nothing copied: return err, 0 at end of data or a negative error; otherwise both positions
    // advance together so the next sequential read skips the walk.
    if (!copied) {
        copied = err;
    } else {
        *ppos += copied;
        m->read_pos += copied;
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return copied;
Enomem:
    err = -ENOMEM;
    goto Done;
Efault:
    err = -EFAULT;
    goto Done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence) __no_thread_safety_analysis
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    loff_t retval = -EINVAL;
    mutex_lock(&m->lock);
    m->version = file->f_version;
    // whence 1 adds the current position and falls into the absolute case 0; any other value
    // leaves retval at -EINVAL.
    switch (whence) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        if (offset < 0)
            break;
        retval = offset;
        // Another position needs a full walk from the start, retried while traverse doubles the
        // buffer; on failure the file goes back to position 0 and the error is returned.
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                file->f_pos = 0;
                m->read_pos = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}

// The free space of the buffer for a caller that writes into it directly;
// seq_commit(-1) marks an overflow so that the record is made again larger.
size_t seq_get_buf(struct seq_file *m, char **bufp)
{
    // count can reach size, the overflow marker, but never pass it.
    BUG_ON(m->count > m->size);
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    // Zero free space comes with a null pointer, so a caller checks the returned length before
    // writing.
    return m->size - m->count;
}

void seq_commit(struct seq_file *m, int num)
{
    // A negative num marks the current record as overflowed, just as seq_set_overflow does.
    if (num < 0) {
        m->count = m->size;
    } else {
        BUG_ON(m->count + (size_t)num > m->size);
        m->count += (size_t)num;
    }
}

int seq_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    // The seq_operations are not freed here; single_release frees its own table after this call.
    kfree(m->buf);
    kfree(m);
    return 0;
}

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
    if (m->count < m->size) {
        // vsnprintf returns the length the full text needs, so a result reaching the free space
        // means truncation: with count 4090 in a 4096 buffer, a 10-character line gives 4100 >=
        // 4096 and marks overflow. The strict < also leaves room for the terminating NUL.
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        if (m->count + len < m->size) {
            m->count += len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    seq_vprintf(m, f, args);
    va_end(args);
}

void seq_puts(struct seq_file *m, const char *s)
{
    size_t len = strlen(s);
    // >= keeps count strictly below size after a successful copy, so a fitting record is never
    // taken for an overflow.
    if (m->count + len >= m->size) {
        seq_set_overflow(m);
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}

void seq_putc(struct seq_file *m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
    // Returns 0 when the data fits and -1 after marking overflow; the strict < keeps count below
    // size.
    if (seq->count + len < seq->size) {
        memcpy(seq->buf + seq->count, data, len);
        seq->count += len;
        return 0;
    }
    seq_set_overflow(seq);
    return -1;
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
    // Early room check; the delimiter is copied only when it fits, and the next check decides
    // overflow.
    if (m->count + 2 >= m->size)
        goto overflow;
    {
        size_t dl = strlen(delimiter);
        if (m->count + dl < m->size) {
            memcpy(m->buf + m->count, delimiter, dl);
            m->count += dl;
        }
    }
    if (m->count + 1 >= m->size)
        goto overflow;
    // A single digit needs no conversion; the check above guaranteed the byte.
    if (num < 10) {
        m->buf[m->count++] = (char)(num + '0');
        return;
    }
    {
        int len = num_to_str(m->buf + m->count, m->size - m->count, num);
        // A zero length from num_to_str is taken to mean the digits did not fit.
        if (!len)
            goto overflow;
        m->count += len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
    // Each room check is one byte larger than in seq_put_decimal_ull to allow for the minus sign.
    if (m->count + 3 >= m->size)
        goto overflow;
    {
        size_t dl = strlen(delimiter);
        if (m->count + dl < m->size) {
            memcpy(m->buf + m->count, delimiter, dl);
            m->count += dl;
        }
    }
    if (m->count + 2 >= m->size)
        goto overflow;
    if (num < 0) {
        m->buf[m->count++] = '-';
        num = -num;
    }
    if (num < 10) {
        m->buf[m->count++] = (char)(num + '0');
        return;
    }
    {
        int len = num_to_str(m->buf + m->count, m->size - m->count, (unsigned long long)num);
        if (!len)
            goto overflow;
        m->count += len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_pad(struct seq_file *m, char c)
{
    // Pads with spaces up to column pad_to: pad_to 20 with count 14 prints "%*s" with width 6 and
    // an empty string, six spaces; nothing is printed when count is already at or past pad_to.
    int size = (int)m->pad_to - (int)m->count;
    if (size > 0)
        seq_printf(m, "%*s", size, "");
    if (c)
        seq_putc(m, c);
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    // Rewrites the string at p into s in the same buffer, s never after p; characters found in esc
    // become a backslash and three octal digits (a space, 040, becomes \040). Returns the end of
    // the written text, or null when an escape would run the write cursor past the read cursor.
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = '0' + ((c & 0300) >> 6);
            *s++ = '0' + ((c & 070) >> 3);
            *s++ = '0' + (c & 07);
        }
    }
    return nullptr;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    // Free space after the current record; zero when the buffer is full or overflowed.
    size_t size = m->count < m->size ? m->size - m->count : 0;
    int res = -1;
    if (size) {
        buf = m->buf + m->count;
        // d_path builds the name inside buf and returns where it begins; mangle_path moves it down
        // to buf, escaping as it goes, and its end gives the length.
        char *p = d_path(path, buf, size);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = end - buf;
        }
    }
    // Any failure marks overflow so the record is rendered again into a larger buffer.
    if (res < 0)
        seq_set_overflow(m);
    else
        m->count += res;
    return res;
}

// Position 0 yields SEQ_START_TOKEN and any other position ends the walk, so show runs once per
// pass.
static void *single_start(struct seq_file *p, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
static void single_stop(struct seq_file *p, void *v) {}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    // The table is allocated per file because it carries the caller's show; single_release frees
    // it.
    struct seq_operations *op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL);
    int res = -ENOMEM;
    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(file, op);
        if (!res)
            ((struct seq_file *)file->private_data)->private_data = data;
        else
            kfree(op);
    }
    return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    // Allocating the buffer at the given size up front lets a record up to that size render
    // without doubling passes in seq_read; it is freed if opening fails.
    char *buf = (char *)seq_buf_alloc(size);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kfree(buf);
        return ret;
    }
    ((struct seq_file *)file->private_data)->buf = buf;
    ((struct seq_file *)file->private_data)->size = size;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
    int res = seq_release(inode, file);
    kfree((void *)op);
    return res;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
    // A zeroed private area of psize bytes hangs off the seq_file; seq_release_private frees it.
    void *priv = kzalloc(psize, GFP_KERNEL);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    ((struct seq_file *)f->private_data)->private_data = priv;
    return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_open_private_size(struct file *filp, const struct seq_operations *ops, int psize)
{
    return seq_open_private(filp, ops, psize);
}

int seq_release_private(struct inode *inode, struct file *file)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    kfree(seq->private_data);
    seq->private_data = nullptr;
    return seq_release(inode, file);
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
    struct list_head *lh;
    // Returns the entry at zero-based position pos, or null when the list is shorter.
    list_for_each(lh, head)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
    // Position 0 is the list head itself, so a header line can be shown first; later positions
    // shift down by one entry.
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = ((struct list_head *)v)->next;
    ++*ppos;
    // Coming back to head means the whole list has been walked.
    return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
    struct hlist_node *node;
    hlist_for_each(node, head)
        if (pos-- == 0)
            return node;
    return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
    // As seq_list_start_head, with SEQ_START_TOKEN standing for the header position because an
    // hlist head is not a node.
    if (!pos)
        return (struct hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
    struct hlist_node *node = (struct hlist_node *)v;
    ++*ppos;
    // From the token the walk moves to the first real node.
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}
}
