// The fixture shared by the printk suites.
#include "printk_fixture.h"

static void capture_write(struct console *con, const char *text, unsigned len)
{
    auto *c = container_of(con, capture_console, con);
    // Appends only while a byte remains for the terminator, so the output is always
    // NUL-terminated; writes counts every call, including truncated ones.
    for (unsigned i = 0; i < len && c->len + 1 < sizeof(c->out); i++)
        c->out[c->len++] = text[i];
    c->out[c->len] = '\0';
    c->writes++;
}

static int capture_setup(struct console *con, char *options)
{
    auto *c = container_of(con, capture_console, con);
    c->setups++;
    // Records the options, or "(none)" when none are given, and returns whatever result the test
    // preset.
    strlcpy(c->setup_options, options ? options : "(none)", sizeof(c->setup_options));
    return c->setup_result;
}

void capture_init(capture_console *c, const char *name, short index, short flags)
{
    // Zeroing the whole struct empties the captured output and resets the counters before the
    // console fields are set.
    memset(c, 0, sizeof(*c));
    strlcpy(c->con.name, name, sizeof(c->con.name));
    c->con.write = capture_write;
    c->con.setup = capture_setup;
    c->con.index = index;
    c->con.flags = flags;
}

// Renders every stored record without prefix, with timestamps turned off, into buf and restores
// printk_time afterwards. buf must hold at least one byte.
const char *log_text_all(char *buf, size_t size) __no_thread_safety_analysis
{
    size_t len = 0;
    buf[0] = '\0';
    u8 saved_time = printk_time;
    printk_time = 0;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct log_record *r = log_from_idx(idx);
        len += msg_print_text(r, false, buf + len, size - len);
        idx = log_next(idx);
    }
    buf[len] = '\0';
    printk_time = saved_time;
    return buf;
}

// Resets the log and console state to empty, so each test starts from sequence 0 and index 0 with
// no registered consoles.
printk_fixture::printk_fixture() __no_thread_safety_analysis
{
    memset(task_state, 0, sizeof(task_state));
    boot_cpu_init();
    switch_task(task_state);
    log_first_seq = log_next_seq = clear_seq = console_seq = syslog_seq = 0;
    log_first_idx = log_next_idx = clear_idx = console_idx = syslog_idx = syslog_partial = 0;
    memset(&cont, 0, sizeof(cont));
    memset(log_buf, 0, log_buf_len);
    console_drivers = nullptr;
    exclusive_console = nullptr;
    nr_ext_console_drivers = 0;
    memset(console_cmdline, 0, sizeof(console_cmdline));
    selected_console = preferred_console = -1;
    console_printk[0] = 7;
    console_printk[1] = 4;
    ignore_loglevel = 0;
    printk_time = 0;
    keep_bootcon = 0;
    console_suspended = 0;
    oops_in_progress = 0;
}

// printk_time is left at 1 rather than restored to an earlier value.
printk_fixture::~printk_fixture()
{
    console_drivers = nullptr;
    printk_time = 1;
}
