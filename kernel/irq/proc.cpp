// The interrupt layer's view for user space: the /proc/interrupts table and
// the /proc/irq tree.  Directories appear once proc is up (init_irq_proc);
// descriptors are static, so they are never removed.
#include <karvo/bitmap.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/fs.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include "internals.h"

extern "C" {

// The exception layer's ERR line; the placeholder action of chained lines.
int arch_show_interrupts(struct seq_file *p, int prec);
// show_interrupts treats a line whose only action is this placeholder like a line with no action,
// and hides it when it has no counts.
extern struct irqaction chained_action;

ssize_t irq_affinity_write(unsigned int irq, const char __user *buf, size_t count, bool list);
ssize_t irq_default_affinity_write(const char __user *buf, size_t count);

// Null until init_irq_proc succeeds. While it is null, register_irq_proc returns at once, so
// descriptors set up earlier get their directories from init_irq_proc's loop.
struct proc_dir_entry *root_irq_dir;
// Serializes the test and the setting of desc->dir, so two registrations of the same line cannot
// both create its directory.
static DEFINE_MUTEX(register_lock);
// Width of the interrupt-number column. It is computed when row 0 of /proc/interrupts is shown,
// then reused by later rows and by the ERR line, so it depends on row 0 being printed first.
static int prec;

// Bounds the copy of an action's name used as its directory name; snprintf cuts longer names to
// 127 characters.
#define MAX_NAMELEN 128

// ---- the per-interrupt files; each entry's data is its interrupt number ----

static unsigned int irq_of_seq(struct seq_file *m) { return (unsigned int)(unsigned long)m->private_data; }
// The write side reads the number from the proc entry itself, because single_open puts the data
// only in the seq_file that the show callbacks receive.
static unsigned int irq_of_inode(struct inode *inode) { return (unsigned int)(unsigned long)PDE_DATA(inode); }

// list picks the range format (for example "0-3,8") over the hex bitmap. A width of nr_cpu_ids
// limits the output to the possible CPUs.
static int show_irq_affinity(struct seq_file *m, bool list)
{
    struct irq_desc *desc = irq_to_desc(irq_of_seq(m));
    const struct cpumask *mask = &desc->irq_common_data.affinity;
    seq_printf(m, list ? "%*pbl\n" : "%*pb\n", (int)nr_cpu_ids, cpumask_bits(mask));
    return 0;
}

static int irq_affinity_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, false); }
static int irq_affinity_list_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, true); }

// The hint pointer is read and copied under desc->lock. Printing happens after the unlock, so
// seq_printf never runs with interrupts off. With no hint, an all-zero mask is printed.
static int irq_affinity_hint_proc_show(struct seq_file *m, void *) __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq_of_seq(m));
    struct cpumask mask;
    cpumask_clear(&mask);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    if (desc->affinity_hint)
        cpumask_copy(&mask, desc->affinity_hint);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&mask));
    return 0;
}

static int irq_node_proc_show(struct seq_file *m, void *)
{
    // Always reports node 0.
    seq_printf(m, "%d\n", 0);
    return 0;
}

static int irq_spurious_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(irq_of_seq(m));
    // last_unhandled holds the jiffies value of the last unhandled interrupt, shown in
    // milliseconds. It is a point in time, not a time since.
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

static int default_affinity_show(struct seq_file *m, void *)
{
    seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&irq_default_affinity));
    return 0;
}

static ssize_t irq_affinity_proc_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    return irq_affinity_write(irq_of_inode(file_inode(file)), buf, count, false);
}

static ssize_t irq_affinity_list_proc_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    return irq_affinity_write(irq_of_inode(file_inode(file)), buf, count, true);
}

static ssize_t default_affinity_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
    return irq_default_affinity_write(buf, count);
}

// single_open stores the entry's data (the interrupt number) as the seq_file's private data, which
// irq_of_seq reads back. A null writer leaves the file without a write method, whatever its mode.
#define IRQ_PROC_FOPS(name, show, writer)                                                  \
    static int name##_open(struct inode *inode, struct file *file)                         \
    {                                                                                      \
        return single_open(file, show, PDE_DATA(inode));                                   \
    }                                                                                      \
    static const struct file_operations name = {                                           \
        .llseek = seq_lseek,                                                               \
        .read = seq_read,                                                                  \
        .write = writer,                                                                   \
        .open = name##_open,                                                               \
        .release = single_release,                                                         \
    }

IRQ_PROC_FOPS(irq_affinity_proc_fops, irq_affinity_proc_show, irq_affinity_proc_write);
IRQ_PROC_FOPS(irq_affinity_list_proc_fops, irq_affinity_list_proc_show, irq_affinity_list_proc_write);
IRQ_PROC_FOPS(irq_affinity_hint_proc_fops, irq_affinity_hint_proc_show, nullptr);
IRQ_PROC_FOPS(irq_node_proc_fops, irq_node_proc_show, nullptr);
IRQ_PROC_FOPS(irq_spurious_proc_fops, irq_spurious_proc_show, nullptr);
IRQ_PROC_FOPS(default_affinity_proc_fops, default_affinity_show, default_affinity_write);

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    // Lines with no real chip get no directory. A failed proc_mkdir leaves desc->dir null, so a
    // later call tries again.
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    mutex_lock(&register_lock);
    if (!desc->dir) {
        // 16 bytes hold any unsigned int in decimal, which is at most 10 digits.
        char name[16];
        snprintf(name, sizeof(name), "%d", (int)irq);
        desc->dir = proc_mkdir(name, root_irq_dir);
        if (desc->dir) {
            // The number itself is packed into the pointer, so no allocation is needed. irq_of_seq
            // and irq_of_inode unpack it.
            void *data = (void *)(unsigned long)irq;
            proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, data);
            proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, data);
            proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops, data);
            proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, data);
            proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, data);
        }
    }
    mutex_unlock(&register_lock);
}

void register_handler_proc(unsigned int irq, struct irqaction *action) __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq);
    // An action gets a directory only when its line already has one, it has none yet, and it has a
    // name.
    if (!desc || !desc->dir || action->dir || !action->name)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool taken = false;
    // When another handler on the same line already uses this name, this action gets no directory.
    // The chain is walked under desc->lock.
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a != action && a->name && !strcmp(a->name, action->name))
            taken = true;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (taken)
        return;
    char name[MAX_NAMELEN];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
    if (action->dir && proc_remove)
        proc_remove(action->dir);
    // The pointer is cleared in every case, so a later register_handler_proc can create the
    // directory again.
    action->dir = nullptr;
}

void init_irq_proc(void)
{
    // Without proc_mkdir, root_irq_dir stays null, which makes every later register_irq_proc
    // return early.
    if (!proc_mkdir) {
        call_missing("proc_mkdir (/proc/irq)");
        return;
    }
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    // A null parent with the path "irq/..." places the file inside the directory just made.
    proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_proc_fops);
    // Descriptors may be missing for some numbers. register_irq_proc skips those that already have
    // a directory.
    for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

// One line of /proc/interrupts per position 0 .. nr_irqs; the last is ERR.
int show_interrupts(struct seq_file *p, void *v) __no_thread_safety_analysis
{
    if (!seq_printf || !seq_putc)
        return 0;
    // v points at the seq position. Positions 0 to nr_irqs-1 are interrupt rows, nr_irqs is the
    // ERR line, and anything beyond prints nothing.
    int i = (int)*(loff_t *)v;
    unsigned int j;
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs) {
        arch_show_interrupts(p, prec);
        return 0;
    }
    if (i == 0) {
        // The column gets one more digit for each power of ten reached, from 3 up to at most 10.
        // For nr_irqs=64, 1000 > 64 gives prec=3. For nr_irqs=1000, j reaches 10000 and prec=4.
        for (prec = 3, j = 1000; prec < 10 && j <= (unsigned int)nr_irqs; ++prec)
            j *= 10;
        seq_printf(p, "%*s", prec + 8, "");
        for_each_online_cpu(j)
            seq_printf(p, "CPU%-8d", (int)j);
        seq_putc(p, '\n');
    }
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc)
        return 0;
    unsigned long flags;
    // The lock keeps the action chain and the chip fixed while the row is built.
    raw_spin_lock_irqsave(&desc->lock, flags);
    unsigned int any = 0;
    // any is nonzero only if some online CPU counted this line. A line with no real handler and no
    // counts is left out.
    for_each_online_cpu(j)
        any |= kstat_irqs_cpu((unsigned int)i, (int)j);
    struct irqaction *action = desc->action;
    if ((!action || action == &chained_action) && !any)
        goto out;
    seq_printf(p, "%*d: ", prec, i);
    for_each_online_cpu(j)
        seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, (int)j));
    // The chip column uses the chip's own printer if it has one, else its name. It shows "-" for
    // an unnamed chip and "None" when there is no chip.
    if (desc->irq_data.chip) {
        if (desc->irq_data.chip->irq_print_chip)
            desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
        else
            seq_printf(p, " %8s", desc->irq_data.chip->name ? desc->irq_data.chip->name : "-");
    } else {
        seq_printf(p, " %8s", "None");
    }
    // The hardware number is shown only for lines that have a domain.
    if (desc->irq_data.domain)
        seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);
    // All handler names follow, separated by commas, first action first.
    if (action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
out:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}

// A write of smp_affinity (hex) or smp_affinity_list (list).  A mask
// without an online CPU re-applies the default routing; the chip's answer
// to a mask that has one is not the writer's business.
ssize_t irq_affinity_write(unsigned int irq, const char __user *buf, size_t count, bool list)
{
    // Lines whose affinity user space may not set answer -EIO before any parsing.
    if (!irq_can_set_affinity_usr(irq))
        return -EIO;
    struct cpumask mask;
    cpumask_clear(&mask);
    // The list form takes ranges such as "0-2,5", the hex form a mask such as "27". Parse errors
    // are returned unchanged.
    int err = list ? bitmap_parselist_user(buf, (unsigned int)count, cpumask_bits(&mask), (int)nr_cpu_ids)
                   : bitmap_parse_user(buf, (unsigned int)count, cpumask_bits(&mask), (int)nr_cpu_ids);
    if (err)
        return err;
    struct cpumask online;
    // cpumask_and is used only to test whether the mask contains an online CPU; online is scratch
    // space.
    if (!cpumask_and(&online, &mask, cpu_online_mask))
        return irq_select_affinity_usr(irq, &mask) ? -EINVAL : (ssize_t)count;
    (void)__irq_set_affinity(irq, &mask, false);
    // Returning the full count tells the writer the whole buffer was consumed.
    return (ssize_t)count;
}

// default_smp_affinity: only a mask with an online CPU replaces the default.
ssize_t irq_default_affinity_write(const char __user *buf, size_t count)
{
    struct cpumask mask;
    cpumask_clear(&mask);
    // Only the hex form is accepted here.
    int err = bitmap_parse_user(buf, (unsigned int)count, cpumask_bits(&mask), (int)nr_cpu_ids);
    if (err)
        return err;
    struct cpumask online;
    // With CPUs 0-3 online, "30" (CPUs 4 and 5) is rejected. "31" is accepted and stored whole,
    // offline bits 4 and 5 included.
    if (!cpumask_and(&online, &mask, cpu_online_mask))
        return -EINVAL;
    cpumask_copy(&irq_default_affinity, &mask);
    return (ssize_t)count;
}

} // extern "C"
