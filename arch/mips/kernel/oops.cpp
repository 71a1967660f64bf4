// Reports of the processor state: the register frame of an exception, the
// stack and code around it, the boot CPU's identification, and die(), the
// end of a task the kernel itself faulted in.
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sections.h>
#include <karvo/spinlock.h>

// The process code's exit and the thread code's unwinder (the caller of
// pc, or 0 at the end); until they are in the image they are absent.
extern "C" {
// Being weak, each of these has a null address while it is absent, so die() and show_backtrace
// test the address before making any call through it.
__noreturn void do_exit(long code) __weak;
unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc,
                           unsigned long *ra) __weak;
}

#define DIE_OOPS 1
#define SIGSEGV 11

extern "C" {
// Any nonzero value sends every back-trace through the raw stack scan; only the raw_show_trace
// boot option sets it, and nothing here clears it.
int raw_show_trace;
}

namespace {

constexpr int kField = 8;  // hex digits of a register on this 32-bit core
// Kernel stacks are taken as 8192-byte aligned blocks; the raw back-trace scans from sp up to the
// end of the block that holds it.
constexpr unsigned long kThreadSize = 8192;

// The lock keeps reports from several CPUs from interleaving, and die_counter, bumped under it,
// numbers them so the first oops prints as [#1].
DEFINE_SPINLOCK(die_lock);
int die_counter;

// One load with an exception-table fix-up: a bad address ends in err set to
// -EFAULT and a zero value instead of a nested fault.
#define LOAD_WITH_FIXUP(insn, err, v, addr)               \
    __asm__ __volatile__(".set push\n\t.set noreorder\n"  \
                         "1:\t" insn "\t%1, 0(%2)\n"      \
                         "2:\n\t"                         \
                         ".section .fixup, \"ax\"\n"      \
                         "3:\tli\t%0, %3\n\t"             \
                         "j\t2b\n\t"                      \
                         "move\t%1, $0\n\t"               \
                         ".previous\n\t"                  \
                         ".section __ex_table, \"a\"\n\t" \
                         ".word\t1b, 3b\n\t"              \
                         ".previous\n\t"                  \
                         ".set pop"                       \
                         : "+r"(err), "=&r"(v)            \
                         : "r"(addr), "i"(-EFAULT)        \
                         : "memory")

// Returns true with the word loaded; on a faulting address the fix-up sets err to -EFAULT and v to
// 0, so the result is false and *val is 0 rather than a nested exception.
bool read_word(unsigned long addr, u32 *val)
{
    int err = 0;
    u32 v;
    LOAD_WITH_FIXUP("lw", err, v, addr);
    *val = v;
    return err == 0;
}

// Same as read_word for a halfword: lhu zero-extends it, and the cast keeps the low 16 bits.
bool read_half(unsigned long addr, u16 *val)
{
    int err = 0;
    u32 v;
    LOAD_WITH_FIXUP("lhu", err, v, addr);
    *val = (u16)v;
    return err == 0;
}

bool kernel_text(unsigned long addr)
{
    return __kernel_text_address(addr);
}

// Every aligned word from sp to the block end that is a kernel text address is printed, so stale
// return addresses and data that look like code show too; sp 0x80e01f10 gives end 0x80e02000 and
// 60 words.
void show_raw_backtrace(unsigned long sp)
{
    printk(KERN_DEFAULT "Call Trace:\n");
    unsigned long addr = sp & ~3ul;
    unsigned long end = (sp & ~(kThreadSize - 1)) + kThreadSize;
    for (; addr < end; addr += 4) {
        u32 word;
        // The first unreadable word ends the scan, keeping what was printed so far.
        if (!read_word(addr, &word)) {
            printk(KERN_CONT " (Bad stack address)");
            break;
        }
        if (kernel_text(word))
            printk(KERN_DEFAULT "[<%p>] %pS\n", (void *)(uintptr_t)word, (void *)(uintptr_t)word);
    }
    printk(KERN_CONT "\n");
}

void show_backtrace(struct task_struct *task, const struct pt_regs *regs)
{
    // Here the raw scan is chosen for a forced trace, a user-mode frame, or an epc outside kernel
    // text, whose prologue the unwinder could not read.
    unsigned long sp = regs->regs[29], ra = regs->regs[31], pc = regs->cp0_epc;
    // Without the thread code's unwinder the scan of the stack is the trace.
    if (raw_show_trace || user_mode(regs) || !kernel_text(pc) || !unwind_stack) {
        show_raw_backtrace(sp);
        return;
    }
    printk(KERN_DEFAULT "Call Trace:\n");
    // The do-while prints the exception pc even when the first unwinding step already returns 0;
    // unwind_stack updates sp and ra in place for each next frame.
    do {
        printk(KERN_DEFAULT "[<%p>] %pS\n", (void *)pc, (void *)pc);
        pc = unwind_stack(task, &sp, pc, &ra);
    } while (pc);
    printk(KERN_CONT "\n");
}

// On cpu_has_4kex cores, KX, SX and UX, the KSU mode field and ERL, EXL and IE are decoded;
// otherwise the six low bits are printed from bit 5 down, so status 0x05 prints "IEp IEc".
void print_status(u32 status)
{
    printk(KERN_DEFAULT "Status: %08x\t", status);
    if (cpu_has_4kex) {
        if (status & 0x80)
            printk(KERN_CONT "KX ");
        if (status & 0x40)
            printk(KERN_CONT "SX ");
        if (status & 0x20)
            printk(KERN_CONT "UX ");
        // The field's three listed values are named; any other value of it prints BAD_MODE.
        switch (status & ST0_KSU) {
        case 0x00: printk(KERN_CONT "KERNEL "); break;
        case 0x08: printk(KERN_CONT "SUPERVISOR "); break;
        case 0x10: printk(KERN_CONT "USER "); break;
        default: printk(KERN_CONT "BAD_MODE "); break;
        }
        if (status & ST0_ERL)
            printk(KERN_CONT "ERL ");
        if (status & ST0_EXL)
            printk(KERN_CONT "EXL ");
        if (status & ST0_IE)
            printk(KERN_CONT "IE ");
    } else {
        static const char *const bits[] = {"IEc ", "KUc ", "IEp ", "KUp ", "IEo ", "KUo "};
        for (int b = 5; b >= 0; b--)
            if (status & (1u << b))
                printk(KERN_CONT "%s", bits[b]);
    }
    printk(KERN_CONT "\n");
}

} // namespace

extern "C" {

void show_stacktrace(struct task_struct *task, const struct pt_regs *regs)
{
    unsigned long sp = regs->regs[29];
    printk(KERN_DEFAULT "Stack :");
    // Words from sp up to the next 4096-byte boundary are shown, eight to a line; an sp already on
    // a boundary shows none, and sp ending in 0xfe0 shows eight.
    for (int i = 0; sp & 4095; i++, sp += 4) {
        if (i && i % 8 == 0) {
            printk(KERN_CONT "\n");
            printk(KERN_DEFAULT "       ");
        }
        // This test comes after the line break, so after the fortieth word the " ..." lands on its
        // own indented line.
        if (i > 39) {
            printk(KERN_CONT " ...");
            break;
        }
        u32 word;
        if (!read_word(sp, &word)) {
            printk(KERN_CONT " (Bad stack address)");
            break;
        }
        printk(KERN_CONT " %0*lx", kField, (unsigned long)word);
    }
    printk(KERN_CONT "\n");
    show_backtrace(task, regs);
}

void show_code(unsigned int *pc)
{
    unsigned long addr = (unsigned long)pc;
    printk(KERN_DEFAULT "Code:");
    // Bit 0 marks MIPS16 or microMIPS code: halfword instructions.
    bool half = addr & 1;
    addr &= ~1ul;
    // Three instructions before epc, the one at epc in angle brackets, and five after; for
    // halfword code at epc 0x80001001 the reads run from 0x80000ffa to 0x8000100a.
    for (int i = -3; i < 6; i++) {
        char open = i == 0 ? '<' : ' ', close = i == 0 ? '>' : ' ';
        if (half) {
            u16 insn;
            // A fault stops the dump here, and the instructions already printed stay on the line.
            if (!read_half(addr + 2 * i, &insn)) {
                printk(KERN_CONT " (Bad address in epc)\n");
                return;
            }
            printk(KERN_CONT "%c%0*x%c", open, 4, insn, close);
        } else {
            u32 insn;
            if (!read_word(addr + 4 * i, &insn)) {
                printk(KERN_CONT " (Bad address in epc)\n");
                return;
            }
            printk(KERN_CONT "%c%0*x%c", open, 8, insn, close);
        }
    }
    printk(KERN_CONT "\n");
}

void __show_regs(const struct pt_regs *regs)
{
    show_regs_print_info(KERN_DEFAULT);

    // Four registers go on each line, labelled with the number of the first of them.
    for (int i = 0; i < 32;) {
        if (i % 4 == 0)
            printk(KERN_DEFAULT "$%2d   :", i);
        // The r0 slot may hold a system-call number, and k0/k1 are the
        // entry code's scratch: neither is a saved register.
        if (i == 0)
            printk(KERN_CONT " %0*lx", kField, 0ul);
        else if (i == 26 || i == 27)
            printk(KERN_CONT " %*s", kField, "");
        else
            printk(KERN_CONT " %0*lx", kField, regs->regs[i]);
        i++;
        if (i % 4 == 0)
            printk(KERN_CONT "\n");
    }

    printk(KERN_DEFAULT "Hi    : %0*lx\n", kField, regs->hi);
    printk(KERN_DEFAULT "Lo    : %0*lx\n", kField, regs->lo);
    printk(KERN_DEFAULT "epc   : %0*lx %pS\n", kField, regs->cp0_epc, (void *)regs->cp0_epc);
    printk(KERN_DEFAULT "ra    : %0*lx %pS\n", kField, regs->regs[31], (void *)regs->regs[31]);

    print_status((u32)regs->cp0_status);

    unsigned exccode = (unsigned)((regs->cp0_cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE);
    printk(KERN_DEFAULT "Cause : %08x (ExcCode %02x)\n", (u32)regs->cp0_cause, exccode);
    // Only exception codes 1 to 5 get their BadVAddr printed.
    if (exccode >= 1 && exccode <= 5)
        printk(KERN_DEFAULT "BadVA : %0*lx\n", kField, regs->cp0_badvaddr);

    printk(KERN_DEFAULT "PrId  : %08x (%s)\n", read_c0_prid(), __cpu_name[raw_smp_processor_id()]);
}

void show_regs(struct pt_regs *regs)
{
    __show_regs(regs);
}

void show_registers(struct pt_regs *regs)
{
    struct thread_info *ti = current_thread_info();
    struct task_struct *task = ti->task;

    __show_regs(regs);
    if (print_modules)
        print_modules();

    // Without a task or the helpers, the name stays empty and pid 0 is shown.
    char comm[16] = "";
    if (task && get_task_comm)
        get_task_comm(comm, task);
    int pid = task && task_pid_nr ? task_pid_nr(task) : 0;
    printk(KERN_DEFAULT "Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", comm, pid, ti, task,
           kField, ti->thread_pointer);
    // The hardware register is printed only when it differs from the saved thread pointer.
    if (cpu_has_userlocal && read_c0_userlocal() != ti->thread_pointer)
        printk(KERN_DEFAULT "*HwTLS: %0*lx\n", kField, (unsigned long)read_c0_userlocal());

    // A kernel frame's stack and code are read with kernel addresses allowed.
    unsigned long limit = ti->address_limit;
    // A user-mode frame keeps its limit; the saved one is put back at the end either way, so the
    // faulting task leaves this function with its limit unchanged.
    if (!user_mode(regs))
        ti->address_limit = 0;
    show_stacktrace(task, regs);
    show_code((unsigned int *)regs->cp0_epc);
    printk(KERN_DEFAULT "\n");
    ti->address_limit = limit;
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
    // Only the stack pointer is set for a given sp, so epc 0 is not kernel text and the raw scan
    // follows; for the current task, this function's own sp, return address and address start the
    // trace.
    struct pt_regs regs = {};
    struct thread_info *ti = current_thread_info();
    if (sp) {
        regs.regs[29] = (unsigned long)sp;
    } else if (task && task != ti->task) {
        // Another task's saved stack pointer lives in its thread record;
        // until threads other than the boot thread exist there is none.
        return;
    } else {
        unsigned long cur_sp;
        __asm__ __volatile__("move %0, $29" : "=r"(cur_sp));
        regs.regs[29] = cur_sp;
        regs.regs[31] = (unsigned long)__builtin_return_address(0);
        regs.cp0_epc = _THIS_IP_;
    }
    unsigned long limit = ti->address_limit;
    // The trace is always read from a kernel stack, so the limit is lifted for every case and
    // restored afterwards.
    ti->address_limit = 0;
    show_stacktrace(task, &regs);
    ti->address_limit = limit;
}

void cpu_report(void)
{
    struct cpuinfo_mips *c = &current_cpu_data;
    int cpu = raw_smp_processor_id();
    printk(KERN_INFO "CPU%d revision is: %08x (%s)\n", cpu, c->processor_id, __cpu_name[cpu]);
    // The FPU line appears only when the CPU's options report an FPU.
    if (c->options & MIPS_CPU_FPU)
        printk(KERN_INFO "FPU revision is: %08x\n", c->fpu_id);
}

__noreturn void die(const char *str, struct pt_regs *regs)
{
    int sig = SIGSEGV;
    oops_enter();
    // Notifiers run first; one returning NOTIFY_STOP turns the exit signal into 0, but the report
    // is still printed and the task still ends.
    if (notify_die(DIE_OOPS, str, regs, 0, (int)((regs->cp0_cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE),
                   SIGSEGV) == NOTIFY_STOP)
        sig = 0;

    console_verbose();
    unsigned long flags;
    // The lock is held with interrupts off for the whole report and the taint, and interrupts are
    // enabled after it is dropped.
    spin_lock_irqsave(&die_lock, flags);
    if (bust_spinlocks)
        bust_spinlocks(1);

    printk(KERN_DEFAULT "%s[#%d]:\n", str, ++die_counter);
    show_registers(regs);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    spin_unlock_irqrestore(&die_lock, flags);
    arch_local_irq_enable();
    oops_exit();

    // Interrupt context and panic_on_oops end in panic before any task exit is tried.
    if (in_interrupt())
        panic("Fatal exception in interrupt");
    if (panic_on_oops)
        panic("Fatal exception");
    // The task cannot go on where it failed, and without the process code
    // it cannot end either.
    if (!do_exit)
        panic("Fatal exception: no process exit in this image");
    do_exit(sig);
}

} // extern "C"

// The option's argument is ignored; returning 1 marks the option as handled.
static int __init set_raw_show_trace(char *str)
{
    raw_show_trace = 1;
    return 1;
}
__setup("raw_show_trace", set_raw_show_trace);
