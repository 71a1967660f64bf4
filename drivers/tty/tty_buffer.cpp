// Flip buffers: drivers append received characters (with a flag byte each
// when needed) in interrupt context; a work item on the unbound system queue
// pushes what was committed into the line discipline.
//
// One producer per port moves tail and fills chunks; the consumer moves head.
// They share only tail/next/commit, published with release stores.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <asm/barrier.h>

// Each port keeps a singly linked chain of chunks from head to tail, starting at an embedded
// sentinel of size 0 that is never freed. A producer reserves room through
// __tty_buffer_request_room, fills characters and flags, and publishes them with
// tty_flip_buffer_push, which stores commit and queues flush_to_ldisc. The worker holds buf->lock
// while it feeds committed bytes to the discipline and drops drained chunks; chunks of the minimum
// size are parked on a lock-free free list for reuse. Exclusive holders and flushes raise priority
// first, so a running worker stops at its next step.
#define MIN_TTYB_SIZE 256
#define TTYB_ALIGN_MASK 255

void tty_buffer_lock_exclusive(struct tty_port *port) __no_thread_safety_analysis
{
    struct tty_bufhead *buf = &port->buf;
    // Priority goes up before the mutex is taken, so a flush_to_ldisc holding the mutex sees it on
    // its next pass and releases the mutex.
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port) __no_thread_safety_analysis
{
    struct tty_bufhead *buf = &port->buf;
    // This is sampled before the lock is dropped. The worker yielded to this holder and may have
    // left committed bytes unread at head, so it is queued again to finish them.
    bool restart = buf->head->commit != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

int tty_buffer_space_avail(struct tty_port *port)
{
    // mem_used can exceed mem_limit, because tty_buffer_alloc checks the limit before it counts
    // the new chunk. The difference is clamped at 0.
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space < 0 ? 0 : space;
}

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
    p->used = 0;
    p->size = (int)size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->flags = 0;
}

void tty_buffer_free_all(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *p, *next;
    // Every chunk in the chain is released. The size test keeps the embedded sentinel, whose size
    // is 0, away from kfree.
    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        if (p->size > 0)
            kfree(p);
    }
    // Chunks parked on the free list are not in the chain, so they are freed separately.
    struct llist_node *llist = llist_del_all(&buf->free);
    while (llist) {
        struct llist_node *n = llist->next;
        kfree(container_of(llist, struct tty_buffer, free));
        llist = n;
    }
    (void)next;
    // Afterwards the port is as tty_buffer_init left it: head and tail on an empty sentinel, and
    // no memory counted.
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
    struct llist_node *free;
    struct tty_buffer *p;

    // Sizes round up to a multiple of 256: 300 becomes 512 and 1 becomes 256. A size of 0 stays 0
    // and is set to 256 next.
    size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
    if (size == 0)
        size = MIN_TTYB_SIZE;
    // Only the minimum size is ever parked on the free list, so only requests that round to it can
    // reuse a chunk.
    if (size <= MIN_TTYB_SIZE) {
        free = llist_del_first(&port->buf.free);
        if (free) {
            p = container_of(free, struct tty_buffer, free);
            goto found;
        }
    }
    // The limit is checked before this chunk is counted, so mem_used can end up above mem_limit.
    if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
        return nullptr;
    // The header is followed by size character bytes and size flag bytes. GFP_ATOMIC is used
    // because producers run in interrupt context.
    p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC);
    if (!p)
        return nullptr;
found:
    tty_buffer_reset(p, size);
    // A chunk reused from the free list is counted again here, matching the subtraction in
    // tty_buffer_free.
    atomic_add((int)size, &port->buf.mem_used);
    return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
    struct tty_bufhead *buf = &port->buf;
    // Chunks above the minimum size go back to the allocator, and minimum-size ones are parked for
    // reuse. The size-0 sentinel goes to neither.
    WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &buf->free);
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
    struct tty_port *port = tty->port;
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *next;

    // Raising priority makes a running flush_to_ldisc stop and release the mutex this call waits
    // for.
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    // Every chunk except the last is dropped, then everything committed in the last one is marked
    // read. Bytes a producer has written but not yet pushed stay in it.
    while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = smp_load_acquire(&buf->head->commit);
    // The discipline's own flush runs under buf->lock, so the worker cannot feed it old data in
    // between.
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

static int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *b = buf->tail, *n;
    int left, change;

    // A chunk without flags can use its flag half for characters too. A 256-byte chunk holding 100
    // characters has 2*256-100 = 412 bytes left without flags, and 156 with them.
    if (b->flags & TTYB_NORMAL)
        left = 2 * b->size - b->used;
    else
        left = b->size - b->used;

    // A flagged request cannot go into a chunk that has no flag area, so it always needs a new
    // chunk.
    change = (b->flags & TTYB_NORMAL) && !(flags & TTYB_NORMAL);
    if (change || left < (int)size) {
        n = tty_buffer_alloc(port, size);
        if (n) {
            n->flags = flags;
            buf->tail = n;
            // The consumer reads next, then commit: publish in that order's reverse.
            smp_store_release(&b->commit, b->used);
            smp_store_release(&b->next, n);
        } else if (change) {
            size = 0;
        } else {
            size = (size_t)left;
        }
    }
    return (int)size;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
    return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, char flag, size_t size)
{
    int copied = 0;
    // The input goes in pieces of at most TTY_BUFFER_PAGE, each into the room the tail can give.
    // The loop stops early when no room is left and returns how many characters went in.
    do {
        int goal = (int)min_t(size_t, size - (size_t)copied, TTY_BUFFER_PAGE);
        // TTY_NORMAL data asks for a chunk without flags. It can still land in a flagged tail, and
        // then its flag bytes are filled with flag.
        int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
        int space = __tty_buffer_request_room(port, (size_t)goal, flags);
        struct tty_buffer *tb = port->buf.tail;
        if (unlikely(space == 0))
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
        if (~tb->flags & TTYB_NORMAL)
            memset(flag_buf_ptr(tb, tb->used), flag, (size_t)space);
        tb->used += space;
        copied += space;
        chars += space;
    } while (unlikely((size_t)copied < size));
    return copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const char *flags, size_t size)
{
    int copied = 0;
    do {
        int goal = (int)min_t(size_t, size - (size_t)copied, TTY_BUFFER_PAGE);
        // Flags are passed on, so room is always requested with a flag area.
        int space = tty_buffer_request_room(port, (size_t)goal);
        struct tty_buffer *tb = port->buf.tail;
        if (unlikely(space == 0))
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
        memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
        tb->used += space;
        copied += space;
        chars += space;
        flags += space;
    } while (unlikely((size_t)copied < size));
    return copied;
}

int tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
    // The room counts as used at once. The caller must write the characters at *chars before the
    // next push publishes them.
    int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
    if (likely(space)) {
        struct tty_buffer *tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (~tb->flags & TTYB_NORMAL)
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
        tb->used += space;
    }
    return space;
}

static int receive_buf(struct tty_ldisc *ld, struct tty_buffer *head, int count)
{
    u8 *p = char_buf_ptr(head, head->read);
    const char *f = nullptr;
    // A chunk without flags hands the discipline no flag array at all.
    if (~head->flags & TTYB_NORMAL)
        f = flag_buf_ptr(head, head->read);
    return tty_ldisc_receive_buf(ld, p, f, count);
}

static void flush_to_ldisc(struct work_struct *work)
{
    struct tty_port *port = container_of(work, struct tty_port, buf.work);
    struct tty_bufhead *buf = &port->buf;
    // With no tty on the port, or no discipline to take a reference on, pushed data stays queued.
    struct tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    struct tty_ldisc *disc = tty_ldisc_ref(tty);
    if (!disc)
        return;

    mutex_lock(&buf->lock);
    while (1) {
        struct tty_buffer *head = buf->head;
        if (atomic_read(&buf->priority))
            break;
        // next is read before commit. Once a successor is seen, the commit stored before it is
        // final, so a chunk that is empty at that point will get no more data and can be freed.
        struct tty_buffer *next = smp_load_acquire(&head->next);
        int count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        count = receive_buf(disc, head, count);
        // A discipline that takes nothing ends the loop, and the rest stays unread until the
        // worker is queued again.
        if (!count)
            break;
        head->read += count;
    }
    mutex_unlock(&buf->lock);
    tty_ldisc_deref(disc);
}

void tty_flip_buffer_push(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    // Everything written to the tail so far becomes visible to the worker before the worker is
    // queued.
    smp_store_release(&buf->tail->commit, buf->tail->used);
    queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(struct tty_port *port)
{
    tty_flip_buffer_push(port);
}

void tty_buffer_init(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
    // The limit cannot go below one minimum-size chunk.
    if (limit < MIN_TTYB_SIZE)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

void tty_buffer_set_lock_subclass(struct tty_port *port) {}

bool tty_buffer_restart_work(struct tty_port *port)
{
    // Returns false when the work was already queued.
    return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
    // Returns whether the work was pending, after waiting for any running instance to finish.
    return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(struct tty_port *port)
{
    flush_work(&port->buf.work);
}
