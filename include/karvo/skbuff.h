#pragma once
// Socket buffers: only the linear-data view that the netlink attribute
// builders stand on.  The socket layer will grow this record; the fields
// here keep their meaning.
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/printk.h>
#include <karvo/types.h>

struct sk_buff {
    unsigned int len;      // bytes of data, linear and paged
    unsigned int data_len; // paged bytes; non-zero leaves no tail room
    unsigned char *head;   // start of the buffer
    unsigned char *data;   // start of the data
    unsigned char *tail;   // end of the linear data
    unsigned char *end;    // end of the buffer
};

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
    return skb->tail;
}

static inline int skb_is_nonlinear(const struct sk_buff *skb)
{
    return skb->data_len != 0;
}

// Room behind the linear data; none once the buffer holds paged data.
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

// Extends the data by len bytes and returns the old tail.  Callers test
// the tail room first: running past the end is fatal.
static inline void *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;

    if (unlikely(skb_is_nonlinear(skb) || len > (unsigned int)(skb->end - skb->tail))) {
        printk(KERN_EMERG "skb_over_panic: len:%u put:%u\n", skb->len, len);
        BUG();
    }
    skb->tail += len;
    skb->len += len;
    return tmp;
}
