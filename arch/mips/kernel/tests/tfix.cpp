// The exception fixture of the bare test images: the board's part of the
// set-up, a hand-made address space, user runs, and recording stand-ins for
// the subsystems this image does not carry.  The stand-ins are weak, so the
// real code wins wherever it is linked in.
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/extable.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/fpu_emulator.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include "tfix.h"

extern "C" {
// Entry 0 is pointed at the user thread's block for a run, so exceptions taken in user mode save
// their frame where user_frame finds it.
extern unsigned long kernelsp[2];
// Returns 0 on the first call and the value given to tfix_longjmp when control comes back through
// it; each buffer below holds 12 words.
int tfix_setjmp(unsigned long *buf);
// Slot 1 is swapped for tfix_sys_exit for the length of a user run and restored after it.
extern unsigned long sys_call_table[];
static long tfix_sys_exit(long code);
__noreturn void tfix_longjmp(unsigned long *buf, int value);
__noreturn void tfix_enter_user(struct pt_regs *frame);
}

namespace {

// Two threads: the kernel thread the cases run on, and the user thread
// whose kernel stack takes the exceptions of a user run.
union tfix_stack {
    struct thread_info ti;
    unsigned long words[THREAD_SIZE / sizeof(unsigned long)];
};
union tfix_stack kstack __aligned(THREAD_SIZE);
union tfix_stack ustack __aligned(THREAD_SIZE);
struct task_struct ktask, utask;

// Physical pages for the user address space and its page tables.
constexpr int NPAGES = 16;
// A bump allocator's pool: pages go out in order, are never given back singly, and are all reused
// once tfix_run sets pages_used to 0.
unsigned char pages[NPAGES][PAGE_SIZE] __aligned(PAGE_SIZE);
int pages_used;

// user_jb ends a user run, die_jb an expected oops or panic, case_jb the whole case when something
// unexpected happens.
unsigned long user_jb[12];
unsigned long die_jb[12];
unsigned long case_jb[12];
bool in_user_run, expect_die;
struct tfix_exit *exit_out;
char *die_msg;
unsigned int die_len;

// Holds everything logged since the last clear; text past the last byte is dropped and the buffer
// stays NUL-terminated.
char log_buf[16384];
unsigned int log_len;
unsigned int warn_count;
// Values for the user thread, applied at the start of the next tfix_user_run.
unsigned long next_tp, next_uflags;

// Hands out the next zeroed page of the pool, or null once all 16 are used.
void *alloc_page(void)
{
    if (pages_used >= NPAGES)
        return nullptr;
    void *p = pages[pages_used++];
    memset(p, 0, PAGE_SIZE);
    return p;
}

// Formats into a 512-byte line, so longer messages are cut, then drops any printk level prefix
// before appending.
void log_vadd(const char *fmt, va_list ap)
{
    char line[512];
    vsnprintf(line, sizeof(line), fmt, ap);
    const char *s = printk_skip_level(line);
    // The + 1 keeps one byte for the terminator written after the loop.
    while (*s && log_len + 1 < sizeof(log_buf))
        log_buf[log_len++] = *s++;
    log_buf[log_len] = '\0';
}

void log_add(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vadd(fmt, ap);
    va_end(ap);
}

// The pt_regs just below the top 32 bytes of the user block, the same spot kernelsp[0] marks
// during a run.
struct pt_regs *user_frame(void)
{
    return (struct pt_regs *)((unsigned long)&ustack + THREAD_SIZE - 32) - 1;
}

struct ktest *cur_test;
void (*cur_body)(struct ktest *t);

// Ends a user run (or an expected oops) from wherever the kernel got to;
// anything else ends the case as a failure.
[[noreturn]] void finish(int kind, int sig, int si_code, unsigned long addr, bool had_info, const char *msg,
                         long code)
{
    // An expected oops or panic: the message goes, cut to die_len, into the caller's buffer, and
    // tfix_expect_die's setjmp returns 1.
    if (kind == TFIX_EXIT_DIE && expect_die) {
        if (die_msg) {
            strncpy(die_msg, msg ? msg : "", die_len);
            die_msg[die_len - 1] = '\0';
        }
        expect_die = false;
        tfix_longjmp(die_jb, 1);
    }
    // During a user run the exit record gets the cause, the message cut to fit, and a copy of the
    // user frame as it stands now; control returns into tfix_user_run.
    if (in_user_run && exit_out) {
        exit_out->kind = kind;
        exit_out->sig = sig;
        exit_out->si_code = si_code;
        exit_out->fault_addr = addr;
        exit_out->had_info = had_info;
        exit_out->code = code;
        if (msg) {
            strncpy(exit_out->msg, msg, sizeof(exit_out->msg));
            exit_out->msg[sizeof(exit_out->msg) - 1] = '\0';
        }
        exit_out->regs = *user_frame();
        in_user_run = false;
        tfix_longjmp(user_jb, 1);
    }
    // Anywhere else the case fails and jumps back to tfix_run, abandoning the body.
    KTEST_FAIL(cur_test, kind == TFIX_EXIT_DIE ? "unexpected oops or panic:" : "unexpected exit");
    if (msg)
        ktest_log_str(cur_test, msg);
    tfix_longjmp(case_jb, 1);
}

// The probe's view of this board's core.
void fill_cpu_data(void)
{
    // Only CPU 0's record is filled, zeroed first so no field from an earlier run survives.
    struct cpuinfo_mips *c = &cpu_data[0];
    memset(c, 0, sizeof(*c));
    c->processor_id = read_c0_prid();
    c->options = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_WATCH |
                 MIPS_CPU_DIVEC | MIPS_CPU_LLSC | MIPS_CPU_MCHECK | MIPS_CPU_RIXI;
    c->isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
    c->tlbsize = 32;
    c->kscratch_mask = (read_c0_config4() >> 16) & 0xff;
}

// The board puts the vectors below the image, at 0x80000400.
void tfix_ebase_setup(void)
{
    // The CBR value is cut to the bits of the mask and moved into the 0x80000000 segment before
    // the word at offset 0x30000 is written.
    unsigned long cbr = (read_c0_qmips_cbr() & 0x7ffc0000u) | 0x80000000u;
    *(volatile u32 *)(cbr + 0x30000) = 0x80080800u;
    ebase = 0x80000400ul;
}

// Zeroes the thread_info and the task, links each to the other, sets the address limit and gives
// dsemul_frame the same starting value for every thread.
void init_thread(union tfix_stack *s, struct task_struct *task, unsigned long limit)
{
    memset(&s->ti, 0, sizeof(s->ti));
    memset(task, 0, sizeof(*task));
    s->ti.task = task;
    s->ti.address_limit = limit;
    task->stack = &s->ti;
    atomic_set(&task->thread.dsemul_frame, (int)0x80000000);
}

// Where the real oops and panic code is in the image, its notifier chains
// are the way back to the case: they run before anything halts the board.
int oops_event(struct notifier_block *nb, unsigned long val, void *data)
{
    // Only DIE_OOPS ends the case; other die events pass on down the chain.
    if (val != DIE_OOPS)
        return NOTIFY_DONE;
    const struct die_args *args = (const struct die_args *)data;
    char msg[96];
    // An expected oops reports the bare message so the caller can compare it; an unexpected one
    // adds epc, ra and badvaddr for the failure log, all within 96 bytes.
    if (expect_die)
        snprintf(msg, sizeof(msg), "%s", args->str);
    else
        snprintf(msg, sizeof(msg), "%s (epc %08lx, ra %08lx, badvaddr %08lx)", args->str, args->regs->cp0_epc,
                 args->regs->regs[31], args->regs->cp0_badvaddr);
    finish(TFIX_EXIT_DIE, 0, 0, 0, false, msg, 0);
}

int panic_event(struct notifier_block *nb, unsigned long val, void *data)
{
    finish(TFIX_EXIT_DIE, 0, 0, 0, false, (const char *)data, 0);
}

// The log the cases read is what reaches a console; a warning is counted by
// the marker the warning code opens it with.
void capture_write(struct console *con, const char *text, unsigned len)
{
    // A write that opens with the 36-character marker counts as one warning, whatever else it
    // carries.
    if (len >= 36 && !strncmp(text, "------------[ cut here ]------------", 36))
        warn_count++;
    while (len-- && log_len + 1 < sizeof(log_buf))
        log_buf[log_len++] = *text++;
    log_buf[log_len] = '\0';
}

struct console capture_con = {.name = "tfix", .write = capture_write, .flags = CONSOLE_ANYTIME, .index = -1};

struct notifier_block oops_nb = {.notifier_call = oops_event};
struct notifier_block panic_nb = {.notifier_call = panic_event};
// The console and both notifiers are registered on the first run only and stay in place for every
// later run.
bool notifiers_registered;

void boot_and_run(void *arg)
{
    if (!notifiers_registered) {
        // The cases compare whole lines: no time stamps.
        printk_time = 0;
        register_console(&capture_con);
        register_die_notifier(&oops_nb);
        atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
        notifiers_registered = true;
    }
    // The probe data is in place before the cache and trap set-up, and board_ebase_setup is set
    // before trap_init is called.
    fill_cpu_data();
    cpu_cache_init();
    board_ebase_setup = tfix_ebase_setup;
    trap_init();

    // Every pgd entry starts at invalid_pte_table, the value tfix_pte reads as no table yet.
    for (int i = 0; i < 1024; i++)
        tfix_pgd[i] = (pgd_t)invalid_pte_table;
    tlbmiss_handler_setup_pgd((unsigned long)tfix_pgd);
    write_c0_entryhi(0);

    // Cleared after the set-up, so the body sees only its own output.
    log_len = 0;
    log_buf[0] = '\0';
    cur_body(cur_test);
}

} // namespace

extern "C" {

unsigned long tfix_pgd[1024] __aligned(PAGE_SIZE);

struct tfix_call tfix_rec;
struct pt_regs tfix_notify_regs;
int tfix_notify_calls;
bool tfix_rec_notify;
int tfix_trace_enter_calls, tfix_trace_leave_calls;
long tfix_trace_nr_seen, tfix_trace_nr_override;
bool tfix_trace_skip;

int tfix_fpemu_calls;
int tfix_fpemu_sig;
unsigned int tfix_fpemu_fcr31;

// A normal option of the __setup table, as the parser would hand it over.
static bool apply_option(const char *opt)
{
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!strncmp(opt, p->str, n) && !p->early) {
            p->setup_func((char *)opt + n);
            return true;
        }
    }
    return false;
}

// Stops at the first unknown option and fails without running the body; options already applied
// stay applied.
void tfix_run_opts(struct ktest *t, void (*body)(struct ktest *t), const char *const *opts)
{
    for (; opts && *opts; opts++) {
        if (!apply_option(*opts)) {
            KTEST_FAIL(t, "no such boot option in the image");
            return;
        }
    }
    tfix_run(t, body);
}

// Resets every piece of fixture state, then runs the body on the kernel thread's stack; both a
// normal return and a jump back from finish arrive after the setjmp.
void tfix_run(struct ktest *t, void (*body)(struct ktest *t))
{
    tfix_fpemu_calls = 0;
    tfix_fpemu_sig = 0;
    tfix_fpemu_fcr31 = 0;
    init_thread(&kstack, &ktask, KERNEL_DS);
    init_thread(&ustack, &utask, USER_DS);
    strcpy(ktask.comm, "ktest");
    strcpy(utask.comm, "utest");
    pages_used = 0;
    memset(&tfix_rec, 0, sizeof(tfix_rec));
    tfix_notify_calls = 0;
    tfix_rec_notify = false;
    tfix_trace_enter_calls = tfix_trace_leave_calls = 0;
    tfix_trace_nr_seen = tfix_trace_nr_override = 0;
    tfix_trace_skip = false;
    next_tp = 0;
    next_uflags = 0;
    warn_count = 0;
    cur_test = t;
    cur_body = body;
    if (tfix_setjmp(case_jb) == 0)
        tfix_call_on(boot_and_run, nullptr, (unsigned long)&kstack + THREAD_SIZE - 32 - sizeof(struct pt_regs),
                     &kstack.ti);
    // A jump back can leave these set, so they are cleared on the way out.
    in_user_run = false;
    expect_die = false;
}

// Re-initialises the kernel thread, wiping its thread_info, sets its CPU number and calls fn on
// its stack.
void tfix_on_kernel_thread(void (*fn)(void *), void *arg, unsigned int cpu)
{
    init_thread(&kstack, &ktask, KERNEL_DS);
    kstack.ti.cpu = cpu;
    tfix_call_on(fn, arg, (unsigned long)&kstack + THREAD_SIZE - 32 - sizeof(struct pt_regs), &kstack.ti);
}

// Finds the PTE slot for uva, taking a pool page for its table on first use; null if the pool is
// empty.
unsigned long *tfix_pte(unsigned long uva)
{
    pgd_t *pgdp = &tfix_pgd[pgd_index(uva)];
    if (*pgdp == (pgd_t)invalid_pte_table) {
        void *table = alloc_page();
        if (!table)
            return nullptr;
        *pgdp = (pgd_t)table;
    }
    return pte_offset(pgdp, uva);
}

// Maps uva to a fresh page with every default bit except those in clear_bits. The PFN is the
// page's offset from 0x80000000: a page at 0x80123000 with 4 KiB pages gives 0x123. Nothing is
// mapped once the pool runs out.
void tfix_map(unsigned long uva, unsigned long clear_bits)
{
    unsigned long *pte = tfix_pte(uva);
    void *page = alloc_page();
    if (!pte || !page)
        return;
    unsigned long pfn = ((unsigned long)page - 0x80000000ul) >> PAGE_SHIFT;
    unsigned long bits = _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID |
                         _PAGE_DIRTY | _CACHE_CACHABLE_NONCOHERENT;
    *pte = (pfn << _PFN_SHIFT) | (bits & ~clear_bits);
}

// Only clears the entry; the whole TLB is flushed at the start of each user run.
void tfix_unmap(unsigned long uva)
{
    unsigned long *pte = tfix_pte(uva);
    if (pte)
        *pte = 0;
}

// A zero PFN counts as unmapped. Reverses tfix_map: PFN 0x123 and offset 0x45 give 0x80123045.
// Looking up an address in a new region still takes a table page.
void *tfix_kaddr(unsigned long uva)
{
    unsigned long *pte = tfix_pte(uva);
    if (!pte || !(*pte >> _PFN_SHIFT))
        return nullptr;
    return (void *)(0x80000000ul + ((*pte >> _PFN_SHIFT) << PAGE_SHIFT) + (uva & ~PAGE_MASK));
}

struct task_struct *tfix_utask(void)
{
    return &utask;
}

void tfix_set_tp(unsigned long tp)
{
    next_tp = tp;
}

void tfix_set_uflags(unsigned long flags)
{
    next_uflags = flags;
}

unsigned long tfix_uflags(void)
{
    return ustack.ti.flags;
}

void tfix_user_run(const void *begin, const void *end, const struct tfix_uregs *init, struct tfix_exit *out)
{
    memset(out, 0, sizeof(*out));

    // A fresh address space: code, data with a hole after it, stack.
    if (!tfix_kaddr(TFIX_UCODE)) {
        // Runs only while the code page is unmapped, so later runs reuse these pages and whatever
        // the case wrote into them.
        tfix_map(TFIX_UCODE, 0);
        tfix_map(TFIX_UDATA, 0);
        tfix_map(TFIX_UDATA + PAGE_SIZE, 0);
        tfix_map(TFIX_USTACK, 0);
    }
    unsigned long len = (const char *)end - (const char *)begin;
    void *code = tfix_kaddr(TFIX_UCODE);
    // Each run copies its program over the code page, then flushes the I-cache for it and the
    // whole TLB so no stale translation survives.
    memcpy(code, begin, len);
    local_flush_icache_range((unsigned long)code, (unsigned long)code + len);
    local_flush_tlb_all();

    ustack.ti.flags = next_uflags;
    ustack.ti.thread_pointer = next_tp;
    ustack.ti.address_limit = USER_DS;
    ustack.ti.regs = nullptr;

    // The frame starts zeroed; only registers marked in set take the given values, r0 never, and
    // sp defaults to TFIX_USP.
    struct pt_regs *frame = user_frame();
    memset(frame, 0, sizeof(*frame));
    for (int i = 1; i < 32; i++)
        if (init && init->set[i])
            frame->regs[i] = init->r[i];
    if (!init || !init->set[29])
        frame->regs[29] = TFIX_USP;
    // Status keeps the CPU's other bits but drops CU0, KSU and bits 4..0, then asks for user mode,
    // EXL and IE.
    frame->cp0_epc = TFIX_UCODE;
    // Restored at exception level; the ERET then enters user mode.
    frame->cp0_status = (read_c0_status() & ~(unsigned long)(ST0_CU0 | ST0_KSU | 0x1f)) | ST0_KSU_USER |
                        ST0_EXL | ST0_IE;
    kernelsp[0] = (unsigned long)&ustack + THREAD_SIZE - 32;

    unsigned long *exit_slot = &sys_call_table[1];
    unsigned long real_exit = *exit_slot;
    *exit_slot = (unsigned long)tfix_sys_exit;

    exit_out = out;
    in_user_run = true;
    // finish jumps back here when the run ends by exit, signal or oops.
    if (tfix_setjmp(user_jb) == 0)
        tfix_enter_user(frame);
    in_user_run = false;
    exit_out = nullptr;
    *exit_slot = real_exit;
}

// Returns false when fn returns, true when it ended in an oops or panic, with the message in msg.
bool tfix_expect_die(void (*fn)(void *), void *arg, char *msg, unsigned int len)
{
    die_msg = msg;
    die_len = len;
    expect_die = true;
    // A panic leaves interrupts off; the case goes on as it was.
    unsigned long flags = arch_local_save_flags();
    if (tfix_setjmp(die_jb) == 0) {
        fn(arg);
        expect_die = false;
        return false;
    }
    arch_local_irq_restore(flags);
    return true;
}

void tfix_log_clear(void)
{
    log_len = 0;
    log_buf[0] = '\0';
}

bool tfix_log_contains(const char *s)
{
    // Searches the whole log since the last clear.
    return strstr(log_buf, s) != nullptr;
}

const char *tfix_log(void)
{
    return log_buf;
}

unsigned int tfix_warnings(void)
{
    return warn_count;
}

// ---------------------------------------------------------------- stand-ins

// The board's per-CPU TLB set-up (without its upper-memory window).
__weak void orvn_tlb_init(void)
{
    tlb_init();
}

__weak struct cpumask cpu_foreign_map[NR_CPUS];
__weak struct mm_struct init_mm;
__weak pgd_t swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
__weak pte_t invalid_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);

// Counts the warning and logs its formatted text; file and line are not used.
__weak void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    warn_count++;
    va_list ap;
    va_start(ap, fmt);
    log_vadd(fmt, ap);
    va_end(ap);
}

__weak void warn_slowpath_null(const char *file, int line)
{
    warn_count++;
}

__weak void bust_spinlocks(int yes)
{
}

__weak void __show_regs(const struct pt_regs *regs)
{
    log_add("epc   : %08lx\n", regs->cp0_epc);
}

__weak void show_registers(struct pt_regs *regs)
{
    log_add("epc   : %08lx\n", regs->cp0_epc);
}

__weak void show_code(unsigned int __user *pc)
{
}

// An unexpected die reports epc and badvaddr with its message; an expected one gives the bare
// message.
__weak void die(const char *str, struct pt_regs *regs)
{
    if (!expect_die) {
        char msg[96];
        snprintf(msg, sizeof(msg), "%s (epc %08lx, badvaddr %08lx)", str, regs->cp0_epc, regs->cp0_badvaddr);
        finish(TFIX_EXIT_DIE, 0, 0, 0, false, msg, 0);
    }
    finish(TFIX_EXIT_DIE, 0, 0, 0, false, str, 0);
}

__weak __noreturn void panic(const char *fmt, ...)
{
    char msg[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    finish(TFIX_EXIT_DIE, 0, 0, 0, false, msg, 0);
}

// A signal ends the user run it belongs to.
__weak void force_sig(int sig, struct task_struct *p)
{
    // Outside a user run the signal is only logged.
    if (in_user_run)
        finish(TFIX_EXIT_SIGNAL, sig, 0, 0, false, nullptr, 0);
    log_add("tfix: signal %d outside a user run\n", sig);
}

__weak int force_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    // The siginfo's code and address go into the exit record.
    if (in_user_run)
        finish(TFIX_EXIT_SIGNAL, sig, info->si_code, (unsigned long)info->si_addr, true, nullptr, 0);
    log_add("tfix: signal %d outside a user run\n", sig);
    return 0;
}

__weak int unhandled_signal(struct task_struct *tsk, int sig)
{
    return 0;
}

// A linear search: the bare image never sorts its table.
__weak const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    // Linear search for an exact instruction address, so table order does not matter.
    for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (e->insn == addr)
            return e;
    return nullptr;
}

__weak void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
    // Insertion sort by instruction address, ascending; equal addresses keep their order.
    for (struct exception_table_entry *i = start; i < finish; i++)
        for (struct exception_table_entry *j = i; j > start && (j - 1)->insn > j->insn; j--) {
            struct exception_table_entry tmp = *j;
            *j = *(j - 1);
            *(j - 1) = tmp;
        }
}

// The exit call ends the user run.  It goes into the system-call table for
// the run, since the image may also carry the process code's own exit.
static long tfix_sys_exit(long code)
{
    // The exit code goes into the exit record and the run ends; finish does not return.
    finish(TFIX_EXIT_SYSCALL, 0, 0, 0, false, nullptr, code);
    return 0;
}

__weak long SyS_fanotify_mark(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                              unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7)
{
    // Records the call and its eight arguments; with tfix_rec_notify set it also raises
    // TIF_NOTIFY_RESUME so do_notify_resume sees the frame, and returns whatever the case put in
    // tfix_rec.ret.
    tfix_rec.calls++;
    unsigned long args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(tfix_rec.args, args, sizeof(args));
    if (tfix_rec_notify)
        set_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags);
    return tfix_rec.ret;
}

__weak int fpu_emulator_cop1Handler(struct pt_regs *regs, struct thread_fpu *ctx, int has_fpu,
                                    void __user **fault_addr)
{
    // Steps epc over one instruction, sets fcr31 from the case, reports the new epc as fault_addr
    // and returns the signal the case chose.
    tfix_fpemu_calls++;
    regs->cp0_epc += 4;
    ctx->fcr31 = tfix_fpemu_fcr31;
    *fault_addr = (void __user *)regs->cp0_epc;
    return tfix_fpemu_sig;
}

// The signal calls: an image whose cases do not use the signal code
// answers them as calls that are not there, so that the call table alone
// does not bring that code in place of the recording force_sig above.
// Where the signal code is linked in, its calls win.
#define TFIX_NO_SIGNAL_CALL(name) \
    __weak long name(void)        \
    {                             \
        return -ENOSYS;           \
    }
TFIX_NO_SIGNAL_CALL(sys_sigaction)
TFIX_NO_SIGNAL_CALL(SyS_sigsuspend)
TFIX_NO_SIGNAL_CALL(sys_sigreturn)
TFIX_NO_SIGNAL_CALL(sys_rt_sigreturn)
TFIX_NO_SIGNAL_CALL(sys_pause)
TFIX_NO_SIGNAL_CALL(SyS_kill)
TFIX_NO_SIGNAL_CALL(sys_sgetmask)
TFIX_NO_SIGNAL_CALL(sys_ssetmask)
TFIX_NO_SIGNAL_CALL(sys_sigpending)
TFIX_NO_SIGNAL_CALL(sys_sigprocmask)
TFIX_NO_SIGNAL_CALL(sys_rt_sigaction)
TFIX_NO_SIGNAL_CALL(sys_rt_sigprocmask)
TFIX_NO_SIGNAL_CALL(SyS_rt_sigpending)
TFIX_NO_SIGNAL_CALL(SyS_rt_sigtimedwait)
TFIX_NO_SIGNAL_CALL(SyS_rt_sigqueueinfo)
TFIX_NO_SIGNAL_CALL(sys_sigaltstack)
TFIX_NO_SIGNAL_CALL(SyS_tkill)
TFIX_NO_SIGNAL_CALL(sys_restart_syscall)
TFIX_NO_SIGNAL_CALL(sys_tgkill)
TFIX_NO_SIGNAL_CALL(sys_rt_tgsigqueueinfo)
#undef TFIX_NO_SIGNAL_CALL

__weak long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize)
{
    return -ENOSYS;
}

void tfix_end_by_signal(int sig, int si_code, unsigned long addr, bool had_info)
{
    // Ends the user run by signal; outside one the signal is only logged.
    if (in_user_run)
        finish(TFIX_EXIT_SIGNAL, sig, si_code, addr, had_info, nullptr, 0);
    log_add("tfix: signal %d outside a user run\n", sig);
}

__weak void do_notify_resume(struct pt_regs *regs, void *unused, unsigned long flags)
{
    // Copies the frame for the case and clears TIF_NOTIFY_RESUME, so one request gives one call.
    tfix_notify_calls++;
    tfix_notify_regs = *regs;
    clear_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags);
}

__weak long syscall_trace_enter(struct pt_regs *regs, long nr)
{
    tfix_trace_enter_calls++;
    tfix_trace_nr_seen = nr;
    // 4001 is the exit call that ends the run, so it is never skipped or renumbered. Skipping sets
    // v0 to 0x5a5a and a3 to 0, and -1 keeps the call from running.
    if (tfix_trace_skip && nr != 4001) {
        regs->regs[2] = 0x5a5a;
        regs->regs[7] = 0;
        return -1;
    }
    if (tfix_trace_nr_override && nr != 4001)
        regs->regs[2] = tfix_trace_nr_override;
    // The number in v0, overridden or not, is the call that runs.
    return regs->regs[2];
}

__weak void syscall_trace_leave(struct pt_regs *regs)
{
    tfix_trace_leave_calls++;
}

} // extern "C"
