// Panic, the oops bracket, the taint mask and the warning slow paths.
//
// panic() is the last thing the kernel does, so it does not rely on what may
// be missing: every service of a later subsystem that it uses is called only
// when that subsystem is linked in.
#include <karvo/atomic.h>
#include <karvo/bitops.h>
#include <asm/bitops.h>
#include <karvo/console.h>
#include <karvo/debug_locks.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kmsg_dump.h>
#include <karvo/moduleparam.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/random.h>
#include <karvo/reboot.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Each pass of the wait loops in panic delays this long and adds it to the elapsed count, so a
// panic_timeout of 5 seconds takes 50 steps before the restart.
#define PANIC_TIMER_STEP 100 // ms
// With this speed blink_step sets the next toggle 3600 / 18 = 200 ms after the last one, which is
// every second 100 ms step.
#define PANIC_BLINK_SPD 18   // toggles per 3.6 s: every 200 ms

// Seconds panic waits before emergency_restart: zero never restarts, and a negative value restarts
// at once without the wait loop.
int panic_timeout;
int panic_on_oops;
// __warn clears this before it panics, so any warning raised during that panic does not start
// another one.
int panic_on_warn;
// Seconds do_oops_enter_exit holds the other CPUs; zero skips the pause entirely.
int pause_on_oops;
// When set, panic stops the other CPUs through crash_smp_send_stop and skips the NMI flush before
// the notifiers.
bool crash_kexec_post_notifiers;
// One bit per index of taint_flags; bit 0 is never printed because print_tainted starts at 1.
unsigned long tainted_mask;
// Holds the CPU that owns the panic, claimed by compare-and-exchange in panic and nmi_panic; a CPU
// that loses the race stops itself.
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);

// Run by panic after the other CPUs are stopped, with the formatted message as the data argument.
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

// The boot word "panic=N" sets panic_timeout.
core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// Default blink hook: it reports no time of its own, so only the step delay advances the elapsed
// count.
static long no_blink(int state)
{
    return 0;
}

// Null until a driver sets it; panic installs no_blink first, so blink_step can call it without a
// check.
long (*panic_blink)(int state);

// Indexed by taint bit: print_tainted prints c_true when the bit is set and c_false otherwise.
const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {' ', ' ', false}, // bit 0 is not used
    {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false}, {'B', ' ', false},
    {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},
    {'I', ' ', false}, {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
};

// Without udelay linked in this returns at once, yet blink_step still counts 100 ms per step, so
// the timeout wait passes without a real delay.
static void delay_ms(unsigned long ms)
{
    if (__udelay)
        mdelay(ms);
}

void panic_smp_self_stop(void)
{
    // The barrier keeps the compiler from dropping the empty loop; this never returns.
    for (;;)
        barrier();
}

void nmi_panic_self_stop(struct pt_regs *regs)
{
    panic_smp_self_stop();
}

static void stop_other_cpus(void)
{
    if (smp_send_stop)
        smp_send_stop();
}

// Stops the other CPUs once, however often it is called.
void crash_smp_send_stop(void)
{
    // Static so the stop is remembered across calls from the panic path and crash code.
    static int cpus_stopped;
    if (cpus_stopped)
        return;
    stop_other_cpus();
    cpus_stopped = 1;
}

static void busting_spinlocks(int yes)
{
    if (bust_spinlocks)
        bust_spinlocks(yes);
}

static void nmi_flush(void)
{
    if (printk_nmi_flush_on_panic)
        printk_nmi_flush_on_panic();
}

static void dump_log(enum kmsg_dump_reason reason)
{
    if (kmsg_dump)
        kmsg_dump(reason);
}

// One step of the 100 ms rhythm; the hook toggles its indicator every 200 ms
// and its own time counts against the elapsed time.
static long blink_step(long elapsed, long *next_toggle, int *state)
{
    // Example: from elapsed 0 and next_toggle 0 the first call sets state 1 and next_toggle 200
    // and returns 100; the call at 100 does not toggle; the call at 200 toggles back. A hook
    // returning 30 pushes elapsed to 30 and the next toggle to 230.
    if (elapsed >= *next_toggle) {
        *state ^= 1;
        elapsed += panic_blink(*state);
        *next_toggle = elapsed + 3600 / PANIC_BLINK_SPD;
    }
    delay_ms(PANIC_TIMER_STEP);
    return elapsed + PANIC_TIMER_STEP;
}

void panic(const char *fmt, ...)
{
    // One static buffer for every call; vsnprintf cuts a longer message at 1023 characters plus
    // the terminator.
    static char buf[1024];
    long i = 0, i_next = 0;
    int state = 0;

    // Interrupts stay off from here until the final message and are enabled only for the endless
    // blink loop.
    arch_local_irq_disable();

    // One CPU owns the panic; a nested panic on it runs the sequence again.
    int this_cpu = raw_smp_processor_id();
    // Example: CPU 2 panics first and panic_cpu becomes 2; a later panic on CPU 5 sees 2 and stops
    // itself, while a nested panic on CPU 2 sees its own number and goes on.
    int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
    if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu)
        panic_smp_self_stop();

    console_verbose();
    busting_spinlocks(1);
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", buf);

    // Both branches stop the other CPUs before the notifiers run; only the default branch flushes
    // NMI messages first.
    if (!crash_kexec_post_notifiers) {
        nmi_flush();
        stop_other_cpus();
    } else {
        crash_smp_send_stop();
    }

    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

    // A second flush, so the post-notifier branch also flushes before the log is dumped.
    nmi_flush();
    dump_log(KMSG_DUMP_PANIC);

    busting_spinlocks(0);
    debug_locks_off();
    console_flush_on_panic();

    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        // Example: panic_timeout 3 loops while i < 3000, thirty steps of 100 ms plus whatever the
        // blink hook reports.
        while (i < (long)panic_timeout * 1000)
            i = blink_step(i, &i_next, &state);
    }
    // Skipped for a zero timeout, and when no restart code is linked in, in which case the endless
    // loop below follows.
    if (panic_timeout != 0 && emergency_restart)
        emergency_restart();

    pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
    arch_local_irq_enable();
    for (;;)
        i = blink_step(i, &i_next, &state);
}

// Claims panic_cpu before calling panic, whose own exchange then finds this CPU and goes on; if
// this CPU already owns the panic the call does nothing.
void nmi_panic(struct pt_regs *regs, const char *msg)
{
    int this_cpu = raw_smp_processor_id();
    int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
    if (old_cpu == PANIC_CPU_INVALID)
        panic("%s", msg);
    else if (old_cpu != this_cpu)
        nmi_panic_self_stop(regs);
}

// ---- taint ------------------------------------------------------------------

const char *print_tainted(void)
{
    // Room for "Tainted: " with its terminator plus one character per flag; bit 0 takes no
    // character, so one byte is spare.
    static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];
    if (!tainted_mask)
        return "Not tainted";
    // sprintf returns the characters written, so s starts right after the prefix.
    char *s = buf + sprintf(buf, "Tainted: ");
    for (int i = 1; i < TAINT_FLAGS_COUNT; i++) {
        const struct taint_flag *t = &taint_flags[i];
        *s++ = test_bit(i, &tainted_mask) ? t->c_true : t->c_false;
    }
    *s = '\0';
    return buf;
}

int test_taint(unsigned flag)
{
    return test_bit(flag, &tainted_mask);
}

unsigned long get_taint(void)
{
    return tainted_mask;
}

void add_taint(unsigned flag, int lockdep_ok)
{
    // The message prints only for a taint that makes lock debugging unreliable and only when
    // debug_locks_off returns nonzero.
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    set_bit(flag, &tainted_mask);
}

// ---- the oops bracket ---------------------------------------------------------

static DEFINE_SPINLOCK(pause_on_oops_lock);
static int pause_on_oops_flag;
static int spin_counter;

// Holds the other CPUs for pause_on_oops seconds while one prints its oops.
static void do_oops_enter_exit(void)
{
    static int spin_msec;
    unsigned long flags;

    if (!pause_on_oops)
        return;

    spin_lock_irqsave(&pause_on_oops_lock, flags);
    // The first CPU in sets the flag and prints; a CPU entering while the flag is set and no count
    // runs counts the pause down; any other waits until the count reaches zero. Example:
    // pause_on_oops 2 runs two rounds of 1000 one-millisecond delays, then clears the flag.
    if (pause_on_oops_flag == 0) {
        // This CPU may print.
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        // This CPU counts the pause down for the others.
        spin_counter = pause_on_oops;
        do {
            // The lock is dropped during each second so waiting CPUs can read spin_counter.
            spin_unlock(&pause_on_oops_lock);
            spin_msec = 1000;
            while (spin_msec-- > 0)
                delay_ms(1);
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            delay_ms(1);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int oops_may_print(void)
{
    // Zero while a pause is set up or running, so other CPUs should hold back their output.
    return pause_on_oops_flag == 0;
}

void oops_enter(void)
{
    debug_locks_off();
    do_oops_enter_exit();
}

static u64 oops_id;

static void init_oops_id_once(void)
{
    // The first call with the random source linked in picks a random id; every later call, and any
    // call without it, adds one, so successive end markers differ.
    if (!oops_id && get_random_bytes)
        get_random_bytes(&oops_id, sizeof(oops_id));
    else
        oops_id++;
}

static int __init init_oops_id(void)
{
    init_oops_id_once();
    return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker(void)
{
    init_oops_id_once();
    pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_exit(void)
{
    // The exit goes through the pause logic again before the end marker and the log dump.
    do_oops_enter_exit();
    print_oops_end_marker();
    dump_log(KMSG_DUMP_OOPS);
}

// ---- warnings -----------------------------------------------------------------

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
            struct warn_args *args)
{
    pr_warn("------------[ cut here ]------------\n");
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), printk_current_pid(),
                file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), printk_current_pid(), caller);

    // Prints the caller's message from its saved format and argument list.
    if (args)
        vprintk(args->fmt, args->args);

    if (panic_on_warn) {
        // The panic's own warnings must not recurse into it.
        panic_on_warn = 0;
        panic("panic_on_warn set ...\n");
    }

    if (print_modules)
        print_modules();
    // A saved register set is shown in place of a stack dump; each is used only if linked in.
    if (regs && show_regs)
        show_regs(regs);
    else if (!regs && dump_stack)
        dump_stack();

    print_oops_end_marker();
    // The taint is added after the end marker, so the marker's report does not yet show this
    // warning's flag.
    add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    struct warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    // The return address is the code that called this function, printed by %pS in __warn.
    __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, &args);
    // va_end comes after __warn because vprintk reads the list there.
    va_end(args.args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    struct warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    __warn(file, line, __builtin_return_address(0), taint, nullptr, &args);
    va_end(args.args);
}

void warn_slowpath_null(const char *file, int line)
{
    __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

// oops=panic: a fatal exception panics instead of killing the task.
extern "C" int __init oops_setup(char *s)
{
    // "oops" with no value is refused; any value other than "panic" is accepted and changes
    // nothing.
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);
