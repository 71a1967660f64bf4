#pragma once
// The kernel's last line: panic, the oops bracket around a fatal exception's
// report, the taint mask and the warning slow paths.
#include <karvo/compiler.h>
#include <karvo/stdarg.h>
#include <karvo/types.h>

// Taint bits; the mask only ever gains bits.
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_FLAGS_COUNT 16

// Whether lock debugging stays trustworthy after the taint.
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

struct taint_flag {
    char c_true;   // shown when the bit is set
    char c_false;  // shown when it is clear
    bool module;   // also shown for modules
};

struct pt_regs;
struct notifier_block;
struct atomic_notifier_head;

__BEGIN_DECLS

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern unsigned long tainted_mask;
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];
extern atomic_t panic_cpu;
extern struct atomic_notifier_head panic_notifier_list;
extern long (*panic_blink)(int state);

#define PANIC_CPU_INVALID -1

__noreturn __cold void panic(const char *fmt, ...) __printf(1, 2);
void nmi_panic(struct pt_regs *regs, const char *msg);
void nmi_panic_self_stop(struct pt_regs *regs);
void panic_smp_self_stop(void);
void crash_smp_send_stop(void);

// oops_in_progress up (yes) or down, with the console unblanked (library).
void bust_spinlocks(int yes) __weak;
// The loaded modules and the register report, from their owners.
void print_modules(void) __weak;
void show_regs(struct pt_regs *regs) __weak;

void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);

void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);

struct warn_args {
    const char *fmt;
    va_list args;
};
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
            struct warn_args *args);
__cold void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4);
__cold void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
    __printf(4, 5);
__cold void warn_slowpath_null(const char *file, int line);

__END_DECLS
