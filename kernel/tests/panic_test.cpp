// Taint, the warning report and the oops end marker.  panic() itself never
// returns: it is exercised by the board tests that boot the kernel.
#include <karvo/bug.h>
#include <karvo/ktest.h>
#include <karvo/panic.h>
#include <karvo/kstrtox.h>
#include <karvo/string.h>
#include <karvo/utsname.h>

#include "printk_fixture.h"

// oops_setup is the boot option handler; it is declared here with C linkage so the test can call
// it directly.
extern "C" int oops_setup(char *s);

static void tainted_string_shows_set_bits_in_order(struct ktest *t)
{
    // tainted_mask is global, so each test saves it and restores it at the end to leave other
    // suites unaffected.
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KTEST_EXPECT_STREQ(t, print_tainted(), "Not tainted");
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    // The taint string has one column per flag; a flag that is not set shows as a blank.
    KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_LIVEPATCH, LOCKDEP_STILL_OK);
    KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted: F       W     K");
    KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
    KTEST_EXPECT_FALSE(t, test_taint(TAINT_USER));
    // F, W and K are bits 1, 9 and 15 of the mask, as the expected value shows.
    KTEST_EXPECT_EQ(t, get_taint(), (1ul << 1) | (1ul << 9) | (1ul << 15));
    tainted_mask = saved;
}

static void warning_prints_the_cut_here_report(struct ktest *t)
{
    printk_fixture f;
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    // CPU 0 makes the report header read "CPU: 0".
    f.th.ti()->cpu = 0;
    char buf[2048];

    warn_slowpath_fmt("drivers/x/y", 42, "value %d out of range\n", 7);
    const char *log = log_text_all(buf, sizeof(buf));
    // The report must open the log: the cut-here line, then the WARNING line with file:line and a
    // hex address.
    KTEST_EXPECT_TRUE(t, strstr(log, "------------[ cut here ]------------\n"
                                     "WARNING: CPU: 0 PID: 0 at drivers/x/y:42 0x") == log);
    KTEST_EXPECT_TRUE(t, strstr(log, "\nvalue 7 out of range\n---[ end trace ") != nullptr);
    KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));

    // The second report counts the trace identifier up by one.
    const char *first = strstr(log, "end trace ") + 10;
    char id1[17];
    memcpy(id1, first, 16);
    id1[16] = '\0';
    printk_fixture g;
    warn_slowpath_null(nullptr, 0);
    log = log_text_all(buf, sizeof(buf));
    KTEST_EXPECT_TRUE(t, strstr(log, "WARNING: CPU: 0 PID: 0 at 0x") != nullptr);
    char *end;
    unsigned long long a = simple_strtoull(id1, &end, 16);
    // strstr takes the first "end trace" in the log. So this check holds only if the log read
    // after g was made contains just the second report.
    unsigned long long b = simple_strtoull(strstr(log, "end trace ") + 10, &end, 16);
    KTEST_EXPECT_EQ(t, b, a + 1);

    // Another taint than W when asked.
    tainted_mask = 0;
    warn_slowpath_fmt_taint("f", 1, TAINT_CRAP, "x\n");
    KTEST_EXPECT_TRUE(t, test_taint(TAINT_CRAP));
    KTEST_EXPECT_FALSE(t, test_taint(TAINT_WARN));

    // The WARN macros report only when their condition holds.
    printk_fixture h;
    KTEST_EXPECT_FALSE(t, WARN_ON(1 == 2));
    // WARN_ON with a false condition returns false, and the log sequence stays at 0.
    KTEST_EXPECT_EQ(t, log_next_seq, 0ull);
    KTEST_EXPECT_TRUE(t, WARN(3 > 2, "three %s\n", "wins"));
    KTEST_EXPECT_TRUE(t, strstr(log_text_all(buf, sizeof(buf)), "three wins\n") != nullptr);
    tainted_mask = saved;
}

static void oops_option(struct ktest *t)
{
    int saved = panic_on_oops;
    char panic_word[] = "panic", other[] = "whatever";
    panic_on_oops = 0;
    KTEST_EXPECT_EQ(t, oops_setup(other), 0);
    KTEST_EXPECT_EQ(t, panic_on_oops, 0);
    KTEST_EXPECT_EQ(t, oops_setup(panic_word), 0);
    KTEST_EXPECT_EQ(t, panic_on_oops, 1);
    // Any word other than "panic" is accepted and leaves panic_on_oops unchanged; a null argument
    // returns -22.
    KTEST_EXPECT_EQ(t, oops_setup(nullptr), -22);
    panic_on_oops = saved;
    KTEST_EXPECT_TRUE(t, oops_may_print());
}

static const struct ktest_case panic_cases[] = {
    KTEST_CASE(tainted_string_shows_set_bits_in_order),
    KTEST_CASE(warning_prints_the_cut_here_report),
    KTEST_CASE(oops_option),
    {},
};
KTEST_SUITE(panic, panic_cases);
