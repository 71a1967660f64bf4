// printk: level prefixes, continuation lines, console filtering by level,
// console= matching and registration, boot console hand-over and the
// extended console form.
#include <karvo/ktest.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>

#include "printk_fixture.h"

// CASE defines a static test function that takes the ktest context and has thread-safety analysis
// turned off, so a case can read and reset the log's globals directly.
#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis


// Walks one record per sequence number from log_first_seq up to log_next_seq, so it returns the
// record numbered log_next_seq - 1, or nullptr when the two sequence numbers are equal and the log
// is empty.
static struct log_record *last_record(void) __no_thread_safety_analysis
{
    u32 idx = log_first_idx;
    struct log_record *r = nullptr;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        r = log_from_idx(idx);
        idx = log_next(idx);
    }
    return r;
}

CASE(level_prefixes_are_parsed_and_stripped)
{
    // Each row gives a message, its expected level and flags, and the text that should be stored:
    // with two prefixes the first digit wins (3, not 6), "\001d" gives the same level 4 as a
    // message without a prefix, an unknown character after the marker stays in the text, and a
    // message that is only a prefix stores empty text.
    static const struct {
        const char *msg;
        unsigned level, flags;
        const char *text;
    } cases[] = {
        {"\0014hello\n", 4, LOG_REC_PREFIX | LOG_REC_NEWLINE, "hello"},
        {"\0013\0016x\n", 3, LOG_REC_PREFIX | LOG_REC_NEWLINE, "x"},
        {"plain\n", 4, LOG_REC_NEWLINE, "plain"},
        {"\001dboth\n", 4, LOG_REC_PREFIX | LOG_REC_NEWLINE, "both"},
        {"\0017\001zkept\n", 7, LOG_REC_PREFIX | LOG_REC_NEWLINE, "\001zkept"},
        {"\0010\n", 0, LOG_REC_PREFIX | LOG_REC_NEWLINE, ""},
    };
    for (const auto &c : cases) {
        printk_fixture f;
        printk("%s", "");  // flushes nothing: an empty text
        // Zeroing both sequence numbers and both indexes empties the log, so last_record sees only
        // the record stored by the next printk.
        log_first_seq = log_next_seq = 0;
        log_first_idx = log_next_idx = 0;
        printk("%s", c.msg);
        struct log_record *r = last_record();
        KTEST_ASSERT_NOT_NULL(t, r);
        KTEST_EXPECT_EQ(t, log_level(r), c.level);
        KTEST_EXPECT_EQ(t, log_flags(r), c.flags);
        KTEST_EXPECT_EQ(t, r->text_size, (u16)strlen(c.text));
        KTEST_EXPECT_MEMEQ(t, log_text(r), c.text, r->text_size);
    }
}

CASE(fragments_of_one_task_join_into_one_line)
{
    printk_fixture f;
    char buf[512];
    // The two KERN_CONT fragments join the open KERN_INFO line; the newline closes it as one
    // record, so log_next_seq is 1 and the level stays 6.
    printk(KERN_INFO "abc");
    printk(KERN_CONT "def");
    printk(KERN_CONT "ghi\n");
    KTEST_EXPECT_EQ(t, log_next_seq, 1ull);
    KTEST_EXPECT_STREQ(t, log_text_all(buf, sizeof(buf)), "abcdefghi\n");
    KTEST_EXPECT_EQ(t, log_level(last_record()), 6u);

    // A fragment from another task closes the open line and starts its own.
    printk(KERN_INFO "mine");
    long other[8] = {};
    // switch_task points the thread's current task at another buffer, so the next fragment counts
    // as another task's: it closes "mine" and opens its own line.
    f.switch_task(other);
    printk(KERN_CONT "theirs");
    f.switch_task(f.task_state);
    // Back on the first task, "theirs" is flushed and the lone newline becomes a record of its own
    // with empty text, hence the empty fourth line; with no level given, its flags hold only
    // LOG_REC_NEWLINE.
    printk("\n");
    KTEST_EXPECT_STREQ(t, log_text_all(buf, sizeof(buf)), "abcdefghi\nmine\ntheirs\n\n");
    KTEST_EXPECT_EQ(t, log_flags(last_record()), (unsigned)LOG_REC_NEWLINE);

    // A complete line with a fragment open flushes the fragment first.
    printk_fixture g;
    // The open "half" fragment is stored as its own record before the complete "whole" line, so
    // the output has two lines.
    printk(KERN_WARNING "half");
    printk(KERN_ERR "whole\n");
    KTEST_EXPECT_STREQ(t, log_text_all(buf, sizeof(buf)), "half\nwhole\n");
}

CASE(console_prints_records_below_the_console_level)
{
    printk_fixture f;
    capture_console c;
    capture_init(&c, "cap", 0, CONSOLE_ENABLED);
    // The console is linked into the driver list directly, without registration, so no
    // announcement line shows up in its output.
    console_drivers = &c.con;

    // Only levels below the console level print: info (6) and emerg (0) pass and debug (7) is
    // dropped.
    printk(KERN_DEBUG "debug\n");
    printk(KERN_INFO "info\n");
    printk(KERN_EMERG "emerg\n");
    KTEST_EXPECT_STREQ(t, c.out, "info\nemerg\n");

    // ignore_loglevel lets every level through, so the debug record now prints.
    ignore_loglevel = 1;
    printk(KERN_DEBUG "debug again\n");
    KTEST_EXPECT_STREQ(t, c.out, "info\nemerg\ndebug again\n");

    ignore_loglevel = 0;
    // With the console level at 4, notice (5) and warning (4) are dropped and error (3) prints.
    console_printk[0] = 4; // "quiet"
    printk(KERN_NOTICE "notice\n");
    printk(KERN_WARNING "warning\n");
    printk(KERN_ERR "error\n");
    KTEST_EXPECT_STREQ(t, c.out, "info\nemerg\ndebug again\nerror\n");

    // A CPU that is not online prints only to consoles that may run anytime.
    __cpu_online_mask.bits[0] = 0;
    // With the online mask cleared the record is stored but not printed; once CONSOLE_ANYTIME is
    // set, the next printk flushes both "offline" and "anytime".
    printk(KERN_ERR "offline\n");
    KTEST_EXPECT_STREQ(t, c.out, "info\nemerg\ndebug again\nerror\n");
    c.con.flags |= CONSOLE_ANYTIME;
    printk(KERN_ERR "anytime\n");
    __cpu_online_mask.bits[0] = 1;
    KTEST_EXPECT_STREQ(t, c.out, "info\nemerg\ndebug again\nerror\noffline\nanytime\n");
}

CASE(lost_records_are_counted_in_front_of_the_next)
{
    printk_fixture f;
    capture_console c;
    capture_init(&c, "cap", 0, CONSOLE_ENABLED);
    // These five records are stored while no console is linked, so none is printed yet.
    for (int i = 0; i < 5; i++)
        printk(KERN_ERR "r%d\n", i);
    // The console falls behind and three records are dropped under it.
    console_drivers = &c.con;
    // Rewinding the console to the start and moving the log's first record forward three times
    // leaves r0 to r2 gone while the console still points at sequence 0.
    console_seq = 0;
    console_idx = 0;
    for (int i = 0; i < 3; i++) {
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    // console_unlock is what writes the pending records; the gap of 3 between console_seq 0 and
    // log_first_seq 3 is reported once, in front of r3.
    if (console_trylock())
        console_unlock();
    KTEST_EXPECT_STREQ(t, c.out, "** 3 printk messages dropped ** r3\nr4\n");
}

CASE(console_option_names_the_preferred_console)
{
    // Each row gives a console= value and the name, index and options expected in slot 0: trailing
    // digits become the index ("ttyS1" gives 1, "uart8250" gives 8250), only the first comma
    // splits off options, a bare number gets the name "ttyS", and a name with no digits gets index
    // 0.
    static const struct {
        const char *value;
        const char *name;
        int index;
        const char *options;
    } cases[] = {
        {"ttyS0,115200", "ttyS", 0, "115200"},
        {"0,9600n8", "ttyS", 0, "9600n8"},
        {"ttyS1", "ttyS", 1, nullptr},
        {"tty", "tty", 0, nullptr},
        {"uart8250,mmio32,0x10406800", "uart", 8250, "mmio32,0x10406800"},
        {"ttyAMA12", "ttyAMA", 12, nullptr},
    };
    for (const auto &c : cases) {
        printk_fixture f;
        char value[64];
        // console_setup takes a non-const char pointer, so the literal is copied into a writable
        // buffer.
        strlcpy(value, c.value, sizeof(value));
        KTEST_EXPECT_EQ(t, console_setup(value), 1);
        KTEST_EXPECT_STREQ(t, console_cmdline[0].name, c.name);
        KTEST_EXPECT_EQ(t, console_cmdline[0].index, c.index);
        KTEST_EXPECT_STREQ(t, console_cmdline[0].options, c.options);
        // One option fills only slot 0 and selects it; slot 1 stays empty.
        KTEST_EXPECT_EQ(t, selected_console, 0);
        KTEST_EXPECT_EQ(t, console_cmdline[1].name[0], '\0');
    }
    // A second option replaces the first.
    printk_fixture f;
    char first[] = "ttyS0", second[] = "tty1";
    console_setup(first);
    console_setup(second);
    KTEST_EXPECT_STREQ(t, console_cmdline[0].name, "tty");
    KTEST_EXPECT_EQ(t, console_cmdline[0].index, 1);
}

CASE(registration_follows_the_preferred_console)
{
    printk_fixture f;
    char opts[] = "115200";
    // The cast is needed because add_preferred_console takes a non-const name.
    add_preferred_console((char *)"ttyS", 0, opts);

    capture_console other, serial;
    // "tty" does not match the preferred "ttyS", so it stays disabled and is not linked.
    capture_init(&other, "tty", -1, 0);
    register_console(&other.con);
    KTEST_EXPECT_FALSE(t, other.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_NULL(t, console_drivers);

    capture_init(&serial, "ttyS", -1, CONSOLE_REPLAY);
    printk(KERN_ERR "before\n");
    // The serial console registers with index -1 and takes index 0 and the options "115200" from
    // the preferred entry; CONSOLE_REPLAY makes it write the earlier "before" record first.
    register_console(&serial.con);
    KTEST_EXPECT_TRUE(t, serial.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_TRUE(t, serial.con.flags & CONSOLE_PREFERRED);
    KTEST_EXPECT_EQ(t, serial.con.index, 0);
    KTEST_EXPECT_EQ(t, serial.setups, 1);
    KTEST_EXPECT_STREQ(t, serial.setup_options, "115200");
    KTEST_EXPECT_EQ(t, (void *)console_drivers, (void *)&serial.con);
    // Replayed the log, then announced itself.
    KTEST_EXPECT_STREQ(t, serial.out, "before\nconsole [ttyS0] enabled\n");

    // A refusing setup keeps a matching console disabled.
    capture_console refused;
    capture_init(&refused, "ttyS", 0, 0);
    refused.setup_result = -19;
    // With serial unregistered, refused matches the same ttyS0 entry, but because its setup fails
    // through setup_result it stays disabled.
    unregister_console(&serial.con);
    register_console(&refused.con);
    KTEST_EXPECT_FALSE(t, refused.con.flags & CONSOLE_ENABLED);
}

// Only its presence as the device callback matters; the tty it returns is never used here.
static struct tty_driver *no_tty(struct console *, int *index)
{
    return nullptr;
}

CASE(without_a_preferred_console_the_first_one_wins)
{
    printk_fixture f;
    capture_console a, b;
    capture_init(&a, "first", -1, 0);
    capture_init(&b, "second", -1, 0);
    // Consoles behind a terminal device: the first becomes the preferred one.
    a.con.device = b.con.device = no_tty;
    // With no preferred entry, the first console that has a device callback becomes preferred and
    // index -1 turns into 0.
    register_console(&a.con);
    KTEST_EXPECT_TRUE(t, a.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_TRUE(t, a.con.flags & CONSOLE_PREFERRED);
    KTEST_EXPECT_EQ(t, a.con.index, 0);
    KTEST_EXPECT_STREQ(t, a.setup_options, "(none)");
    // A preferred console now exists, so the second one is left disabled.
    register_console(&b.con);
    KTEST_EXPECT_FALSE(t, b.con.flags & CONSOLE_ENABLED);

    // Registering twice only warns.
    int before = a.writes;
    // The driver list is unchanged and a.con.next stays null, so there is no self-loop; the
    // warning is printed to a itself.
    register_console(&a.con);
    KTEST_EXPECT_EQ(t, (void *)console_drivers, (void *)&a.con);
    KTEST_EXPECT_NULL(t, a.con.next);
    KTEST_EXPECT_GT(t, a.writes, before);
    KTEST_EXPECT_TRUE(t, strstr(a.out, "console 'first0' already registered") != nullptr);
}

CASE(boot_console_hands_over_to_the_preferred_console)
{
    printk_fixture f;
    char opts[] = "115200";
    add_preferred_console((char *)"ttyS", 0, opts);

    // The early console is wanted by its own option even though the board
    // named the serial port as preferred console.
    capture_console early, serial;
    capture_init(&early, "uart", 0, CONSOLE_REPLAY | CONSOLE_BOOT);
    printk(KERN_INFO "banner\n");
    register_console(&early.con);
    KTEST_EXPECT_TRUE(t, early.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_FALSE(t, early.con.flags & CONSOLE_PREFERRED);
    KTEST_EXPECT_STREQ(t, early.out, "banner\nbootconsole [uart0] enabled\n");

    capture_init(&serial, "ttyS", -1, CONSOLE_REPLAY);
    // The real preferred console takes over: it does not replay, because the boot console has
    // shown the log, and the boot console is unregistered after it has printed the new console's
    // announcement.
    register_console(&serial.con);
    // The boot console showed the log already: no replay, and it is gone.
    KTEST_EXPECT_STREQ(t, serial.out, "console [ttyS0] enabled\nbootconsole [uart0] disabled\n");
    KTEST_EXPECT_EQ(t, (void *)console_drivers, (void *)&serial.con);
    KTEST_EXPECT_NULL(t, serial.con.next);
    KTEST_EXPECT_FALSE(t, early.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_TRUE(t, strstr(early.out, "console [ttyS0] enabled") != nullptr);

    // No boot console after a real one.
    capture_console late;
    capture_init(&late, "uart", 0, CONSOLE_BOOT);
    // A boot console is refused once a real console is registered, and the refusal is printed on
    // the serial console.
    register_console(&late.con);
    KTEST_EXPECT_FALSE(t, late.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_TRUE(t, strstr(serial.out, "Too late to register bootconsole uart0") != nullptr);
}

CASE(extended_console_gets_records_as_records)
{
    printk_fixture f;
    capture_console plain, ext;
    capture_init(&plain, "plain", 0, 0);
    capture_init(&ext, "ext", 0, CONSOLE_EXTENDED);
    // With nothing preferred, every console that comes is taken.
    register_console(&plain.con);
    register_console(&ext.con);
    KTEST_ASSERT_TRUE(t, ext.con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_EQ(t, nr_ext_console_drivers, 1);
    KTEST_EXPECT_TRUE(t, strstr(plain.out, "printk: continuation disabled due to ext consoles") != nullptr);

    plain.len = ext.len = 0;
    plain.out[0] = ext.out[0] = '\0';
    // seq is the sequence number the next record will get, used to build the expected extended
    // lines.
    u64 seq = log_next_seq;
    printk(KERN_ERR "a\\b");
    printk(KERN_CONT "c\n");
    // No continuation with an extended console: two records.
    KTEST_EXPECT_STREQ(t, plain.out, "a\\b\nc\n");
    char want[64];
    // The extended form gives level, sequence number, 0, a flag character, then ';' and the text
    // with the backslash escaped as \x5c; the KERN_CONT record has level 4 and 'c' where the first
    // record has '-'.
    snprintf(want, sizeof(want), "3,%llu,0,-;a\\x5cb\n4,%llu,0,c;c\n", seq, seq + 1);
    KTEST_EXPECT_STREQ(t, ext.out, want);
    KTEST_EXPECT_EQ(t, unregister_console(&ext.con), 0);
    KTEST_EXPECT_EQ(t, nr_ext_console_drivers, 0);
    // A second unregister of the same console fails with a nonzero error, and the extended count
    // stays 0.
    KTEST_EXPECT_EQ(t, unregister_console(&ext.con), -19);
}

// The empty entry ends the table.
static const struct ktest_case printk_cases[] = {
    KTEST_CASE(level_prefixes_are_parsed_and_stripped),
    KTEST_CASE(fragments_of_one_task_join_into_one_line),
    KTEST_CASE(console_prints_records_below_the_console_level),
    KTEST_CASE(lost_records_are_counted_in_front_of_the_next),
    KTEST_CASE(console_option_names_the_preferred_console),
    KTEST_CASE(registration_follows_the_preferred_console),
    KTEST_CASE(without_a_preferred_console_the_first_one_wins),
    KTEST_CASE(boot_console_hands_over_to_the_preferred_console),
    KTEST_CASE(extended_console_gets_records_as_records),
    {},
};
KTEST_SUITE(printk, printk_cases);
