// The least grace period for the library's containers, until RCU lands.
#include "rcu_defer.h"

#include <karvo/cpumask.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>

// Resolves the call one of three ways: queue it with RCU, run func at once on a single CPU outside
// interrupts, or keep the object.
void lib_call_rcu_sched(struct rcu_head *head, rcu_callback_t func)
{
    // The function's address is null when the RCU code is not in the image.
    if (call_rcu_sched) {
        call_rcu_sched(head, func);
        return;
    }
    printk_once(KERN_DEBUG "lib: no RCU in this image, objects of lock-free readers freed at once\n");
    if (num_online_cpus() <= 1 && !in_interrupt()) {
        func(head);
        return;
    }
    // func is never called here, so the object stays allocated.
    printk_once(KERN_WARNING "lib: no RCU in this image, an object readers may hold is kept\n");
}
