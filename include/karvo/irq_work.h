#pragma once
// Work run soon from hard-interrupt context on the CPU that queued it.  The
// entry points belong to the interrupt code and stay weak until it lands.
#include <karvo/compiler.h>
#include <karvo/llist.h>
#include <karvo/types.h>

struct irq_work {
    unsigned long flags;
    struct llist_node llnode;
    void (*func)(struct irq_work *work);
};

__BEGIN_DECLS
// True when the item was newly queued.
bool irq_work_queue(struct irq_work *work) __weak;
void irq_work_sync(struct irq_work *work) __weak;
__END_DECLS
