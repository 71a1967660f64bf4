#pragma once
// The nesting word of the current thread.  This kernel is not preemptible:
// the word counts bottom-half disables and interrupt levels so that code can
// tell which context it runs in.
#include <asm/thread_info.h>

#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x00100000

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
// One bottom-half disable; serving softirqs adds the odd SOFTIRQ_OFFSET.
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000

static __always_inline int preempt_count(void)
{
    return READ_ONCE(current_thread_info()->preempt_count);
}

static __always_inline int *preempt_count_ptr(void)
{
    return &current_thread_info()->preempt_count;
}

// Only the owning thread writes its count, so a plain read-modify-write does;
// the barriers keep the compiler from moving the section's accesses across it.
static __always_inline void __preempt_count_add(int val)
{
    barrier();
    *preempt_count_ptr() += val;
    barrier();
}

static __always_inline void __preempt_count_sub(int val)
{
    barrier();
    *preempt_count_ptr() -= val;
    barrier();
}

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
