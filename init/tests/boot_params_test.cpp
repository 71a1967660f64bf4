// The command line at start-up: what reaches init's arguments and
// environment, what the early pass and the start-up options do, and the
// overflow record of init's tables.
#include <karvo/err.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/moduleparam.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <bare/thread.h>

#include "../boot_params.h"

namespace {

// init's tables as they are before any command line.
struct init_tables {
    bare_thread th;
    // Resets init's tables to the state each case expects: slot 0 of the arguments is "init", the
    // environment holds its two preset strings, and the overflow record and both commands are
    // cleared. The console level of 7 gives the early-option cases a known starting point.
    init_tables()
    {
        for (auto &a : argv_init)
            a = nullptr;
        for (auto &e : envp_init)
            e = nullptr;
        argv_init[0] = "init";
        envp_init[0] = "HOME=/";
        envp_init[1] = "TERM=karvo";
        panic_later = panic_param = nullptr;
        execute_command = ramdisk_execute_command = nullptr;
        console_loglevel = 7;
    }
};

// start_kernel's main pass: every built-in parameter, then the words after "--".
void boot_parse(char *line)
{
    // Like start-up's main pass, this uses levels -1 to -1 and hands every word that no parameter
    // takes to unknown_bootoption.
    char *after = parse_args("Booting kernel", line, __start___param, __stop___param - __start___param,
                             -1, -1, nullptr, unknown_bootoption);
    // The second pass runs only when the first returns text after "--".
    if (!IS_ERR_OR_NULL(after))
        parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

// Counts the entries before the first null, so a table without its terminator would be read past
// its end.
int count(const char *const *table)
{
    int n = 0;
    while (table[n])
        n++;
    return n;
}

} // namespace

static void words_reach_init_as_the_handlers_place_them(struct ktest *t)
{
    init_tables f;
    // The assertions show which table each word ends in. "ro", "single", "-s" and "a=b" become
    // arguments. The two dotted words and "quiet" reach neither table. LANG=de replaces LANG=C in
    // its slot.
    char line[] = "ro single LANG=C usbcore.autosuspend=1 foo.bar quiet x=\"a b\" LANG=de -- -s a=b";
    boot_parse(line);
    KTEST_ASSERT_EQ(t, count(argv_init), 5);
    KTEST_EXPECT_STREQ(t, argv_init[1], "ro");
    KTEST_EXPECT_STREQ(t, argv_init[2], "single");
    // Words after "--" go to the arguments, '=' and all.
    KTEST_EXPECT_STREQ(t, argv_init[3], "-s");
    KTEST_EXPECT_STREQ(t, argv_init[4], "a=b");
    KTEST_ASSERT_EQ(t, count(envp_init), 4);
    // The later value of a name takes the earlier slot; quotes are gone.
    KTEST_EXPECT_STREQ(t, envp_init[2], "LANG=de");
    KTEST_EXPECT_STREQ(t, envp_init[3], "x=a b");
    KTEST_EXPECT_NULL(t, panic_later);
}

static void init_option_drops_earlier_arguments(struct ktest *t)
{
    init_tables f;
    // Only "four", the word after both options, is left among the arguments.
    char line[] = "one two init=/bin/sh three rdinit=/sbin/start four --";
    boot_parse(line);
    KTEST_EXPECT_STREQ(t, execute_command, "/bin/sh");
    KTEST_EXPECT_STREQ(t, ramdisk_execute_command, "/sbin/start");
    KTEST_ASSERT_EQ(t, count(argv_init), 2);
    KTEST_EXPECT_STREQ(t, argv_init[1], "four");
}

static void overflow_is_recorded_and_the_tables_stay_terminated(struct ktest *t)
{
    init_tables f;
    static char line[512];
    line[0] = '\0';
    // Word i is 'a', then 'a'+i/26, then 'a'+i%26. For i=32 that gives "abg", the 33rd word. Slot
    // 0 and 32 arguments fill 33 of the 34 slots, so the last slot keeps its null.
    for (int i = 0; i < 34; i++) {
        char w[8] = {'a', (char)('a' + i / 26), (char)('a' + i % 26), ' ', 0};
        strlcat(line, w, sizeof(line));
    }
    boot_parse(line);
    KTEST_EXPECT_STREQ(t, panic_later, "init");
    KTEST_EXPECT_STREQ(t, panic_param, "abg"); // word 33
    KTEST_EXPECT_EQ(t, count(argv_init), MAX_INIT_ARGS + 1);
    KTEST_EXPECT_NULL(t, argv_init[MAX_INIT_ARGS + 1]);

    // A second reset clears the argument overflow recorded above, so panic_later can name "env"
    // next.
    init_tables g;
    line[0] = '\0';
    for (int i = 0; i < 32; i++) {
        // For i=31, i/26=1 and i%26=5, which spell "Ebf=1".
        char w[12] = {'E', (char)('a' + i / 26), (char)('a' + i % 26), '=', '1', ' ', 0};
        strlcat(line, w, sizeof(line));
    }
    boot_parse(line);
    // 33 strings fit (two preset): the 32nd word is the one too many.
    KTEST_EXPECT_STREQ(t, panic_later, "env");
    KTEST_EXPECT_STREQ(t, panic_param, "Ebf=1");
    KTEST_EXPECT_EQ(t, count(envp_init), MAX_INIT_ENVS + 1);
    KTEST_EXPECT_NULL(t, envp_init[MAX_INIT_ENVS + 1]);
}

static void early_options_and_the_console_word(struct ktest *t)
{
    init_tables f;
    static const struct {
        const char *line;
        int level;
    } cases[] = {
        {"loglevel=3", 3}, {"quiet", 4}, {"debug", 10}, {"loglevel", 7}, {"quiet debug loglevel=2", 2},
    };
    for (const auto &c : cases) {
        char line[64];
        strlcpy(line, c.line, sizeof(line));
        // Reset before each case so one case's level cannot carry over into the next.
        console_loglevel = 7;
        parse_early_options(line);
        KTEST_EXPECT_EQ(t, console_loglevel, c.level);
    }

    // The main pass does not hand early options on to init.
    char line[] = "quiet loglevel=5 quietly";
    // Only the exact early words are withheld; "quietly" still reaches init.
    boot_parse(line);
    KTEST_ASSERT_EQ(t, count(argv_init), 2);
    KTEST_EXPECT_STREQ(t, argv_init[1], "quietly");
    KTEST_EXPECT_EQ(t, count(envp_init), 2);
}

static void repair_puts_the_word_back(struct ktest *t)
{
    char plain[] = "name\0value";
    // The value starts past the NUL that split the word, and repair writes '=' back in its place.
    repair_env_string(plain, plain + 5, "Test", nullptr);
    KTEST_EXPECT_STREQ(t, plain, "name=value");

    char quoted[] = "name\0\"a b";
    // The value points past the opening quote, and the result shows that the quote is removed.
    repair_env_string(quoted, quoted + 6, "Test", nullptr);
    KTEST_EXPECT_STREQ(t, quoted, "name=a b");

    char bare[] = "flag";
    // With no value, the word is left as it is.
    repair_env_string(bare, nullptr, "Test", nullptr);
    KTEST_EXPECT_STREQ(t, bare, "flag");
}

// The empty entry ends the case list.
static const struct ktest_case boot_params_cases[] = {
    KTEST_CASE(words_reach_init_as_the_handlers_place_them),
    KTEST_CASE(init_option_drops_earlier_arguments),
    KTEST_CASE(overflow_is_recorded_and_the_tables_stay_terminated),
    KTEST_CASE(early_options_and_the_console_word),
    KTEST_CASE(repair_puts_the_word_back),
    {},
};
KTEST_SUITE(boot_params, boot_params_cases);
