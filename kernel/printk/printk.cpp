// printk and the console registry.
//
// A message is formatted, stripped of its level prefixes, joined with the
// fragments of its line and stored as a record; then whoever gets the
// console semaphore without waiting prints every record the consoles have
// not seen.  A printk that cannot get it leaves its record to the holder,
// which looks again after releasing, so nothing is left unprinted.
#define MODULE_PARAM_PREFIX "printk."

#include <karvo/atomic.h>
#include <karvo/bug.h>
#include <karvo/console.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/ctype.h>
#include <karvo/debug_locks.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/moduleparam.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/irq_work.h>
#include <karvo/sched.h>
#include <karvo/utsname.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/wait.h>

#include "internal.h"

int console_printk[4] = {
    CONSOLE_LOGLEVEL_DEFAULT,
    MESSAGE_LOGLEVEL_DEFAULT,
    CONSOLE_LOGLEVEL_MIN,
    CONSOLE_LOGLEVEL_DEFAULT,
};

int oops_in_progress;
int printk_delay_msec;
u8 ignore_loglevel;
u8 console_suspend_enabled = 1;
int keep_bootcon;
int console_set_on_cmdline;

struct console *console_drivers;
struct semaphore console_sem = __SEMAPHORE_INITIALIZER(console_sem, 1);
int console_locked;
int console_may_schedule;
int console_suspended;
struct console *exclusive_console;
int nr_ext_console_drivers;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;

DECLARE_WAIT_QUEUE_HEAD(log_wait);

// The CPU inside vprintk_emit holding logbuf_lock: a printk from there recursed.
static unsigned int logbuf_cpu = UINT_MAX;
static bool recursion_bug;

// Messages lost in NMI context (the NMI printk code; none without it).
extern "C" atomic_t nmi_message_lost __weak;

static int get_nmi_message_lost(void)
{
    if (!&nmi_message_lost)
        return 0;
    return atomic_xchg(&nmi_message_lost, 0);
}

// ---- printk -----------------------------------------------------------------

static char textbuf[LOG_LINE_MAX];

// The 30 seconds between lock-breaks during an oops.
#define ZAP_INTERVAL (30 * 1000)

// Breaks the printk locks so that a crash report can get out.  Returns false
// when they were broken less than 30 seconds ago: the locks may then be held
// by this very CPU, and taking them again would hang it.
static bool zap_locks(void) __no_thread_safety_analysis
{
    static unsigned long oops_timestamp;
    if (time_after_eq(jiffies, oops_timestamp) && !time_after(jiffies, oops_timestamp + ZAP_INTERVAL))
        return false;
    oops_timestamp = jiffies;
    debug_locks_off();
    raw_spin_lock_init(&logbuf_lock);
    sema_init(&console_sem, 1);
    return true;
}

static size_t log_output(int facility, int level, unsigned lflags, const char *dict, size_t dictlen,
                         const char *text, size_t text_len) __requires(logbuf_lock)
{
    // A fragment of the line the same task has open joins it.
    if (cont.len) {
        if (cont.owner == current && (lflags & LOG_REC_CONT)) {
            if (cont_add(facility, level, lflags, text, text_len))
                return text_len;
        }
        cont_flush();
    }
    if (!text_len && (lflags & LOG_REC_CONT))
        return 0;
    if (!(lflags & LOG_REC_NEWLINE)) {
        if (cont_add(facility, level, lflags, text, text_len))
            return text_len;
    }
    return log_store(facility, level, lflags, 0, dict, (u16)dictlen, text, (u16)text_len);
}

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) __no_thread_safety_analysis
{
    bool in_sched = false;
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }

    if (printk_delay_msec && __udelay) {
        for (int m = printk_delay_msec; m > 0; m--)
            mdelay(1);
    }

    unsigned long flags = arch_local_irq_save();
    unsigned int this_cpu = smp_processor_id();

    if (unlikely(logbuf_cpu == this_cpu)) {
        // Recursion on this CPU: drop the inner message and leave a mark,
        // unless a crash report must get out through broken locks.
        if (!oops_in_progress || !zap_locks()) {
            recursion_bug = true;
            arch_local_irq_restore(flags);
            return 0;
        }
    }

    _raw_spin_lock(&logbuf_lock);
    logbuf_cpu = this_cpu;

    size_t printed_len = 0;
    if (unlikely(recursion_bug)) {
        static const char recursion_msg[] = "BUG: recent printk recursion!";
        recursion_bug = false;
        printed_len += log_store(0, 2, LOG_REC_PREFIX | LOG_REC_NEWLINE, 0, nullptr, 0,
                                 recursion_msg, sizeof(recursion_msg) - 1);
    }

    int lost = get_nmi_message_lost();
    if (unlikely(lost)) {
        char buf[64];
        int n = scnprintf(buf, sizeof(buf), "BAD LUCK: lost %d message(s) from NMI context!", lost);
        printed_len += log_store(0, 2, LOG_REC_PREFIX | LOG_REC_NEWLINE, 0, nullptr, 0, buf, (u16)n);
    }

    char *text = textbuf;
    size_t text_len = (size_t)vscnprintf(text, sizeof(textbuf), fmt, args);
    unsigned lflags = 0;

    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_REC_NEWLINE;
    }

    // Level prefixes of kernel messages; anything after a 0x01 that is not a
    // level character stays in the text.
    if (facility == 0) {
        int kern_level;
        while (text_len >= 2 && (kern_level = printk_get_level(text)) != 0) {
            switch (kern_level) {
            case '0' ... '7':
                if (level == LOGLEVEL_DEFAULT)
                    level = kern_level - '0';
                lflags |= LOG_REC_PREFIX;
                break;
            case 'd':
                lflags |= LOG_REC_PREFIX;
                break;
            case 'c':
                lflags |= LOG_REC_CONT;
                break;
            }
            text_len -= 2;
            text += 2;
        }
    }

    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    if (dict)
        lflags |= LOG_REC_PREFIX | LOG_REC_NEWLINE;

    printed_len += log_output(facility, level, lflags, dict, dictlen, text, text_len);

    logbuf_cpu = UINT_MAX;
    _raw_spin_unlock(&logbuf_lock);
    arch_local_irq_restore(flags);

    if (!in_sched) {
        if (console_trylock())
            console_unlock();
    }
    return (int)printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

// Each CPU's writer: vprintk_default, or the lock-free NMI writer while the
// CPU is in NMI context.
printk_func_t printk_func[NR_CPUS] = {vprintk_default, vprintk_default};
static_assert(NR_CPUS == 2, "one writer per CPU");

int vprintk(const char *fmt, va_list args)
{
    return READ_ONCE(printk_func[smp_processor_id()])(fmt, args);
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

// ---- deferred output and reader wake-ups --------------------------------------

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

static unsigned long printk_pending[NR_CPUS];

// Runs from interrupt context on the CPU that queued it.
static void wake_up_klogd_work_func(struct irq_work *work) __no_thread_safety_analysis
{
    int pending = (int)xchg(&printk_pending[smp_processor_id()], 0ul);
    if (pending & PRINTK_PENDING_OUTPUT) {
        if (console_trylock())
            console_unlock();
    }
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

static struct irq_work wake_up_klogd_work[NR_CPUS];

static struct irq_work *klogd_work(void)
{
    struct irq_work *w = &wake_up_klogd_work[smp_processor_id()];
    w->func = wake_up_klogd_work_func;
    return w;
}

void wake_up_klogd(void)
{
    if (waitqueue_active(&log_wait)) {
        printk_pending[smp_processor_id()] |= PRINTK_PENDING_WAKEUP;
        irq_work_queue(klogd_work());
    }
}

int printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
    va_end(args);
    printk_pending[smp_processor_id()] |= PRINTK_PENDING_OUTPUT;
    // The record is in the log already; the work prints it from interrupt
    // context, or the next printk's console flush does it first.
    irq_work_queue(klogd_work());
    return r;
}

// ---- the console lock and the printing loop ----------------------------------

void console_lock(void) __no_thread_safety_analysis
{
    down(&console_sem);
    if (console_suspended)
        return;
    console_locked = 1;
    console_may_schedule = 1;
}

int console_trylock(void) __no_thread_safety_analysis
{
    if (down_trylock(&console_sem))
        return 0;
    if (console_suspended) {
        up(&console_sem);
        return 0;
    }
    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}

int is_console_locked(void)
{
    return console_locked;
}

static bool this_cpu_online(void)
{
    return cpumask_test_cpu(smp_processor_id(), cpu_online_mask);
}

static bool have_callable_console(void)
{
    struct console *con;
    for_each_console(con)
        if ((con->flags & CONSOLE_ENABLED) && (con->flags & CONSOLE_ANYTIME))
            return true;
    return false;
}

// A CPU that is not online yet may have no per-CPU set-up the consoles rely on.
static bool can_use_console(void)
{
    return this_cpu_online() || have_callable_console();
}

static bool suppress_message_printing(int level)
{
    return level >= console_loglevel && !ignore_loglevel;
}

static char console_text[CONSOLE_TEXT_SIZE];
static char console_ext_text[CONSOLE_EXT_SIZE];

// Interrupts are off and console_sem is held; logbuf_lock is not.
static void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len)
{
    struct console *con;
    bool online = this_cpu_online();
    for_each_console(con) {
        if (exclusive_console && con != exclusive_console)
            continue;
        if (!(con->flags & CONSOLE_ENABLED))
            continue;
        if (!con->write)
            continue;
        if (!online && !(con->flags & CONSOLE_ANYTIME))
            continue;
        if (con->flags & CONSOLE_EXTENDED)
            con->write(con, ext_text, (unsigned)ext_len);
        else
            con->write(con, text, (unsigned)len);
    }
}

void console_unlock(void) __no_thread_safety_analysis
{
    // Seen by any caller: readers are woken once per batch of new records.
    static u64 seen_seq;
    bool wake_klogd = false;
    unsigned long flags;

    if (console_suspended) {
        up(&console_sem);
        return;
    }

    bool do_cond_resched = console_may_schedule;
    console_may_schedule = 0;

again:
    if (!can_use_console()) {
        console_locked = 0;
        up(&console_sem);
        return;
    }

    for (;;) {
        size_t ext_len = 0, len;

        flags = _raw_spin_lock_irqsave(&logbuf_lock);
        if (seen_seq != log_next_seq) {
            wake_klogd = true;
            seen_seq = log_next_seq;
        }

        if (console_seq < log_first_seq) {
            len = (size_t)sprintf(console_text, "** %u printk messages dropped ** ",
                                  (unsigned)(log_first_seq - console_seq));
            console_seq = log_first_seq;
            console_idx = log_first_idx;
        } else {
            len = 0;
        }

        struct log_record *msg;
        for (;;) {
            if (console_seq == log_next_seq)
                goto done;
            msg = log_from_idx(console_idx);
            if (!suppress_message_printing((int)log_level(msg)))
                break;
            console_idx = log_next(console_idx);
            console_seq++;
        }

        len += msg_print_text(msg, false, console_text + len, sizeof(console_text) - len);
        if (nr_ext_console_drivers) {
            ext_len = msg_print_ext_header(console_ext_text, sizeof(console_ext_text), msg, console_seq);
            ext_len += msg_print_ext_body(console_ext_text + ext_len, sizeof(console_ext_text) - ext_len,
                                          log_dict(msg), msg->dict_size, log_text(msg), msg->text_size);
        }
        console_idx = log_next(console_idx);
        console_seq++;
        _raw_spin_unlock(&logbuf_lock);

        call_console_drivers(console_ext_text, ext_len, console_text, len);
        arch_local_irq_restore(flags);

        if (do_cond_resched)
            cond_resched();
    }

done:
    console_locked = 0;
    exclusive_console = nullptr;
    _raw_spin_unlock(&logbuf_lock);
    up(&console_sem);

    // A record stored between the last look and the release: someone's
    // trylock failed on us, so print it ourselves.
    _raw_spin_lock(&logbuf_lock);
    bool retry = console_seq != log_next_seq;
    _raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    if (retry && console_trylock())
        goto again;

    if (wake_klogd)
        wake_up_klogd();
}

void console_conditional_schedule(void)
{
    if (console_may_schedule)
        cond_resched();
}

void console_unblank(void) __no_thread_safety_analysis
{
    struct console *c;
    if (oops_in_progress) {
        if (down_trylock(&console_sem) != 0)
            return;
    } else {
        down(&console_sem);
    }
    console_locked = 1;
    console_may_schedule = 0;
    for_each_console(c)
        if ((c->flags & CONSOLE_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

void console_flush_on_panic(void) __no_thread_safety_analysis
{
    // The holder may be a CPU that was stopped: print regardless.
    (void)console_trylock();
    console_may_schedule = 0;
    console_unlock();
}

struct tty_driver *console_device(int *index)
{
    struct console *c;
    struct tty_driver *driver = nullptr;
    console_lock();
    for_each_console(c) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

void console_stop(struct console *con)
{
    console_lock();
    con->flags &= ~CONSOLE_ENABLED;
    console_unlock();
}

void console_start(struct console *con)
{
    console_lock();
    con->flags |= CONSOLE_ENABLED;
    console_unlock();
}

void suspend_console(void) __no_thread_safety_analysis
{
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = 1;
    up(&console_sem);
}

void resume_console(void) __no_thread_safety_analysis
{
    if (!console_suspend_enabled)
        return;
    down(&console_sem);
    console_suspended = 0;
    console_unlock();
}

// Whether the running CPU hot-plug operation is part of a system suspend.
extern "C" bool cpuhp_tasks_frozen __weak;

int console_cpu_notify(unsigned int cpu)
{
    if (!&cpuhp_tasks_frozen || !cpuhp_tasks_frozen) {
        console_lock();
        console_unlock();
    }
    return 0;
}

// ---- preferred consoles ---------------------------------------------------------

// Only one preferred console exists: each request replaces the last.
static int __add_preferred_console(const char *name, int idx, char *options)
{
    struct console_cmdline *c = &console_cmdline[0];
    strlcpy(c->name, name, sizeof(c->name));
    c->index = idx;
    c->options = options;
    selected_console = 0;
    return 0;
}

int add_preferred_console(char *name, int idx, char *options)
{
    return __add_preferred_console(name, idx, options);
}

// console=ttyS0,115200 or console=0,115200: name, index, options.
int __init console_setup(char *str)
{
    char buf[20];
    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strncpy(buf + 4, str, sizeof(buf) - 5);
    } else {
        strncpy(buf, str, sizeof(buf) - 1);
    }
    buf[sizeof(buf) - 1] = '\0';

    char *options = strchr(str, ',');
    if (options)
        *(options++) = '\0';

    char *s;
    for (s = buf; *s; s++)
        if (isdigit(*s) || *s == ',')
            break;
    int idx = (int)simple_strtoul(s, nullptr, 10);
    *s = '\0';

    __add_preferred_console(buf, idx, options);
    console_set_on_cmdline = 1;
    return 1;
}
__setup("console=", console_setup);

static int __init console_suspend_disable(char *str)
{
    console_suspend_enabled = 0;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

static int __init keep_bootcon_setup(char *str)
{
    keep_bootcon = 1;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init ignore_loglevel_setup(char *str)
{
    ignore_loglevel = 1;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

// ---- registration -------------------------------------------------------------

static bool console_registered(struct console *newcon)
{
    struct console *c;
    for_each_console(c)
        if (c == newcon)
            return true;
    return false;
}

// Decides whether the new console is wanted: by the console= entries, by
// being the first console when none was asked for, or, for a boot console,
// by its own boot option.  Returns with CONSOLE_ENABLED set when it is.
static void console_select(struct console *newcon)
{
    if (preferred_console < 0) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CONSOLE_ENABLED;
            if (newcon->device) {
                newcon->flags |= CONSOLE_PREFERRED;
                preferred_console = 0;
            }
        }
    }

    struct console_cmdline *c = console_cmdline;
    for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = (short)c->index;
            if (newcon->setup && newcon->setup(newcon, c->options) != 0)
                return;
        }
        newcon->flags |= CONSOLE_ENABLED;
        if (i == selected_console) {
            newcon->flags |= CONSOLE_PREFERRED;
            preferred_console = selected_console;
        }
        return;
    }

    // An early console was asked for by its own option; the preferred
    // console (the board names one before the command line is read) is the
    // real one that will replace it, so it must not keep it silent.
    if (newcon->flags & CONSOLE_BOOT)
        newcon->flags |= CONSOLE_ENABLED;
}

void register_console(struct console *newcon) __no_thread_safety_analysis
{
    struct console *bcon = nullptr;

    if (console_registered(newcon)) {
        WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
        return;
    }

    if (newcon->flags & CONSOLE_BOOT) {
        struct console *c;
        for_each_console(c) {
            if (!(c->flags & CONSOLE_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }

    if (console_drivers && (console_drivers->flags & CONSOLE_BOOT))
        bcon = console_drivers;

    if (preferred_console < 0 || bcon || !console_drivers)
        preferred_console = selected_console;

    console_select(newcon);
    if (!(newcon->flags & CONSOLE_ENABLED))
        return;

    // The boot console already showed the log to the preferred console's user.
    if (bcon && (newcon->flags & (CONSOLE_PREFERRED | CONSOLE_BOOT)) == CONSOLE_PREFERRED)
        newcon->flags &= ~CONSOLE_REPLAY;

    console_lock();
    if ((newcon->flags & CONSOLE_PREFERRED) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CONSOLE_PREFERRED;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }

    if (newcon->flags & CONSOLE_EXTENDED)
        if (!nr_ext_console_drivers++)
            pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");

    if (newcon->flags & CONSOLE_REPLAY) {
        raw_spin_lock_irqsave_guard g(&logbuf_lock);
        console_seq = syslog_seq;
        console_idx = syslog_idx;
        exclusive_console = newcon;
    }
    console_unlock();
    if (console_sysfs_notify)
        console_sysfs_notify();

    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_BOOT) ? "boot" : "", newcon->name,
            newcon->index);

    if (bcon && (newcon->flags & (CONSOLE_PREFERRED | CONSOLE_BOOT)) == CONSOLE_PREFERRED && !keep_bootcon) {
        for (struct console *c = console_drivers; c;) {
            struct console *next = c->next;
            if (c->flags & CONSOLE_BOOT)
                unregister_console(c);
            c = next;
        }
    }
}

int unregister_console(struct console *console) __no_thread_safety_analysis
{
    pr_info("%sconsole [%s%d] disabled\n", (console->flags & CONSOLE_BOOT) ? "boot" : "", console->name,
            console->index);

    int res = -ENODEV;
    console_lock();
    if (console_drivers == console) {
        console_drivers = console->next;
        res = 0;
    } else if (console_drivers) {
        for (struct console *a = console_drivers->next, *b = console_drivers; a; b = a, a = b->next) {
            if (a == console) {
                b->next = a->next;
                res = 0;
                break;
            }
        }
    }
    if (!res && (console->flags & CONSOLE_EXTENDED))
        nr_ext_console_drivers--;

    // The new head takes over as the console /dev/console opens.
    if (console_drivers != nullptr && (console->flags & CONSOLE_PREFERRED))
        console_drivers->flags |= CONSOLE_PREFERRED;

    console->flags &= ~CONSOLE_ENABLED;
    console_unlock();
    if (console_sysfs_notify)
        console_sysfs_notify();
    return res;
}

// Boot consoles in init memory cannot outlive it.
static int __init printk_late_init(void)
{
    extern char __init_begin[], __init_end[];
    if (!keep_bootcon) {
        for (struct console *con = console_drivers; con;) {
            struct console *next = con->next;
            if ((con->flags & CONSOLE_BOOT) && (char *)con >= __init_begin && (char *)con < __init_end)
                unregister_console(con);
            con = next;
        }
    }
    // Output held back while a CPU came up or went down is printed then.
    if (__cpuhp_setup_state) {
        int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
        WARN_ON(ret < 0);
        ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
        WARN_ON(ret < 0);
    }
    return 0;
}
late_initcall(printk_late_init);

// ---- rate limits and stack-dump headers -------------------------------------

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int __printk_ratelimit(const char *func)
{
    return ___ratelimit(&printk_ratelimit_state, func);
}

// The tick runs at 1000 Hz: milliseconds are ticks.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;
    if (*caller_jiffies && elapsed <= interval_msecs)
        return false;
    *caller_jiffies = jiffies;
    return true;
}

static char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

// Until the process code provides task records, the boot thread is the only
// thread: PID 0, and no command name to show.
int printk_current_pid(void)
{
    return task_pid_nr ? task_pid_nr(current) : 0;
}

static const char *current_comm(char *buf)
{
    buf[0] = '\0';
    if (get_task_comm)
        get_task_comm(buf, current);
    return buf;
}

void dump_stack_print_info(const char *log_lvl)
{
    char comm[TASK_COMM_LEN];
    const char *version = init_utsname()->version;
    printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, raw_smp_processor_id(),
           printk_current_pid(), current_comm(comm), print_tainted(), init_utsname()->release,
           (int)strcspn(version, " "), version);
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    if (print_worker_info)
        print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    // The stack's lowest address is where the thread's thread_info lies.
    printk("%stask: %p task.stack: %p\n", log_lvl, current, current_thread_info());
}
