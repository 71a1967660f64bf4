// The architecture's hold on the board's SMP operations.
#include <asm/smp-ops.h>
#include <karvo/cpumask.h>
#include <karvo/printk.h>

extern "C" {
const struct plat_smp_ops *mp_ops;

// Every CPU the core could have until the architecture set-up has counted
// the possible ones.
unsigned int nr_cpu_ids = NR_CPUS;

void register_smp_ops(const struct plat_smp_ops *ops)
{
    if (mp_ops)
        printk(KERN_WARNING "Overriding previously set SMP ops\n");
    mp_ops = ops;
}
}
