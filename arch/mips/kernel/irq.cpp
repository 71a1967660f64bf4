// The glue between the interrupt exception and the generic interrupt
// layer: the board's dispatcher calls do_IRQ for each pending source and
// spurious_interrupt when there is none.
#include <karvo/hardirq.h>
#include <karvo/init.h>
#include <karvo/irq.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/seq_file.h>
#include <karvo/smp.h>
#include <asm/atomic.h>
#include <asm/mipsregs.h>

extern "C" {
atomic_t irq_err_count;

// The board's.
void arch_init_irq(void);
// The counter frequency of the clock-event code and the second CPU's
// interrupt lines of the SMP start-up, which alone runs qmips_smp_finish.
extern unsigned int mips_hpt_frequency __weak;
extern int qmips_tp1_irqs __weak;
}

#define HZ 1000

extern "C" void spurious_interrupt(void)
{
    atomic_inc(&irq_err_count);
}

extern "C" int arch_show_interrupts(struct seq_file *p, int prec)
{
    seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
    return 0;
}

extern "C" void ack_bad_irq(unsigned int irq)
{
    printk("unexpected IRQ # %d\n", irq);
}

extern "C" void __init init_IRQ(void)
{
    if (!irq_modify_status) {
        start_step_missing("init_IRQ: the interrupt core");
        return;
    }
    for (unsigned int i = 0; i < NR_IRQS; i++)
        irq_modify_status(i, 0, IRQ_NOPROBE);
    arch_init_irq();
}

extern "C" void do_IRQ(unsigned int irq)
{
    // Without the interrupt core no source was set up: whatever rang is
    // counted as spurious.
    if (!generic_handle_irq) {
        call_missing("generic_handle_irq: the interrupt core");
        spurious_interrupt();
        return;
    }
    if (irq_enter)
        irq_enter();
    else
        __preempt_count_add(HARDIRQ_OFFSET);
    generic_handle_irq(irq);
    if (irq_exit)
        irq_exit();
    else
        __preempt_count_sub(HARDIRQ_OFFSET);
}

// The second CPU's last start-up step: its first tick one jiffy ahead, then
// interrupts on with the software lines, the timer line and its own extras.
extern "C" void qmips_smp_finish(void)
{
    pr_info("SMP: CPU%d is running\n", smp_processor_id());
    unsigned int lines = 0x0301u | (&qmips_tp1_irqs ? (unsigned int)qmips_tp1_irqs : 0);
    // Without the clock-event code the CPU runs tickless, its inter-CPU
    // interrupts still open.
    if (&mips_hpt_frequency && mips_hpt_frequency) {
        write_c0_compare(read_c0_count() + mips_hpt_frequency / HZ);
        lines |= 0x8000u;
    } else {
        call_missing("mips_hpt_frequency: the second CPU's tick");
    }
    set_c0_status(lines);
}
