#pragma once
// What the suites of the object, per-CPU and virtual-area allocators add to
// the memory environment: stand-ins that record what the services of
// subsystems a bare image does not carry were asked to do, and the slab
// allocator brought up as start_kernel does.
#include <karvo/rcupdate.h>
#include <karvo/slab.h>
#include <karvo/types.h>

#include "env.h"

// The node, the per-CPU areas, then kmem_cache_init, percpu_init_late,
// vmalloc_init and kmem_cache_init_late, in start_kernel's order.
class alloc_test_boot : public mm_test_boot {
public:
    alloc_test_boot();
};

// Stack dumps asked for since the case started.
unsigned int alloc_stack_dumps(void);

// RCU: callbacks queued with call_rcu_sched and kfree_call_rcu wait here
// until a grace period is declared over.
unsigned int alloc_rcu_pending(void);
void alloc_rcu_grace_period(void);

// TLB flushes of kernel ranges: how many, and the span of the last.
unsigned int alloc_tlb_flushes(void);
unsigned long alloc_tlb_last_start(void);
unsigned long alloc_tlb_last_end(void);

// Device attributes created and removed.
int alloc_attrs_created(void);
int alloc_attrs_removed(void);

// Work items and delayed work handed to the work queues.
unsigned int alloc_works_queued(void);
unsigned int alloc_delayed_works_queued(void);

// Whether an object is on the list (found by address).
bool list_holds(struct list_head *head, struct list_head *node);
