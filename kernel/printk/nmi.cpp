// printk from NMI context.  The interrupted code may hold the log's lock or
// the console lock, so a CPU in NMI context writes into a private buffer
// with no lock at all; the text moves into the log later, line by line,
// through the ordinary printk, from interrupt-context work.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/container_of.h>
#include <karvo/cpumask.h>
#include <karvo/debug_locks.h>
#include <karvo/init.h>
#include <karvo/irq_work.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <asm/barrier.h>
#include <asm/irqflags.h>

#include "internal.h"

#define NMI_LOG_BUF_LEN 8192

struct nmi_seq_buf {
    atomic_t len;
    struct irq_work work;
    unsigned char buffer[NMI_LOG_BUF_LEN - sizeof(atomic_t) - sizeof(struct irq_work)];
};
static_assert(sizeof(struct nmi_seq_buf) == NMI_LOG_BUF_LEN, "one 8 KiB buffer per CPU");

extern "C" {

struct nmi_seq_buf nmi_print_seq[NR_CPUS];
atomic_t nmi_message_lost;
int printk_nmi_irq_ready;

// Writers of different CPUs race only on the fill length, through
// compare-and-exchange; a flush that loses the race sees the new fill and
// prints the rest too.
int vprintk_nmi(const char *fmt, va_list args)
{
    struct nmi_seq_buf *s = &nmi_print_seq[smp_processor_id()];
    int add;
    for (;;) {
        int len = atomic_read(&s->len);
        if (len >= (int)sizeof(s->buffer) - 1) {
            atomic_inc(&nmi_message_lost);
            return 0;
        }
        // The flusher emptied the buffer: see its reads done first.
        if (!len)
            smp_rmb();
        va_list ap;
        va_copy(ap, args);
        add = vscnprintf((char *)s->buffer + len, sizeof(s->buffer) - (size_t)len, fmt, ap);
        va_end(ap);
        if (atomic_cmpxchg(&s->len, len, len + add) == len)
            break;
    }
    if (add && READ_ONCE(printk_nmi_irq_ready)) {
        smp_rmb();
        irq_work_queue(&s->work);
    }
    return add;
}

static void printk_nmi_flush_line(const char *text, int len)
{
    // From NMI context the line may not take the log's locks either.
    if (in_nmi())
        printk_deferred("%.*s", len, text);
    else
        printk("%.*s", len, text);
}

static void printk_nmi_flush_seq_line(struct nmi_seq_buf *s, int start, int end)
{
    printk_nmi_flush_line((const char *)s->buffer + start, end - start);
}

static bool is_level_prefix(const unsigned char *p, const unsigned char *end)
{
    if (p + 1 >= end || p[0] != KERN_SOH_ASCII)
        return false;
    unsigned char c = p[1];
    return (c >= '0' && c <= '7') || c == 'c' || c == 'd';
}

// Prints buffer[start, end) as lines: a newline ends one, and a level prefix
// that is not at the beginning of a line starts a new one.  Text left
// without a newline is closed with a continuation newline.
static void printk_nmi_print_lines(struct nmi_seq_buf *s, int start, int end)
{
    const unsigned char *buf = s->buffer;
    bool header = true;
    int i = start;
    while (i < end) {
        if (buf[i] == '\n') {
            printk_nmi_flush_seq_line(s, start, i + 1);
            start = ++i;
            header = true;
            continue;
        }
        if (is_level_prefix(buf + i, buf + end)) {
            if (!header) {
                printk_nmi_flush_seq_line(s, start, i);
                start = i;
            }
            i += 2;
            header = true;
            continue;
        }
        header = false;
        i++;
    }
    if (start < end) {
        printk_nmi_flush_seq_line(s, start, end);
        printk_nmi_flush_line(KERN_CONT "\n", (int)sizeof(KERN_CONT "\n") - 1);
    }
}

static DEFINE_RAW_SPINLOCK(nmi_flush_lock);

static void __printk_nmi_flush(struct irq_work *work) __no_thread_safety_analysis
{
    struct nmi_seq_buf *s = container_of(work, struct nmi_seq_buf, work);
    unsigned long flags;
    raw_spin_lock_irqsave(&nmi_flush_lock, flags);
    int done = 0;
    for (;;) {
        int len = atomic_read(&s->len);
        if ((done && done >= len) || len > (int)sizeof(s->buffer)) {
            const char msg[] = "printk_nmi_flush: internal error\n";
            printk_nmi_flush_line(msg, (int)sizeof(msg) - 1);
            break;
        }
        if (!len)
            break;
        smp_rmb();
        printk_nmi_print_lines(s, done, len);
        if (atomic_cmpxchg(&s->len, len, 0) == len)
            break;
        done = len;
    }
    raw_spin_unlock_irqrestore(&nmi_flush_lock, flags);
}

void printk_nmi_flush(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, cpu_possible_mask))
            __printk_nmi_flush(&nmi_print_seq[cpu].work);
}

void printk_nmi_flush_on_panic(void)
{
    // The lock holder is gone for good only when no other CPU can release it.
    if (in_nmi() && raw_spin_is_locked(&logbuf_lock)) {
        if (num_online_cpus() > 1)
            return;
        debug_locks_off();
        raw_spin_lock_init(&logbuf_lock);
    }
    printk_nmi_flush();
}

void __init printk_nmi_init(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, cpu_possible_mask))
            init_irq_work(&nmi_print_seq[cpu].work, __printk_nmi_flush);
    smp_wmb();
    printk_nmi_irq_ready = 1;
    // What NMIs wrote before now.
    printk_nmi_flush();
}

void printk_nmi_enter(void)
{
    unsigned long flags = arch_local_irq_save();
    WRITE_ONCE(printk_func[smp_processor_id()], vprintk_nmi);
    arch_local_irq_restore(flags);
}

void printk_nmi_exit(void)
{
    unsigned long flags = arch_local_irq_save();
    WRITE_ONCE(printk_func[smp_processor_id()], vprintk_default);
    arch_local_irq_restore(flags);
}

} // extern "C"
