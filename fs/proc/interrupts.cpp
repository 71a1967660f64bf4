// /proc/interrupts: one position per interrupt number and one past the last
// for the architecture's summary lines; the interrupt layer formats them.
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>

extern "C" {

extern int nr_irqs;
int show_interrupts(struct seq_file *p, void *v);

// The position itself is the record: show reads it back through v.
static void *int_seq_start(struct seq_file *, loff_t *pos)
{
    return *pos <= nr_irqs ? pos : nullptr;
}

static void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    return *pos <= nr_irqs ? pos : nullptr;
}

static void int_seq_stop(struct seq_file *, void *) {}

static const struct seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

static int interrupts_open(struct inode *, struct file *filp)
{
    return seq_open(filp, &int_seq_ops);
}

static const struct file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

static int __init proc_interrupts_init(void)
{
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}
fs_initcall(proc_interrupts_init);

} // extern "C"
