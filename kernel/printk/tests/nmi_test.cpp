// printk in NMI context: text waits in the CPU's own buffer, untouched by
// the log's lock, until a flush moves it into the log as whole lines.
#include <karvo/atomic.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

#include "printk_fixture.h"

extern "C" atomic_t nmi_message_lost;

#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

CASE(nmi_text_reaches_the_log_as_complete_lines_on_flush)
{
    printk_fixture f;
    char buf[512];
    printk_nmi_enter();
    printk(KERN_WARNING "nmi says hi");
    printk_nmi_exit();
    KTEST_EXPECT_EQ(t, log_next_seq, 0ull);   // nothing in the log yet
    printk_nmi_flush();
    KTEST_EXPECT_EQ(t, log_next_seq, 1ull);
    KTEST_EXPECT_STREQ(t, log_text_all(buf, sizeof(buf)), "nmi says hi\n");
    // Flushed once: a second flush adds nothing.
    printk_nmi_flush();
    KTEST_EXPECT_EQ(t, log_next_seq, 1ull);
}

CASE(two_levels_back_to_back_become_two_records)
{
    printk_fixture f;
    char buf[512];
    printk_nmi_enter();
    printk(KERN_ERR "one");
    printk(KERN_INFO "two");
    printk(KERN_INFO "three\n");
    printk_nmi_exit();
    printk_nmi_flush();
    KTEST_EXPECT_EQ(t, log_next_seq, 3ull);
    KTEST_EXPECT_STREQ(t, log_text_all(buf, sizeof(buf)), "one\ntwo\nthree\n");
}

CASE(a_full_buffer_drops_whole_messages_and_counts_them)
{
    printk_fixture f;
    char line[128];
    memset(line, 'x', sizeof(line) - 2);
    line[sizeof(line) - 2] = '\n';
    line[sizeof(line) - 1] = '\0';
    atomic_set(&nmi_message_lost, 0);
    printk_nmi_enter();
    for (int i = 0; i < 80; i++)   // 80 * 127 bytes: more than the 8176 of the buffer
        printk("%s", line);
    printk_nmi_exit();
    KTEST_EXPECT_GT(t, atomic_read(&nmi_message_lost), 0);
    printk_nmi_flush();
    KTEST_EXPECT_GT(t, log_next_seq, 60ull);
    // The next ordinary printk reports the loss in front of itself.
    printk("after\n");
    KTEST_EXPECT_EQ(t, atomic_read(&nmi_message_lost), 0);
}

static const struct ktest_case nmi_cases[] = {
    KTEST_CASE(nmi_text_reaches_the_log_as_complete_lines_on_flush),
    KTEST_CASE(two_levels_back_to_back_become_two_records),
    KTEST_CASE(a_full_buffer_drops_whole_messages_and_counts_them),
    {},
};

KTEST_SUITE(printk_nmi, nmi_cases);
