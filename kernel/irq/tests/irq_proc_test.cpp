// The interrupt files in proc on the board: the /proc/interrupts table with
// a shared line of the level-1 controller raised through the test source,
// and the /proc/irq files of that line and the default mask, read and
// written with one CPU online or two.
#include <karvo/interrupt.h>
#include <karvo/irqdesc.h>
#include <karvo/ktest.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include "proc_files.h"
#include "testirq.h"

namespace {

constexpr unsigned int kLine = 86;   // no board device uses it

struct dev {
    volatile unsigned int calls;
};

irqreturn_t quieting_handler(int irq, void *d)
{
    static_cast<dev *>(d)->calls = static_cast<dev *>(d)->calls + 1;
    testirq::lower((unsigned int)irq);
    return IRQ_HANDLED;
}

irqreturn_t silent_handler(int, void *) { return IRQ_NONE; }

template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 200000 && !cond(); i++)
        barrier();
    return cond();
}

char text[8192];

// The table's row of kLine: the count on CPU 0, where the default routing
// sends it, and none on the other CPUs online.
const char *row_of_line(unsigned int count, const char *rest)
{
    static char row[160];
    int n = snprintf(row, sizeof(row), "%3u:", kLine);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        n += snprintf(row + n, sizeof(row) - (size_t)n, " %10u", cpu == 0 ? count : 0u);
    snprintf(row + n, sizeof(row) - (size_t)n, "%s", rest);
    return row;
}

// The header: the first column's width (3 with 160 interrupts) plus 8
// spaces, then one column per online CPU.
const char *table_header()
{
    static char head[96];
    int n = snprintf(head, sizeof(head), "%11s", "");
    unsigned int cpu;
    for_each_online_cpu(cpu)
        n += snprintf(head + n, sizeof(head) - (size_t)n, "CPU%-8u", cpu);
    snprintf(head + n, sizeof(head) - (size_t)n, "\n");
    return head;
}

void interrupts_table_lists_a_shared_line_with_its_counts(struct ktest *t)
{
    if (!irq_proc::present(t) || !testirq::present(t))
        return;
    dev a = {0}, b = {0};
    // Two handlers under one name: the table shows both, proc gives the
    // name one directory.
    KTEST_ASSERT_EQ(t, request_irq(kLine, silent_handler, IRQF_SHARED, "tproc", &a), 0);
    KTEST_ASSERT_EQ(t, request_irq(kLine, quieting_handler, IRQF_SHARED, "tproc", &b), 0);
    struct irq_desc *desc = irq_to_desc(kLine);
    KTEST_EXPECT_NOT_NULL(t, desc->action->dir);
    KTEST_EXPECT_TRUE(t, desc->action->next && desc->action->next->dir == nullptr);

    char line[160];
    KTEST_ASSERT_GT(t, irq_proc::read_all("interrupts", text, sizeof(text)), (ssize_t)0);
    const char *head = table_header();
    KTEST_EXPECT_TRUE(t, !strncmp(text, head, strlen(head)));
    // Requested and never raised: listed with a count of 0.
    KTEST_ASSERT_TRUE(t, irq_proc::line_starting(text, " 86:", line, sizeof(line)));
    KTEST_EXPECT_STREQ(t, line, row_of_line(0, "   ORVN L1  tproc, tproc"));

    testirq::raise(kLine);
    KTEST_EXPECT_TRUE(t, wait_for([&] { return b.calls == 1; }));
    // The line's accounting ends after the handlers, maybe on the other CPU.
    synchronize_irq(kLine);
    KTEST_ASSERT_GT(t, irq_proc::read_all("interrupts", text, sizeof(text)), (ssize_t)0);
    KTEST_ASSERT_TRUE(t, irq_proc::line_starting(text, " 86:", line, sizeof(line)));
    KTEST_EXPECT_STREQ(t, line, row_of_line(1, "   ORVN L1  tproc, tproc"));
    // The exception layer's ERR line closes the table.
    const char *err = strstr(text, "ERR: ");
    KTEST_ASSERT_NOT_NULL(t, err);
    const char *nl = strchr(err, '\n');
    KTEST_EXPECT_TRUE(t, nl && nl[1] == '\0');
    // Unrequested lines that never fired are left out.
    KTEST_EXPECT_FALSE(t, irq_proc::line_starting(text, " 85:", line, sizeof(line)));

    KTEST_ASSERT_GT(t, irq_proc::read_all("irq/86/spurious", text, sizeof(text)), (ssize_t)0);
    KTEST_EXPECT_STREQ(t, text, "count 1\nunhandled 0\nlast_unhandled 0 ms\n");
    free_irq(kLine, &a);
    free_irq(kLine, &b);
    // Without handlers the line's counts keep it in the table.
    KTEST_ASSERT_GT(t, irq_proc::read_all("interrupts", text, sizeof(text)), (ssize_t)0);
    KTEST_ASSERT_TRUE(t, irq_proc::line_starting(text, " 86:", line, sizeof(line)));
    KTEST_EXPECT_STREQ(t, line, row_of_line(1, "   ORVN L1"));
}

// Reads of the per-line and default files, as text.
struct read_case {
    const char *path;
    const char *text;
};

void irq_files_read_the_line_state(struct ktest *t)
{
    if (!irq_proc::present(t) || !testirq::present(t))
        return;
    dev d = {0};
    KTEST_ASSERT_EQ(t, request_irq(kLine, quieting_handler, 0, "tproc", &d), 0);
    static const read_case rows[] = {
        {"irq/86/smp_affinity", "1\n"},
        {"irq/86/smp_affinity_list", "0\n"},
        {"irq/86/affinity_hint", "0\n"},
        {"irq/86/node", "0\n"},
        {"irq/default_smp_affinity", "1\n"},
    };
    for (const read_case &r : rows) {
        KTEST_EXPECT_GT(t, irq_proc::read_all(r.path, text, sizeof(text)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, text, r.text);
    }
    struct file *f = irq_proc::open("irq/86/tproc", O_RDONLY | O_DIRECTORY);
    KTEST_EXPECT_FALSE(t, IS_ERR(f));
    if (!IS_ERR(f))
        irq_proc::close(f);
    free_irq(kLine, &d);
}

// Writes: a mask without an online CPU, the empty one included, re-applies
// the default routing and still returns its length; the default mask
// refuses it.  Masks are as wide as the CPUs the boot allows, so with one a
// bit for CPU 1 does not parse, and with two it moves the line there.
struct write_case {
    const char *path;
    const char *text;
    ssize_t ret;        // 0: the length of the text
    const char *after;  // what the file then reads
};

void irq_files_take_masks_and_lists(struct ktest *t)
{
    if (!irq_proc::present(t) || !testirq::present(t))
        return;
    dev d = {0};
    KTEST_ASSERT_EQ(t, request_irq(kLine, quieting_handler, 0, "tproc", &d), 0);
    const bool two = nr_cpu_ids > 1;
    const write_case rows[] = {
        {"irq/86/smp_affinity", "1\n", 0, "1\n"},
        {"irq/86/smp_affinity", "0\n", 0, "1\n"},
        {"irq/86/smp_affinity", "2\n", two ? 0 : -EOVERFLOW, two ? "2\n" : "1\n"},
        {"irq/86/smp_affinity", "zz\n", -EINVAL, two ? "2\n" : "1\n"},
        {"irq/86/smp_affinity", "5\n", -EOVERFLOW, two ? "2\n" : "1\n"},
        {"irq/86/smp_affinity_list", "0\n", 0, "0\n"},
        {"irq/86/smp_affinity_list", "1\n", two ? 0 : -ERANGE, two ? "1\n" : "0\n"},
        {"irq/86/smp_affinity_list", "2\n", -ERANGE, two ? "1\n" : "0\n"},
        {"irq/default_smp_affinity", "0\n", -EINVAL, "1\n"},
        {"irq/default_smp_affinity", "1\n", 0, "1\n"},
    };
    for (const write_case &r : rows) {
        ssize_t want = r.ret ? r.ret : (ssize_t)strlen(r.text);
        KTEST_EXPECT_EQ(t, irq_proc::write_text(r.path, r.text), want);
        KTEST_EXPECT_GT(t, irq_proc::read_all(r.path, text, sizeof(text)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, text, r.after);
    }
    // The line still works where its routing was re-applied.
    testirq::raise(kLine);
    KTEST_EXPECT_TRUE(t, wait_for([&] { return d.calls == 1; }));
    free_irq(kLine, &d);
    // The per-CPU timer line of the CPU's own controller cannot take a mask.
    KTEST_EXPECT_EQ(t, irq_proc::write_text("irq/136/smp_affinity", "1\n"), (ssize_t)-EIO);
}

const struct ktest_case irq_proc_cases[] = {
    KTEST_CASE(interrupts_table_lists_a_shared_line_with_its_counts),
    KTEST_CASE(irq_files_read_the_line_state),
    KTEST_CASE(irq_files_take_masks_and_lists),
    {},
};

} // namespace

KTEST_SUITE(irq_proc, irq_proc_cases);
