// The 8250 driver with its interrupt served by the other CPU: the start-up
// tests must not lose their transmit interrupt to that CPU's handler, and
// the interrupt-driven transmit path works from there.  ttyS2 is the port
// under test; nothing else in this build opens it.
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/interrupt.h>
#include <karvo/irq.h>
#include <karvo/irqdesc.h>
#include <karvo/kernel_stat.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/serial_8250_port.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/termios.h>
#include <karvo/tty.h>

#include "../../../tests/uart_xmit.h"
#include "../../../../../kernel/tests/smp/two_cpus.h"

namespace {

constexpr int kLine = 2;

// The port's register reads, slowed on CPU 0 for an IIR read made while the
// transmit interrupt is enabled and the line has its handler: the window
// between enabling THRI and reading IIR, which on hardware is a few bus
// cycles, becomes long enough for CPU 1 to take the interrupt in it every
// time.  CPU 1's own reads go straight through.
unsigned int (*plain_in)(struct uart_port *, int);
unsigned int slow_iir_reads;

unsigned int slow_iir_in(struct uart_port *port, int reg)
{
    if (reg == UART_IIR && smp_processor_id() == 0 && (plain_in(port, UART_IER) & UART_IER_THRI) &&
        irq_to_desc(port->irq)->action) {
        slow_iir_reads++;
        udelay(200);
    }
    return plain_in(port, reg);
}

// ttyS2 with its interrupt routed to CPU 1 and the caller on CPU 0, put
// back as found when the case ends.
struct port_on_cpu1 {
    struct serial8250_port *up = serial8250_get_port(kLine);
    struct uart_port *port = &up->port;
    struct cpumask old_affinity;
    bool pinned = false, routed = false;
    u8 *page = nullptr;
    int error = -ENODEV;

    explicit port_on_cpu1(struct ktest *t)
    {
        if (!port->state || port->type == 0 || !port->irq) {
            ktest_log_str(t, "ttyS2 has no hardware or no interrupt");
            return;
        }
        error = set_cpus_allowed_ptr(current, cpumask_of(0));
        if (error)
            return;
        pinned = true;
        cpumask_copy(&old_affinity, irq_get_affinity_mask(port->irq));
        error = irq_set_affinity(port->irq, cpumask_of(1));
        if (error)
            return;
        routed = true;
        page = (u8 *)get_zeroed_page(GFP_KERNEL);
        error = page ? 0 : -ENOMEM;
        if (page) {
            port->state->xmit.buf = page;
            port->state->xmit.head = port->state->xmit.tail = 0;
            memset(&port->icount, 0, sizeof(port->icount));
        }
    }
    ~port_on_cpu1()
    {
        if (page) {
            port->state->xmit.buf = nullptr;
            free_page((unsigned long)page);
        }
        if (routed)
            (void)irq_set_affinity(port->irq, &old_affinity);
        if (pinned)
            (void)set_cpus_allowed_ptr(current, cpu_possible_mask);
    }

    void send(const char *text) { uart_test::send(port, text); }

    bool drained() { return uart_test::drained(port); }
};

struct termios line_115200()
{
    struct termios t;
    memset(&t, 0, sizeof(t));
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tty_termios_encode_baud_rate(&t, 115200, 115200);
    return t;
}

void startup_keeps_its_transmit_interrupt_from_the_other_cpu(struct ktest *t)
{
    if (bring_up_cpu1(t) || !both_online(t))
        return;
    port_on_cpu1 p(t);
    KTEST_ASSERT_EQ(t, p.error, 0);

    plain_in = p.port->serial_in;
    slow_iir_reads = 0;
    p.port->serial_in = slow_iir_in;
    int err = p.port->ops->startup(p.port);
    p.port->serial_in = plain_in;
    KTEST_ASSERT_EQ(t, err, 0);
    // The check after the handler went in did read IIR through the window.
    KTEST_EXPECT_GE(t, slow_iir_reads, 1u);
    KTEST_EXPECT_EQ(t, p.up->bugs & (BUG_THRE_LOST | BUG_THRI_SILENT), 0);
    p.port->ops->shutdown(p.port);
}

void the_other_cpu_serves_the_transmit_interrupt(struct ktest *t)
{
    if (bring_up_cpu1(t) || !both_online(t))
        return;
    port_on_cpu1 p(t);
    KTEST_ASSERT_EQ(t, p.error, 0);
    KTEST_ASSERT_EQ(t, p.port->ops->startup(p.port), 0);
    struct termios lt = line_115200();
    p.port->ops->set_termios(p.port, &lt, nullptr);

    const unsigned int on0 = kstat_irqs_cpu(p.port->irq, 0), on1 = kstat_irqs_cpu(p.port->irq, 1);
    // Several FIFO loads: each refill comes from CPU 1's handler.
    p.send("0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    KTEST_EXPECT_TRUE(t, p.drained());
    KTEST_EXPECT_EQ(t, p.port->icount.tx, 72u);
    KTEST_EXPECT_EQ(t, p.up->ier & UART_IER_THRI, 0);
    KTEST_EXPECT_GT(t, kstat_irqs_cpu(p.port->irq, 1), on1);
    KTEST_EXPECT_EQ(t, kstat_irqs_cpu(p.port->irq, 0), on0);
    p.port->ops->shutdown(p.port);
}

const struct ktest_case serial8250_smp_cases[] = {
    KTEST_CASE(startup_keeps_its_transmit_interrupt_from_the_other_cpu),
    KTEST_CASE(the_other_cpu_serves_the_transmit_interrupt),
    {},
};

} // namespace

KTEST_SUITE(serial8250_smp, serial8250_smp_cases);
