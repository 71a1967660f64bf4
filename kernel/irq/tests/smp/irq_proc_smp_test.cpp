// The /proc/irq mask files with both CPUs online: a line routed to CPU 1
// through smp_affinity or smp_affinity_list fires there and the table
// counts it in CPU 1's column; the default mask takes both CPUs.
#include <karvo/cpumask.h>
#include <karvo/interrupt.h>
#include <karvo/irqdesc.h>
#include <karvo/ktest.h>
#include <karvo/kernel_stat.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include "../proc_files.h"
#include "../testirq.h"

namespace {

constexpr unsigned int kLine = 87;   // no board device uses it

struct dev {
    volatile unsigned int calls;
    volatile int cpu;
};

irqreturn_t noting_handler(int irq, void *d)
{
    dev *v = static_cast<dev *>(d);
    v->cpu = (int)smp_processor_id();
    v->calls = v->calls + 1;
    testirq::lower((unsigned int)irq);
    return IRQ_HANDLED;
}

template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 2000000 && !cond(); i++)
        barrier();
    return cond();
}

char text[8192];

bool both_online(struct ktest *t)
{
    if (cpumask_weight(cpu_online_mask) >= 2)
        return true;
    ktest_skip(t, "the second CPU is not online");
    return false;
}

struct route_case {
    const char *path;
    const char *text;
    const char *mask;   // smp_affinity then reads this
    const char *list;   // and smp_affinity_list this
    int cpu;            // the CPU that then takes the line, -1 either
};

void masks_written_route_the_line(struct ktest *t)
{
    if (!irq_proc::present(t) || !testirq::present(t) || !both_online(t))
        return;
    dev d = {0, -1};
    KTEST_ASSERT_EQ(t, request_irq(kLine, noting_handler, 0, "tproc2", &d), 0);
    static const route_case rows[] = {
        {"irq/87/smp_affinity", "2\n", "2\n", "1\n", 1},
        {"irq/87/smp_affinity", "1\n", "1\n", "0\n", 0},
        {"irq/87/smp_affinity_list", "1\n", "2\n", "1\n", 1},
        {"irq/87/smp_affinity_list", "0-1\n", "3\n", "0-1\n", -1},
        {"irq/87/smp_affinity_list", "0\n", "1\n", "0\n", 0},
    };
    unsigned int calls = 0;
    for (const route_case &r : rows) {
        KTEST_EXPECT_EQ(t, irq_proc::write_text(r.path, r.text), (ssize_t)strlen(r.text));
        KTEST_EXPECT_GT(t, irq_proc::read_all("irq/87/smp_affinity", text, sizeof(text)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, text, r.mask);
        KTEST_EXPECT_GT(t, irq_proc::read_all("irq/87/smp_affinity_list", text, sizeof(text)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, text, r.list);
        testirq::raise(kLine);
        calls++;
        KTEST_EXPECT_TRUE(t, wait_for([&] { return d.calls == calls; }));
        if (r.cpu >= 0)
            KTEST_EXPECT_EQ(t, d.cpu, r.cpu);
    }
    // Both columns in the table, CPU 1's with the two raises routed there.
    unsigned int on0 = kstat_irqs_cpu(kLine, 0), on1 = kstat_irqs_cpu(kLine, 1);
    KTEST_EXPECT_GE(t, on1, 2u);
    KTEST_ASSERT_GT(t, irq_proc::read_all("interrupts", text, sizeof(text)), (ssize_t)0);
    KTEST_EXPECT_TRUE(t, !strncmp(text, "           CPU0       CPU1       \n", 34));
    char want[96], line[160];
    snprintf(want, sizeof(want), " 87: %10u %10u   ORVN L1  tproc2", on0, on1);
    KTEST_ASSERT_TRUE(t, irq_proc::line_starting(text, " 87:", line, sizeof(line)));
    KTEST_EXPECT_STREQ(t, line, want);
    // The empty mask re-applies the routing and is not an error.
    KTEST_EXPECT_EQ(t, irq_proc::write_text("irq/87/smp_affinity", "0\n"), (ssize_t)2);
    free_irq(kLine, &d);
}

void default_mask_takes_both_cpus(struct ktest *t)
{
    if (!irq_proc::present(t) || !both_online(t))
        return;
    static const struct {
        const char *text;
        ssize_t ret;
        const char *after;
    } rows[] = {
        {"3\n", 2, "3\n"},
        {"0\n", -EINVAL, "3\n"},
        {"4\n", -EOVERFLOW, "3\n"},
        {"2\n", 2, "2\n"},
        {"1\n", 2, "1\n"},
    };
    for (const auto &r : rows) {
        KTEST_EXPECT_EQ(t, irq_proc::write_text("irq/default_smp_affinity", r.text), r.ret);
        KTEST_EXPECT_GT(t, irq_proc::read_all("irq/default_smp_affinity", text, sizeof(text)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, text, r.after);
    }
}

const struct ktest_case irq_proc_smp_cases[] = {
    KTEST_CASE(masks_written_route_the_line),
    KTEST_CASE(default_mask_takes_both_cpus),
    {},
};

} // namespace

KTEST_SUITE(irq_proc_smp, irq_proc_smp_cases);
