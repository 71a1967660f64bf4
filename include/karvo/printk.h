#pragma once
// Kernel messages.  A message may start with a level prefix: the byte 0x01
// and a level character, "0" (emergency) to "7" (debug), "d" for the default
// level or "c" to continue the previous line.
//
// printk stores the message as a record of the log buffer and, when it can
// take the console lock without waiting, prints every pending record on the
// consoles whose turn it is.  One message is at most 992 bytes.
#include <karvo/compiler.h>
#include <karvo/stdarg.h>
#include <karvo/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_SCHED -2 // from scheduler context: store only, consoles driven later
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// Console log levels: a record reaches the consoles when its level is below
// the console log level.
#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define MESSAGE_LOGLEVEL_DEFAULT 4

// The formatting limit of one message.
#define LOG_LINE_MAX 992

__BEGIN_DECLS

// console log level, default message level, minimum and default console log level
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

extern int oops_in_progress;
extern int printk_delay_msec;
extern u8 ignore_loglevel;
extern u8 printk_time;

int printk(const char *fmt, ...) __printf(1, 2) __cold;
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
typedef int (*printk_func_t)(const char *fmt, va_list args);
extern printk_func_t printk_func[];
// printk from NMI context: a per-CPU buffer, moved into the log later.
int vprintk_nmi(const char *fmt, va_list args) __printf(1, 0);
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_init(void);
void printk_nmi_flush(void);
void printk_nmi_flush_on_panic(void);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
    __printf(5, 6);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) __printf(5, 0);
int printk_deferred(const char *fmt, ...) __printf(1, 2);

void wake_up_klogd(void);
int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

void dump_stack_print_info(const char *log_lvl);
// The running task's PID as the reports print it.
int printk_current_pid(void);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
// The current stack as a trace (the architecture's unwinder).
void dump_stack(void) __weak __cold;

// The stack trace of the caller (library) and the flush of messages held
// back in NMI context (the NMI printk code); weak until they land.
void dump_stack(void) __weak __cold;
void printk_nmi_flush_on_panic(void) __weak;

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);

__END_DECLS

#define printk_ratelimit() __printk_ratelimit(__func__)

static inline void console_silent(void)
{
    console_loglevel = CONSOLE_LOGLEVEL_SILENT;
}

// Everything from here on reaches the consoles, unless they were silenced.
static inline void console_verbose(void)
{
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// The level character after a leading 0x01, or 0.
static inline int printk_get_level(const char *buffer)
{
    if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
        switch (buffer[1]) {
        case '0' ... '7':
        case 'd':
        case 'c':
            return buffer[1];
        }
    }
    return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
    return printk_get_level(buffer) ? buffer + 2 : buffer;
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_devel(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

#define printk_once(fmt, ...)                     \
    ({                                            \
        static bool __print_once;                 \
        bool __ret_print_once = !__print_once;    \
        if (!__print_once) {                      \
            __print_once = true;                  \
            printk(fmt, ##__VA_ARGS__);           \
        }                                         \
        __ret_print_once;                         \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
