// The idle wait.  The reschedule flag is tested with interrupts enabled
// right before the wait instruction; the interrupt entry rolls an interrupt
// taken in that window back to the test (genex.S), so a wake-up it raises
// is never slept through.  Release-6 cores test and wait with interrupts
// disabled instead and take the pending interrupt afterwards.
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <asm/cpu-info.h>
#include <asm/idle.h>

extern "C" {
void (*cpu_wait)(void);
}

static int nowait;

static int __init wait_disable(char *s)
{
    nowait = 1;
    return 1;
}
__setup("nowait", wait_disable);

extern "C" void r4k_wait_irqoff(void)
{
    if (!need_resched())
        __asm__ __volatile__(".set push\n\t.set mips32r2\n\twait\n\t.set pop" ::: "memory");
    local_irq_enable();
}

extern "C" void __init check_wait(void)
{
    if (nowait) {
        printk("Wait instruction disabled.\n");
        return;
    }
    cpu_wait = cpu_has_mips_r6 ? r4k_wait_irqoff : r4k_wait;
}

extern "C" void arch_cpu_idle(void)
{
    if (cpu_wait)
        cpu_wait();
    else
        local_irq_enable();
}
