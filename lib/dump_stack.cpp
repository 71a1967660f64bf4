// Stack dumps on demand, serialised across CPUs.
#include <karvo/atomic.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>

// The CPU whose dump is in progress, or -1.
static atomic_t dump_lock = ATOMIC_INIT(-1);

static void __dump_stack(void)
{
    dump_stack_print_info(KERN_DEFAULT);
    show_stack(nullptr, nullptr);
}

extern "C" void dump_stack(void)
{
    unsigned long flags;
    bool nested;

    // Interrupts stay off while this CPU owns the dump, so an interrupt
    // handler cannot start a second one under it.
    for (;;) {
        local_irq_save(flags);
        int cpu = smp_processor_id();
        int old = atomic_cmpxchg(&dump_lock, -1, cpu);
        if (old == -1) {
            nested = false;
            break;
        }
        if (old == cpu) {
            // A dump from within a dump on this CPU (an oops while dumping).
            nested = true;
            break;
        }
        local_irq_restore(flags);
    }

    __dump_stack();

    if (!nested)
        atomic_set(&dump_lock, -1);
    local_irq_restore(flags);
}
