// Entry points for the host's interrupt tests, which run this image on a
// board with its SoC: the level-1 controller's registers are real, the
// interrupt core is played by the recording stand-ins below (weak, so the
// real core wins where it is linked).
#include <karvo/cpumask.h>
#include <karvo/hardirq.h>
#include <karvo/irq.h>
#include <karvo/string.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include "tfix.h"

extern "C" {
void arch_init_irq(void);
void plat_irq_dispatch(void);
void orvn_intc_enable(struct irq_data *d);
void orvn_intc_disable(struct irq_data *d);
int orvn_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force);
void orvn_irq_standby_enter(unsigned int wake_irq);
void orvn_irq_standby_exit(void);
void orvn_intc_dispatch(u32 block);

// What the stand-ins saw.
struct irq_chip *th_chip[NR_IRQS + 1];
irq_flow_handler_t th_flow[NR_IRQS + 1];
unsigned int th_domain[4];   // size, first number, first hardware number, map calls
unsigned int th_seen[32];    // interrupts handed to the core, in order
unsigned int th_nseen;
struct irq_desc th_desc[NR_IRQS];

__weak struct cpumask irq_default_affinity;

__weak void handle_level_irq(struct irq_desc *desc)
{
}

__weak void handle_percpu_irq(struct irq_desc *desc)
{
}

__weak void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                          const char *name)
{
    if (irq <= NR_IRQS) {
        th_chip[irq] = chip;
        th_flow[irq] = handle;
    }
}

__weak struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
                                                unsigned int first_irq, irq_hw_number_t first_hwirq,
                                                const struct irq_domain_ops *ops, void *host_data)
{
    static unsigned long domain[16];
    th_domain[0] = size;
    th_domain[1] = first_irq;
    th_domain[2] = (unsigned int)first_hwirq;
    for (unsigned int i = 0; i < size; i++) {
        ops->map((struct irq_domain *)domain, first_irq + i, first_hwirq + i);
        th_domain[3]++;
    }
    return (struct irq_domain *)domain;
}

__weak int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                    unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    return 0;
}

__weak int generic_handle_irq(unsigned int irq)
{
    if (th_nseen < sizeof(th_seen) / sizeof(th_seen[0]))
        th_seen[th_nseen++] = irq;
    return 0;
}

__weak struct irq_desc *irq_to_desc(unsigned int irq)
{
    return irq < NR_IRQS ? &th_desc[irq] : nullptr;
}

__weak void irq_enter(void)
{
}

__weak void irq_exit(void)
{
}

} // extern "C"

namespace {

// The register window at 0x90000000 is uncached only once the core's
// extended segment is on; the board's start-up code does that before here.
void open_register_window(void)
{
    __asm__ __volatile__("mfc0 $8, $22, 3\n\t"
                         "ori $8, $8, 0x200\n\t"
                         "mtc0 $8, $22, 3\n\t"
                         "ehb" ::: "$8", "memory");
}

void init_body(void *arg)
{
    open_register_window();
    memset(th_chip, 0, sizeof(th_chip));
    memset(th_flow, 0, sizeof(th_flow));
    memset(th_domain, 0, sizeof(th_domain));
    memset(th_desc, 0, sizeof(th_desc));
    set_cpu_online(1, false);
    arch_init_irq();
}

struct op_args {
    unsigned int op, irq, arg;
};

void op_body(void *p)
{
    const struct op_args *a = (const struct op_args *)p;
    struct irq_data d = {};
    d.irq = a->irq;
    struct cpumask mask = {};
    cpumask_bits(&mask)[0] = a->arg;
    switch (a->op) {
    case 0: orvn_intc_enable(&d); break;
    case 1: orvn_intc_disable(&d); break;
    case 2: orvn_intc_set_affinity(&d, &mask, false); break;
    case 3: orvn_irq_standby_enter(a->irq); break;
    case 4: orvn_irq_standby_exit(); break;
    case 5: unmask_mips_irq(&d); break;
    case 6: mask_mips_irq(&d); break;
    case 7: cpumask_copy(&th_desc[a->irq].irq_common_data.affinity, &mask); break;
    case 8: set_cpu_online(1, a->arg != 0); break;
    case 9:
        if (a->arg)
            th_desc[a->irq].irq_common_data.state |= IRQD_MASKED;
        else
            th_desc[a->irq].irq_common_data.state &= ~IRQD_MASKED;
        break;
    default: break;
    }
}

// Raises the CPU lines asked for besides the controller's (software lines
// 0 and 1, the timer on line 7), opens them and dispatches once.  Status
// IE stays clear: nothing is taken as an exception here.
void dispatch_body(void *p)
{
    unsigned int lines = *(const unsigned int *)p;
    unsigned int soft = (lines & 3u) << 8;
    unsigned int open = (lines & 0xffu) << 8;
    if (soft)
        set_c0_cause(soft);
    if (lines & 0x80u) {
        write_c0_compare(read_c0_count() + 16);
        for (int i = 0; i < 100000 && !(read_c0_cause() & 0x8000u); i++)
            ;
    }
    unsigned int status = set_c0_status(open);
    th_nseen = 0;
    plat_irq_dispatch();
    write_c0_status(status);
    if (soft)
        clear_c0_cause(soft);
    if (lines & 0x80u)
        write_c0_compare(read_c0_count() - 1);
}

void block_body(void *p)
{
    th_nseen = 0;
    orvn_intc_dispatch(*(const u32 *)p);
}

} // namespace

extern "C" {

void th_irq_init(void)
{
    tfix_on_kernel_thread(init_body, nullptr, 0);
}

void th_irq_op(unsigned int op, unsigned int irq, unsigned int arg)
{
    struct op_args a = {op, irq, arg};
    tfix_on_kernel_thread(op_body, &a, 0);
}

// The number of interrupts handed on; th_seen holds them.
unsigned int th_irq_dispatch(unsigned int lines, unsigned int cpu)
{
    tfix_on_kernel_thread(dispatch_body, &lines, cpu);
    return th_nseen;
}

// One block dispatched as the given CPU: TP1's block raises only TP1's own
// line, which this thread cannot see.
unsigned int th_irq_block_dispatch(u32 block, unsigned int cpu)
{
    tfix_on_kernel_thread(block_body, &block, cpu);
    return th_nseen;
}

} // extern "C"
